// runProcess against the stand-in panel: how each way of failing reads, what
// it captures, and what it waits for.
#include "process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// The stand-in learns its part from this process's environment, which
// runProcess passes on; every setting made here is taken back afterwards.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { set("FAKE_UAPI_DIR", dir_.path()); }
  void TearDown() override {
    for (const std::string& name : names_) unsetenv(name.c_str());
  }

  void set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }

  // The reply the stand-in copies to its standard output.
  void reply(const std::string& contents) {
    writeTextFile(dir_ / "reply", contents);
    set("FAKE_UAPI_REPLY", dir_ / "reply");
  }

  // True on success; otherwise false with *error set to the error's text.
  bool run(std::string* out, std::string* error, const std::string& program = fakeUapiBin()) {
    auto failure = runProcess({program, "SSL", "fetch_best_for_domain", "domain=exemplo.com"}, out);
    *error = failure ? failure->text : "";
    return !failure;
  }

  // The whole failure, and how the run ended.
  std::optional<Error> runWith(const ProcessLimits& limits, ProcessEnd* end,
                               std::string* out = nullptr) {
    std::string ignored;
    return runProcess({fakeUapiBin(), "SSL", "fetch_best_for_domain", "domain=exemplo.com"},
                      out ? out : &ignored, limits, end);
  }

  // The process ID the stand-in (or, with ".child", its grandchild) wrote.
  pid_t recordedPid(const std::string& suffix = "") {
    const std::string text = readFile(dir_ / ("pid" + suffix));
    return static_cast<pid_t>(atol(text.c_str()));
  }

  TempDir dir_;
  std::vector<std::string> names_;
};

// Bytes that a text-minded reader would lose: NUL, CR LF, bytes that are not
// UTF-8, no final line feed; and more of them than a pipe holds.
std::string awkwardBytes(size_t size) {
  std::string bytes;
  for (size_t i = 0; bytes.size() < size; ++i) {
    bytes += "linha " + std::to_string(i) + "\r\n";
    bytes += std::string("\0\xff\xfe", 3);
  }
  bytes.resize(size);
  return bytes;
}

std::string noiseMarker() { return kFakeUapiNoise; }

TEST_F(ProcessTest, RunFailures) {
  // Files in place of the tool, for the starts that fail.
  const std::string missing = dir_ / "nada";
  const std::string not_executable = dir_ / "sem-permissao";
  writeTextFile(not_executable, "#!/bin/sh\nexit 0\n", 0644);
  const std::string directory = dir_ / "diretorio";
  mkdir(directory.c_str(), 0755);
  // Shell commands without an interpreter line: a shell would run them.
  const std::string shell_ran = dir_ / "um-shell-rodou";
  const std::string no_interpreter = dir_ / "sem-interpretador";
  writeTextFile(no_interpreter, "touch '" + shell_ran + "'\n", 0755);
  const std::string bad_interpreter = dir_ / "interpretador-ausente";
  writeTextFile(bad_interpreter, "#!/nao/existe/sh\nexit 0\n", 0755);
  const std::string through_file = not_executable + "/uapi";
  std::string no_core_reason;
  const bool cores = coreFilesPossible(&no_core_reason);

  const struct {
    std::string program;  // empty: the stand-in
    std::string end;      // FAKE_UAPI_END
    std::string error;
  } cases[] = {
      {"", "exit:1", "exit status 1"},
      {"", "exit:2", "exit status 2"},
      {"", "exit:255", "exit status 255"},
      {"", "signal:1", "signal: hangup"},
      {"", "signal:9", "signal: killed"},
      {"", "signal:11", "signal: segmentation fault"},
      {"", "signal:13", "signal: broken pipe"},
      {"", "signal:15", "signal: terminated"},
      {"", "signal:24", "signal: CPU time limit exceeded"},
      {"", "signal:40", "signal: signal 40"},
      {"", "core:6", "signal: aborted (core dumped)"},
      {missing, "", "fork/exec " + missing + ": no such file or directory"},
      {not_executable, "", "fork/exec " + not_executable + ": permission denied"},
      {directory, "", "fork/exec " + directory + ": permission denied"},
      {no_interpreter, "", "fork/exec " + no_interpreter + ": exec format error"},
      {bad_interpreter, "", "fork/exec " + bad_interpreter + ": no such file or directory"},
      {through_file, "", "fork/exec " + through_file + ": not a directory"},
  };
  // A core file lands in the working directory; keep it in the scratch tree.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  // A reply on standard output changes nothing: a failed run's output is
  // never looked at, and is not part of the text.
  reply("result:\n  data:\n    key: k\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.end);
    if (c.end.rfind("core:", 0) == 0 && !cores) {
      std::cout << "[  SKIPPED ] core dump row: " << no_core_reason << "\n";
      continue;
    }
    set("FAKE_UAPI_END", c.end);
    std::string out, error;
    EXPECT_FALSE(run(&out, &error, c.program.empty() ? fakeUapiBin() : c.program));
    EXPECT_EQ(error, c.error);
  }
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_FALSE(pathExists(shell_ran)) << "a file without an interpreter line went to a shell";
}

