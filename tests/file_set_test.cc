// The output files as one set: all new after a success, all as they were
// after a failure, whichever file it hits and whenever; and a set of one:
// where a file lands, its mode and owner, what is refused, what a full disk
// or a failed write leaves.
#include "file_set.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_texts.h"
#include "output_files.h"
#include "test_support.h"

namespace {

// The outcome of a write, with its warnings.
std::string outcomeWithWarnings(const std::vector<OutputFile>& files,
                                std::vector<std::string>* warnings) {
  auto error = writeFileSet(files, nullptr, warnings);
  return error ? error->text : "ok";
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
    const FileIdentity crt = fileIdentity(dir_ / "d.crt"), key = fileIdentity(dir_ / "d.key");
    std::vector<bool> changed;
    EXPECT_EQ(outcome(set(c.crt, c.key), &changed), "ok");
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(readFile(dir_ / "d.crt"), c.crt);
    EXPECT_EQ(readFile(dir_ / "d.key"), c.key);
    EXPECT_EQ(fileIdentity(dir_ / "d.crt") == crt, !c.changed[0])
        << "the certificate's inode and times";
    EXPECT_EQ(fileIdentity(dir_ / "d.key") == key, !c.changed[1]) << "the key's inode and times";
  }
}

// The names in dir, sorted, but "." and "..".
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(d))
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Preparing changes no output: the set is old whole until it is committed,
// and a set that goes uncommitted leaves no file of its own behind.
TEST_F(FileSetTest, APreparedSetChangesNothingUntilCommitted) {
  const std::vector<std::string> old_entries = {"d.crt", "d.key"};
  const std::vector<std::string> new_entries = {"d.crt", "d.key", "d.pem"};
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    unlink((dir_ / "d.pem").c_str());
    writeTextFile(dir_ / "d.crt", "old crt", 0644);
    writeTextFile(dir_ / "d.key", "old key", 0600);
    std::vector<OutputFile> files = set("old crt", "new key");
    files.push_back({dir_ / "d.pem", "new pem", kKeyMode});
    {
      PreparedSet prepared;
      ASSERT_FALSE(prepareFileSet(files, &prepared));
      EXPECT_EQ(prepared.changes(),
                (std::vector<FileChange>{FileChange::kUnchanged, FileChange::kReplace,
                                         FileChange::kCreate}));
      EXPECT_TRUE(prepared.changesAnything());
      EXPECT_EQ(readFile(dir_ / "d.key"), "old key");
      EXPECT_FALSE(pathExists(dir_ / "d.pem"));
      if (commit) {
        std::vector<bool> changed;
        EXPECT_FALSE(prepared.commit(&changed));
        EXPECT_EQ(changed, (std::vector<bool>{false, true, true}));
        EXPECT_TRUE(prepared.commit()) << "a second commit";
      }
    }
    EXPECT_EQ(readFile(dir_ / "d.key"), commit ? "new key" : "old key");
    EXPECT_EQ(entriesOf(dir_.path()), commit ? new_entries : old_entries);
  }
  const std::vector<OutputFile> same_files = set("old crt", "new key");
  PreparedSet same;
  ASSERT_FALSE(prepareFileSet(same_files, &same));
  EXPECT_FALSE(same.changesAnything()) << "the files already hold the new bytes";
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
      limitFileSize(4096);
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

