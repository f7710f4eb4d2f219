// The scalar rules on their own: which kind a plain text stands for, how an
// explicit tag is checked against its text, and base64 for !!binary. The
// reply decoder's tests show the same rules in whole replies; these tables
// reach the corners (64-bit limits, calendar checks, padding) that would
// drown those.
#include "yaml_scalar.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct KindCase {
  std::string text;
  std::string kind;
};

TEST(YamlScalarTest, PlainScalarKinds) {
  const KindCase kCases[] = {
      // Null, and words that only look like it.
      {"", "!!null"},
      {"~", "!!null"},
      {"null", "!!null"},
      {"Null", "!!null"},
      {"NULL", "!!null"},
      {"nULL", "!!str"},
      // The YAML 1.1 booleans, in exactly the spellings allowed.
      {"y", "!!bool"},
      {"Y", "!!bool"},
      {"Yes", "!!bool"},
      {"NO", "!!bool"},
      {"on", "!!bool"},
      {"OFF", "!!bool"},
      {"True", "!!bool"},
      {"false", "!!bool"},
      {"yES", "!!str"},
      {"oN", "!!str"},
      {"tRUE", "!!str"},
      // Special floats, with or without a sign.
      {".nan", "!!float"},
      {".NaN", "!!float"},
      {".INF", "!!float"},
      {"-.inf", "!!float"},
      {"+.Inf", "!!float"},
      {"-.NAN", "!!float"},
      {".Nan", "!!str"},
      // Integers: signs, bases, underscores (dropped wherever they stand).
      {"0", "!!int"},
      {"-12", "!!int"},
      {"+7", "!!int"},
      {"1_000", "!!int"},
      {"0x1F", "!!int"},
      {"0X1f", "!!int"},
      {"-0x1F", "!!int"},
      {"0o17", "!!int"},
      {"0O17", "!!int"},
      {"0b101", "!!int"},
      {"0B101", "!!int"},
      {"017", "!!int"},
      {"0_x1F", "!!int"},
      // A prefix with no digits after it is no number at all.
      {"0x", "!!str"},
      {"0b", "!!str"},
      {"0xZZ", "!!str"},
      // The 64-bit edges: signed and unsigned ranges both count, but a plus
      // sign rules the unsigned one out.
      {"9223372036854775807", "!!int"},
      {"18446744073709551615", "!!int"},
      {"0xFFFFFFFFFFFFFFFF", "!!int"},
      {"-9223372036854775808", "!!int"},
      {"-0x8000000000000000", "!!int"},
      {"18446744073709551616", "!!float"},
      {"-9223372036854775809", "!!float"},
      {"+9223372036854775808", "!!float"},
      {"0x10000000000000000", "!!str"},
      {"-0x8000000000000001", "!!str"},
      // Floats, including what fails as an integer but reads as a decimal.
      {"08", "!!float"},
      {"1.5", "!!float"},
      {"1.", "!!float"},
      {"-.5", "!!float"},
      {"1e3", "!!float"},
      {"6.02E+23", "!!float"},
      {"1_000.5", "!!float"},
      {".5", "!!float"},
      {".5e-3", "!!float"},
      {"._5", "!!str"},
      {".", "!!str"},
      {"1e", "!!str"},
      {"1.2.3", "!!str"},
      // Timestamps: the date alone, with "T" and a zone, or with a blank and
      // no zone; the calendar has to allow the date.
      {"2001-12-14", "!!timestamp"},
      {"2001-1-2", "!!timestamp"},
      {"2001-12-14T21:59:43Z", "!!timestamp"},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp"},
      {"2001-12-14T1:2:3.123456789+01:00", "!!timestamp"},
      {"2001-12-14 21:59:43.10", "!!timestamp"},
      {"2000-02-29", "!!timestamp"},
      {"2001-12-14 21:59:43Z", "!!str"},
      {"2001-12-14T21:59:43", "!!str"},
      {"2001-12-14T21:59:43.1234567890Z", "!!str"},
      {"2001-02-29", "!!str"},
      {"2001-13-01", "!!str"},
      {"2001-12-14T24:00:00Z", "!!str"},
      {"2001-12-14 21:59:43.", "!!str"},
      {"01-12-14", "!!str"},
      // Everything else is text.
      {"<<", "!!str"},
      {"example.com", "!!str"},
      {"-", "!!str"},
      {"1:30", "!!str"},
      {"-----BEGIN CERTIFICATE-----", "!!str"},
  };
  for (const KindCase& c : kCases)
    EXPECT_EQ(plainScalarKind(c.text), c.kind) << "text: \"" << c.text << "\"";
}

TEST(YamlScalarTest, DatesAreTextUnlessTimestampsAreWanted) {
  EXPECT_EQ(plainScalarKind("2001-12-14", false), "!!str");
  EXPECT_EQ(plainScalarKind("2001-12-14T21:59:43Z", false), "!!str");
  EXPECT_EQ(plainScalarKind("12", false), "!!int");
}

struct ResolveCase {
  std::string tag = {};   // long form, empty for none
  bool implicit = false;  // libyaml's plain_implicit: plain, untagged or tagged "!"
  std::string text;
  ScalarUse use = ScalarUse::kText;  // when error is empty
  std::string error = {};            // else the failure's text
};

