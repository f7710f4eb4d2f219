#include "flags.h"

#include <gtest/gtest.h>

#include "expected_texts.h"

namespace {

struct FlagCase {
  const char* what;
  std::vector<std::string> args;
  FlagParse::Outcome outcome;
  std::string error;  // with kError
  std::string domain;
  std::string path;
};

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

TEST(FlagsTest, Syntax) {
  for (const FlagCase& c : kCases) {
    SCOPED_TRACE(c.what);
    FlagParse parse = parseFlags(c.args);
    EXPECT_EQ(parse.outcome, c.outcome);
    EXPECT_EQ(parse.error, c.error);
    if (c.outcome == FlagParse::kOk) {
      EXPECT_EQ(parse.options.domain, c.domain);
      EXPECT_EQ(parse.options.path, c.path);
    }
  }
}

TEST(FlagsTest, UsageNamesTheProgramAsInvoked) {
  EXPECT_EQ(usageLines("./bin/sslpull"), expectedUsageLines("./bin/sslpull"));
}

}  // namespace
