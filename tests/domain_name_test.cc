/*
 * Runs checkDomainName over a table of names and compares each refusal with the complete line, not
 * a fragment of it. A row's shown field both selects the expected outcome and gives the name as
 * the message must print it.
 */
#include "domain_name.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Takes the name already escaped, so the expectation does not lean on the escaping it checks.
std::string refusal(const std::string& shown) {
  return "O domínio \"" + shown +
         "\" não serve como nome de arquivo: não pode conter \"/\" nem caracteres de controle, "
         "nem ser \".\" ou \"..\"; nenhum arquivo foi alterado";
}

TEST(DomainNameTest, OnlyASingleFileNameServes) {
  // Dots alone are refused only as exactly "." or "..", so "..." and "x.." serve.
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
      EXPECT_FALSE(error) << error->text;
      continue;
    }
    // Stops the test on an empty optional, which the next lines dereference.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->line(), refusal(c.shown));
    EXPECT_EQ(error->errnum, 0);
  }
}

}  // namespace
