/*
 * Exercises CreateDir against real file system entries, checking both the text it reports and what
 * is left on disk. The fixture lays out a file, a directory and several symbolic links afresh for
 * each test and pins the umask, since that is process-wide and shapes the modes of new
 * directories. Tests turn the outcome into a string, so success and failure compare alike.
 */
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

std::string createDirText(const std::string& path) {
  auto error = CreateDir(path);
  return error ? error->text : "ok";
}

// Uses lstat, so a link to a directory does not count as one.
bool isDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    writeTextFile(dir_ / "file", "x");
    mkdir((dir_ / "dir").c_str(), 0755);
    symlink("dir", (dir_ / "link-to-dir").c_str());
    symlink("nowhere", (dir_ / "dangling").c_str());
    // The two links point at each other, so resolving either fails with ELOOP.
    symlink("loop-b", (dir_ / "loop-a").c_str());
    symlink("loop-a", (dir_ / "loop-b").c_str());
  }
  void TearDown() override { umask(old_umask_); }

  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, CreateDirOutcomes) {
  // Longer than the 255 bytes common file systems allow for one name, while the whole path stays
  // well below PATH_MAX.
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
  // The cases share one directory tree and run in order; the checks after the loop rely on what
  // they leave behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(createDirText(c.path), c.text);
  }
  // What the failure reached stays; a link stays a link.
  EXPECT_TRUE(isDirectory(dir_ / "made"));
  EXPECT_TRUE(isDirectory(dir_ / "fresh"));
  EXPECT_FALSE(pathExists(dir_ / "nowhere"));
  EXPECT_EQ(readFile(dir_ / "file"), "x");
}

TEST_F(FilesTest, CreateDirMakesMissingAncestorsWith0740LessTheUmask) {
  mkdir((dir_ / "a").c_str(), 0755);
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    umask(mask);
    std::string base = dir_ / ("a/u" + std::to_string(mask));
    EXPECT_EQ(createDirText(base + "/b/c/"), "ok");  // trailing slash kept, still made
    for (const std::string& made : {base, base + "/b", base + "/b/c"}) {
      EXPECT_TRUE(isDirectory(made)) << made;
      // 022 takes nothing from 0740, 077 leaves 0700, and 0 leaves 0740.
      EXPECT_EQ(fileMode(made), static_cast<int>(0740 & ~mask)) << made;
    }
  }
}

TEST_F(FilesTest, CreateDirPermissionDenied) {
  std::string locked = dir_ / "locked";
  mkdir(locked.c_str(), 0755);
  // An owner could have write access through other mode bits, but 0555 grants it to nobody; search
  // stays allowed, so the failure comes from making x.
  if (runningAsRoot()) chown(locked.c_str(), 0, 0);
  chmod(locked.c_str(), 0555);
  EXPECT_EQ(asUnprivileged([&] { return createDirText(locked + "/x/y"); }),
            "mkdir " + locked + "/x: permission denied");
  EXPECT_FALSE(pathExists(locked + "/x"));
}

TEST_F(FilesTest, CreateDirOfAnyDepth) {
  // Within the system's limit on a path's length, every level is made.
  std::string fits = dir_.path();
  while (fits.size() + 2 < PATH_MAX - 10) fits += "/a";
  // The loop stops at 4084 or 4085 characters when PATH_MAX is 4096, depending on whether the
  // starting length is even or odd.
  EXPECT_EQ(createDirText(fits), "ok");
  EXPECT_TRUE(isDirectory(fits));

  // Beyond it, the levels within are made and the first one past it is named.
  std::string deep = dir_ / "b";
  for (int level = 1; level < 30000; ++level) deep += "/b";
  // PATH_MAX counts the terminating null, so a prefix of 4095 characters fits and one of 4096 does
  // not. Stepping by two keeps the cut at the end of a "/b", giving 4096 or 4097; two less is the
  // deepest level that can exist.
  size_t first_too_long = (dir_ / "b").size();
  while (first_too_long < PATH_MAX) first_too_long += 2;
  EXPECT_EQ(createDirText(deep),
            "mkdir " + deep.substr(0, first_too_long) + ": file name too long");
  EXPECT_TRUE(isDirectory(deep.substr(0, first_too_long - 2)));
}

}  // namespace
