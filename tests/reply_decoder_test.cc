// The reply decoder as a function: reply bytes in, the record's fields or the
// exact failure text out, one row per behaviour.
#include "reply_decoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "hostile_replies.h"
#include "sample_reply.h"

namespace {

// The record flattened, so that a row names only the fields it sets (the
// default initialisers keep the compiler from asking for the others).
struct Fields {
  std::string apiversion = {}, func = {}, module = {}, cab = {}, crt = {}, crt_origin = {},
              domain = {}, ip = {}, key = {};
  bool operator==(const Fields&) const = default;
};

void PrintTo(const Fields& f, std::ostream* os) {
  auto field = [os](const char* name, const std::string& value) {
    if (!value.empty()) *os << " " << name << "=" << testing::PrintToString(value);
  };
  *os << "{";
  field("apiversion", f.apiversion);
  field("func", f.func);
  field("module", f.module);
  field("cab", f.cab);
  field("crt", f.crt);
  field("crt_origin", f.crt_origin);
  field("domain", f.domain);
  field("ip", f.ip);
  field("key", f.key);
  *os << " }";
}

Fields fieldsOf(const PanelReply& api) {
  const PanelReply::ResultRecord::DataRecord& d = api.Result.Data;
  return {api.ApiVersion, api.Func, api.Module, d.Cab, d.Crt, d.CrtOrigin, d.Domain, d.Ip, d.Key};
}

struct Case {
  const char* name;
  std::string reply;
  Fields want;        // the record afterwards, also when decoding fails
  std::string error;  // empty for success
};

// The usual frame of a reply: `body` is the data mapping's lines, indented
// by four, starting on line 3.
std::string data(const std::string& body) { return "result:\n  data:\n" + body; }

std::string utf16(const std::string& ascii, bool bigEndian, bool mark) {
  std::string out;
  if (mark) out += bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    if (bigEndian) out += '\0';
    out += c;
    if (!bigEndian) out += '\0';
  }
  return out;
}

// `links` anchors, each a map that merges the one before it, the first
// holding the key: a decoder that recursed per merge would need a stack as
// deep as the chain.
std::string mergeChain(int links) {
  std::string reply = "c0: &c0 {key: deep}\n";
  for (int i = 1; i <= links; ++i) {
    std::string name = std::to_string(i);
    reply.append("c").append(name).append(": &c").append(name).append(" {<<: *c");
    reply.append(std::to_string(i - 1)).append("}\n");
  }
  return reply + data("    <<: *c" + std::to_string(links) + "\n");
}

// `depth` collections one inside the other: the top-level mapping and
// depth - 1 flow sequences under a key the record does not know.
std::string nested(size_t depth) {
  return "x: " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "\n" +
         data("    key: k\n");
}

const std::string kFullReply = fullReply("      Q0E=\n", "      Q1JU\n", "      S0VZ\n");