// The preview decides as the write does, and changes nothing: its answer for
// each file is what the write then does, its refusal the write's own.
TEST_F(FileSetTest, ThePreviewDecidesAsTheWriteDoes) {
  const std::string ro = dir_ / "ro";
  mkdir(ro.c_str(), 0755);
  writeTextFile(ro + "/old.crt", "old", 0644);
  writeTextFile(dir_ / "same.crt", "same", 0644);
  writeTextFile(dir_ / "old.crt", "old", 0644);
  mkfifo((dir_ / "fifo.crt").c_str(), 0600);
  writeTextFile(dir_ / "linked.crt", "old", 0644);
  symlink("linked.crt", (dir_ / "link.crt").c_str());
  // Everything the unprivileged user's, as root runs the test.
  if (const std::optional<uid_t> other = unprivilegedUid()) {
    lchown(dir_.path().c_str(), *other, *other);
    walkTree(dir_.path(), [&](const std::string& path, const struct stat&) {
      lchown(path.c_str(), *other, *other);
    });
  }
  chmod(ro.c_str(), 0555);
  const struct {
    const char* what;
    std::string name;
    std::string outcome;  // the preview's, and then the write's
  } cases[] = {
      {"a new file", dir_ / "new.crt", "create"},
      {"the same bytes", dir_ / "same.crt", "unchanged"},
      {"other bytes", dir_ / "old.crt", "replace"},
      {"other bytes behind the user's link", dir_ / "link.crt", "replace"},
      {"an old file in a directory that takes no new file: written in place", ro + "/old.crt",
       "replace"},
      {"a new file in that directory", ro + "/new.crt",
       "open " + ro + "/new.crt: permission denied"},
      {"a FIFO", dir_ / "fifo.crt",
       "O arquivo " + (dir_ / "fifo.crt") +
           " é um pipe nomeado (FIFO), não um arquivo comum; nenhum arquivo foi alterado; veja "
           "quem o colocou ali antes de removê-lo"},
      {"a missing directory", dir_ / "none/x.crt",
       "open " + (dir_ / "none/x.crt") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<OutputFile> files = {
        {c.name, c.name == dir_ / "same.crt" ? "same" : "new", kCrtMode}};
    const std::string text = asUnprivileged([&] {
      const std::string before = listing(dir_.path());
      std::vector<FileChange> changes;
      std::string preview = "no answer";
      if (auto error = previewFileSet(files, &changes))
        preview = error->text;
      else if (changes == std::vector<FileChange>{FileChange::kCreate})
        preview = "create";
      else if (changes == std::vector<FileChange>{FileChange::kReplace})
        preview = "replace";
      else if (changes == std::vector<FileChange>{FileChange::kUnchanged})
        preview = "unchanged";
      if (listing(dir_.path()) != before) return std::string("the preview changed the tree");
      struct stat st;
      const bool existed = stat(c.name.c_str(), &st) == 0;
      std::vector<bool> changed;
      std::string written = existed ? "replace" : "create";
      if (auto error = writeFileSet(files, &changed))
        written = error->text;
      else if (changed != std::vector<bool>{true})
        written = "unchanged";
      return preview == written ? preview : preview + " then " + written;
    });
    EXPECT_EQ(text, c.outcome);
  }
}

}  // namespace

// A set of one.
namespace {

// The outcome of writing a set of one.
std::string writeText(const std::string& name, const std::string& contents, mode_t mode) {
  auto error = writeFileSet({{name, contents, mode}});
  return error ? error->text : "ok";
}

// A directory with a file, a directory and a dangling link in it.
class SingleFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    writeTextFile(dir_ / "file", "x");
    mkdir((dir_ / "dir").c_str(), 0755);
    symlink("nowhere", (dir_ / "dangling").c_str());
  }
  void TearDown() override { umask(old_umask_); }

  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(SingleFileTest, WriteFileFailures) {
  symlink("/dev/full", (dir_ / "full.crt").c_str());
  const struct {
    const char* what;
    std::string name;
    std::string contents;
    std::string text;
  } cases[] = {
      {.what = "a directory at the name",
       .name = dir_ / "dir",
       .contents = "x",
       .text = "open " + (dir_ / "dir") + ": is a directory"},
      {.what = "missing directory",
       .name = dir_ / "missing/d.crt",
       .contents = "x",
       .text = "open " + (dir_ / "missing/d.crt") + ": no such file or directory"},
      // A device is no place for a certificate: refused before it is
      // opened, whatever the contents.
      {.what = "full device through a link",
       .name = dir_ / "full.crt",
       .contents = "certificate",
       .text = "O arquivo /dev/full, apontado pelo link " + (dir_ / "full.crt") +
               ", é um dispositivo, não um arquivo comum; nenhum arquivo foi alterado; veja quem o "
               "colocou ali antes de removê-lo"},
      {.what = "empty contents for a device",
       .name = dir_ / "full.crt",
       .contents = "",
       .text = "O arquivo /dev/full, apontado pelo link " + (dir_ / "full.crt") +
               ", é um dispositivo, não um arquivo comum; nenhum arquivo foi alterado; veja quem o "
               "colocou ali antes de removê-lo"},
      {.what = "dangling link is followed and its target created",
       .name = dir_ / "dangling",
       .contents = "x",
       .text = "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(writeText(c.name, c.contents, kCrtMode), c.text);
  }
  EXPECT_EQ(readFile(dir_ / "nowhere"), "x");
}

TEST_F(SingleFileTest, WriteFileReadOnlyDirectory) {
  std::string ro = dir_ / "ro";
  mkdir(ro.c_str(), 0755);
  if (runningAsRoot()) chown(ro.c_str(), 0, 0);
  chmod(ro.c_str(), 0555);
  EXPECT_EQ(asUnprivileged([&] { return writeText(ro + "/d.key", "k", kKeyMode); }),
            "open " + ro + "/d.key: permission denied");
}

TEST_F(SingleFileTest, NewFilesGetTheContentsAndTheirModeLessTheUmask) {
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
}
}  // namespace

