/*
 * Runs parseFlags over tables of argument lists and compares the outcome, the error text and the
 * option fields it hands back with the values written in the row. A row that expects an error is
 * checked on outcome and message alone; a row that expects success is checked on its options too.
 * The tables for -exec, switch syntax, -warn-days and -timeout share one checking function, while
 * the others loop in their own test bodies. The last test calls quotedValue directly, whose
 * escaped form is also what the messages for refused values show. No state passes from one row to
 * the next, so rows can be added or reordered freely.
 */
#include "flags.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_texts.h"

namespace {

// One row of the syntax table. The rows fill it by position, so a member added or moved here
// shifts the meaning of the values in kCases.
struct FlagCase {
  const char* what;
  // The arguments without a program name: the first element is already parsed, so {"x", "-domain",
  // "d"} ends at "x" and sets nothing.
  std::vector<std::string> args;
  FlagParse::Outcome outcome;
  // Compared in every row, so it has to stay empty for kOk and kHelp.
  std::string error;  // with kError
  // Compared, like path, only when the row expects kOk. In "parsing stops at the first bad
  // argument" the "a" given to -domain is therefore not listed, and the empty string there asserts
  // nothing.
  std::string domain;
  std::string path;
};

// The control row with "2J" splits its literal because a hex escape takes in as many hex digits as
// follow: "\x9b2J" would read 9b2 as one value. In "\x1b[2J" the bracket ends the escape, so no
// split is needed.
const FlagCase kCases[] = {
    {"nothing given", {}, FlagParse::kOk, "", "", ""},
    {"value in the next argument", {"-domain", "d.com"}, FlagParse::kOk, "", "d.com", ""},
    {"two dashes mean the same", {"--domain", "d", "--path", "p"}, FlagParse::kOk, "", "d", "p"},
    {"value after =", {"-domain=d", "--path=p"}, FlagParse::kOk, "", "d", "p"},
    {"only the first = splits", {"-path=a=b"}, FlagParse::kOk, "", "", "a=b"},
    {"empty value after =", {"-domain="}, FlagParse::kOk, "", "", ""},
    {"empty next argument", {"-domain", ""}, FlagParse::kOk, "", "", ""},
    {"next argument taken even with a dash",
     {"-path", "-x", "-domain", "-path"},
     FlagParse::kOk,
     "",
     "-path",
     "-x"},
    {"next argument taken even when it is --", {"-domain", "--"}, FlagParse::kOk, "", "--", ""},
    {"last one wins", {"-domain", "a", "-domain", "b"}, FlagParse::kOk, "", "b", ""},
    {"-- ends parsing", {"-domain", "a", "--", "-path", "p"}, FlagParse::kOk, "", "a", ""},
    {"-- ends parsing before a bad flag", {"--", "---x"}, FlagParse::kOk, "", "", ""},
    {"a non-dash argument ends parsing", {"x", "-domain", "d"}, FlagParse::kOk, "", "", ""},
    {"a lone dash ends parsing", {"-domain", "a", "-", "-bogus"}, FlagParse::kOk, "", "a", ""},
    {"an empty argument ends parsing", {"", "-bogus"}, FlagParse::kOk, "", "", ""},
    {"names are case-sensitive",
     {"-Domain", "d"},
     FlagParse::kError,
     "flag provided but not defined: -Domain",
     "",
     ""},
    {"no abbreviations",
     {"-dom", "d"},
     FlagParse::kError,
     "flag provided but not defined: -dom",
     "",
     ""},
    {"unknown name shown with one dash and without its value",
     {"--bogus=1"},
     FlagParse::kError,
     "flag provided but not defined: -bogus",
     "",
     ""},
    {"parsing stops at the first bad argument",
     {"-domain", "a", "-bogus", "-h"},
     FlagParse::kError,
     "flag provided but not defined: -bogus",
     "",
     ""},
    {"three dashes", {"---domain", "d"}, FlagParse::kError, "bad flag syntax: ---domain", "", ""},
    {"dash then =", {"-=d"}, FlagParse::kError, "bad flag syntax: -=d", "", ""},
    {"two dashes then =", {"--=d"}, FlagParse::kError, "bad flag syntax: --=d", "", ""},
    {"three dashes alone", {"---"}, FlagParse::kError, "bad flag syntax: ---", "", ""},
    // A bad argument is shown with its controls written out, so that it
    // cannot drive the terminal that shows the usage error.
    {"a control in an unknown name",
     {"-\x1b[2J\u202e"},
     FlagParse::kError,
     "flag provided but not defined: -\\x1b[2J\\u202e",
     "",
     ""},
    {"a control in bad syntax",
     {"---\xc0\x9b"
      "2J"},
     FlagParse::kError,
     "bad flag syntax: ---\\xc0\\x9b2J",
     "",
     ""},
    {"missing value at the end",
     {"-domain"},
     FlagParse::kError,
     "flag needs an argument: -domain",
     "",
     ""},
    {"missing value after others",
     {"-domain", "d", "--path"},
     FlagParse::kError,
     "flag needs an argument: -path",
     "",
     ""},
    {"-h", {"-h"}, FlagParse::kHelp, "", "", ""},
    {"--help", {"--help"}, FlagParse::kHelp, "", "", ""},
    {"help with a value", {"-help=no"}, FlagParse::kHelp, "", "", ""},
    {"help after an option", {"-domain", "d", "-h"}, FlagParse::kHelp, "", "", ""},
    {"-h as a value is no help", {"-domain", "-h"}, FlagParse::kOk, "", "-h", ""},
    {"bytes passed through unchanged",
     {"-domain", "a b;$(x)`y`\xff"},
     FlagParse::kOk,
     "",
     "a b;$(x)`y`\xff",
     ""},
};

// The checks are EXPECT ones, so a failing row does not keep the later rows from running.
TEST(FlagsTest, Syntax) {
  for (const FlagCase& c : kCases) {
    // Adds the row's name to a failure message; without it a failure inside the loop would show
    // only the source line, which is the same for the whole table.
    SCOPED_TRACE(c.what);
    FlagParse parse = parseFlags(c.args);
    EXPECT_EQ(parse.outcome, c.outcome);
    EXPECT_EQ(parse.error, c.error);
    // The test is on the expected outcome, not the parsed one, so a row that should succeed but
    // fails also reports its options.
    if (c.outcome == FlagParse::kOk) {
      EXPECT_EQ(parse.options.domain, c.domain);
      EXPECT_EQ(parse.options.path, c.path);
    }
  }
}

// The options other than -domain and -path, case by case: each row gives
// the arguments and either the error or the options they set.
struct NewOptionCase {
  // Rows name their members with designated initializers, which must follow the declaration order
  // here. Members left out keep their defaults, and expectParse still compares those defaults when
  // the parse succeeds, so a row also proves that the options it omits stayed off.
  const char* what;
  std::vector<std::string> args;
  // Also selects the kind of check: with any text here expectParse wants kError and looks at
  // nothing else in the row but this text.
  std::string error = {};  // empty: the parse succeeds
  std::string exec = {};
  bool fullchain = false;
  bool pem = false;
  bool version = false;
  // Empty means the option was not given, which differs from a given 0: "-warn-days=0" must yield
  // an optional that holds 0.
  std::optional<unsigned> warn_days = {};
  std::string domain = {};  // what parsing left in -domain
  std::optional<unsigned> timeout = {};
};

// Checks one row for the tests that use NewOptionCase. It returns void because ASSERT_EQ leaves
// the function with a plain return. The fields quiet, dry_run and json are not compared here; the
// Switches test covers them.
void expectParse(const NewOptionCase& c) {
  SCOPED_TRACE(c.what);
  FlagParse parse = parseFlags(c.args);
  if (!c.error.empty()) {
    EXPECT_EQ(parse.outcome, FlagParse::kError);
    EXPECT_EQ(parse.error, c.error);
    // Options are not compared after an error, so a row such as {"-domain", "d", "-exec"} need not
    // list the domain already read.
    return;
  }
  // A failure leaves only this function, so the caller's loop goes on with the next row. Streaming
  // the error shows why the parse was refused.
  ASSERT_EQ(parse.outcome, FlagParse::kOk) << parse.error;
  EXPECT_EQ(parse.error, "");
  EXPECT_EQ(parse.options.exec, c.exec);
  EXPECT_EQ(parse.options.fullchain, c.fullchain);
  EXPECT_EQ(parse.options.pem, c.pem);
  EXPECT_EQ(parse.options.version, c.version);
  EXPECT_EQ(parse.options.warn_days, c.warn_days);
  EXPECT_EQ(parse.options.timeout, c.timeout);
  // Shows that parsing went on after the option under test. In {"-exec", "-domain", "-domain",
  // "d"} the second element becomes the command and the third is read as the option, leaving "d"
  // here.
  EXPECT_EQ(parse.options.domain, c.domain);
  // Fixed at empty because no row in these tables gives -path; a row that does would need a member
  // for it.
  EXPECT_EQ(parse.options.path, "");
}

TEST(FlagsTest, NewOptionsAreOffWithoutThem) {
  // Real values are given so that the defaults are checked after a parse that did some work, not
  // just on an empty argument list.
  FlagParse parse = parseFlags({"-domain", "d", "-path", "p"});
  ASSERT_EQ(parse.outcome, FlagParse::kOk);
  EXPECT_EQ(parse.options.exec, "");
  EXPECT_FALSE(parse.options.fullchain);
  EXPECT_FALSE(parse.options.pem);
  EXPECT_FALSE(parse.options.version);
  EXPECT_FALSE(parse.options.quiet);
  EXPECT_FALSE(parse.options.dry_run);
  // Must be nullopt and not 0, since 0 is a number the user can give.
  EXPECT_EQ(parse.options.warn_days, std::nullopt);
  EXPECT_EQ(parse.options.timeout, std::nullopt);
  // A single name still yields a list of one. The braces hold one element on purpose of the
  // macro's syntax: a comma inside them would be taken as separating macro arguments, so a longer
  // list needs parentheses around it or a variable.
  EXPECT_EQ(parse.options.domains, std::vector<std::string>{"d"});
}

// -domain's list: the elements in order, or the error that stops parsing.
TEST(FlagsTest, DomainList) {
  using List = std::vector<std::string>;
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string error;  // empty: the parse succeeds
    // Compared only when error is empty, so the {} in the error rows says nothing about what the
    // parser left in the list.
    List domains;
  } cases[] = {
      {"one domain", {"-domain", "a.com"}, "", {"a.com"}},
      {"three, in their order",
       {"-domain=b.com,a.com,www.a.com"},
       "",
       {"b.com", "a.com", "www.a.com"}},
      {"absent", {}, "", {}},
      {"empty is none", {"-domain="}, "", {}},
      {"the last one wins", {"-domain", "a.com,b.com", "-domain", "c.com"}, "", {"c.com"}},
      {"an empty last one is none", {"-domain", "a.com", "-domain", ""}, "", {}},
      {"blanks are part of the name", {"-domain", " a.com, b.com"}, "", {" a.com", " b.com"}},
      {"a name that differs from another by more than case",
       {"-domain", "a.com,a.co"},
       "",
       {"a.com", "a.co"}},
      {"an empty element",
       {"-domain", "a.com,,b.com"},
       "invalid value \"a.com,,b.com\" for flag -domain: empty domain in list",
       {}},
      {"a trailing comma",
       {"-domain=a.com,"},
       "invalid value \"a.com,\" for flag -domain: empty domain in list",
       {}},
      {"a leading comma",
       {"--domain", ",a.com"},
       "invalid value \",a.com\" for flag -domain: empty domain in list",
       {}},
      {"a comma alone",
       {"-domain", ","},
       "invalid value \",\" for flag -domain: empty domain in list",
       {}},
      {"a repeated domain",
       {"-domain", "a.com,b.com,a.com"},
       "invalid value \"a.com,b.com,a.com\" for flag -domain: repeated domain in list: \"a.com\"",
       {}},
      {"repeated in another case",
       {"-domain", "www.A.com,WWW.a.COM"},
       "invalid value \"www.A.com,WWW.a.COM\" for flag -domain: repeated domain in list: "
       "\"WWW.a.COM\"",
       {}},
      {"a bad list stops parsing though a later one would be good",
       {"-domain", "a.com,", "-domain", "b.com"},
       "invalid value \"a.com,\" for flag -domain: empty domain in list",
       {}},
      {"quotes in the name escaped",
       {"-domain", "a\"b,a\"b"},
       "invalid value \"a\\\"b,a\\\"b\" for flag -domain: repeated domain in list: \"a\\\"b\"",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FlagParse parse = parseFlags(c.args);
    // A refused list is checked by its message alone; the options of a failed parse are not looked
    // at.
    if (!c.error.empty()) {
      EXPECT_EQ(parse.outcome, FlagParse::kError);
      EXPECT_EQ(parse.error, c.error);
      continue;
    }
    // This stands in the test body itself, so a failure ends the whole test and the rows after it
    // do not run, unlike the same check in expectParse.
    ASSERT_EQ(parse.outcome, FlagParse::kOk) << parse.error;
    EXPECT_EQ(parse.options.domains, c.domains);
  }
}

// The command must come through byte for byte, with no shell character interpreted. Only the first
// = splits, so "--exec=a=b" gives "a=b", and a later empty value replaces an earlier command:
// "-exec x -exec=" ends with none.
TEST(FlagsTest, Exec) {
  const NewOptionCase cases[] = {
      {.what = "next argument",
       .args = {"-exec", "systemctl reload x"},
       .exec = "systemctl reload x"},
      {.what = "after =", .args = {"--exec=a=b"}, .exec = "a=b"},
      {.what = "shell characters untouched",
       .args = {"-exec", "echo \"$SSLPULL_CRT\" | tee 'x y'; exit 3 `z`"},
       .exec = "echo \"$SSLPULL_CRT\" | tee 'x y'; exit 3 `z`"},
      {.what = "next argument taken even with a dash",
       .args = {"-exec", "-domain", "-domain", "d"},
       .exec = "-domain",
       .domain = "d"},
      {.what = "empty is none", .args = {"-exec", "x", "-exec="}, .exec = ""},
      {.what = "last one wins", .args = {"-exec", "a", "--exec", "b"}, .exec = "b"},
      {.what = "missing value",
       .args = {"-domain", "d", "-exec"},
       .error = "flag needs an argument: -exec"},
      {.what = "no abbreviation",
       .args = {"-ex", "x"},
       .error = "flag provided but not defined: -ex"},
  };
  for (const NewOptionCase& c : cases) expectParse(c);
}

TEST(FlagsTest, Switches) {
  // Every spelling of on and off, for each switch, which sets its own field
  // alone.
  const std::vector<std::string> on = {"1", "t", "T", "true", "TRUE", "True"};
  // With the list above, these are the accepted values; SwitchSyntax shows that near misses such
  // as "tRUE" and "yes" are refused.
  const std::vector<std::string> off = {"0", "f", "F", "false", "FALSE", "False"};
  // Pairs a switch's name with the field it sets. A new switch needs a row here to be tested and
  // to be counted by onesSet.
  const struct {
    // Without dashes, which the loops prepend. As a std::string it can be joined to a literal with
    // +, which two character pointers could not.
    std::string name;
    // A pointer to member, so one loop can read a different field for each row through
    // options.*(s.field).
    bool Options::*field;
  } switches[] = {
      {"dry-run", &Options::dry_run}, {"fullchain", &Options::fullchain}, {"pem", &Options::pem},
      {"quiet", &Options::quiet},     {"version", &Options::version},     {"json", &Options::json},
  };
  // Counts the switches that are on, a true adding 1. Together with the check that a switch's own
  // field is true, a count of 1 proves that no other switch in the table was touched.
  auto onesSet = [&](const Options& options) {
    int count = 0;
    for (const auto& s : switches) count += options.*(s.field);
    return count;
  };
  for (const auto& s : switches) {
    SCOPED_TRACE(s.name);
    // A bare switch means on, with one dash or two.
    for (const char* dashes : {"-", "--"}) {
      FlagParse alone = parseFlags({dashes + s.name});
      ASSERT_EQ(alone.outcome, FlagParse::kOk) << alone.error;
      EXPECT_TRUE(alone.options.*(s.field));
      EXPECT_EQ(onesSet(alone.options), 1);
    }
    for (const std::string& value : on) {
      FlagParse parse = parseFlags({"-" + s.name + "=" + value});
      ASSERT_EQ(parse.outcome, FlagParse::kOk) << value << ": " << parse.error;
      EXPECT_TRUE(parse.options.*(s.field)) << value;
      EXPECT_EQ(onesSet(parse.options), 1) << value;
    }
    for (const std::string& value : off) {
      // The switch is turned on first and then off, as in {"-pem", "-pem=false"}. With the second
      // argument alone the field would be false from the start, and the test would pass even if
      // the value were ignored.
      FlagParse parse = parseFlags({"-" + s.name, "-" + s.name + "=" + value});
      ASSERT_EQ(parse.outcome, FlagParse::kOk) << value << ": " << parse.error;
      // A count of 0 covers the switch's own field and those of the others at once.
      EXPECT_EQ(onesSet(parse.options), 0) << value;
    }
  }
}

TEST(FlagsTest, SwitchSyntax) {
  // A switch takes a value only after =. In {"-pem", "false", "-fullchain"} the word "false" is
  // therefore a non-dash argument that ends parsing: pem is on and fullchain stays off. The error
  // text also differs from that of the number options, "invalid boolean value ... for -pem"
  // against "invalid value ... for flag -warn-days".
  const NewOptionCase cases[] = {
      {.what = "all three",
       .args = {"-fullchain", "--pem", "-version"},
       .fullchain = true,
       .pem = true,
       .version = true},
      {.what = "the next argument is no value but ends parsing",
       .args = {"-pem", "false", "-fullchain"},
       .pem = true},
      {.what = "the next argument may be another option",
       .args = {"-version", "-domain", "d"},
       .version = true,
       .domain = "d"},
      {.what = "last one wins: off", .args = {"-pem", "-pem=false"}},
      {.what = "last one wins: on", .args = {"-pem=0", "-pem"}, .pem = true},
      {.what = "a switch at the end needs no value",
       .args = {"-domain", "d", "-fullchain"},
       .fullchain = true,
       .domain = "d"},
      {.what = "empty value",
       .args = {"-pem="},
       .error = "invalid boolean value \"\" for -pem: parse error"},
      {.what = "other words are refused",
       .args = {"--fullchain=yes"},
       .error = "invalid boolean value \"yes\" for -fullchain: parse error"},
      {.what = "no mixed case beyond the first letter",
       .args = {"-version=tRUE"},
       .error = "invalid boolean value \"tRUE\" for -version: parse error"},
      {.what = "no blanks around the value",
       .args = {"-pem= true"},
       .error = "invalid boolean value \" true\" for -pem: parse error"},
      {.what = "only the first = splits",
       .args = {"-pem=true=1"},
       .error = "invalid boolean value \"true=1\" for -pem: parse error"},
      {.what = "quotes, backslashes, controls and invalid UTF-8 escaped",
       .args = {"-pem=a\"b\\c\td\xff"},
       .error = "invalid boolean value \"a\\\"b\\\\c\\td\\xff\" for -pem: parse error"},
      {.what = "a line feed in the value",
       .args = {"-fullchain=yes\nno"},
       .error = "invalid boolean value \"yes\\nno\" for -fullchain: parse error"},
      {.what = "printable UTF-8 as it is, a no-break space escaped",
       .args = {"-version=não\u00a0sim"},
       .error = "invalid boolean value \"não\\u00a0sim\" for -version: parse error"},
      {.what = "parsing stops at the bad value",
       .args = {"-pem=no", "-bogus"},
       .error = "invalid boolean value \"no\" for -pem: parse error"},
      {.what = "no abbreviation", .args = {"-ver"}, .error = "flag provided but not defined: -ver"},
  };
  for (const NewOptionCase& c : cases) expectParse(c);
}

TEST(FlagsTest, WarnDays) {
  // The value must be decimal digits only and at most 4294967295, which is 2^32 - 1. Its length
  // cannot decide the range, since a long run of zeros before 15 is still 15. A wrong character
  // outranks overflow: the long run of nines is out of range, but with an x at its end it is a
  // parse error, so the digits have to be checked to the end even once the number is too large.
  const NewOptionCase cases[] = {
      {.what = "next argument", .args = {"-warn-days", "30"}, .warn_days = 30},
      {.what = "after =", .args = {"--warn-days=7"}, .warn_days = 7},
      {.what = "zero", .args = {"-warn-days=0"}, .warn_days = 0},
      {.what = "leading zeros",
       .args = {"-warn-days", "000000000000000000000015"},
       .warn_days = 15},
      {.what = "the largest", .args = {"-warn-days", "4294967295"}, .warn_days = 4294967295U},
      {.what = "last one wins", .args = {"-warn-days", "1", "-warn-days=2"}, .warn_days = 2},
      {.what = "then more options",
       .args = {"-warn-days", "5", "-domain", "d"},
       .warn_days = 5,
       .domain = "d"},
      {.what = "one past the largest",
       .args = {"-warn-days", "4294967296"},
       .error = "invalid value \"4294967296\" for flag -warn-days: value out of range"},
      {.what = "far past the largest",
       .args = {"-warn-days=99999999999999999999999"},
       .error =
           "invalid value \"99999999999999999999999\" for flag -warn-days: value out of range"},
      {.what = "a long value that is no number is a parse error",
       .args = {"-warn-days=99999999999999999999999x"},
       .error = "invalid value \"99999999999999999999999x\" for flag -warn-days: parse error"},
      {.what = "empty after =",
       .args = {"-warn-days="},
       .error = "invalid value \"\" for flag -warn-days: parse error"},
      {.what = "empty next argument",
       .args = {"-warn-days", ""},
       .error = "invalid value \"\" for flag -warn-days: parse error"},
      {.what = "a sign",
       .args = {"-warn-days", "-1"},
       .error = "invalid value \"-1\" for flag -warn-days: parse error"},
      {.what = "a plus sign",
       .args = {"-warn-days=+1"},
       .error = "invalid value \"+1\" for flag -warn-days: parse error"},
      {.what = "blanks",
       .args = {"-warn-days", " 1"},
       .error = "invalid value \" 1\" for flag -warn-days: parse error"},
      {.what = "not decimal",
       .args = {"-warn-days", "0x10"},
       .error = "invalid value \"0x10\" for flag -warn-days: parse error"},
      {.what = "digits of another script",
       .args = {"-warn-days", "\u0663"},
       .error = "invalid value \"\u0663\" for flag -warn-days: parse error"},
      {.what = "a fraction",
       .args = {"-warn-days", "1.5"},
       .error = "invalid value \"1.5\" for flag -warn-days: parse error"},
      {.what = "quotes escaped",
       .args = {"-warn-days", "\"3\""},
       .error = "invalid value \"\\\"3\\\"\" for flag -warn-days: parse error"},
      {.what = "a tab and an escape byte",
       .args = {"-warn-days", "\t3\x1b"},
       .error = "invalid value \"\\t3\\x1b\" for flag -warn-days: parse error"},
      {.what = "a truncated UTF-8 sequence, byte by byte",
       .args = {"-warn-days=3\xe2\x82"},
       .error = "invalid value \"3\\xe2\\x82\" for flag -warn-days: parse error"},
      {.what = "the next argument is taken, even an option",
       .args = {"-warn-days", "-domain", "d"},
       .error = "invalid value \"-domain\" for flag -warn-days: parse error"},
      {.what = "missing value",
       .args = {"-warn-days"},
       .error = "flag needs an argument: -warn-days"},
      {.what = "with an underscore it is another name",
       .args = {"-warn_days", "1"},
       .error = "flag provided but not defined: -warn_days"},
  };
  for (const NewOptionCase& c : cases) expectParse(c);
}

// -timeout takes its number as -warn-days does (the syntax's every case is
// shown there); what is its own is its name and where the value goes.
TEST(FlagsTest, Timeout) {
  // expectParse compares both number fields in a successful row, so {"-timeout", "30"} also proves
  // that warn_days stayed empty, and the row with 3 and 9 that the two are not swapped.
  // "-timeout=0" must give an optional holding 0, not an empty one.
  const NewOptionCase cases[] = {
      {.what = "next argument", .args = {"-timeout", "30"}, .timeout = 30},
      {.what = "after =, two dashes", .args = {"--timeout=1"}, .timeout = 1},
      {.what = "zero: no limit", .args = {"-timeout=0"}, .timeout = 0},
      {.what = "beside -warn-days",
       .args = {"-warn-days", "3", "-timeout", "9"},
       .warn_days = 3,
       .timeout = 9},
      {.what = "a unit",
       .args = {"-timeout", "30s"},
       .error = "invalid value \"30s\" for flag -timeout: parse error"},
      {.what = "negative",
       .args = {"-timeout=-1"},
       .error = "invalid value \"-1\" for flag -timeout: parse error"},
      {.what = "out of range",
       .args = {"-timeout", "4294967296"},
       .error = "invalid value \"4294967296\" for flag -timeout: value out of range"},
      {.what = "missing value", .args = {"-timeout"}, .error = "flag needs an argument: -timeout"},
  };
  for (const NewOptionCase& c : cases) expectParse(c);
}

// How a value is shown in a message, case by case: the byte classes that are
// escaped and how, beside neighbours that are not.
TEST(FlagsTest, QuotedValue) {
  const struct {
    const char* what;
    std::string value;
    // Includes the surrounding quotes, and its backslashes are doubled for C++: "\"\\x80a\\xc3\""
    // stands for the text "\x80a\xc3" with its quotes.
    std::string shown;
  } cases[] = {
      {"empty", "", "\"\""},
      {"printable ASCII as it is", " a~Z0;$`'", "\" a~Z0;$`'\""},
      {"double quote and backslash", "\"\\", "\"\\\"\\\\\""},
      {"the controls with letters", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other C0 controls and DEL in hex", std::string("\0\x01\x1b\x1f\x7f", 5),
       "\"\\x00\\x01\\x1b\\x1f\\x7f\""},
      {"C1 controls as code points", "\u0080\u0085\u009f", "\"\\u0080\\u0085\\u009f\""},
      {"no-break space and soft hyphen escaped, Latin letters not", "\u00a0\u00a1é\u00adÿ",
       "\"\\u00a0¡é\\u00adÿ\""},
      {"an unassigned Greek code point", "\u0377\u0378\u037a", "\"ͷ\\u0378ͺ\""},
      {"Arabic letters as they are, its letter mark escaped", "\u0627\u061c\u0628",
       "\"ا\\u061cب\""},
      {"zero width and direction marks", "a\u200bb\u200fc\u202ed\u2066",
       "\"a\\u200bb\\u200fc\\u202ed\\u2066\""},
      {"line and paragraph separators", "\u2028\u2029", "\"\\u2028\\u2029\""},
      {"ideographic space and byte order mark", "\u3000\ufeff", "\"\\u3000\\ufeff\""},
      {"CJK, euro sign and the replacement character as they are", "中€\ufffd", "\"中€\ufffd\""},
      {"private use and noncharacters", "\ue000\uf8ff\ufdd0\uffff",
       "\"\\ue000\\uf8ff\\ufdd0\\uffff\""},
      {"beyond the BMP: emoji as it is, tags and private use escaped",
       "\U0001F600\U000E0041\U00100000", "\"\U0001F600\\U000e0041\\U00100000\""},
      {"a stray continuation byte and a lone lead byte",
       "\x80"
       "a\xc3",
       "\"\\x80a\\xc3\""},
      {"overlong forms, byte by byte", "\xc0\xaf\xe0\x80\xaf", "\"\\xc0\\xaf\\xe0\\x80\\xaf\""},
      {"an overlong CSI, byte by byte", "\xc0\x9b", "\"\\xc0\\x9b\""},
      {"an encoded surrogate, byte by byte", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"past U+10FFFF, byte by byte", "\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"a sequence cut short by a quote", "\xe2\x82\"", "\"\\xe2\\x82\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the row cut short by a quote, the two lead bytes must be escaped singly and the quote
    // still come out as \". Were the quote swallowed as part of the broken sequence, or left bare,
    // the value would seem to end early in a message.
    EXPECT_EQ(quotedValue(c.value), c.shown);
  }
}

}  // namespace