TEST(DecodeReplyTest, Table) {
  const Case kCases[] = {
      {"a whole reply fills every field",
       kFullReply,
       {.apiversion = "3",
        .func = "fetch_best_for_domain",
        .module = "SSL",
        .cab = "-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----\n",
        .crt = "-----BEGIN CERTIFICATE-----\nQ1JU\n-----END CERTIFICATE-----\n",
        .crt_origin = "AutoSSL",
        .domain = "example.com",
        .ip = "192.0.2.10",
        .key = "-----BEGIN RSA PRIVATE KEY-----\nS0VZ\n-----END RSA PRIVATE KEY-----\n"},
       ""},

      // Encoding.
      {"a UTF-8 byte-order mark is dropped",
       "\xEF\xBB\xBF" + data("    key: k\n"),
       {.key = "k"},
       ""},
      {"UTF-16 little-endian with its mark",
       utf16(data("    key: k\n"), false, true),
       {.key = "k"},
       ""},
      {"UTF-16 big-endian with its mark",
       utf16(data("    key: k\n"), true, true),
       {.key = "k"},
       ""},
      {"UTF-16 without a mark reads as UTF-8 with NULs in it",
       utf16(data("    key: k\n"), false, false),
       {},
       "yaml: control characters are not allowed"},
      {"a NUL byte",
       data(std::string("    key: a\0b\n", 14)),
       {},
       "yaml: control characters are not allowed"},
      {"an escape character",
       data("    key: a\x1b\n"),
       {},
       "yaml: control characters are not allowed"},
      {"a delete character",
       data("    key: a\x7f\n"),
       {},
       "yaml: control characters are not allowed"},
      {"bytes that are not UTF-8",
       data("    key: \xff\n"),
       {},
       "yaml: invalid leading UTF-8 octet"},

      // Documents.
      {"an empty reply", "", {}, ""},
      {"blanks, blank lines and comments only", "  \n\n# nothing here\n   # nor here\n", {}, ""},
      {"an explicit empty document", "---\n", {}, ""},
      {"a null document", "--- ~\n", {}, ""},
      {"only the first document counts",
       data("    key: first\n") + "---\n" + data("    key: second\n"),
       {.key = "first"},
       ""},
      // libyaml is not asked for anything past the end of the first document.
      {"nothing after the first document is parsed",
       data("    key: k\n") + "...\n{{{ [ not: yaml: at all\n",
       {.key = "k"},
       ""},
      {"a first line of words, a colon and more words is a mapping that matches nothing",
       "Warning: the panel is in maintenance mode\n---\n" + data("    key: k\n"),
       {},
       ""},
      {"a sentence on the first line is text given to the whole record",
       "There is no certificate for this domain\n",
       {},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `There i...` into API"},

      // Matching keys to fields.
      {"keys match byte for byte",
       data("    Key: a\n    KEY: b\n    \"key \": c\n    keys: d\n"),
       {},
       ""},
      {"quotes and escapes are undone before matching",
       data("    \"k\\x65y\": a\n    'crt': b\n"),
       {.crt = "b", .key = "a"},
       ""},
      {"a field is seen only at its own level",
       "key: a\ndata:\n  key: b\nresult:\n  key: c\n  func: d\n",
       {},
       ""},
      {"a !!binary key matches by its bytes", data("    !!binary a2V5: k\n"), {.key = "k"}, ""},

      // Unknown, complex and null keys.
      {"an unknown key is skipped with everything it holds",
       data("    extra:\n      key: nested\n      list: [1, {key: x}]\n    crt: c\n"),
       {.crt = "c"},
       ""},
      {"nothing inside a skipped value is decoded",
       "extra: !!int abc\nother: {x: !!binary '%%%', <<: 3}\n" + data("    key: k\n"),
       {.key = "k"},
       ""},
      {"a mapping as a key is a mismatch and its pair is skipped",
       "? {a: b}\n: v\nfunc: f\n",
       {.func = "f"},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string"},
      {"a sequence as a key is a mismatch",
       "func: f\n? [key]\n: v\n",
       {.func = "f"},
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
      {"null keys are skipped", "~: a\nnull: b\n? \n: c\nfunc: f\n", {.func = "f"}, ""},

      // Repeated keys.
      {"a repeated text key: the last wins",
       data("    crt: one\n    crt: two\n"),
       {.crt = "two"},
       ""},
      {"a repeated result is laid over the first",
       data("    crt: c\n    key: k1\n") + data("    key: k2\n"),
       {.crt = "c", .key = "k2"},
       ""},
      {"a repeated data is laid over the first",
       "result:\n  data: {crt: c, key: k1}\n  data: {key: k2}\n",
       {.crt = "c", .key = "k2"},
       ""},

      // Nulls.
      {"every spelling of null stores the empty text",
       data(
           "    cab: x\n    cab:\n    crt: x\n    crt: ~\n    crt_origin: x\n    crt_origin: null\n"
           "    domain: x\n    domain: Null\n    ip: x\n    ip: NULL\n    key: x\n    key: !!null\n"
           "    key: y\n    key: !!null ''\n"),
       {},
       ""},
      {"a null result empties it", data("    key: k\n") + "result: ~\n", {}, ""},
      {"a null data empties it", "result:\n  data: {crt: c, key: k}\n  data:\n", {}, ""},
      {"a quoted empty text or tilde is text, not null",
       data("    crt: x\n    crt: ''\n    key: '~'\n"),
       {.key = "~"},
       ""},
      {"a quoted empty text given to data is a mismatch",
       "result:\n  data: ''\n",
       {},
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `` into API.Result.Data"},
      {"an empty flow mapping for data sets nothing", "result:\n  data: {}\n", {}, ""},
      {"an empty flow sequence for data is a mismatch",
       "result:\n  data: []\n",
       {},
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into API.Result.Data"},

      // Merges.
      {"a merge applies its map's keys where it stands",
       data("    crt: mine\n    <<: {crt: merged, key: k}\n    ip: i\n"),
       {.crt = "merged", .ip = "i", .key = "k"},
       ""},
      {"a key after a merge overrides it",
       data("    <<: {crt: merged}\n    crt: mine\n"),
       {.crt = "mine"},
       ""},
      {"merging an alias of a map",
       "base: &base {crt: c, key: k}\n" + data("    <<: *base\n    key: mine\n"),
       {.crt = "c", .key = "mine"},
       ""},
      {"in a merged sequence the earlier map wins",
       "one: &one {crt: first}\ntwo: &two {crt: second, key: k}\n" + data("    <<: [*one, *two]\n"),
       {.crt = "first", .key = "k"},
       ""},
      {"a merge key tagged !!merge, even quoted",
       data("    !!merge '<<': {key: k}\n"),
       {.key = "k"},
       ""},
      {"a quoted << is an ordinary key", data("    '<<': {key: k}\n"), {}, ""},
      {"merges work at every level",
       "<<: {func: f, result: {<<: {data: {key: k}}}}\n",
       {.func = "f", .key = "k"},
       ""},
      {"a merge of a scalar",
       data("    <<: text\n"),
       {},
       "yaml: map merge requires map or sequence of maps as the value"},
      {"a merge of null",
       data("    <<:\n"),
       {},
       "yaml: map merge requires map or sequence of maps as the value"},
      {"a merge of a sequence holding a scalar",
       data("    <<: [{key: k}, text]\n"),
       {},
       "yaml: map merge requires map or sequence of maps as the value"},
      {"a merge of an alias of a scalar",
       "s: &s text\n" + data("    <<: *s\n"),
       {},
       "yaml: map merge requires map or sequence of maps as the value"},
      {"a merge of a sequence of sequences",
       data("    <<: [[{key: k}]]\n"),
       {},
       "yaml: map merge requires map or sequence of maps as the value"},

      // Aliases.
      {"an alias stands for its anchor's scalar",
       "v: &v value\n" + data("    crt: *v\n    key: *v\n"),
       {.crt = "value", .key = "value"},
       ""},
      {"an anchor inside a skipped value can still be used",
       "extra: [1, {x: &k kv}]\n" + data("    key: *k\n"),
       {.key = "kv"},
       ""},
      {"a redefined anchor: aliases after it see the new value",
       "a: &v one\n" + data("    crt: *v\n") + "b: &v two\n" + data("    key: *v\n"),
       {.crt = "one", .key = "two"},
       ""},
      {"an alias of an anchor not yet defined",
       data("    key: *later\n    crt: &later c\n"),
       {},
       "yaml: unknown anchor 'later' referenced"},
      {"an unknown anchor fails even inside a skipped value",
       "extra: [*nope]\n" + data("    key: k\n"),
       {},
       "yaml: unknown anchor 'nope' referenced"},
      {"an anchor whose value merges itself",
       "result: &r\n  <<: *r\n",
       {},
       "yaml: anchor 'r' value contains itself"},
      {"a cycle through two anchors",
       "a: &a {<<: &b {<<: *a}}\n" + data("    <<: *b\n"),
       {},
       "yaml: anchor 'a' value contains itself"},
      // Only decoding a cycle fails; composing one is fine.
      {"a cycle under a skipped key is harmless",
       "loop: &l [*l, {x: *l}]\n" + data("    key: k\n"),
       {.key = "k"},
       ""},
      {"an alias bomb is refused", aliasBomb(), {}, "yaml: document contains excessive aliasing"},
      {"a chain of 100,000 merges decodes", mergeChain(100000), {.key = "deep"}, ""},

      // Texts.
      {"texts are stored as written, not as what they look like",
       data(
           "    cab: 0x1F\n    crt: yes\n    crt_origin: 1e3\n    domain: 2001-12-14\n    ip: 010\n"
           "    key: +.inf\n"),
       {.cab = "0x1F",
        .crt = "yes",
        .crt_origin = "1e3",
        .domain = "2001-12-14",
        .ip = "010",
        .key = "+.inf"},
       ""},
      {"double-quoted escapes are undone",
       data("    key: \"a\\tb\\u00e9\\x41\\\"\\\\\"\n"),
       {.key = "a\tb\xc3\xa9"
               "A\"\\"},
       ""},
      {"single quotes are undone", data("    key: 'it''s'\n"), {.key = "it's"}, ""},
      {"a plain scalar over several lines is folded",
       data("    key: one\n      two\n\n      three\n"),
       {.key = "one two\nthree"},
       ""},
      {"!!binary is decoded, line breaks and all",
       data("    key: !!binary aGVsbG8=\n    crt: !!binary |\n      aGVs\n      bG8=\n"),
       {.crt = "hello", .key = "hello"},
       ""},
      {"!!binary that is not base64",
       data("    key: !!binary aGVsbA\n"),
       {},
       "yaml: !!binary value contains invalid base64 data"},
      {"kind tags that fit the text",
       data("    cab: !!int 12\n    crt: !!float 12\n    crt_origin: !!bool yes\n"
            "    domain: !!timestamp 2001-12-14\n    ip: !!str 012\n    key: !custom ~\n"),
       {.cab = "12",
        .crt = "12",
        .crt_origin = "yes",
        .domain = "2001-12-14",
        .ip = "012",
        .key = "~"},
       ""},
      {"a kind tag that does not fit the text",
       data("    key: !!int twelve\n"),
       {},
       "yaml: cannot decode !!str `twelve` as a !!int"},
      {"a date is a timestamp only under !!timestamp",
       data("    key: !!int 2001-12-14\n"),
       {},
       "yaml: cannot decode !!str `2001-12-14` as a !!int"},
      {"the tag check reads quoted text too",
       data("    key: !!bool \"maybe\"\n"),
       {},
       "yaml: cannot decode !!str `maybe` as a !!bool"},
      {"clip keeps one final line feed",
       data("    key: |\n      k\n\n\n    crt: c\n"),
       {.crt = "c", .key = "k\n"},
       ""},
      {"strip keeps none",
       data("    key: |-\n      k\n\n    crt: c\n"),
       {.crt = "c", .key = "k"},
       ""},
      {"keep keeps the break and one more per trailing empty line",
       data("    key: |+\n      k\n\n\n    crt: c\n"),
       {.crt = "c", .key = "k\n\n\n"},
       ""},
      {"a folded block",
       data("    key: >\n      a\n      b\n\n      c\n"),
       {.key = "a b\nc\n"},
       ""},
      {"a reply ending right after a clipped block's text",
       data("    key: |\n      k"),
       {.key = "k"},
       ""},
      {"a reply ending right after a kept block's text",
       data("    key: |+\n      k"),
       {.key = "k"},
       ""},
      {"CR LF line ends become LF",
       "result:\r\n  data:\r\n    key: |\r\n      a\r\n      b\r\n    crt: \"x\r\n      y\"\r\n",
       {.crt = "x y", .key = "a\nb\n"},
       ""},
      {"CR line ends become LF",
       "result:\r  data:\r    key: |\r      a\r      b\r",
       {.key = "a\nb\n"},
       ""},
      {"U+0085 line breaks become LF",
       data("    key: |\n      a\xc2\x85      b\n"),
       {.key = "a\nb\n"},
       ""},

      // Values of the wrong shape.
      {"a map or sequence for a text field is noted and the field keeps its value",
       data("    crt: before\n    crt: {a: b}\n    key: k\n    ip: [1, 2]\n"),
       {.crt = "before", .key = "k"},
       "yaml: unmarshal errors:\n"
       "  line 4: cannot unmarshal !!map into string\n"
       "  line 6: cannot unmarshal !!seq into string"},
      {"a scalar given to result is named by its kind or tag",
       "result: 12\nresult: yes\nresult: 1.5\nresult: \"quoted\"\nresult: !custom x\nresult: "
       "!!binary aGk=\n"
       "result: 2001-12-14\n",
       {},
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!int `12` into API.Result\n"
       "  line 2: cannot unmarshal !!bool `yes` into API.Result\n"
       "  line 3: cannot unmarshal !!float `1.5` into API.Result\n"
       "  line 4: cannot unmarshal !!str `quoted` into API.Result\n"
       "  line 5: cannot unmarshal !custom `x` into API.Result\n"
       "  line 6: cannot unmarshal !!binary `aGk=` into API.Result\n"
       "  line 7: cannot unmarshal !!timestamp `2001-12-14` into API.Result"},
      {"a sequence as the whole document",
       "- key\n- k\n",
       {},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into API"},
      // The cut counts bytes: six two-byte letters are cut inside the fourth.
      {"texts over 10 bytes are cut to their first 7",
       "result: 1234567890\nresult: 12345678901\nresult: "
       "'\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9'\n"
       "result: '\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9'\n",
       {},
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!int `1234567890` into API.Result\n"
       "  line 2: cannot unmarshal !!int `1234567...` into API.Result\n"
       "  line 3: cannot unmarshal !!str `\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9` into "
       "API.Result\n"
       "  line 4: cannot unmarshal !!str `\xc3\xa9\xc3\xa9\xc3\xa9\xc3...` into API.Result"},
      {"the line is where the value starts",
       "result:\n"           // 1
       "  data:\n"           // 2
       "    crt:\n"          // 3
       "      - one\n"       // 4: a block sequence's first dash
       "    key: &anchor\n"  // 5: the anchor before a block mapping
       "      a: b\n"        // 6
       "    ip:\n"           // 7
       "      [1,\n"         // 8: a flow collection's bracket
       "       2]\n"         // 9
       "    cab:\n"          // 10
       "      x: y\n"        // 11: a block mapping's first key
       "  data: !!str\n"     // 12: the tag before a scalar
       "    text\n"          // 13
       "result: |-\n"        // 14: a block scalar's indicator
       "  block\n",          // 15
       {},
       "yaml: unmarshal errors:\n"
       "  line 4: cannot unmarshal !!seq into string\n"
       "  line 5: cannot unmarshal !!map into string\n"
       "  line 8: cannot unmarshal !!seq into string\n"
       "  line 11: cannot unmarshal !!map into string\n"
       "  line 12: cannot unmarshal !!str `text` into API.Result.Data\n"
       "  line 14: cannot unmarshal !!str `block` into API.Result"},
      {"a mismatch through an alias names the anchored value's line",
       "m: &m\n  x: y\n" + data("    key: *m\n"),
       {},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string"},
      {"a failure that stops the decoding drops the noted mismatches",
       data("    crt: [1]\n    key: !!int x\n"),
       {},
       "yaml: cannot decode !!str `x` as a !!int"},

      // Syntax errors.
      {"a line of a mapping without its colon",
       data("    key: k\n    garbage\n"),
       {},
       "yaml: line 5: could not find expected ':'"},
      {"two colons on one line",
       data("    key: a: b\n"),
       {},
       "yaml: line 3: mapping values are not allowed in this context"},
      {"a problem on the first line gives no line",
       "key: a: b\n",
       {},
       "yaml: mapping values are not allowed in this context"},
      {"a line indented to fit no mapping",
       "result:\n    data: x\n  key: k\n",
       {},
       "yaml: line 3: did not find expected key"},
      {"a tab used for indentation",
       "result:\n\tdata: x\n",
       {},
       "yaml: line 2: found character that cannot start any token"},
      // libyaml has a text of its own for this one; the user sees the same.
      {"a tab indenting a line after a plain value",
       "func: f\n\tmodule: m\n",
       {},
       "yaml: line 2: found character that cannot start any token"},
      {"a tab after a key's colon is a blank", data("    key:\tk\n"), {.key = "k"}, ""},
      {"a line starting with an at sign",
       data("    key: k\n@oops\n"),
       {},
       "yaml: line 4: found character that cannot start any token"},
      {"a back-quote on the first line",
       "`key: k\n",
       {},
       "yaml: found character that cannot start any token"},
      {"a quoted value cut off",
       data("    key: \"k\n"),
       {},
       "yaml: line 4: found unexpected end of stream"},
      {"a flow mapping broken off",
       "result: {data: {key: k}\n",
       {},
       "yaml: line 2: did not find expected ',' or '}'"},
      {"a flow sequence broken off",
       "func: [1, 2\nmodule: m\n",
       {},
       "yaml: line 2: did not find expected ',' or ']'"},
      {"a syntax error wins over mismatches noted before it",
       data("    crt: [1]\n    key: \"k\n"),
       {},
       "yaml: line 5: found unexpected end of stream"},

      // Nesting.
      {"collections nested 10,000 deep are read", nested(10000), {.key = "k"}, ""},
      {"one level more is refused", nested(10001), {}, "yaml: exceeded max depth of 10000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PanelReply api;
    std::optional<Error> error = decodeReply(c.reply, &api);
    EXPECT_EQ(error ? error->text : "", c.error);
    EXPECT_EQ(!error, c.error.empty());
    EXPECT_EQ(fieldsOf(api), c.want);
  }
}

// Certificates are copied out of libyaml's buffer once; nothing on the way
// may limit a field's size.
TEST(DecodeReplyTest, HugeScalar) {
  const size_t kLines = 2 * 1024 * 1024;  // of 64 characters: 128 MiB
  std::string line(64, 'A');
  std::string reply = "result:\n  data:\n    key: k\n    crt: |\n";
  reply.reserve(reply.size() + kLines * 71);
  for (size_t i = 0; i < kLines; ++i) reply.append("      ").append(line).append("\n");
  PanelReply api;
  std::optional<Error> error = decodeReply(std::move(reply), &api);
  ASSERT_FALSE(error) << error->text;
  EXPECT_EQ(api.Result.Data.Key, "k");
  ASSERT_EQ(api.Result.Data.Crt.size(), kLines * 65);
  EXPECT_EQ(api.Result.Data.Crt.substr(0, 65), line + "\n");
  EXPECT_EQ(api.Result.Data.Crt.find_first_not_of("A\n"), std::string::npos);
}

}  // namespace
