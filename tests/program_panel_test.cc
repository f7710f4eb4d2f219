// The panel client inside the whole program: the line a failed start or run
// prints, and what the panel tool gets from the program.
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sample_reply.h"
#include "test_support.h"

namespace {

using ProgramPanelTest = StandInPanelTest;

// The program's side of a failed start or run (what the failure's text says
// is runProcess's, tested on its own): one line after "Gerando CRT", nothing
// on standard error, no file.
TEST_F(ProgramPanelTest, FailedStartOrRunPrintsOneLine) {
  const struct {
    const char* name;
    std::map<std::string, std::string> panel;  // the stand-in's settings
    bool missing;                              // no ./uapi at all
    std::string line;
  } cases[] = {
      {"missing", {}, true, "Erro retornado fork/exec ./uapi: no such file or directory"},
      // A complete reply and noise, then a failing status: the reply is not
      // looked at.
      {"exit status",
       {{"FAKE_UAPI_END", "exit:7"}, {"FAKE_UAPI_NOISE", "100000"}},
       false,
       "Erro retornado exit status 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.missing) unlink((dir_ / "uapi").c_str());
    ChildSpec spec = program({"-domain", "d", "-path", "out"});
    spec.set_env.insert(c.panel.begin(), c.panel.end());
    ChildResult r = runChild(spec);
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, "Gerando CRT\n" + c.line + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(pathExists(dir_ / "out/d.crt"));
    if (c.missing) placeStandIn();
  }
}

TEST_F(ProgramPanelTest, WhatTheToolGets) {
  // Every character a shell would act on, in one domain (a file name still:
  // no control character, no "/").
  const std::string domain =
      "exemplo.com \"aspas\" 'simples' ; touch INJETADO $(touch INJETADO) `touch INJETADO` "
      "| & > < * ? ~ \\ fim";
  ChildSpec spec = program({"-domain", domain, "-path", "out"});
  spec.env = std::vector<std::string>{
      "PATH=/usr/bin:/bin",
      "FAKE_UAPI_DIR=" + records_,
      "FAKE_UAPI_REPLY=" + (dir_ / "reply.yaml"),
      "",
      "DUPLICADA=primeira",
      "UNICA=1",
      "DUPLICADA=segunda",
      "",
      "VAZIA=",
      // Were the last occurrence to win, the records would go astray.
      "FAKE_UAPI_DIR=" + (dir_ / "em-outro-lugar"),
  };
  spec.stdin_data = "nada disto deve ser lido\n";
  spec.leaked_fd = 7;
  const std::vector<int> kept = {SIGHUP, SIGINT, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, 32, 33};
  spec.ignore_signals = {SIGHUP,  SIGINT,  SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, 32,
                         SIGPIPE, SIGTERM, SIGUSR1, SIGQUIT, SIGCHLD, 36};
  spec.block_signals = {SIGUSR2, SIGWINCH, SIGALRM};

  // The program starts with what the tests themselves have, plus the above.
  const std::string own = readFile("/proc/self/status");
  uint64_t program_ignores = signalField(own, "SigIgn:");
  for (int signo : spec.ignore_signals) program_ignores |= bit(signo);
  uint64_t program_blocks = signalField(own, "SigBlk:");
  for (int signo : spec.block_signals) program_blocks |= bit(signo);
  uint64_t passed_on = 0;
  for (int signo : kept) passed_on |= bit(signo);

  ChildResult r = runChild(spec);
  // A run that ends normally also shows that the inherited ignore of SIGCHLD
  // did not cost the program the tool's status.
  ASSERT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(readFile(dir_ / ("out/" + domain + ".key")), sampleKey());
  EXPECT_FALSE(pathExists(dir_ / "INJETADO")) << "a shell read the domain";
  EXPECT_FALSE(pathExists(dir_ / "em-outro-lugar"));

  const std::vector<std::string> argv = {"./uapi", "SSL", "fetch_best_for_domain",
                                         "domain=" + domain};
  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "FAKE_UAPI_DIR=" + records_,
      "FAKE_UAPI_REPLY=" + (dir_ / "reply.yaml"),
      "DUPLICADA=primeira",
      "UNICA=1",
      "VAZIA=",
  };
  for (int call : {1, 2}) {
    SCOPED_TRACE("call " + std::to_string(call));
    EXPECT_EQ(splitAtNul(record(call, "argv")), argv);
    EXPECT_EQ(splitAtNul(record(call, "env")), env);
    EXPECT_EQ(record(call, "fds"), "0 1 2");
    EXPECT_EQ(record(call, "stdin"), "null rdonly 0");
    const std::string signals = record(call, "signals");
    EXPECT_EQ(signalField(signals, "blocked"), program_blocks) << signals;
    EXPECT_EQ(signalField(signals, "ignored"), program_ignores & passed_on) << signals;
  }
  EXPECT_FALSE(pathExists(records_ + "/3.argv")) << "one query per file";
}

TEST_F(ProgramPanelTest, CompleteRunWithTheSystemCallsOfLinux310) {
  // Before Linux 5.9 there is no close_range (nor clone3 before 5.3): the
  // descriptors to close are then found in /proc, which such servers always
  // have.
  ChildSpec spec = program({"-domain", "d", "-path", "out"});
  spec.leaked_fd = 7;
  spec.linux_310_calls_only = true;
  ChildResult r = runChild(spec);
  ASSERT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(readFile(dir_ / "out/d.crt"), sampleCrt());
  EXPECT_EQ(readFile(dir_ / "out/d.key"), sampleKey());
  for (int call : {1, 2}) EXPECT_EQ(record(call, "fds"), "0 1 2") << "call " << call;
}

TEST_F(ProgramPanelTest, PanelStandardErrorNeverReachesTheUser) {
  // Megabytes of it before the reply; on the second call a failure as well.
  for (const std::string end : {"exit:0", "exit:3"}) {
    SCOPED_TRACE(end);
    ChildSpec spec = program({"-domain", "d", "-path", "out"});
    spec.set_env["FAKE_UAPI_NOISE"] = std::to_string(16 << 20);
    spec.set_env["FAKE_UAPI_END_2"] = end;
    ChildResult r = runChild(spec);
    EXPECT_EQ(r.exitCode(), end == "exit:0" ? 0 : 1);
    EXPECT_EQ(r.out.find(kFakeUapiNoise), std::string::npos);
    EXPECT_EQ(r.err, "");
    unlink((records_ + "/calls").c_str());
  }
}

TEST_F(ProgramPanelTest, DefaultBuildRunsTheInstalledPanelTool) {
  if (pathExists("/usr/bin/uapi")) GTEST_SKIP() << "/usr/bin/uapi exists on this machine";
  ChildSpec spec = program({"-domain", "d", "-path", "out"});
  spec.file = sslpullBin();
  ChildResult r = runChild(spec);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out,
            "Gerando CRT\nErro retornado fork/exec /usr/bin/uapi: no such file or directory\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(pathExists(records_ + "/1.argv")) << "it ran the stand-in at ./uapi";
}

}  // namespace
