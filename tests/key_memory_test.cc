/*
 * Checks that a process can switch off its own core files and still lend a child the soft limit it
 * started with. For each start limit a death-test child runs coreStates, whose list of mismatches
 * goes to stderr and sets the exit status the parent expects.
 */
#include "key_memory.h"

#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

rlim_t softCoreLimit() {
  rlimit limit;
  getrlimit(RLIMIT_CORE, &limit);
  return limit.rlim_cur;
}

bool allBlocked() {
  sigset_t mask;
  // With a null set the first argument is ignored, so this only reads the mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGQUIT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
         sigismember(&mask, SIGINT) == 1;
}

// What disableCoreDumps and ChildCoreLimit do to a process that starts with
// a soft limit `start`, as a list of what went wrong ("" when nothing did).
std::string coreStates(rlim_t start) {
  std::string wrong;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) wrong += what + "\n";
  };
  rlimit limit;
  getrlimit(RLIMIT_CORE, &limit);
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = start;
  if (setrlimit(RLIMIT_CORE, &limit) != 0) return "setrlimit failed\n";
  expect(prctl(PR_GET_DUMPABLE) == 1, "dumpable before");

  disableCoreDumps();
  getrlimit(RLIMIT_CORE, &limit);
  expect(prctl(PR_GET_DUMPABLE) == 0, "still dumpable");
  expect(limit.rlim_cur == 0, "soft limit not 0: " + std::to_string(limit.rlim_cur));
  // Without privilege a lowered hard limit cannot be raised again, so a child could not get a
  // nonzero start limit back.
  expect(limit.rlim_max == hard, "hard limit changed");
  {
    // The inner scope ends this object's life before the checks below that its effects are undone.
    const ChildCoreLimit for_child;
    expect(softCoreLimit() == start, "not the start limit for a child");
    expect(start == 0 || allBlocked(), "signals not blocked while the limit is up");
    expect(prctl(PR_GET_DUMPABLE) == 0, "dumpable while the limit is up");
  }
  expect(softCoreLimit() == 0, "soft limit not back at 0");
  expect(!allBlocked(), "signals still blocked");
  return wrong;
}

// Each case in a child process of its own: the settings are the process's.
TEST(KeyMemoryTest, CoreFilesOffForTheProcessTheStartLimitForItsChildren) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &limit), 0);
  if (limit.rlim_max == 0) GTEST_SKIP() << "the hard limit on core files is 0";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With an unlimited hard limit the third start is 4194304 bytes; with a hard limit of 1000 it is
  // 1000, the same as the last.
  for (rlim_t start :
       {rlim_t{0}, rlim_t{1}, std::min<rlim_t>(limit.rlim_max, 4096 * 1024), limit.rlim_max}) {
    SCOPED_TRACE(start);
    EXPECT_EXIT(
        {
          const std::string wrong = coreStates(start);
          fputs(wrong.c_str(), stderr);
          _exit(wrong.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
  }
}

}  // namespace
