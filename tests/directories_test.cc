#include "directories.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "strace_trace.h"
#include "test_support.h"

namespace {

std::string makeText(const std::string& path) {
  auto error = makeDirectories(path);
  return error ? error->text : "ok";
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class DirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    writeTextFile(dir_ / "file", "x");
    mkdir((dir_ / "dir").c_str(), 0755);
    symlink("dir", (dir_ / "link-to-dir").c_str());
    symlink("nowhere", (dir_ / "dangling").c_str());
    symlink("loop-b", (dir_ / "loop-a").c_str());
    symlink("loop-a", (dir_ / "loop-b").c_str());
  }
  void TearDown() override { umask(old_umask_); }

  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(DirectoriesTest, Outcomes) {
  const std::string long_name(300, 'n');
  const struct {
    const char* what;
    std::string path;
    std::string text;  // "ok", or the error's text
  } cases[] = {
      {"existing directory", dir_ / "dir", "ok"},
      {"link to a directory", dir_ / "link-to-dir", "ok"},
      {"regular file", dir_ / "file", "mkdir " + (dir_ / "file") + ": not a directory"},
      {"below a regular file names the file", dir_ / "file/sub",
       "mkdir " + (dir_ / "file") + ": not a directory"},
      // mkdir meets the link and says EEXIST, which counts as already there.
      {"dangling link", dir_ / "dangling", "ok"},
      {"through a dangling link", dir_ / "dangling/sub", "ok"},
      {"loop of links", dir_ / "loop-a", "ok"},
      {"empty path", "", "mkdir : no such file or directory"},
      {"a/. of a missing a", dir_ / "fresh/.", "ok"},
      {"deeper level fails, its error named", dir_ / ("made/" + long_name),
       "mkdir " + (dir_ / ("made/" + long_name)) + ": file name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(makeText(c.path), c.text);
  }
  // What the failure reached stays; a link stays a link.
  EXPECT_TRUE(isDirectory(dir_ / "made"));
  EXPECT_TRUE(isDirectory(dir_ / "fresh"));
  EXPECT_FALSE(pathExists(dir_ / "nowhere"));
  EXPECT_EQ(readFile(dir_ / "file"), "x");
}

TEST_F(DirectoriesTest, MakesMissingAncestorsWith0740LessTheUmask) {
  mkdir((dir_ / "a").c_str(), 0755);
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    umask(mask);
    std::string base = dir_ / ("a/u" + std::to_string(mask));
    EXPECT_EQ(makeText(base + "/b/c/"), "ok");  // trailing slash kept, still made
    for (const std::string& made : {base, base + "/b", base + "/b/c"}) {
      EXPECT_TRUE(isDirectory(made)) << made;
      EXPECT_EQ(fileMode(made), static_cast<int>(0740 & ~mask)) << made;
    }
  }
}

TEST_F(DirectoriesTest, PermissionDenied) {
  std::string locked = dir_ / "locked";
  mkdir(locked.c_str(), 0755);
  if (runningAsRoot()) chown(locked.c_str(), 0, 0);
  chmod(locked.c_str(), 0555);
  EXPECT_EQ(asUnprivileged([&] { return makeText(locked + "/x/y"); }),
            "mkdir " + locked + "/x: permission denied");
  EXPECT_FALSE(pathExists(locked + "/x"));
}

TEST_F(DirectoriesTest, OfAnyDepth) {
  // Within the system's limit on a path's length, every level is made.
  std::string fits = dir_.path();
  while (fits.size() + 2 < PATH_MAX - 10) fits += "/a";
  EXPECT_EQ(makeText(fits), "ok");
  EXPECT_TRUE(isDirectory(fits));

  // Beyond it, the levels within are made and the first one past it is named.
  std::string deep = dir_ / "b";
  for (int level = 1; level < 30000; ++level) deep += "/b";
  size_t first_too_long = (dir_ / "b").size();
  while (first_too_long < PATH_MAX) first_too_long += 2;
  EXPECT_EQ(makeText(deep), "mkdir " + deep.substr(0, first_too_long) + ": file name too long");
  EXPECT_TRUE(isDirectory(deep.substr(0, first_too_long - 2)));
}

// What is made is flushed: each new directory, and the one that holds it, each
// after the entry it holds is made. The test's own program makes the
// directories under strace (see main).
TEST_F(DirectoriesTest, WhatIsMadeIsFlushed) {
  if (const std::string why = straceUnusable(); !why.empty()) GTEST_SKIP() << why;
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0) << strerror(errno);
  self[length] = '\0';
  const std::string trace = dir_ / "trace";
  ChildSpec spec;
  spec.argv = {straceBin(), "-qq", "-o",     trace,      "-e", "trace=mkdir,openat,fsync",
               "--",        self,  "--make", "dir/a/b/c"};
  spec.cwd = dir_.path();
  // The sanitizers' leak check cannot run in a traced process.
  spec.set_env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  const ChildResult run = runChild(spec);
  ASSERT_TRUE(run.exited() && run.exitCode() == 0) << run.out << run.err;
  EXPECT_EQ(run.out, "ok\n");

  // When each directory was made and when it was flushed, by call number.
  std::map<std::string, size_t> made, flushed;
  std::map<long, std::string> open_dirs;
  const std::vector<Call> calls = parseTrace(readFile(trace));
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    if (call.name == "mkdir" && call.result == 0) made[call.paths.at(0)] = i;
    if (call.name == "openat" && call.result >= 0 &&
        call.args.find("O_DIRECTORY") != std::string::npos)
      open_dirs[call.result] = call.paths.at(0);
    if (call.name == "fsync" && call.result == 0 && call.descriptor())
      flushed.emplace(open_dirs[*call.descriptor()], i);
  }
  EXPECT_EQ(made.size(), 3u);
  for (const auto& [parent, child] : std::map<std::string, std::string>{
           {"dir", "dir/a"}, {"dir/a", "dir/a/b"}, {"dir/a/b", "dir/a/b/c"}}) {
    SCOPED_TRACE(child);
    ASSERT_TRUE(made.count(child));
    ASSERT_TRUE(flushed.count(parent));
    EXPECT_GT(flushed[parent], made[child]);
  }
  ASSERT_TRUE(flushed.count("dir/a/b/c"));
  EXPECT_GT(flushed["dir/a/b/c"], made["dir/a/b/c"]);
  EXPECT_FALSE(flushed.count(".")) << "the directory that held what existed already";
}

}  // namespace

// With "--make PATH", makes the directories and prints "ok" or the error, for
// the test above to trace; the tests otherwise.
int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--make") == 0) {
    printf("%s\n", makeText(argv[2]).c_str());
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
