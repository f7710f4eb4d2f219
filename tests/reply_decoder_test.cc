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
  const PanelReply::ResultRecord::DataRecord& d = api.result.data;
  return {api.api_version, api.func, api.module, d.chain, d.crt,
          d.crt_origin,    d.domain, d.ip,       d.key};
}

struct Case {
  const char* name;
  std::string reply;
  Fields want = {};        // the record afterwards, also when decoding fails
  std::string error = {};  // empty for success
};

// The usual frame of a reply: `body` is the data mapping's lines, indented
// by four, starting on line 3.
std::string data(const std::string& body) { return "result:\n  data:\n" + body; }

std::string repeatedLine(const std::string& line, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += line;
  return all;
}

// The mismatch lines of `data: []` on lines 2, 3, ...
std::string mismatchLines(int count) {
  std::string all;
  for (int line = 2; line < 2 + count; ++line)
    all += "\n  line " + std::to_string(line) + ": cannot unmarshal !!seq into API.Result.Data";
  return all;
}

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
      {.name = "a whole reply fills every field",
       .reply = kFullReply,
       .want = {.apiversion = "3",
                .func = "fetch_best_for_domain",
                .module = "SSL",
                .cab = "-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----\n",
                .crt = "-----BEGIN CERTIFICATE-----\nQ1JU\n-----END CERTIFICATE-----\n",
                .crt_origin = "AutoSSL",
                .domain = "example.com",
                .ip = "192.0.2.10",
                .key = "-----BEGIN RSA PRIVATE KEY-----\nS0VZ\n-----END RSA PRIVATE KEY-----\n"}},

      // Encoding.
      {.name = "a UTF-8 byte-order mark is dropped",
       .reply = "\xEF\xBB\xBF" + data("    key: k\n"),
       .want = {.key = "k"}},
      {.name = "UTF-16 little-endian with its mark",
       .reply = utf16(data("    key: k\n"), false, true),
       .want = {.key = "k"}},
      {.name = "UTF-16 big-endian with its mark",
       .reply = utf16(data("    key: k\n"), true, true),
       .want = {.key = "k"}},
      {.name = "UTF-16 without a mark reads as UTF-8 with NULs in it",
       .reply = utf16(data("    key: k\n"), false, false),
       .error = "yaml: control characters are not allowed"},
      {.name = "a NUL byte",
       .reply = data(std::string("    key: a\0b\n", 14)),
       .error = "yaml: control characters are not allowed"},
      {.name = "an escape character",
       .reply = data("    key: a\x1b\n"),
       .error = "yaml: control characters are not allowed"},
      {.name = "a delete character",
       .reply = data("    key: a\x7f\n"),
       .error = "yaml: control characters are not allowed"},
      {.name = "bytes that are not UTF-8",
       .reply = data("    key: \xff\n"),
       .error = "yaml: invalid leading UTF-8 octet"},

      // Documents.
      {.name = "an empty reply", .reply = ""},
      {.name = "blanks, blank lines and comments only",
       .reply = "  \n\n# nothing here\n   # nor here\n"},
      {.name = "an explicit empty document", .reply = "---\n"},
      {.name = "a null document", .reply = "--- ~\n"},
      {.name = "only the first document counts",
       .reply = data("    key: first\n") + "---\n" + data("    key: second\n"),
       .want = {.key = "first"}},
      // libyaml is not asked for anything past the end of the first document.
      {.name = "nothing after the first document is parsed",
       .reply = data("    key: k\n") + "...\n{{{ [ not: yaml: at all\n",
       .want = {.key = "k"}},
      {.name = "a first line of words, a colon and more words is a mapping that matches nothing",
       .reply = "Warning: the panel is in maintenance mode\n---\n" + data("    key: k\n")},
      {.name = "a sentence on the first line is text given to the whole record",
       .reply = "There is no certificate for this domain\n",
       .error = "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `There i...` into API"},

      // Matching keys to fields.
      {.name = "keys match byte for byte",
       .reply = data("    Key: a\n    KEY: b\n    \"key \": c\n    keys: d\n")},
      {.name = "quotes and escapes are undone before matching",
       .reply = data("    \"k\\x65y\": a\n    'crt': b\n"),
       .want = {.crt = "b", .key = "a"}},
      {.name = "a field is seen only at its own level",
       .reply = "key: a\ndata:\n  key: b\nresult:\n  key: c\n  func: d\n"},
      {.name = "a !!binary key matches by its bytes",
       .reply = data("    !!binary a2V5: k\n"),
       .want = {.key = "k"}},

      // Unknown, complex and null keys.
      {.name = "an unknown key is skipped with everything it holds",
       .reply = data("    extra:\n      key: nested\n      list: [1, {key: x}]\n    crt: c\n"),
       .want = {.crt = "c"}},
      {.name = "nothing inside a skipped value is decoded",
       .reply = "extra: !!int abc\nother: {x: !!binary '%%%', <<: 3}\n" + data("    key: k\n"),
       .want = {.key = "k"}},
      {.name = "a mapping as a key is a mismatch and its pair is skipped",
       .reply = "? {a: b}\n: v\nfunc: f\n",
       .want = {.func = "f"},
       .error = "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string"},
      {.name = "a sequence as a key is a mismatch",
       .reply = "func: f\n? [key]\n: v\n",
       .want = {.func = "f"},
       .error = "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
      {.name = "null keys are skipped",
       .reply = "~: a\nnull: b\n? \n: c\nfunc: f\n",
       .want = {.func = "f"}},

      // Repeated keys.
      {.name = "a repeated text key: the last wins",
       .reply = data("    crt: one\n    crt: two\n"),
       .want = {.crt = "two"}},
      {.name = "a repeated result is laid over the first",
       .reply = data("    crt: c\n    key: k1\n") + data("    key: k2\n"),
       .want = {.crt = "c", .key = "k2"}},
      {.name = "a repeated data is laid over the first",
       .reply = "result:\n  data: {crt: c, key: k1}\n  data: {key: k2}\n",
       .want = {.crt = "c", .key = "k2"}},

      // Nulls.
      {.name = "every spelling of null stores the empty text",
       .reply = data(
           "    cab: x\n    cab:\n    crt: x\n    crt: ~\n    crt_origin: x\n    crt_origin: null\n"
           "    domain: x\n    domain: Null\n    ip: x\n    ip: NULL\n    key: x\n    key: !!null\n"
           "    key: y\n    key: !!null ''\n")},
      {.name = "a null result empties it", .reply = data("    key: k\n") + "result: ~\n"},
      {.name = "a null data empties it", .reply = "result:\n  data: {crt: c, key: k}\n  data:\n"},
      {.name = "a quoted empty text or tilde is text, not null",
       .reply = data("    crt: x\n    crt: ''\n    key: '~'\n"),
       .want = {.key = "~"}},
      {.name = "a quoted empty text given to data is a mismatch",
       .reply = "result:\n  data: ''\n",
       .error =
           "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `` into API.Result.Data"},
      {.name = "an empty flow mapping for data sets nothing", .reply = "result:\n  data: {}\n"},
      {.name = "an empty flow sequence for data is a mismatch",
       .reply = "result:\n  data: []\n",
       .error = "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into API.Result.Data"},

      // Merges.
      {.name = "a merge applies its map's keys where it stands",
       .reply = data("    crt: mine\n    <<: {crt: merged, key: k}\n    ip: i\n"),
       .want = {.crt = "merged", .ip = "i", .key = "k"}},
      {.name = "a key after a merge overrides it",
       .reply = data("    <<: {crt: merged}\n    crt: mine\n"),
       .want = {.crt = "mine"}},
      {.name = "merging an alias of a map",
       .reply = "base: &base {crt: c, key: k}\n" + data("    <<: *base\n    key: mine\n"),
       .want = {.crt = "c", .key = "mine"}},
      {.name = "in a merged sequence the earlier map wins",
       .reply = "one: &one {crt: first}\ntwo: &two {crt: second, key: k}\n" +
                data("    <<: [*one, *two]\n"),
       .want = {.crt = "first", .key = "k"}},
      {.name = "a merge key tagged !!merge, even quoted",
       .reply = data("    !!merge '<<': {key: k}\n"),
       .want = {.key = "k"}},
      {.name = "a quoted << is an ordinary key", .reply = data("    '<<': {key: k}\n")},
      {.name = "merges work at every level",
       .reply = "<<: {func: f, result: {<<: {data: {key: k}}}}\n",
       .want = {.func = "f", .key = "k"}},
      {.name = "a merge of a scalar",
       .reply = data("    <<: text\n"),
       .error = "yaml: map merge requires map or sequence of maps as the value"},
      {.name = "a merge of null",
       .reply = data("    <<:\n"),
       .error = "yaml: map merge requires map or sequence of maps as the value"},
      {.name = "a merge of a sequence holding a scalar",
       .reply = data("    <<: [{key: k}, text]\n"),
       .error = "yaml: map merge requires map or sequence of maps as the value"},
      {.name = "a merge of an alias of a scalar",
       .reply = "s: &s text\n" + data("    <<: *s\n"),
       .error = "yaml: map merge requires map or sequence of maps as the value"},
      {.name = "a merge of a sequence of sequences",
       .reply = data("    <<: [[{key: k}]]\n"),
       .error = "yaml: map merge requires map or sequence of maps as the value"},

      // Aliases.
      {.name = "an alias stands for its anchor's scalar",
       .reply = "v: &v value\n" + data("    crt: *v\n    key: *v\n"),
       .want = {.crt = "value", .key = "value"}},
      {.name = "an anchor inside a skipped value can still be used",
       .reply = "extra: [1, {x: &k kv}]\n" + data("    key: *k\n"),
       .want = {.key = "kv"}},
      {.name = "a redefined anchor: aliases after it see the new value",
       .reply = "a: &v one\n" + data("    crt: *v\n") + "b: &v two\n" + data("    key: *v\n"),
       .want = {.crt = "one", .key = "two"}},
      {.name = "an alias of an anchor not yet defined",
       .reply = data("    key: *later\n    crt: &later c\n"),
       .error = "yaml: unknown anchor 'later' referenced"},
      {.name = "an unknown anchor fails even inside a skipped value",
       .reply = "extra: [*nope]\n" + data("    key: k\n"),
       .error = "yaml: unknown anchor 'nope' referenced"},
      {.name = "an anchor whose value merges itself",
       .reply = "result: &r\n  <<: *r\n",
       .error = "yaml: anchor 'r' value contains itself"},
      {.name = "a cycle through two anchors",
       .reply = "a: &a {<<: &b {<<: *a}}\n" + data("    <<: *b\n"),
       .error = "yaml: anchor 'a' value contains itself"},
      // Only decoding a cycle fails; composing one is fine.
      {.name = "a cycle under a skipped key is harmless",
       .reply = "loop: &l [*l, {x: *l}]\n" + data("    key: k\n"),
       .want = {.key = "k"}},
      // Pairs the record can never read are not kept, but what an alias may
      // name still is.
      {.name = "an anchored key of a skipped pair can be used",
       .reply = "x: {&k key: &v skipped}\n" + data("    *k : *v\n"),
       .want = {.key = "skipped"}},
      {.name = "an anchor deep in a skipped sequence can be used as a record",
       .reply = "x: [[1, [&d {key: k, crt: c, junk: [*d]}]]]\n" + data("    <<: *d\n"),
       .want = {.crt = "c", .key = "k"}},
      {.name = "a skipped key of a mapping used through an alias stays skipped",
       .reply = "x: &m {junk: {key: no}, key: yes}\n" + data("    <<: *m\n"),
       .want = {.key = "yes"}},
      {.name = "a quoted key that names no field is skipped too",
       .reply = data("    \"junk\": [*nope]\n    key: k\n"),
       .error = "yaml: unknown anchor 'nope' referenced"},
      {.name = "a tagged key is read as its tag says",
       .reply = data("    !!str key: k\n    !!binary a2V5: b\n"),
       .want = {.key = "b"}},
      {.name = "many small keys the record skips", .reply = manyKeys(100000), .want = {.key = "k"}},
      {.name = "merged maps in a sequence are read in it",
       .reply = data("    <<: [{key: first}, {crt: c}, {key: last}]\n"),
       .want = {.crt = "c", .key = "first"}},
      {.name = "an alias bomb is refused",
       .reply = aliasBomb(),
       .error = "yaml: document contains excessive aliasing"},
      {.name = "a chain of 100,000 merges decodes",
       .reply = mergeChain(100000),
       .want = {.key = "deep"}},

      // The reply's texts in a message: their controls are written out.
      {.name = "a line feed in a mismatched text",
       .reply = "result: \"a\\nb\"\n",
       .error =
           "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `a\\nb` into API.Result"},
      {.name = "an escape sequence in a mismatched text",
       .reply = "result: \"\\e[2J\"\n",
       .error =
           "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `\\x1b[2J` into API.Result"},
      {.name = "a carriage return and a delete in a mismatched text",
       .reply = "result: \"\\r\\x7f\"\n",
       .error =
           "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `\\r\\x7f` into API.Result"},
      {.name = "a C1 control in a mismatched text",
       .reply = "result: \"\\x9b31m\"\n",
       .error = "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `\\u009b31m` into "
                "API.Result"},
      {.name = "controls in a long text are written out after the cut",
       .reply = "result: \"\\e[31m\\e[2Jmore and more\"\n",
       .error = "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `\\x1b[31m\\x1b[...` "
                "into API.Result"},
      {.name = "a line feed in a tag",
       .reply = "result: !a%0Ab x\n",
       .error = "yaml: unmarshal errors:\n  line 1: cannot unmarshal !a\\nb `x` into API.Result"},
      {.name = "twenty values of the wrong shape are listed, the rest counted",
       .reply = "result:\n" + repeatedLine("  data: []\n", 23),
       .error = "yaml: unmarshal errors:" + mismatchLines(20) + "\n  and 3 more"},
      {.name = "exactly twenty are all listed",
       .reply = "result:\n" + repeatedLine("  data: []\n", 20),
       .error = "yaml: unmarshal errors:" + mismatchLines(20)},
      {.name = "a bidirectional control and an overlong CSI in a tag",
       .reply = "result: !a%E2%80%AEb%C0%9B x\n",
       .error = "yaml: unmarshal errors:\n  line 1: cannot unmarshal !a\\u202eb\\xc0\\x9b `x` "
                "into API.Result"},
      {.name = "a tag as long as the reply is cut",
       .reply = "result: !" + std::string(5000, 't') + " x\n",
       .error = "yaml: unmarshal errors:\n  line 1: cannot unmarshal !" + std::string(299, 't') +
                "… `x` into API.Result"},
      {.name = "a text a tag refuses is cut",
       .reply = data("    key: !!int \"" + std::string(5000, '7') + "x\"\n"),
       .error = "yaml: cannot decode !!str `" + std::string(300, '7') + "…` as a !!int"},
      {.name = "controls in a text that a tag refuses",
       .reply = data("    key: !!int \"1\\n\\e[2J\"\n"),
       .error = "yaml: cannot decode !!str `1\\n\\x1b[2J` as a !!int"},
      {.name = "backslashes in a text stay as they are",
       .reply = "result: 'a\\nb'\n",
       .error =
           "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `a\\nb` into API.Result"},

      // Texts.
      // Short texts are held in the tree's nodes themselves, longer ones in
      // buffers of their own: each length at the border, a NUL byte, an
      // alias's short anchor name.
      {.name = "texts on either side of the length held in a node",
       .reply = data("    crt_origin: 1234567\n    domain: '12345678'\n    ip: \"123456789\"\n"
                     "    cab: \"\\0a\\0\"\n    key: &k é€\n    crt: *k\n"),
       .want = {.cab = std::string("\0a\0", 3),
                .crt = "é€",
                .crt_origin = "1234567",
                .domain = "12345678",
                .ip = "123456789",
                .key = "é€"}},
      {.name = "texts are stored as written, not as what they look like",
       .reply = data(
           "    cab: 0x1F\n    crt: yes\n    crt_origin: 1e3\n    domain: 2001-12-14\n    ip: 010\n"
           "    key: +.inf\n"),
       .want = {.cab = "0x1F",
                .crt = "yes",
                .crt_origin = "1e3",
                .domain = "2001-12-14",
                .ip = "010",
                .key = "+.inf"}},
      {.name = "double-quoted escapes are undone",
       .reply = data("    key: \"a\\tb\\u00e9\\x41\\\"\\\\\"\n"),
       .want = {.key = "a\tb\xc3\xa9"
                       "A\"\\"}},
      {.name = "single quotes are undone",
       .reply = data("    key: 'it''s'\n"),
       .want = {.key = "it's"}},
      {.name = "a plain scalar over several lines is folded",
       .reply = data("    key: one\n      two\n\n      three\n"),
       .want = {.key = "one two\nthree"}},
      {.name = "!!binary is decoded, line breaks and all",
       .reply = data("    key: !!binary aGVsbG8=\n    crt: !!binary |\n      aGVs\n      bG8=\n"),
       .want = {.crt = "hello", .key = "hello"}},
      {.name = "!!binary that is not base64",
       .reply = data("    key: !!binary aGVsbA\n"),
       .error = "yaml: !!binary value contains invalid base64 data"},
      {.name = "kind tags that fit the text",
       .reply = data("    cab: !!int 12\n    crt: !!float 12\n    crt_origin: !!bool yes\n"
                     "    domain: !!timestamp 2001-12-14\n    ip: !!str 012\n    key: !custom ~\n"),
       .want = {.cab = "12",
                .crt = "12",
                .crt_origin = "yes",
                .domain = "2001-12-14",
                .ip = "012",
                .key = "~"}},
      {.name = "a kind tag that does not fit the text",
       .reply = data("    key: !!int twelve\n"),
       .error = "yaml: cannot decode !!str `twelve` as a !!int"},
      {.name = "a date is a timestamp only under !!timestamp",
       .reply = data("    key: !!int 2001-12-14\n"),
       .error = "yaml: cannot decode !!str `2001-12-14` as a !!int"},
      {.name = "the tag check reads quoted text too",
       .reply = data("    key: !!bool \"maybe\"\n"),
       .error = "yaml: cannot decode !!str `maybe` as a !!bool"},
      {.name = "clip keeps one final line feed",
       .reply = data("    key: |\n      k\n\n\n    crt: c\n"),
       .want = {.crt = "c", .key = "k\n"}},
      {.name = "strip keeps none",
       .reply = data("    key: |-\n      k\n\n    crt: c\n"),
       .want = {.crt = "c", .key = "k"}},
      {.name = "keep keeps the break and one more per trailing empty line",
       .reply = data("    key: |+\n      k\n\n\n    crt: c\n"),
       .want = {.crt = "c", .key = "k\n\n\n"}},
      {.name = "a folded block",
       .reply = data("    key: >\n      a\n      b\n\n      c\n"),
       .want = {.key = "a b\nc\n"}},
      {.name = "a reply ending right after a clipped block's text",
       .reply = data("    key: |\n      k"),
       .want = {.key = "k"}},
      {.name = "a reply ending right after a kept block's text",
       .reply = data("    key: |+\n      k"),
       .want = {.key = "k"}},
      {.name = "CR LF line ends become LF",
       .reply = "result:\r\n  data:\r\n    key: |\r\n      a\r\n      b\r\n    crt: \"x\r\n      "
                "y\"\r\n",
       .want = {.crt = "x y", .key = "a\nb\n"}},
      {.name = "CR line ends become LF",
       .reply = "result:\r  data:\r    key: |\r      a\r      b\r",
       .want = {.key = "a\nb\n"}},
      {.name = "U+0085 line breaks become LF",
       .reply = data("    key: |\n      a\xc2\x85      b\n"),
       .want = {.key = "a\nb\n"}},

      // Values of the wrong shape.
      {.name = "a map or sequence for a text field is noted and the field keeps its value",
       .reply = data("    crt: before\n    crt: {a: b}\n    key: k\n    ip: [1, 2]\n"),
       .want = {.crt = "before", .key = "k"},
       .error = "yaml: unmarshal errors:\n"
                "  line 4: cannot unmarshal !!map into string\n"
                "  line 6: cannot unmarshal !!seq into string"},
      {.name = "a scalar given to result is named by its kind or tag",
       .reply =
           "result: 12\nresult: yes\nresult: 1.5\nresult: \"quoted\"\nresult: !custom x\nresult: "
           "!!binary aGk=\n"
           "result: 2001-12-14\n",
       .error = "yaml: unmarshal errors:\n"
                "  line 1: cannot unmarshal !!int `12` into API.Result\n"
                "  line 2: cannot unmarshal !!bool `yes` into API.Result\n"
                "  line 3: cannot unmarshal !!float `1.5` into API.Result\n"
                "  line 4: cannot unmarshal !!str `quoted` into API.Result\n"
                "  line 5: cannot unmarshal !custom `x` into API.Result\n"
                "  line 6: cannot unmarshal !!binary `aGk=` into API.Result\n"
                "  line 7: cannot unmarshal !!timestamp `2001-12-14` into API.Result"},
      {.name = "a sequence as the whole document",
       .reply = "- key\n- k\n",
       .error = "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into API"},
      // The cut counts bytes: six two-byte letters are cut inside the fourth,
      // whose first byte, no character on its own, is written out.
      {.name = "texts over 10 bytes are cut to their first 7",
       .reply = "result: 1234567890\nresult: 12345678901\nresult: "
                "'\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9'\n"
                "result: '\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9'\n",
       .error =
           "yaml: unmarshal errors:\n"
           "  line 1: cannot unmarshal !!int `1234567890` into API.Result\n"
           "  line 2: cannot unmarshal !!int `1234567...` into API.Result\n"
           "  line 3: cannot unmarshal !!str `\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9` into "
           "API.Result\n"
           "  line 4: cannot unmarshal !!str `\xc3\xa9\xc3\xa9\xc3\xa9\\xc3...` into API.Result"},
      {.name = "the line is where the value starts",
       .reply = "result:\n"           // 1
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
       .error = "yaml: unmarshal errors:\n"
                "  line 4: cannot unmarshal !!seq into string\n"
                "  line 5: cannot unmarshal !!map into string\n"
                "  line 8: cannot unmarshal !!seq into string\n"
                "  line 11: cannot unmarshal !!map into string\n"
                "  line 12: cannot unmarshal !!str `text` into API.Result.Data\n"
                "  line 14: cannot unmarshal !!str `block` into API.Result"},
      {.name = "a mismatch through an alias names the anchored value's line",
       .reply = "m: &m\n  x: y\n" + data("    key: *m\n"),
       .error = "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string"},
      {.name = "a failure that stops the decoding drops the noted mismatches",
       .reply = data("    crt: [1]\n    key: !!int x\n"),
       .error = "yaml: cannot decode !!str `x` as a !!int"},

      // Syntax errors.
      {.name = "a line of a mapping without its colon",
       .reply = data("    key: k\n    garbage\n"),
       .error = "yaml: line 5: could not find expected ':'"},
      {.name = "two colons on one line",
       .reply = data("    key: a: b\n"),
       .error = "yaml: line 3: mapping values are not allowed in this context"},
      {.name = "a problem on the first line gives no line",
       .reply = "key: a: b\n",
       .error = "yaml: mapping values are not allowed in this context"},
      {.name = "a line indented to fit no mapping",
       .reply = "result:\n    data: x\n  key: k\n",
       .error = "yaml: line 3: did not find expected key"},
      {.name = "a tab used for indentation",
       .reply = "result:\n\tdata: x\n",
       .error = "yaml: line 2: found character that cannot start any token"},
      // libyaml has a text of its own for this one; the user sees the same.
      {.name = "a tab indenting a line after a plain value",
       .reply = "func: f\n\tmodule: m\n",
       .error = "yaml: line 2: found character that cannot start any token"},
      {.name = "a tab after a key's colon is a blank",
       .reply = data("    key:\tk\n"),
       .want = {.key = "k"}},
      {.name = "a line starting with an at sign",
       .reply = data("    key: k\n@oops\n"),
       .error = "yaml: line 4: found character that cannot start any token"},
      {.name = "a back-quote on the first line",
       .reply = "`key: k\n",
       .error = "yaml: found character that cannot start any token"},
      {.name = "a quoted value cut off",
       .reply = data("    key: \"k\n"),
       .error = "yaml: line 4: found unexpected end of stream"},
      {.name = "a flow mapping broken off",
       .reply = "result: {data: {key: k}\n",
       .error = "yaml: line 2: did not find expected ',' or '}'"},
      {.name = "a flow sequence broken off",
       .reply = "func: [1, 2\nmodule: m\n",
       .error = "yaml: line 2: did not find expected ',' or ']'"},
      {.name = "a syntax error wins over mismatches noted before it",
       .reply = data("    crt: [1]\n    key: \"k\n"),
       .error = "yaml: line 5: found unexpected end of stream"},

      // Nesting.
      {.name = "collections nested 32 deep are read", .reply = nested(32), .want = {.key = "k"}},
      {.name = "one level more is refused",
       .reply = nested(33),
       .error = "yaml: exceeded max depth of 32"},
      {.name = "300 flow sequences nested 9000 deep are refused at the bound",
       .reply = nestedSequences(300, 9000),
       .error = "yaml: exceeded max depth of 32"},
      {.name = "the bound counts what the record skips",
       .reply = data("    junk: {a: " + std::string(29, '[') + std::string(29, ']') + "}\n"),
       .error = "yaml: exceeded max depth of 32"},
      {.name = "many sequences just under the bound are read",
       .reply = nestedSequences(1000, 30),
       .want = {.key = "k"}},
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
  EXPECT_EQ(api.result.data.key, "k");
  ASSERT_EQ(api.result.data.crt.size(), kLines * 65);
  EXPECT_EQ(api.result.data.crt.substr(0, 65), line + "\n");
  EXPECT_EQ(api.result.data.crt.find_first_not_of("A\n"), std::string::npos);
}

}  // namespace