// Replacing a file whole: the contents reach the file a rewrite in place would
// have reached, with that file's mode, owner and group, and nothing else in
// the tree changes.
namespace {

std::string joinSorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return joinSorted(std::move(lines));
}

ino_t inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};

Owner ownerOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {st.st_uid, st.st_gid};
}

// What an existing file holds before it is replaced: longer than the "new"
// written over it, so that a file written over rather than replaced whole
// would show the old tail.
const std::string kOldContents = "a much longer earlier content";

TEST_F(SingleFileTest, ExistingFilesAreReplacedWithTheirModeAndLinksKept) {
  const struct {
    const char* what;
    std::function<void(const std::string& d)> arrange;
    std::string name;               // written, relative to the case's directory
    mode_t create_mode = kKeyMode;  // what a new file would be given
    std::string file;               // where the contents must arrive
    std::string created = {};       // the listing line a new file adds, if any
    int mode;
  } cases[] = {
      {.what = "an existing 0640 key keeps its group's read",
       .arrange = [](const std::string& d) { writeTextFile(d + "/d.key", kOldContents, 0640); },
       .name = "d.key",
       .file = "d.key",
       .mode = 0640},
      {.what = "a link at the name: its target is replaced, the link stays",
       .arrange =
           [](const std::string& d) {
             writeTextFile(d + "/target", kOldContents, 0604);
             symlink("target", (d + "/d.crt").c_str());
           },
       .name = "d.crt",
       .create_mode = kCrtMode,
       .file = "target",
       .mode = 0604},
      {.what = "a relative link into another directory is taken from the link's own",
       .arrange =
           [](const std::string& d) {
             mkdir((d + "/links").c_str(), 0755);
             mkdir((d + "/store").c_str(), 0755);
             writeTextFile(d + "/store/d.key", kOldContents, 0600);
             symlink("../store/d.key", (d + "/links/d.key").c_str());
           },
       .name = "links/d.key",
       .file = "store/d.key",
       .mode = 0600},
      {.what = "a chain of links to a certificate",
       .arrange =
           [](const std::string& d) {
             mkdir((d + "/sub").c_str(), 0755);
             writeTextFile(d + "/sub/real", kOldContents, 0620);
             symlink((d + "/sub/real").c_str(), (d + "/sub/second").c_str());
             symlink("sub/second", (d + "/d.crt").c_str());
           },
       .name = "d.crt",
       .create_mode = kCrtMode,
       .file = "sub/real",
       .mode = 0620},
      {.what = "a dangling link: the file it names is created",
       .arrange =
           [](const std::string& d) {
             mkdir((d + "/sub").c_str(), 0755);
             symlink("sub/new.key", (d + "/d.key").c_str());
           },
       .name = "d.key",
       .file = "sub/new.key",
       .created = "sub/new.key",
       .mode = 0600 & ~022},
      {.what = "a new file",
       .arrange = [](const std::string&) {},
       .name = "d.key",
       .file = "d.key",
       .created = "d.key",
       .mode = 0600 & ~022},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    c.arrange(d.path());
    const ino_t before = inode(d / c.file);
    std::string expected = listing(d.path());
    if (!c.created.empty()) expected = sortedLines(expected + c.created + "\n");
    EXPECT_EQ(writeText(d / c.name, "new", c.create_mode), "ok");
    EXPECT_EQ(readFile(d / c.file), "new");
    EXPECT_EQ(fileMode(d / c.file), c.mode);
    if (before != 0) {
      EXPECT_NE(inode(d / c.file), before) << "written through, not replaced";
    }
    EXPECT_EQ(listing(d.path()), expected) << "links kept, nothing left beside the files";
  }
}

TEST_F(SingleFileTest, AHardLinkedNameIsReplacedNotWrittenThrough) {
  writeTextFile(dir_ / "d.key", "old", 0600);
  ASSERT_EQ(link((dir_ / "d.key").c_str(), (dir_ / "backup.key").c_str()), 0);
  EXPECT_EQ(writeText(dir_ / "d.key", "new", kKeyMode), "ok");
  EXPECT_EQ(readFile(dir_ / "d.key"), "new");
  EXPECT_EQ(readFile(dir_ / "backup.key"), "old");
}

