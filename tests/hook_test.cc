// The -exec hook: what the command is given, how its failures read, and that
// the shell gets the command exactly as the user wrote it. Most runs go
// through hook_runner, which sets up its signals as the program does and
// whose standard streams the test holds.
#include "hook.h"

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_setup.h"
#include "console.h"
#include "expected_texts.h"
#include "test_support.h"

extern char** environ;

namespace {

class HookTest : public ::testing::Test {
 protected:
  // hook_runner with the command and its variables (NAME=VALUE), from the
  // scratch directory.
  ChildSpec hook(const std::string& command, std::vector<std::string> vars = {}) const {
    ChildSpec spec;
    spec.file = HOOK_RUNNER_BIN;
    spec.argv = {"hook_runner", command};
    spec.argv.insert(spec.argv.end(), vars.begin(), vars.end());
    spec.cwd = dir_.path();
    return spec;
  }

  TempDir dir_;
};

TEST_F(HookTest, TheCommandSharesTheStandardStreamsAndNothingElse) {
  // Descriptor 7, leaked to the runner, is not passed on.
  ChildSpec spec = hook(
      "cat; echo 'na saída'; echo 'na saída de erro' >&2; "
      "if [ -e /proc/$$/fd/7 ]; then echo 'o descritor 7 chegou'; fi");
  spec.stdin_data = "da entrada\n";
  spec.leaked_fd = 7;
  ChildResult r = runChild(spec);
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out, "da entrada\nna saída\n");
  EXPECT_EQ(r.err, "na saída de erro\n");
}

TEST_F(HookTest, HowTheCommandEnds) {
  std::string no_core_reason;
  const bool cores = coreFilesPossible(&no_core_reason);
  constexpr bool kCore = true;
  const struct {
    std::string command;
    std::string line;  // empty: success
  } cases[] = {
      {"true", ""},
      {": ignora os argumentos", ""},
      {"exit 1", execExited(1)},
      {"exit 3", execExited(3)},
      {"exit 255", execExited(255)},
      {"/nao/existe", execExited(127)},
      {"kill -TERM $$", execKilled("15 (SIGTERM)")},
      {"kill -KILL $$", execKilled("9 (SIGKILL)")},
      {"kill -USR1 $$", execKilled("10 (SIGUSR1)")},
      {"kill -XCPU $$", execKilled("24 (SIGXCPU)")},
      // Ignored in the runner, as in the program; the command has it back.
      {"kill -PIPE $$", execKilled("13 (SIGPIPE)")},
      {"kill -XFSZ $$", execKilled("25 (SIGXFSZ)")},
      // A real-time signal has no name of its own: it is named from SIGRTMIN.
      {"kill -" + std::to_string(SIGRTMIN + 2) + " $$",
       execKilled(std::to_string(SIGRTMIN + 2) + " (SIGRTMIN+2)")},
      {"ulimit -c \"$(ulimit -H -c)\"; kill -ABRT $$", execKilled("6 (SIGABRT)", kCore)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    if (c.line == execKilled("6 (SIGABRT)", kCore) && !cores) {
      std::cout << "[  SKIPPED ] core dump row: " << no_core_reason << "\n";
      continue;
    }
    ChildResult r = runChild(hook(c.command));
    if (c.line.empty()) {
      EXPECT_EQ(r.exitCode(), 0);
      EXPECT_EQ(r.out, "");
      continue;
    }
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, c.line + "\n");
    EXPECT_EQ(r.err.substr(r.err.size() - std::min<size_t>(r.err.size(), 9)), "errnum 0\n");
  }
}

// At the limit the command's group gets TERM; what ignores it gets KILL after
// the grace. Either way the command and all it started are gone, and the line
// says the reload stays owed.
TEST_F(HookTest, ACommandPastItsLimit) {
  const char* const commands[] = {
      "sleep 60 & echo $! > bg.pid; sleep 60",
      // Ignored by the shell, so by its children too.
      "trap '' TERM; sleep 60 & echo $! > bg.pid; wait",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    unlink((dir_ / "bg.pid").c_str());
    ChildSpec spec = hook(command);
    spec.argv = {"hook_runner", "-limit", "1", "300", command};
    ChildResult r = runChild(spec);
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, "O comando de -exec não terminou em 1 segundo e foi interrompido" +
                         kNotReloaded + "\n");
    const pid_t child = static_cast<pid_t>(atol(readFile(dir_ / "bg.pid").c_str()));
    for (int i = 0; i < 100 && processRuns(child); ++i) usleep(10000);
    EXPECT_FALSE(processRuns(child)) << "the command's child outlived it";
  }
}

TEST_F(HookTest, TheShellGetsTheCommandAsWritten) {
  // Quotes of both kinds, expansions, a pipe, a redirection, a line feed and
  // a comment: all for the shell, none of them taken apart before it.
  const std::string command =
      "x=\"valor com  espaços\"; printf '%s|' \"$x\" '$x' \"$(echo sub)\" `echo crase` "
      "\"$SSLPULL_DOMAIN\"\n"
      "echo 'um \"dois\"' | tr a-z A-Z > 'arquivo com espaço' # comentário; exit 9";
  ChildResult r = runChild(hook(command, {"SSLPULL_DOMAIN=a b;$(touch INJETADO)"}));
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(r.out, "valor com  espaços|$x|sub|crase|a b;$(touch INJETADO)|");
  EXPECT_EQ(readFile(dir_ / "arquivo com espaço"), "UM \"DOIS\"\n");
  EXPECT_FALSE(pathExists(dir_ / "INJETADO")) << "a variable's value was run";
}

