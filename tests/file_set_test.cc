// The output files as one set: all new after a success, all as they were
// after a failure, whichever file it hits and whenever.
#include "file_set.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct Seen {
  ino_t inode = 0;
  struct timespec mtime {};
};
Seen seen(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}
bool operator==(const Seen& a, const Seen& b) {
  return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec;
}

std::string outcome(const std::vector<OutputFile>& files, std::vector<bool>* changed = nullptr) {
  auto error = writeFileSet(files, changed);
  return error ? error->text : "ok";
}

class FileSetTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }

  std::vector<OutputFile> set(const std::string& crt, const std::string& key) const {
    return {{dir_ / "d.crt", crt, kCrtMode}, {dir_ / "d.key", key, kKeyMode}};
  }

  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FileSetTest, UnchangedFilesAreLeftAlone) {
  const struct {
    const char* what;
    std::string crt, key;
    std::vector<bool> changed;
  } cases[] = {
      {"nothing new", "old crt", "old key", {false, false}},
      {"a new key beside the same certificate", "old crt", "new key", {false, true}},
      {"both new", "new crt", "new key", {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeTextFile(dir_ / "d.crt", "old crt", 0644);
    writeTextFile(dir_ / "d.key", "old key", 0600);
    const Seen crt = seen(dir_ / "d.crt"), key = seen(dir_ / "d.key");
    std::vector<bool> changed;
    EXPECT_EQ(outcome(set(c.crt, c.key), &changed), "ok");
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(readFile(dir_ / "d.crt"), c.crt);
    EXPECT_EQ(readFile(dir_ / "d.key"), c.key);
    EXPECT_EQ(seen(dir_ / "d.crt") == crt, !c.changed[0]) << "the certificate's inode and times";
    EXPECT_EQ(seen(dir_ / "d.key") == key, !c.changed[1]) << "the key's inode and times";
  }
}

TEST_F(FileSetTest, AFileThatCannotBeWrittenLeavesTheWholeSet) {
  // The last file of the set is refused before anything is put in place.
  mkdir((dir_ / "d.pem").c_str(), 0755);
  const struct {
    const char* what;
    bool old_set;
  } cases[] = {{"an old set", true}, {"a first run", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((dir_ / "d.crt").c_str());
    unlink((dir_ / "d.key").c_str());
    if (c.old_set) {
      writeTextFile(dir_ / "d.crt", "old crt", 0644);
      writeTextFile(dir_ / "d.key", "old key", 0600);
    }
    const std::string before = listing(dir_.path());
    std::vector<OutputFile> files = set("new crt", "new key");
    files.push_back({dir_ / "d.pem", "new key and crt", kKeyMode});
    EXPECT_EQ(outcome(files), "open " + (dir_ / "d.pem") + ": is a directory");
    EXPECT_EQ(listing(dir_.path()), before) << "no file added or removed";
    if (c.old_set) {
      EXPECT_EQ(readFile(dir_ / "d.crt"), "old crt");
      EXPECT_EQ(readFile(dir_ / "d.key"), "old key");
    }
  }
}

// A failure once the certificate is in place: the key's directory may not be
// written, so the key is written in place, and the file-size limit stops that
// write. The certificate must be put back (or removed, on a first run).
TEST_F(FileSetTest, AFailureAfterTheFirstFileIsInPlacePutsItBack) {
  const std::optional<uid_t> other = unprivilegedUid();
  if (runningAsRoot() && !other) GTEST_SKIP() << "no unprivileged user id to run as";
  const struct {
    const char* what;
    bool old_crt;
  } cases[] = {{"an old certificate", true}, {"a new certificate", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string pub = d / "pub", priv = d / "priv";
    mkdir(pub.c_str(), 0755);
    mkdir(priv.c_str(), 0755);
    if (c.old_crt) writeTextFile(pub + "/d.crt", "old crt", 0644);
    writeTextFile(priv + "/d.key", "old key", 0600);
    if (other) {
      for (const std::string& path : {pub, priv, pub + "/d.crt", priv + "/d.key"})
        if (chown(path.c_str(), *other, *other) != 0 && pathExists(path)) ADD_FAILURE() << path;
    }
    chmod(priv.c_str(), 0555);
    const std::string text = inChild([&] {
      // SIGXFSZ ignored, as the program ignores it: the write fails with EFBIG.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {4096, 4096};
      setrlimit(RLIMIT_FSIZE, &limit);
      return asUnprivileged([&] {
        return outcome({{pub + "/d.crt", "new crt", kCrtMode},
                        {priv + "/d.key", std::string(8192, 'n'), kKeyMode}});
      });
    });
    EXPECT_EQ(text, "write " + priv + "/d.key: file too large");
    EXPECT_EQ(readFile(priv + "/d.key"), "old key");
    if (c.old_crt)
      EXPECT_EQ(readFile(pub + "/d.crt"), "old crt");
    else
      EXPECT_FALSE(pathExists(pub + "/d.crt")) << "a certificate that was new is gone again";
    EXPECT_EQ(listing(pub), c.old_crt ? "d.crt\n" : "") << "nothing temporary left";
    chmod(priv.c_str(), 0755);
  }
}

}  // namespace