// Whatever is written to a FIFO or a socket goes to whoever reads it: each
// is refused, never opened, and stays as it was.
TEST_F(SingleFileTest, NonRegularNamesAreRefused) {
  const std::string fifo = dir_ / "d.crt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader waiting: it must get nothing.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  symlink("/dev/null", (dir_ / "null.key").c_str());
  const std::string socket_name = dir_ / "d.pem";
  const int sock = bindUnixSocket(socket_name);
  ASSERT_GE(sock, 0);
  const struct {
    const char* what;
    std::string name;
    std::string text;
  } cases[] = {
      {"a FIFO", fifo,
       "O arquivo " + fifo +
           " é um pipe nomeado (FIFO), não um arquivo comum; nenhum arquivo foi alterado; veja "
           "quem o colocou ali antes de removê-lo"},
      {"a link to a device", dir_ / "null.key",
       "O arquivo /dev/null, apontado pelo link " + (dir_ / "null.key") +
           ", é um dispositivo, não um arquivo comum; nenhum arquivo foi alterado; veja quem o "
           "colocou ali antes de removê-lo"},
      {"a socket", socket_name,
       "O arquivo " + socket_name +
           " é um socket, não um arquivo comum; nenhum arquivo foi alterado; veja quem o colocou "
           "ali antes de removê-lo"},
  };
  const std::string before = listing(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(writeText(c.name, "secret", kKeyMode), c.text);
  }
  char buf[64];
  EXPECT_LE(read(reader, buf, sizeof buf), 0) << "nothing went down the FIFO";
  close(reader);
  close(sock);
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(lstat(socket_name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(listing(dir_.path()), before) << "nothing made beside them";
}

TEST_F(SingleFileTest, AFailedWriteLeavesTheOldFileAndNothingElse) {
  writeTextFile(dir_ / "d.key", "the old working key", 0600);
  const std::string before = listing(dir_.path());
  const std::string big(8192, 'k');
  for (const std::string name : {"d.key", "new.crt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(inChild([&] {
                limitFileSize(4096);
                return writeText(dir_ / name, big, kKeyMode);
              }),
              "write " + (dir_ / name) + ": file too large");
    EXPECT_EQ(readFile(dir_ / "d.key"), "the old working key");
    EXPECT_EQ(listing(dir_.path()), before);
  }
}

// Writes 4 KiB blocks to one file until the disk refuses more.
void fillBlocks(const std::string& dir) {
  int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
}

// Makes empty files until the disk has no file left to give.
void fillInodes(const std::string& dir) {
  for (int i = 0;; ++i) {
    int fd = open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) break;
    close(fd);
  }
}

TEST_F(SingleFileTest, AFullDiskLeavesTheOldFileAndNothingElse) {
  const std::string disk = dir_ / "disk";
  mkdir(disk.c_str(), 0755);
  const std::string old(8192, 'o');
  const struct {
    const char* what;
    std::string options;
    void (*fill)(const std::string&);
    std::string text;  // the errors for d.key and new.crt, one a line
  } cases[] = {
      {.what = "no room for the data",
       .options = "size=64k,mode=0755",
       .fill = fillBlocks,
       .text = "write " + disk + "/d.key: no space left on device\n" + "write " + disk +
               "/new.crt: no space left on device\n"},
      // Rewriting the old file in place might fit, or might destroy it: the
      // old key stays. A new file's open fails as it always has.
      {.what = "no file left for the new copy",
       .options = "size=1m,nr_inodes=16,mode=0755",
       .fill = fillInodes,
       .text = "write " + disk + "/d.key: no space left on device\n" + "open " + disk +
               "/new.crt: no space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = onTmpfs(disk, c.options, [&] {
      writeTextFile(disk + "/d.key", old, 0600);
      c.fill(disk);
      const std::string before = listing(disk);
      std::string seen;
      for (const std::string name : {"d.key", "new.crt"}) {
        seen += writeText(disk + "/" + name, std::string(16384, 'n'), kKeyMode) + "\n";
        if (readFile(disk + "/d.key") != old) seen += "old file changed\n";
        if (listing(disk) != before) seen += "listing changed:\n" + listing(disk);
      }
      return seen;
    });
    if (text.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no private tmpfs here: " << text;
    EXPECT_EQ(text, c.text);
  }
}

