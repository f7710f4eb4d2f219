// The panel client inside the whole program: the line a failed start or run
// prints, and what the panel tool gets from the program.
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "sample_reply.h"
#include "test_support.h"

namespace {

using ProgramPanelTest = StandInPanelTest;

// The program's side of a failed start or run (what the failure's text says
// is runProcess's, tested on its own): one line after "Gerando CRT", and the
// tool's own last words where it said any, nothing on standard error, no file.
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
       "Erro retornado exit status 7\nResposta do painel: ruido-"},
      {"exit status and the tool's reason",
       {{"FAKE_UAPI_END", "exit:1"}, {"FAKE_UAPI_STDERR", "\nuapi: account suspended\n\n"}},
       false,
       "Erro retornado exit status 1\nResposta do painel: uapi: account suspended"},
      {"killed, and its reason with controls",
       {{"FAKE_UAPI_END", "signal:9"}, {"FAKE_UAPI_STDERR", "\x1b]0;titulo\x07 fim\r\n"}},
       false,
       "Erro retornado signal: killed\nResposta do painel: \\x1b]0;titulo\\x07 fim"},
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

TEST_F(ProgramPanelTest, OnlyTheLastLineOfPanelStandardErrorReachesTheUser) {
  // Megabytes of it before the reply; on the second call a failure as well,
  // whose last line alone is shown, as the panel's.
  for (const std::string end : {"exit:0", "exit:3"}) {
    SCOPED_TRACE(end);
    ChildSpec spec = program({"-domain", "d", "-path", "out"});
    spec.set_env["FAKE_UAPI_NOISE"] = std::to_string(16 << 20);
    spec.set_env["FAKE_UAPI_STDERR"] = "\no motivo\n";
    spec.set_env["FAKE_UAPI_END_2"] = end;
    ChildResult r = runChild(spec);
    EXPECT_EQ(r.exitCode(), end == "exit:0" ? 0 : 1);
    EXPECT_EQ(r.out.find(kFakeUapiNoise), std::string::npos);
    if (end == "exit:3") {
      EXPECT_EQ(
          r.out,
          "Gerando CRT\nGerando KEY\nErro retornado exit status 3\nResposta do painel: o motivo\n");
    }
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

// The reply's own reason for a refusal: its first result.errors entry, after
// today's line, controls written out and the length bounded; with several
// domains it carries the domain's name like the line before it.
TEST_F(ProgramPanelTest, ThePanelsReasonForARefusal) {
  const std::string long_reason(1000, 'x');
  const struct {
    const char* name;
    std::string errors;  // what follows "errors:" in the reply
    std::string said;    // empty: no second line
  } cases[] = {
      {"one reason", "\n    - The domain is not yours.\n    - A second one.",
       "The domain is not yours."},
      // A bidirectional control written out as an escape too, as any control.
      {"controls", "\n    - \"a\\e[2Jb\\u202Ec\\nd\"", "a\\x1b[2Jb\\u202ec\\nd"},
      {"too long", "\n    - " + long_reason, std::string(300, 'x') + "…"},
      {"no entry", " []", ""},
      {"null", " ~", ""},
      {"a mapping, not a list", "\n    reason: nope", ""},
  };
  for (bool several : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (several ? ", two domains" : ""));
      writeTextFile(dir_ / "reply.yaml", panelAnswer(" ~\n", c.errors, 0));
      const std::string prefix = several ? "d: " : "";
      ChildSpec spec = program({"-domain", several ? "d,e" : "d", "-path", "out"});
      ChildResult r = runChild(spec);
      EXPECT_EQ(r.exitCode(), 1);
      std::string expected = "Não há certificado neste domínio\n";
      if (!c.said.empty()) expected += "Resposta do painel: " + c.said + "\n";
      std::string wanted = prefix + "Gerando CRT\n";
      for (size_t at = 0, next; at < expected.size(); at = next + 1) {
        next = expected.find('\n', at);
        wanted += prefix + expected.substr(at, next - at) + "\n";
      }
      EXPECT_EQ(r.out.substr(0, wanted.size()), wanted);
    }
  }
}

// A reply past the limit is refused before it is decoded, with its own line;
// one exactly at it is read as any other.
TEST_F(ProgramPanelTest, AReplyPastTheLimit) {
  const std::string reply = sampleReply();
  for (size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    // A comment pads the reply to the size without changing what it says.
    writeTextFile(dir_ / "reply.yaml",
                  "#" + std::string(size - reply.size() - 2, 'p') + "\n" + reply);
    ChildResult r = runChild(program({"-domain", "d", "-path", "out"}));
    if (size == size_t{1} << 20) {
      EXPECT_EQ(r.exitCode(), 0) << r.out;
      EXPECT_EQ(readFile(dir_ / "out/d.key"), sampleKey());
      continue;
    }
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(
        r.out,
        "Gerando CRT\nA resposta do painel passou de 1 MiB e foi recusada; nenhum arquivo foi "
        "alterado\n");
  }
}