TEST_F(HookTest, WhatTheShellIsGiven) {
  // The stand-in panel takes the place of /bin/sh and records what it got;
  // the shell itself would change its signal mask and environment before
  // anything could look at them. This happens in a child of the test, with
  // mounts of its own, set up as the program is when it runs the hook.
  const std::string records = dir_ / "rec";
  ASSERT_EQ(mkdir(records.c_str(), 0755), 0);
  const std::string recorder = readFile(fakeUapiBin());
  const std::string records_setting = "FAKE_UAPI_DIR=" + records;
  const std::string command = "printf '%s\\n' \"$SSLPULL_CRT\" | cat >&2";
  const std::vector<int> ignored_signals = {SIGHUP, SIGTERM, SIGUSR1, SIGQUIT, SIGCHLD, 36};
  const std::vector<int> blocked_signals = {SIGUSR2, SIGWINCH, SIGALRM};
  const std::string result = onTmpfs("/bin", "mode=0755", [&]() -> std::string {
    writeTextFile("/bin/sh", recorder, 0755);
    std::vector<std::string> entries = {
        "PATH=/usr/bin:/bin", records_setting,
        "SSLPULL_CRT=antigo", "",
        "DUPLICADA=primeira", "SSLPULL_CRT=outro antigo",
        "DUPLICADA=segunda",  "UNICA=1",
    };
    std::vector<char*> env;
    for (std::string& entry : entries) env.push_back(entry.data());
    env.push_back(nullptr);
    environ = env.data();
    initSignals();
    const char* step = "";
    for (int signo : ignored_signals)
      if (!ignoreSignal(signo, &step)) return step;
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signo : blocked_signals) sigaddset(&blocked, signo);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    // Standard input on /dev/null, and a descriptor without close-on-exec.
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(null_fd, 7) < 0)
      return "no /dev/null";
    std::optional<Error> error = runHook(command, {
                                                      {"SSLPULL_CRT", "/out/d.crt"},
                                                      {"SSLPULL_CHANGED", "/out/d.crt\n/out/d.key"},
                                                      {"SSLPULL_VAZIA", ""},
                                                      {"SSLPULL_DUAS", "primeira"},
                                                      {"SSLPULL_DUAS", "segunda"},
                                                  });
    return error ? error->line() : "ran";
  });
  if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result;
  ASSERT_EQ(result, "ran");

  const auto record = [&](const std::string& what) { return readFile(records + "/1." + what); };
  EXPECT_EQ(splitAtNul(record("argv")), (std::vector<std::string>{"/bin/sh", "-c", command}));
  EXPECT_EQ(splitAtNul(record("env")), (std::vector<std::string>{
                                           "PATH=/usr/bin:/bin",
                                           records_setting,
                                           "DUPLICADA=primeira",
                                           "UNICA=1",
                                           "SSLPULL_CRT=/out/d.crt",
                                           "SSLPULL_CHANGED=/out/d.crt\n/out/d.key",
                                           "SSLPULL_VAZIA=",
                                           "SSLPULL_DUAS=segunda",
                                       }));
  EXPECT_EQ(record("fds"), "0 1 2");
  EXPECT_EQ(record("stdin"), "null rdonly 0");
  // Of the signals ignored here, SIGPIPE and SIGXFSZ by initSignals
  // included, only hang-up goes on, and the rest of what the tests
  // themselves inherited that a child keeps. The mask goes on whole.
  const std::string own = readFile("/proc/self/status");
  uint64_t kept = 0;
  for (int signo : {SIGHUP, SIGINT, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, 32, 33}) kept |= bit(signo);
  uint64_t blocked = signalField(own, "SigBlk:");
  for (int signo : blocked_signals) blocked |= bit(signo);
  const std::string signals = record("signals");
  EXPECT_EQ(signalField(signals, "blocked"), blocked) << signals;
  EXPECT_EQ(signalField(signals, "ignored"), (signalField(own, "SigIgn:") & kept) | bit(SIGHUP))
      << signals;
}

TEST(HookStartTest, AShellThatCannotBeStarted) {
  // /bin/sh hidden under an empty tmpfs, then a file there that may not be
  // executed; in a child of the test with mounts of its own.
  const struct {
    std::string sh;  // what /bin/sh is; empty: nothing
    std::string text;
    int errnum;
  } cases[] = {
      {"", "fork/exec /bin/sh: no such file or directory", ENOENT},
      {"#!/nao/existe\n", "fork/exec /bin/sh: permission denied", EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string result = onTmpfs("/bin", "mode=0755", [&]() -> std::string {
      if (!c.sh.empty()) writeTextFile("/bin/sh", c.sh, 0644);
      std::optional<Error> error = runHook("true", {});
      if (!error) return "started";
      return error->line() + " | " + std::to_string(error->errnum);
    });
    if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "Erro retornado " + c.text + " | " + std::to_string(c.errnum));
  }
}

TEST(HookWaitTest, SurvivesSignalsThatInterruptTheWait) {
  // Without SA_RESTART every firing of the timer makes waitpid fail with
  // EINTR.
  std::optional<Error> error;
  int interruptions = 0;
  {
    InterruptingTimer timer;
    error = runHook("sleep 0.2; exit 4", {});
    interruptions = timer.interruptions();
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->line(), execExited(4));
  EXPECT_GT(interruptions, 100) << "the timer hardly fired; nothing was interrupted";
}

}  // namespace