// d/out/d.key holding contents, both the user's (the unprivileged user's when
// the tests run as root), with the modes given. Returns the key's path.
std::string usersKey(const TempDir& d, const std::string& contents, mode_t file_mode,
                     mode_t dir_mode) {
  const std::string sub = d / "out";
  const std::string name = sub + "/d.key";
  mkdir(sub.c_str(), 0755);
  writeTextFile(name, contents, file_mode);
  if (const std::optional<uid_t> other = unprivilegedUid()) {
    chown(sub.c_str(), *other, *other);
    chown(name.c_str(), *other, *other);
  }
  chmod(sub.c_str(), dir_mode);
  return name;
}

TEST_F(SingleFileTest, AFailedWriteInPlacePutsTheOldContentsBack) {
  // The directory may not be written, so the file is written in place; the
  // file-size limit then stops the write part way.
  const struct {
    const char* what;
    std::string old;
  } cases[] = {
      {"old contents shorter than the new", "the old working key"},
      {"old contents longer than the limit lets through", std::string(6000, 'o')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string name = usersKey(d, c.old, 0600, 0555);
    const ino_t before = inode(name);
    const std::string text = inChild([&] {
      limitFileSize(4096);
      return asUnprivileged([&] { return writeText(name, std::string(8192, 'n'), kKeyMode); });
    });
    EXPECT_EQ(text, "write " + name + ": file too large");
    EXPECT_EQ(readFile(name), c.old);
    EXPECT_EQ(inode(name), before) << "written in place";
  }
}

// The names created in dir while fn runs, in order: a file made and removed
// again is seen too.
std::vector<std::string> namesCreatedDuring(const std::string& dir,
                                            const std::function<void()>& fn) {
  return namesNotifiedDuring(dir, IN_CREATE, fn);
}

// ".NAME.sslpull-" and 16 hexadecimal digits.
bool isTempNameFor(const std::string& temp, const std::string& name) {
  const std::string stem = "." + name + ".sslpull-";
  if (temp.size() != stem.size() + 16 || temp.compare(0, stem.size(), stem) != 0) return false;
  return temp.find_first_not_of("0123456789abcdef", stem.size()) == std::string::npos;
}

TEST_F(SingleFileTest, TheNewFileIsNamedAfterItsOutput) {
  const std::string store = dir_ / "store";
  mkdir(store.c_str(), 0755);
  writeTextFile(store + "/real.crt", "old");
  symlink("store/real.crt", (dir_ / "linked.crt").c_str());
  // The longest name a directory takes: the new file's name is cut to fit.
  const std::string longest(255, 'x');
  const struct {
    const char* what;
    std::string name;      // written
    std::string where;     // the directory the new file is made in
    std::string expected;  // what its name is made from
    size_t made;           // the new bytes, and a copy of an old file's to put back
  } cases[] = {
      {.what = "a new file",
       .name = dir_ / "d.key",
       .where = dir_.path(),
       .expected = "d.key",
       .made = 1},
      {.what = "an existing file behind a link: the file it reaches",
       .name = dir_ / "linked.crt",
       .where = store,
       .expected = "real.crt",
       .made = 2},
      {.what = "a name as long as a name may be",
       .name = dir_ / longest,
       .where = dir_.path(),
       .expected = longest.substr(0, 255 - 26),
       .made = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string result;
    const std::vector<std::string> created =
        namesCreatedDuring(c.where, [&] { result = writeText(c.name, "new", kKeyMode); });
    EXPECT_EQ(result, "ok");
    ASSERT_EQ(created.size(), c.made);
    for (const std::string& name : created) {
      EXPECT_TRUE(isTempNameFor(name, c.expected)) << name;
      EXPECT_LE(name.size(), 255u);
    }
    EXPECT_EQ(readFile(c.name), "new");
  }
}

TEST_F(SingleFileTest, ReadOnlyFileOrDirectory) {
  const struct {
    const char* what;
    mode_t dir_mode;
    mode_t file_mode;
    std::string text;
    std::string contents;  // afterwards
    bool same_file;        // written in place, not replaced
    mode_t mode_after;
  } cases[] = {
      // Never replaced behind the user's back, though the directory allows it.
      {.what = "read-only file in a writable directory",
       .dir_mode = 0755,
       .file_mode = 0444,
       .text = "open NAME: permission denied",
       .contents = "old",
       .same_file = true,
       .mode_after = 0444},
      {.what = "writable file in a read-only directory: written in place",
       .dir_mode = 0555,
       .file_mode = 0644,
       .text = "ok",
       .contents = "new",
       .same_file = true,
       .mode_after = 0640},  // a key is never readable by others, even in place
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string name = usersKey(d, "old", c.file_mode, c.dir_mode);
    const ino_t before = inode(name);
    const std::string listed = listing(d.path());
    std::string expected = c.text;
    if (size_t at = expected.find("NAME"); at != std::string::npos) expected.replace(at, 4, name);
    EXPECT_EQ(asUnprivileged([&] { return writeText(name, "new", kKeyMode); }), expected);
    EXPECT_EQ(readFile(name), c.contents);
    EXPECT_EQ(inode(name) == before, c.same_file);
    EXPECT_EQ(fileMode(name), static_cast<int>(c.mode_after));
    EXPECT_EQ(listing(d.path()), listed);
  }
}

TEST_F(SingleFileTest, OwnerAndGroupAreKept) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to own files as another user";
  const uid_t other = *unprivilegedUid();

  // Root replaces its own file in a directory of another user and keeps its
  // owner and group; its group loses read, since she may write there.
  const std::string sub = dir_ / "out";
  mkdir(sub.c_str(), 0755);
  chown(sub.c_str(), other, other);
  const std::string roots = sub + "/roots.key";
  writeTextFile(roots, "old", 0640);
  chown(roots.c_str(), 0, other);
  const ino_t before = inode(roots);
  EXPECT_EQ(writeText(roots, "new", kKeyMode), "ok");
  EXPECT_EQ(readFile(roots), "new");
  EXPECT_NE(inode(roots), before);
  EXPECT_EQ(ownerOf(roots), (Owner{0, other}));
  EXPECT_EQ(fileMode(roots), 0600);

  // Another user's file is hers: even root puts no key in it.
  const std::string theirs = dir_ / "theirs.key";
  writeTextFile(theirs, "old", 0640);
  chown(theirs.c_str(), other, other);
  EXPECT_EQ(writeText(theirs, "new", kKeyMode),
            "O arquivo " + theirs +
                " pertence a outra conta; nenhum arquivo foi alterado; veja quem o colocou ali "
                "antes de removê-lo");
  EXPECT_EQ(readFile(theirs), "old");

  // A user whose file belongs to a group the user is not in may write it but
  // cannot give a new file that group: it is written in place.
  const std::string mine = sub + "/d.key";
  writeTextFile(mine, "old", 0660);
  chown(mine.c_str(), other, 0);
  const ino_t mine_before = inode(mine);
  const std::string listed = listing(dir_.path());
  EXPECT_EQ(asUnprivileged([&] { return writeText(mine, "new", kKeyMode); }), "ok");
  EXPECT_EQ(readFile(mine), "new");
  EXPECT_EQ(inode(mine), mine_before);
  EXPECT_EQ(ownerOf(mine), (Owner{other, 0}));
  EXPECT_EQ(listing(dir_.path()), listed);
}

}  // namespace