std::string longTag(const std::string& name) { return "tag:yaml.org,2002:" + name; }

TEST(YamlScalarTest, ResolveChecksTagsAgainstText) {
  const ResolveCase kCases[] = {
      // Untagged: only a plain null is null; quoting makes any text text.
      {.implicit = true, .text = "~", .use = ScalarUse::kNull},
      {.implicit = true, .text = "", .use = ScalarUse::kNull},
      {.text = "~"},
      {.text = ""},
      {.implicit = true, .text = "12"},
      // A kind tag is checked against the text whatever the quoting.
      {.tag = longTag("null"), .text = "", .use = ScalarUse::kNull},
      {.tag = longTag("null"), .text = "null", .use = ScalarUse::kNull},
      {.tag = longTag("int"), .text = "12"},
      {.tag = longTag("float"), .text = "12"},
      {.tag = longTag("float"), .text = ".5"},
      {.tag = longTag("bool"), .text = "yes"},
      {.tag = longTag("timestamp"), .text = "2001-12-14"},
      {.tag = longTag("int"), .text = "abc", .error = "cannot decode !!str `abc` as a !!int"},
      {.tag = longTag("int"), .text = "1.5", .error = "cannot decode !!float `1.5` as a !!int"},
      {.tag = longTag("bool"), .text = "1", .error = "cannot decode !!int `1` as a !!bool"},
      {.tag = longTag("null"), .text = "x", .error = "cannot decode !!str `x` as a !!null"},
      {.tag = longTag("int"), .text = "~", .error = "cannot decode !!null `~` as a !!int"},
      {.tag = longTag("int"), .text = "", .error = "cannot decode !!null `` as a !!int"},
      {.tag = longTag("timestamp"),
       .text = "12",
       .error = "cannot decode !!int `12` as a !!timestamp"},
      // Only !!timestamp lets a date be a timestamp.
      {.tag = longTag("int"),
       .text = "2001-12-14",
       .error = "cannot decode !!str `2001-12-14` as a !!int"},
      {.tag = longTag("float"),
       .text = "2001-12-14",
       .error = "cannot decode !!str `2001-12-14` as a !!float"},
      // Tags that name no kind take any text.
      {.tag = longTag("str"), .text = "~"},
      {.tag = longTag("str"), .text = "12"},
      {.tag = "!", .implicit = true, .text = "~"},
      {.tag = "!custom", .text = "12"},
      {.tag = longTag("merge"), .text = "<<"},
      {.tag = longTag("binary"), .text = "aGk=", .use = ScalarUse::kBinary},
  };
  for (const ResolveCase& c : kCases) {
    SCOPED_TRACE("tag \"" + c.tag + "\" text \"" + c.text + "\"");
    ScalarUse use = ScalarUse::kText;
    std::optional<Error> error = resolveScalar(c.tag, c.implicit, c.text, &use);
    if (c.error.empty()) {
      EXPECT_FALSE(error) << error->text;
      EXPECT_EQ(use, c.use);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->text, c.error);
    }
  }
}

TEST(YamlScalarTest, KindNames) {
  // Untagged quoted or block scalars are text whatever they hold.
  EXPECT_EQ(scalarKindName(""), "!!str");
  // An explicit tag is the name, in short form when it has one.
  EXPECT_EQ(scalarKindName(longTag("int")), "!!int");
  EXPECT_EQ(scalarKindName(longTag("binary")), "!!binary");
  EXPECT_EQ(scalarKindName("!"), "!");
  EXPECT_EQ(scalarKindName("!custom"), "!custom");
  EXPECT_EQ(scalarKindName("tag:example.com,2000:app"), "tag:example.com,2000:app");
  EXPECT_EQ(shortTag("tag:yaml.org,2002:"), "!!");
}

struct Base64Case {
  std::string text;
  bool ok;
  std::string bytes;
};

TEST(YamlScalarTest, Base64) {
  const Base64Case kCases[] = {
      {"", true, ""},
      {"aGk=", true, "hi"},
      {"aGVsbG8=", true, "hello"},
      {"aGVsbA==", true, "hell"},
      {"aGVsbG8h", true, "hello!"},
      {"AAAA", true, std::string(3, '\0')},
      {"+/+/", true, "\xfb\xff\xbf"},
      // Line breaks are skipped anywhere, even between the two "=".
      {"aGVs\nbG8=\n", true, "hello"},
      {"aGVs\r\nbG8=\r\n", true, "hello"},
      {"aGVsbA=\n=", true, "hell"},
      // Padding is required, and ends the data.
      {"aGVsbA", false, ""},
      {"aGVsbA=", false, ""},
      {"a===", false, ""},
      {"====", false, ""},
      {"aGk=aGk=", false, ""},
      {"aGk==", false, ""},
      // Blanks and characters outside the alphabet are not skipped.
      {"aGk= ", false, ""},
      {"aG k=", false, ""},
      {"aG-k", false, ""},
      {"aG_k", false, ""},
  };
  for (const Base64Case& c : kCases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    std::string bytes;
    EXPECT_EQ(decodeBase64(c.text, &bytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

}  // namespace