TEST_F(ProcessTest, ArgumentListTooLong) {
  // One argument longer than the system takes for a single one.
  std::string out;
  auto error = runProcess({fakeUapiBin(), "domain=" + std::string(256 * 1024, 'd')}, &out);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "fork/exec " + fakeUapiBin() + ": argument list too long");
}

TEST_F(ProcessTest, CapturesStandardOutputExactlyAndDropsStandardError) {
  const std::string bytes = awkwardBytes(300 * 1024 + 7);
  reply(bytes);
  set("FAKE_UAPI_NOISE", "200000");
  std::string out, error;
  ASSERT_TRUE(run(&out, &error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_TRUE(out == bytes) << "captured " << out.size() << " bytes of " << bytes.size();
  EXPECT_EQ(out.find(noiseMarker()), std::string::npos);
}

TEST_F(ProcessTest, NothingWrittenIsAnEmptyReply) {
  std::string out = "left over", error;
  ASSERT_TRUE(run(&out, &error)) << error;
  EXPECT_EQ(out, "");
}

TEST_F(ProcessTest, LargeStreamsOnBothPipesInEitherOrder) {
  // Far more than both pipes hold: reading one pipe to its end before the
  // other leaves the stand-in blocked on the other for ever.
  const std::string bytes = awkwardBytes(32 << 20);
  reply(bytes);
  set("FAKE_UAPI_NOISE", std::to_string(32 << 20));
  for (const char* order : {"err-first", "out-first"}) {
    SCOPED_TRACE(order);
    set("FAKE_UAPI_ORDER", order);
    std::string out, error;
    ASSERT_TRUE(run(&out, &error)) << error;
    EXPECT_EQ(out.size(), bytes.size());
    EXPECT_TRUE(out == bytes);
  }
}

TEST_F(ProcessTest, ADescendantStillHoldingThePipesDelaysNothing) {
  // The stand-in ends after half the reply; its child, holding both pipes,
  // would send the rest a minute later. The call ends with what the tool
  // itself wrote, and the child goes with the tool's group.
  const std::string bytes = awkwardBytes(100000);
  reply(bytes);
  set("FAKE_UAPI_LINGER_MS", "60000");
  set("FAKE_UAPI_PID_FILE", dir_ / "pid");
  std::string out, error;
  ASSERT_TRUE(run(&out, &error)) << error;
  EXPECT_TRUE(out == bytes.substr(0, bytes.size() / 2)) << "captured " << out.size() << " bytes";
  const pid_t child = recordedPid(".child");
  ASSERT_GT(child, 0);
  for (int i = 0; i < 100 && processRuns(child); ++i) usleep(10000);
  EXPECT_FALSE(processRuns(child)) << "the tool's child outlived the call";
}

TEST_F(ProcessTest, AStoppedToolIsWaitedForUntilItEnds) {
  reply("antes e depois da parada\n");
  set("FAKE_UAPI_STOP", "1");
  set("FAKE_UAPI_END", "exit:4");
  std::string out, error;
  EXPECT_FALSE(run(&out, &error));
  EXPECT_EQ(error, "exit status 4");
  EXPECT_EQ(out, "antes e depois da parada\n") << "the reply written after the stop was read";
}

TEST_F(ProcessTest, SurvivesSignalsThatInterruptEveryWait) {
  // A handler installed without SA_RESTART makes poll, read and waitpid fail
  // with EINTR whenever the timer fires, which it does all through the run:
  // while the stand-in sleeps, writes, and has ended with its child still
  // holding the pipes.
  const std::string bytes = awkwardBytes(4 << 20);
  reply(bytes);
  set("FAKE_UAPI_NOISE", std::to_string(4 << 20));
  set("FAKE_UAPI_DELAY_MS", "100");
  set("FAKE_UAPI_LINGER_MS", "100");
  std::string out, error;
  bool ok = false;
  int interruptions = 0;
  {
    InterruptingTimer timer;
    ok = run(&out, &error);
    interruptions = timer.interruptions();
  }
  ASSERT_TRUE(ok) << error;
  EXPECT_TRUE(out == bytes.substr(0, bytes.size() / 2));
  EXPECT_GT(interruptions, 100) << "the timer hardly fired; nothing was interrupted";
}

TEST_F(ProcessTest, TimeLimit) {
  // A tool that hangs gets TERM at the limit; one that ignores TERM gets KILL
  // after the grace. Either way the call ends, and nothing of the tool's group
  // is left: its child holding the pipes goes too.
  const struct {
    const char* name;
    std::map<std::string, std::string> panel;
  } cases[] = {
      {"hangs before writing", {{"FAKE_UAPI_DELAY_MS", "60000"}}},
      {"hangs after writing", {{"FAKE_UAPI_HANG_MS", "60000"}}},
      {"ignores TERM", {{"FAKE_UAPI_HANG_MS", "60000"}, {"FAKE_UAPI_IGNORE_TERM", "1"}}},
      {"its child holds the pipes",
       {{"FAKE_UAPI_HANG_MS", "60000"}, {"FAKE_UAPI_LINGER_MS", "60000"}}},
  };
  reply("result:\n  data:\n    key: k\n");
  set("FAKE_UAPI_PID_FILE", dir_ / "pid");
  set("FAKE_UAPI_STDERR", "still working\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.panel) set(name, value);
    ProcessEnd end;
    auto error = runWith({.child = {.timeout_s = 1, .grace_ms = 200}}, &end);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "timeout");
    EXPECT_TRUE(error->timed_out);
    EXPECT_TRUE(end.timed_out);
    EXPECT_EQ(end.stopped_by, 0);
    const pid_t tool = recordedPid();
    EXPECT_FALSE(processRuns(tool)) << "the tool outlived the call";
    if (pathExists(dir_ / "pid.child")) {
      const pid_t child = recordedPid(".child");
      // Its child was killed with the group; being no child of ours, it may
      // stay a zombie until whoever adopted it reaps it.
      for (int i = 0; i < 100 && processRuns(child); ++i) usleep(10000);
      EXPECT_FALSE(processRuns(child)) << "the tool's child outlived the call";
      unlink((dir_ / "pid.child").c_str());
    }
    for (const auto& [name, value] : c.panel) unsetenv(name.c_str());
  }
}

TEST_F(ProcessTest, OutputPastTheLimitIsRefusedAndTheToolKilled) {
  // The tool would go on writing for a minute: it is killed at once.
  reply(std::string(5000, 'r'));
  set("FAKE_UAPI_HANG_MS", "60000");
  set("FAKE_UAPI_PID_FILE", dir_ / "pid");
  for (size_t limit : {size_t{1000}, size_t{4999}}) {
    SCOPED_TRACE(limit);
    ProcessEnd end;
    auto error = runWith({.max_output = limit}, &end);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "output too large");
    EXPECT_TRUE(end.too_large);
    EXPECT_FALSE(processRuns(recordedPid())) << "the tool outlived the call";
  }
  // Exactly at the limit is no excess.
  unsetenv("FAKE_UAPI_HANG_MS");
  ProcessEnd end;
  std::string out;
  EXPECT_FALSE(runWith({.max_output = 5000}, &end, &out));
  EXPECT_EQ(out.size(), 5000u);
  EXPECT_FALSE(end.too_large);
}