// A private file's permission is decided by where it lands, never copied: no
// bit for others, ever; the group's read kept only in a directory no account
// but the user's (and root's) may write; 0600 elsewhere. A certificate keeps
// its old mode wherever it is. Each row: a directory kind, then what a key
// found with each old mode becomes.
class FilePermissionTest : public SingleFileTest {};

TEST_F(FilePermissionTest, APrivateFilesModeIsDecidedByItsDirectory) {
  const mode_t old_modes[] = {0600, 0640, 0644, 0660, 0666};
  const std::optional<uid_t> other = unprivilegedUid();
  const struct {
    const char* what;
    mode_t dir_mode;
    bool others_dir;  // owned by another account (only as root)
    mode_t key[5];    // for each of old_modes
    bool shared;      // the group's read lost to the directory
  } rows[] = {
      {"private 0700", 0700, false, {0600, 0640, 0640, 0640, 0640}, false},
      {"group may read 0750", 0750, false, {0600, 0640, 0640, 0640, 0640}, false},
      {"all may read 0755", 0755, false, {0600, 0640, 0640, 0640, 0640}, false},
      {"group may write 0775", 0775, false, {0600, 0600, 0600, 0600, 0600}, true},
      {"group-shared 2770", 02770, false, {0600, 0600, 0600, 0600, 0600}, true},
      {"sticky 1777", 01777, false, {0600, 0600, 0600, 0600, 0600}, true},
      {"all may write 0777", 0777, false, {0600, 0600, 0600, 0600, 0600}, true},
      {"another account's 0755", 0755, true, {0600, 0600, 0600, 0600, 0600}, true},
  };
  for (const auto& row : rows) {
    if (row.others_dir && !other) continue;  // needs root to give the directory away
    for (size_t i = 0; i < std::size(old_modes); ++i) {
      const mode_t old_mode = old_modes[i];
      char trace[64];
      snprintf(trace, sizeof trace, "%s, old key %04o", row.what, old_mode);
      SCOPED_TRACE(trace);
      TempDir d;
      const std::string out = d / "out";
      mkdir(out.c_str(), 0700);
      chmod(out.c_str(), row.dir_mode);
      if (row.others_dir) chown(out.c_str(), *other, *other);
      writeTextFile(out + "/d.key", "old key", old_mode);
      writeTextFile(out + "/d.crt", "old crt", old_mode);
      const std::vector<OutputFile> files = {{out + "/d.crt", "new crt", kCrtMode},
                                             {out + "/d.key", "new key", kKeyMode}};
      char old_text[8], new_text[8];
      snprintf(old_text, sizeof old_text, "%04o", old_mode);
      snprintf(new_text, sizeof new_text, "%04o", row.key[i]);
      std::vector<std::string> expected;
      if ((old_mode & ~row.key[i]) != 0)
        expected.push_back(
            keyNarrowed(out + "/d.key", old_text, new_text, row.shared ? out : std::string()));

      std::vector<std::string> previewed, warned;
      std::vector<FileChange> changes;
      ASSERT_FALSE(previewFileSet(files, &changes, &previewed));
      EXPECT_EQ(previewed, expected) << "the preview warns as the write does";
      ASSERT_EQ(outcomeWithWarnings(files, &warned), "ok");
      EXPECT_EQ(warned, expected);
      EXPECT_EQ(readFile(out + "/d.key"), "new key");
      EXPECT_EQ(fileMode(out + "/d.key"), static_cast<int>(row.key[i]));
      EXPECT_EQ(fileMode(out + "/d.crt"), static_cast<int>(old_mode)) << "a certificate's kept";
      EXPECT_EQ(listing(out), "d.crt\nd.key\n") << "no second name left beside them";
    }
  }
}

