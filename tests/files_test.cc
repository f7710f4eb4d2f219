#include "files.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Runs fn in a child process under the unprivileged uid and returns what it
// wrote to the pipe: permission checks mean nothing to root. Returns nullopt
// when the tests do not run as root (and so are unprivileged themselves, in
// which case fn runs here).
std::string asUnprivileged(const std::function<std::string()>& fn) {
  std::optional<uid_t> uid = unprivilegedUid();
  if (!uid) return fn();
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0) _exit(3);
    std::string text = fn();
    ssize_t ignored = write(fds[1], text.data(), text.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

std::string createDirText(const std::string& path) {
  auto error = CreateDir(path);
  return error ? error->text() : "ok";
}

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
    symlink("loop-b", (dir_ / "loop-a").c_str());
    symlink("loop-a", (dir_ / "loop-b").c_str());
  }
  void TearDown() override { umask(old_umask_); }

  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, CreateDirOutcomes) {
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
      EXPECT_EQ(fileMode(made), static_cast<int>(0740 & ~mask)) << made;
    }
  }
}

TEST_F(FilesTest, CreateDirPermissionDenied) {
  std::string locked = dir_ / "locked";
  mkdir(locked.c_str(), 0755);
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
  EXPECT_EQ(createDirText(fits), "ok");
  EXPECT_TRUE(isDirectory(fits));

  // Beyond it, the levels within are made and the first one past it is named.
  std::string deep = dir_ / "b";
  for (int level = 1; level < 30000; ++level) deep += "/b";
  size_t first_too_long = (dir_ / "b").size();
  while (first_too_long < PATH_MAX) first_too_long += 2;
  EXPECT_EQ(createDirText(deep),
            "mkdir " + deep.substr(0, first_too_long) + ": file name too long");
  EXPECT_TRUE(isDirectory(deep.substr(0, first_too_long - 2)));
}

TEST_F(FilesTest, ExistsIsFalseOnlyForNoSuchFile) {
  std::string closed = dir_ / "closed";
  mkdir(closed.c_str(), 0700);
  writeTextFile(closed + "/inside", "x");
  const struct {
    const char* what;
    std::string path;
    bool exists;
  } cases[] = {
      {"missing", dir_ / "missing", false},
      {"dangling link", dir_ / "dangling", false},
      {"empty path", "", false},
      {"file", dir_ / "file", true},
      {"directory", dir_ / "dir", true},
      {"not a directory", dir_ / "file/x", true},
      {"loop of links", dir_ / "loop-a", true},
      {"name too long", dir_ / std::string(300, 'n'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Exists(c.path), c.exists);
  }
  if (runningAsRoot()) {
    EXPECT_EQ(asUnprivileged([&] { return Exists(closed + "/inside") ? "true" : "false"; }), "true")
        << "permission denied counts as present";
  }
}

std::string writeText(const std::string& name, const std::string& contents, mode_t mode) {
  auto error = tryWriteFile(name, contents, mode);
  return error ? error->text() : "ok";
}

TEST_F(FilesTest, WriteFileFailures) {
  symlink("/dev/full", (dir_ / "full.crt").c_str());
  const struct {
    const char* what;
    std::string name;
    std::string contents;
    std::string text;
  } cases[] = {
      {"a directory at the name", dir_ / "dir", "x", "open " + (dir_ / "dir") + ": is a directory"},
      {"missing directory", dir_ / "missing/d.crt", "x",
       "open " + (dir_ / "missing/d.crt") + ": no such file or directory"},
      {"full device through a link", dir_ / "full.crt", "certificate",
       "write " + (dir_ / "full.crt") + ": no space left on device"},
      // Empty contents still make one (zero-byte) request, which the full
      // device refuses like any other.
      {"empty contents on a full device", dir_ / "full.crt", "",
       "write " + (dir_ / "full.crt") + ": no space left on device"},
      {"dangling link is followed and its target created", dir_ / "dangling", "x", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(writeText(c.name, c.contents, kCrtMode), c.text);
  }
  EXPECT_EQ(readFile(dir_ / "nowhere"), "x");
}

TEST_F(FilesTest, WriteFileReadOnlyDirectory) {
  std::string ro = dir_ / "ro";
  mkdir(ro.c_str(), 0755);
  if (runningAsRoot()) chown(ro.c_str(), 0, 0);
  chmod(ro.c_str(), 0555);
  EXPECT_EQ(asUnprivileged([&] { return writeText(ro + "/d.key", "k", kKeyMode); }),
            "open " + ro + "/d.key: permission denied");
}

TEST_F(FilesTest, WriteFileContentsAndModes) {
  for (mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    umask(mask);
    std::string suffix = std::to_string(mask);
    std::string crt = dir_ / ("new" + suffix + ".crt");
    std::string key = dir_ / ("new" + suffix + ".key");
    EXPECT_EQ(writeText(crt, "no final line break", kCrtMode), "ok");
    EXPECT_EQ(writeText(key, "", kKeyMode), "ok");
    EXPECT_EQ(readFile(crt), "no final line break");
    EXPECT_EQ(readFile(key), "");
    EXPECT_EQ(fileMode(crt), static_cast<int>(0644 & ~mask));
    // The private key is never readable by group or others.
    EXPECT_EQ(fileMode(key), static_cast<int>(0600 & ~mask));
  }
  umask(022);
  // An existing file is truncated and keeps its own mode.
  std::string old = dir_ / "old.key";
  writeTextFile(old, "a much longer earlier content", 0640);
  EXPECT_EQ(writeText(old, "new", kKeyMode), "ok");
  EXPECT_EQ(readFile(old), "new");
  EXPECT_EQ(fileMode(old), 0640);
  // A link at the name: the target is written, the link stays.
  writeTextFile(dir_ / "target", "old", 0604);
  symlink("target", (dir_ / "via-link.crt").c_str());
  EXPECT_EQ(writeText(dir_ / "via-link.crt", "new", kCrtMode), "ok");
  EXPECT_EQ(readFile(dir_ / "target"), "new");
  EXPECT_EQ(fileMode(dir_ / "target"), 0604);
}

}  // namespace
