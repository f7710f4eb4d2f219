/*
 * Checks the two rules that domain names must meet before they name output files, one table of
 * cases for each. The first test gives checkDomainName one name at a time and compares the whole
 * refusal; the second gives outputNameClash a list, since a clash shows only between names.
 */
#include "domain_name.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Takes the name as the message displays it, already escaped: for a name holding a newline, a
// backslash and the letter n.
std::string refusal(const std::string& shown) {
  return "O domínio \"" + shown +
         "\" não serve como nome de arquivo: não pode conter \"/\" nem caracteres de controle, "
         "nem ser \".\" ou \"..\"; nenhum arquivo foi alterado";
}

TEST(DomainNameTest, OnlyASingleFileNameServes) {
  const struct {
    std::string domain;
    const char* shown;  // nullptr: the name serves
  } cases[] = {
      {"example.com", nullptr},
      {"www.exemplo.com.br", nullptr},
      {"*.example.com", nullptr},
      {"xn--domnio-xxa.com", nullptr},
      {"domínio.com", nullptr},
      {"...", nullptr},
      {".x", nullptr},
      {"x..", nullptr},
      {"-x", nullptr},
      {"a b", nullptr},
      {".", "."},
      {"..", ".."},
      {"../x", "../x"},
      {"x/", "x/"},
      {"/etc/passwd", "/etc/passwd"},
      {"a/b", "a/b"},
      {"/", "/"},
      {"x\n.com", "x\\n.com"},
      {"x\r", "x\\r"},
      {"\tx", "\\tx"},
      {"\x1b[31mx", "\\x1b[31mx"},
      {"x\x7f", "x\\x7f"},
      {"x\x01", "x\\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const std::optional<Error> error = checkDomainName(c.domain);
    if (c.shown == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so an empty error is not
      // dereferenced.
      EXPECT_FALSE(error) << error->text;
      // Without this, a name that serves would reach the assertion below, which demands an error.
      continue;
    }
    // ASSERT ends the test here, before the lines below could dereference an empty optional.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->line(), refusal(c.shown));
    EXPECT_EQ(error->errnum, 0);
  }
}

// The names every domain of a run would write, compared across the list.
TEST(DomainNameTest, OutputNamesClash) {
  const struct {
    const char* what;
    // Order counts: the reason names the earlier domain first, even with another between the two.
    std::vector<std::string> domains;
    ExtraFiles extra;
    // With fullchain set, "x.ex" also writes "x.ex.fullchain.crt", the very name the domain
    // "x.ex.fullchain" writes for itself.
    std::string reason;  // empty: no clash
  } cases[] = {
      {"one domain", {"x.ex"}, {.fullchain = true, .pem = true}, ""},
      {"the full chain's name only with -fullchain", {"x.ex", "x.ex.fullchain"}, {}, ""},
      {"the full chain's name with -fullchain",
       {"x.ex", "x.ex.fullchain"},
       {.fullchain = true},
       "files collide in list: \"x.ex\" and \"x.ex.fullchain\" both write "
       "\"x.ex.fullchain.crt\""},
      {"in either order",
       {"x.ex.fullchain", "a", "x.ex"},
       {.fullchain = true, .pem = true},
       "files collide in list: \"x.ex.fullchain\" and \"x.ex\" both write "
       "\"x.ex.fullchain.crt\""},
      {"names that differ in case alone",
       {"A.fullchain", "a"},
       {.fullchain = true},
       "files collide in list: \"A.fullchain\" writes \"A.fullchain.crt\" and \"a\" writes "
       "\"a.fullchain.crt\", one name to a file system that ignores case"},
      {"a domain named like another's file",
       {"x.ex", "x.ex.ca-bundle", "x.ex.pem"},
       {.pem = true},
       ""},
      {"bytes beyond ASCII are not folded",
       {"\xc3\x89.fullchain", "\xc3\xa9"},
       {.fullchain = true},
       ""},
      {"the names quoted",
       {"a\"b.fullchain", "a\"b"},
       {.fullchain = true},
       "files collide in list: \"a\\\"b.fullchain\" and \"a\\\"b\" both write "
       "\"a\\\"b.fullchain.crt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No clash becomes an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(outputNameClash(c.domains, c.extra).value_or(""), c.reason);
  }
}

}  // namespace