// A panel that does not answer in time fails its domain alone, with a line
// naming the limit; the tool and whatever it started are gone after the run.
TEST_F(ProgramPanelTest, APanelThatHangs) {
  const struct {
    const char* name;
    std::map<std::string, std::string> panel;
  } cases[] = {
      {"before answering", {{"FAKE_UAPI_DELAY_MS@a.ex", "60000"}}},
      {"after answering, with a child holding its output",
       {{"FAKE_UAPI_HANG_MS@a.ex", "60000"}, {"FAKE_UAPI_HOLD_MS@a.ex", "60000"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((dir_ / "pid.child").c_str());
    ChildSpec spec = program({"-domain", "a.ex,b.ex", "-path", "out", "-timeout", "1"});
    spec.set_env.insert(c.panel.begin(), c.panel.end());
    spec.set_env["FAKE_UAPI_PID_FILE@a.ex"] = dir_ / "pid";
    ChildResult r = runChild(spec);
    EXPECT_EQ(r.exitCode(), 1);
    const std::string wanted =
        "a.ex: Gerando CRT\n"
        "a.ex: O painel não respondeu em 1 segundo; a consulta foi interrompida\n"
        "b.ex: Gerando CRT\nb.ex: Gerando KEY\n";
    EXPECT_EQ(r.out.substr(0, wanted.size()), wanted);
    EXPECT_EQ(readFile(dir_ / "out/b.ex.key"), sampleKey()) << "the other domain was not written";
    EXPECT_FALSE(pathExists(dir_ / "out/a.ex.key"));
    EXPECT_FALSE(processRuns(static_cast<pid_t>(atol(readFile(dir_ / "pid").c_str()))));
    if (pathExists(dir_ / "pid.child")) {
      const pid_t child = static_cast<pid_t>(atol(readFile(dir_ / "pid.child").c_str()));
      for (int i = 0; i < 100 && processRuns(child); ++i) usleep(10000);
      EXPECT_FALSE(processRuns(child)) << "the panel's child outlived the run";
    }
    unlink((records_ + "/calls").c_str());
  }
}

// A panel that answered and ended, leaving a child that holds its output:
// the run goes on at once, and that child goes with the panel's group.
TEST_F(ProgramPanelTest, APanelsChildHoldingItsOutputDelaysNothing) {
  ChildSpec spec = program({"-domain", "d", "-path", "out", "-timeout", "30"});
  spec.set_env["FAKE_UAPI_HOLD_MS"] = "60000";
  spec.set_env["FAKE_UAPI_PID_FILE_2"] = dir_ / "pid";
  ChildResult r = runChild(spec);
  ASSERT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(readFile(dir_ / "out/d.key"), sampleKey());
  const pid_t child = static_cast<pid_t>(atol(readFile(dir_ / "pid.child").c_str()));
  for (int i = 0; i < 100 && processRuns(child); ++i) usleep(10000);
  EXPECT_FALSE(processRuns(child)) << "the panel's child outlived the run";
}

// Sends signo to the run once the panel's call has begun (the stand-in wrote
// its process ID).
std::function<void(pid_t)> signalOnceStarted(const std::string& pid_file, int signo) {
  return [pid_file, signo](pid_t run) {
    for (int i = 0; i < 2000 && !pathExists(pid_file); ++i) usleep(5000);
    usleep(50000);  // the stand-in's file written, its wait for the end begun
    kill(run, signo);
  };
}

// A stop signal during the panel's call reaches the panel's group, and the
// run ends by it with nothing written; a hang-up ignored when the run started
// (nohup) stays ignored.
TEST_F(ProgramPanelTest, ASignalDuringThePanelCall) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signo);
    unlink((dir_ / "pid").c_str());
    ChildSpec spec = program({"-domain", "d", "-path", "out"});
    spec.set_env["FAKE_UAPI_HANG_MS"] = "60000";
    spec.set_env["FAKE_UAPI_HOLD_MS"] = "60000";
    spec.set_env["FAKE_UAPI_PID_FILE"] = dir_ / "pid";
    spec.while_running = signalOnceStarted(dir_ / "pid", signo);
    ChildResult r = runChild(spec);
    EXPECT_EQ(r.signal(), signo) << "status " << r.exitCode() << ": " << r.out;
    EXPECT_EQ(r.out, "Gerando CRT\n");
    EXPECT_FALSE(pathExists(dir_ / "out/d.key"));
    EXPECT_FALSE(processRuns(static_cast<pid_t>(atol(readFile(dir_ / "pid").c_str()))));
    const pid_t child = static_cast<pid_t>(atol(readFile(dir_ / "pid.child").c_str()));
    for (int i = 0; i < 100 && processRuns(child); ++i) usleep(10000);
    EXPECT_FALSE(processRuns(child)) << "the panel's child outlived the run";
    unlink((records_ + "/calls").c_str());
  }

  // Ignored from the start: the hang-up changes nothing, and the time limit
  // ends the call.
  unlink((dir_ / "pid").c_str());
  ChildSpec spec = program({"-domain", "d", "-path", "out", "-timeout", "1"});
  spec.set_env["FAKE_UAPI_HANG_MS"] = "60000";
  spec.set_env["FAKE_UAPI_PID_FILE"] = dir_ / "pid";
  spec.ignore_signals = {SIGHUP};
  spec.while_running = signalOnceStarted(dir_ / "pid", SIGHUP);
  ChildResult r = runChild(spec);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out,
            "Gerando CRT\nO painel não respondeu em 1 segundo; a consulta foi interrompida\n");
}

}  // namespace