// setfacl or getfacl, to its end.
ChildResult aclTool(std::vector<std::string> argv) {
  argv[0] = "/usr/bin/" + argv[0];
  ChildSpec spec;
  spec.argv = argv;
  return runChild(spec);
}

// getfacl's entries for path, one a line, numeric, without the header.
std::string aclOf(const std::string& path) {
  return aclTool({"getfacl", "--omit-header", "--numeric", "--absolute-names", path}).out;
}

// Why ACLs cannot be tried in dir, or "".
std::string aclUnsupported(const std::string& dir) {
  if (access("/usr/bin/setfacl", X_OK) != 0 || access("/usr/bin/getfacl", X_OK) != 0)
    return "setfacl and getfacl are not installed (Debian's acl package)";
  writeTextFile(dir + "/probe", "", 0600);
  const ChildResult r = aclTool({"setfacl", "-m", "u:12345:r", dir + "/probe"});
  unlink((dir + "/probe").c_str());
  if (r.exitCode() != 0) return "the file system of " + dir + " takes no ACL: " + r.err;
  return "";
}

// An administrator's ACL on a key (a named account given read, as for the
// web server) survives its renewal where the group keeps its read, bounded
// as the rule bounds the mode; where another account may write the
// directory, the ACL goes and the warning says so. A certificate's ACL is
// copied as it was.
TEST_F(FilePermissionTest, AnAclIsKeptOrDroppedByTheRule) {
  if (std::string why = aclUnsupported(dir_.path()); !why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* what;
    mode_t dir_mode;
    const char* file;
    mode_t create_mode;
    mode_t old_mode;      // before the ACL is set
    const char* acl;      // setfacl -m
    int mode;             // afterwards, as ls shows it (group: the mask)
    std::string entries;  // getfacl's lines afterwards
    bool warned;
  } cases[] = {
      {"the web server's read on a key, in a private directory", 0755, "d.key", kKeyMode, 0600,
       "u:12345:r", 0640, "user::rw-\nuser:12345:r--\ngroup::---\nmask::r--\nother::---\n\n",
       false},
      {"a named entry given write and others read: bounded to read", 0755, "d.key", kKeyMode, 0604,
       "u:12345:rw,g:12346:r", 0640,
       "user::rw-\nuser:12345:rw-\t#effective:r--\ngroup::---\ngroup:12346:r--\nmask::r--\n"
       "other::---\n\n",
       true},
      {"a key's ACL where others may write the directory: dropped", 0777, "d.key", kKeyMode, 0600,
       "u:12345:r", 0600, "user::rw-\ngroup::---\nother::---\n\n", true},
      {"a certificate's ACL, wherever it is: kept", 0777, "d.crt", kCrtMode, 0644, "u:12345:rw",
       0664, "user::rw-\nuser:12345:rw-\ngroup::r--\nmask::rw-\nother::r--\n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string out = d / "out", name = out + "/" + c.file;
    mkdir(out.c_str(), 0700);
    chmod(out.c_str(), c.dir_mode);
    writeTextFile(name, "old", c.old_mode);
    ASSERT_EQ(aclTool({"setfacl", "-m", c.acl, name}).exitCode(), 0);
    const int old_mode = fileMode(name);
    std::vector<std::string> warnings;
    ASSERT_EQ(outcomeWithWarnings({{name, "new", c.create_mode}}, &warnings), "ok");
    EXPECT_EQ(readFile(name), "new");
    EXPECT_EQ(fileMode(name), c.mode);
    EXPECT_EQ(aclOf(name), c.entries);
    if (!c.warned) {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
      continue;
    }
    char old_text[8], new_text[8];
    snprintf(old_text, sizeof old_text, "%04o", old_mode);
    snprintf(new_text, sizeof new_text, "%04o", c.mode);
    const bool dropped = c.dir_mode == 0777;
    EXPECT_EQ(warnings, std::vector<std::string>{
                            keyNarrowed(name, old_text, new_text, dropped ? out : "", dropped)});
  }
}

// The user's own attributes (user.*) go with the file, key or certificate;
// where the file system keeps none, there is nothing to copy.
TEST_F(FilePermissionTest, ExtendedAttributesAreKept) {
  writeTextFile(dir_ / "probe", "", 0600);
  const bool supported = setxattr((dir_ / "probe").c_str(), "user.probe", "1", 1, 0) == 0;
  unlink((dir_ / "probe").c_str());
  if (!supported)
    GTEST_SKIP() << "the file system of " << dir_.path() << " keeps no user.* attribute";
  for (const auto& [file, mode] : {std::pair{"d.key", kKeyMode}, std::pair{"d.crt", kCrtMode}}) {
    SCOPED_TRACE(file);
    const std::string name = dir_ / file;
    writeTextFile(name, "old", mode);
    ASSERT_EQ(setxattr(name.c_str(), "user.origin", "panel", 5, 0), 0);
    ASSERT_EQ(setxattr(name.c_str(), "user.empty", "", 0, 0), 0);
    EXPECT_EQ(writeText(name, "new", mode), "ok");
    char value[16] = {};
    EXPECT_EQ(getxattr(name.c_str(), "user.origin", value, sizeof value), 5);
    EXPECT_STREQ(value, "panel");
    EXPECT_EQ(getxattr(name.c_str(), "user.empty", value, sizeof value), 0);
  }
}

namespace {

// Root's key in the user's directory can only be written in place, and only
// root may change its mode: where that mode lets others read, the key is not
// written into it. Where it does not, it is written in place as before.
TEST_F(FilePermissionTest, RootsWideKeyInTheUsersDirectoryIsRefused) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to leave a file of root's to another user";
  // The user reaches the 0640 file through its group, so that its old bytes
  // may be read and put back should the write fail.
  const struct passwd* user = getpwuid(*unprivilegedUid());
  ASSERT_NE(user, nullptr);
  for (const auto& [mode, refused] : {std::pair{0644, true}, std::pair{0640, false}}) {
    SCOPED_TRACE(mode);
    TempDir d;
    const std::string name = usersKey(d, "old", 0666, 0700);
    chown(name.c_str(), 0, refused ? 0 : user->pw_gid);
    chmod(name.c_str(), static_cast<mode_t>(mode) | 0022);  // the user may write it
    const int before = fileMode(name);
    char mode_text[8];
    snprintf(mode_text, sizeof mode_text, "%04o", before);
    const std::string expected =
        refused ? "O arquivo " + name + " é do root e está com permissão " + mode_text +
                      ", que deixaria outras contas lerem a nova chave; nenhum arquivo foi "
                      "alterado; peça ao administrador que o remova ou que mude a permissão para "
                      "0600"
                : "ok";
    EXPECT_EQ(asUnprivileged([&] { return writeText(name, "new", kKeyMode); }), expected);
    EXPECT_EQ(readFile(name), refused ? "old" : "new");
  }
}

}  // namespace