TEST_F(ProcessTest, TheLastLineOfStandardErrorIsKeptApart) {
  const struct {
    const char* name;
    std::string written;  // on standard error
    std::string noise;    // bytes of noise before it
    std::string said;
  } cases[] = {
      {"one line", "account suspended\n", "0", "account suspended"},
      {"no final line feed", "first\nsecond", "0", "second"},
      {"blank lines after it", "first\nthe reason  \n\n \t\n", "0", "the reason"},
      {"carriage returns", "reason\r\n", "0", "reason"},
      {"after megabytes of noise", "\nthe end\n", std::to_string(3 << 20), "the end"},
      {"controls kept as written", "a\x1b[2Jb\n", "0", "a\x1b[2Jb"},
      {"nothing", "", "0", ""},
      {"blanks only", " \n\t\n", "0", ""},
  };
  reply("result:\n  data:\n    key: k\n");
  set("FAKE_UAPI_END", "exit:3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("FAKE_UAPI_STDERR", c.written);
    set("FAKE_UAPI_NOISE", c.noise);
    ProcessEnd end;
    auto error = runWith({}, &end);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "exit status 3") << "the tool's words went into the error's text";
    EXPECT_EQ(error->panel_said, c.said);
  }
  // A success keeps none of it.
  set("FAKE_UAPI_END", "exit:0");
  set("FAKE_UAPI_STDERR", "a warning\n");
  EXPECT_FALSE(runWith({}, nullptr));
}

}  // namespace
