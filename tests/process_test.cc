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

TEST_F(ProcessTest, WaitsForADescendantStillHoldingThePipes) {
  // The stand-in ends after half the reply; its child sends the rest later.
  const std::string bytes = awkwardBytes(100000);
  reply(bytes);
  set("FAKE_UAPI_LINGER_MS", "300");
  std::string out, error;
  ASSERT_TRUE(run(&out, &error)) << error;
  EXPECT_EQ(out.size(), bytes.size());
  EXPECT_TRUE(out == bytes);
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
  EXPECT_TRUE(out == bytes);
  EXPECT_GT(interruptions, 100) << "the timer hardly fired; nothing was interrupted";
}

}  // namespace
