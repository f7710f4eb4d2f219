// The report's own decisions, apart from a run: which kind a file is, and
// what of an error's line it keeps.
#include "report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(ReportTest, AFilesKindIsToldByItsWholeName) {
  const struct {
    const char* domain;
    const char* path;
    const char* kind;
  } cases[] = {
      {"a.com", "out/a.com.crt", "crt"},
      {"a.com", "out/a.com.fullchain.crt", "fullchain"},
      {"a.com", "a.com.ca-bundle", "ca-bundle"},
      {"a.com", "/x/y/a.com.key", "key"},
      {"a.com", "out/a.com.pem", "pem"},
      // The domain's own name may end like an extension.
      {"a.fullchain", "out/a.fullchain.crt", "crt"},
      {"a.fullchain", "out/a.fullchain.fullchain.crt", "fullchain"},
      {"b.key", "out/b.key.key", "key"},
      {"a.com", "out/b.com.crt", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fileKind(c.domain, c.path), c.kind) << c.path;
}

TEST(ReportTest, AnErrorsCodeComesFromItsKindOrItsStep) {
  const struct {
    Error error;
    FailureCode step;
    const char* code;
    std::string line;
  } cases[] = {
      {withKind(ownLine("recusado"), ErrorKind::kOutputRefused), FailureCode::kWriteFailed,
       "output_refused", "recusado"},
      {pathError("write", "out/a.crt", 28), FailureCode::kWriteFailed, "write_failed",
       "Erro retornado write out/a.crt: no space left on device"},
      {withKind(Error{0, "yaml: cannot decode !!str `-----BEGIN PRIVATE KEY-----` as a !!int"},
                ErrorKind::kReplyInvalid),
       FailureCode::kPanelIoFailed, "panel_reply_invalid",
       "Erro retornado yaml: cannot decode !!str `...` as a !!int"},
      {withKind(Error{0,
                      "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq `abc` into "
                      "string\n  line 4: x `def...` y `"},
                ErrorKind::kReplyInvalid),
       FailureCode::kPanelIoFailed, "panel_reply_invalid",
       "Erro retornado yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq `...` into "
       "string\n  line 4: x `...` y `"},
  };
  for (const auto& c : cases) {
    const ReportError error = stepError(c.error, c.step);
    EXPECT_STREQ(failureCodeName(error.code), c.code);
    EXPECT_EQ(error.line, c.line);
  }
  // A program's end reads as the panel's or as the command's.
  const Error exit_status = withKind(Error{0, "exit status 3"}, ErrorKind::kExitStatus);
  EXPECT_STREQ(failureCodeName(panelError(exit_status).code), "panel_exit_status");
  EXPECT_STREQ(failureCodeName(commandError(exit_status).code), "command_exit_status");
  const Error signal = withKind(Error{0, "signal: killed"}, ErrorKind::kSignal);
  EXPECT_STREQ(failureCodeName(panelError(signal).code), "panel_signal");
  EXPECT_STREQ(failureCodeName(commandError(signal).code), "command_signal");
}

TEST(ReportTest, TextThatIsNoUtf8NeverBreaksTheDocument) {
  RunReport report;
  report.domains.push_back({.domain = "caf\xe9\x80.com"});
  report.error = ReportError{FailureCode::kDomainNameInvalid, "linha\x01\x1b[2J\xff"};
  const std::string text = reportJson(report);
  const nlohmann::json document = nlohmann::json::parse(text);
  // A sequence cut short is one replacement character.
  EXPECT_EQ(document["domains"][0]["domain"], "caf\xef\xbf\xbd.com");
  EXPECT_EQ(document["error"]["line"], "linha\x01\x1b[2J\xef\xbf\xbd");
  EXPECT_NE(text.find("\\u0001\\u001b[2J"), std::string::npos) << text;
}

}  // namespace
