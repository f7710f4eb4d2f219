// Where an output may land: the name followed through the user's own links,
// and what is refused there; and the warning for a private file in a
// directory others may write.
#include "output_target.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_texts.h"
#include "output_files.h"
#include "test_support.h"

namespace {

// "ok PATH" for a file found there, "absent PATH" for none, or the error's
// line.
std::string resolved(const std::string& name) {
  OutputTarget target;
  // An error's line stands alone, so a refusal can never be mistaken for a path. On success the
  // path printed is the one the resolver settled on: `to-real.key` comes back as "ok
  // DIR/keys/real.key".
  if (auto error = resolveOutputTarget(name, &target)) return error->line();
  return (target.exists ? "ok " : "absent ") + target.path;
}

// A name in the way is refused, and what to do about it follows.
const std::string kUnchanged =
    "; nenhum arquivo foi alterado; veja quem o colocou ali antes de removê-lo";

TEST(OutputTarget, Cases) {
  TempDir d;
  const std::string dir = d.path();
  writeTextFile(d / "own.key", "k", 0600);
  mkdir((d / "keys").c_str(), 0755);
  writeTextFile(d / "keys/real.key", "k", 0600);
  symlink("keys/real.key", (d / "to-real.key").c_str());
  symlink("../keys/real.key", (d / "keys/up-and-back.key").c_str());
  symlink("to-real.key", (d / "chain.key").c_str());
  symlink("keys/missing.key", (d / "dangling.key").c_str());
  symlink("keys/", (d / "to-dir.key").c_str());
  symlink("loop-b", (d / "loop-a").c_str());
  symlink("loop-a", (d / "loop-b").c_str());
  mkfifo((d / "fifo.key").c_str(), 0622);
  symlink("/dev/null", (d / "device.key").c_str());
  const std::string socket_name = d / "socket.key";
  const int sock = bindUnixSocket(socket_name);
  ASSERT_GE(sock, 0);

  const struct {
    const char* what;
    std::string name;
    std::string outcome;
  } cases[] = {
      {"a new file", d / "new.key", "absent " + (d / "new.key")},
      {"the user's own file", d / "own.key", "ok " + (d / "own.key")},
      {"the user's own link, followed", d / "to-real.key", "ok " + dir + "/keys/real.key"},
      {"a relative link taken from its own directory", d / "keys/up-and-back.key",
       "ok " + dir + "/keys/../keys/real.key"},
      {"a chain of the user's links", d / "chain.key", "ok " + dir + "/keys/real.key"},
      {"a dangling link: the file it names is to be made", d / "dangling.key",
       "absent " + dir + "/keys/missing.key"},
      {"a link to a directory", d / "to-dir.key",
       "Erro retornado open " + (d / "to-dir.key") + ": is a directory"},
      {"a directory", d / "keys", "Erro retornado open " + (d / "keys") + ": is a directory"},
      {"a loop of links", d / "loop-a",
       "Erro retornado open " + (d / "loop-a") + ": too many levels of symbolic links"},
      {"a missing directory", d / "none/x.key", "absent " + (d / "none/x.key")},
      {"below a file", d / "own.key/x",
       "Erro retornado open " + (d / "own.key/x") + ": not a directory"},
      {"a FIFO", d / "fifo.key",
       "O arquivo " + (d / "fifo.key") + " é um pipe nomeado (FIFO), não um arquivo comum" +
           kUnchanged},
      {"a socket", socket_name,
       "O arquivo " + socket_name + " é um socket, não um arquivo comum" + kUnchanged},
      {"the user's link to a device", d / "device.key",
       "O arquivo /dev/null, apontado pelo link " + (d / "device.key") +
           ", é um dispositivo, não um arquivo comum" + kUnchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resolved(c.name), c.outcome);
  }
  close(sock);
}

// Links and files of another account: only as root, with an unprivileged
// account to own them, resolved as that account's neighbour (a third id) and
// as root.
TEST(OutputTarget, AnotherAccountsLinksAndFiles) {
  const std::optional<uid_t> other = unprivilegedUid();
  if (!other) GTEST_SKIP() << "needs root to make files of another account";
  TempDir d;
  chmod(d.path().c_str(), 0777);
  writeTextFile(d / "hers.key", "planted", 0622);
  chown((d / "hers.key").c_str(), *other - 1, *other - 1);
  writeTextFile(d / "roots.key", "k", 0644);
  symlink("roots.key", (d / "her-link.key").c_str());
  lchown((d / "her-link.key").c_str(), *other - 1, *other - 1);
  symlink("hers.key", (d / "own-link-to-hers.key").c_str());
  lchown((d / "own-link-to-hers.key").c_str(), *other, *other);
  symlink("roots.key", (d / "roots-link.key").c_str());
  // Her own directory, which she (and so anyone she lets) may write.
  mkdir((d / "hers").c_str(), 0777);
  chmod((d / "hers").c_str(), 0777);
  chown((d / "hers").c_str(), *other - 1, *other - 1);
  symlink("../roots.key", (d / "hers/roots-link.key").c_str());
  symlink("../roots.key", (d / "hers/her-link.key").c_str());
  lchown((d / "hers/her-link.key").c_str(), *other - 1, *other - 1);
  const struct {
    const char* what;
    std::string name;
    std::string outcome;
  } cases[] = {
      {"her file", d / "hers.key",
       "O arquivo " + (d / "hers.key") + " pertence a outra conta" + kUnchanged},
      {"her link, to a file the user could write", d / "her-link.key",
       "O link simbólico " + (d / "her-link.key") + " pertence a outra conta e não foi seguido" +
           kUnchanged},
      {"the user's own link to her file", d / "own-link-to-hers.key",
       "O arquivo " + (d / "hers.key") + ", apontado pelo link " + (d / "own-link-to-hers.key") +
           ", pertence a outra conta" + kUnchanged},
      {"root's link and root's file are trusted", d / "roots-link.key", "ok " + (d / "roots.key")},
      {"root's link in her directory that others may write is not", d / "hers/roots-link.key",
       rootsLinkNotTrusted("O link simbólico " + (d / "hers/roots-link.key"))},
      {"her link in her own directory stays refused", d / "hers/her-link.key",
       "O link simbólico " + (d / "hers/her-link.key") +
           " pertence a outra conta e não foi seguido" + kUnchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(inChild([&] {
                if (setgid(*other) != 0 || setuid(*other) != 0) return std::string("setuid");
                return resolved(c.name);
              }),
              c.outcome);
  }
  // Root is as much another account to her files as anyone.
  EXPECT_EQ(resolved(d / "hers.key"),
            "O arquivo " + (d / "hers.key") + " pertence a outra conta" + kUnchanged);
}

// Where another account may write the directory a name stands in, a second
// name of a file or a link is someone's plant, whoever owns the file; in a
// directory only the user writes, the user's own hard links keep working.
TEST(OutputTarget, ASecondNameIsRefusedWhereOthersMayWrite) {
  const struct {
    const char* what;
    mode_t dir_mode;
    bool link;  // the name a symbolic link (to keys/real.key) rather than a file
    bool refused;
  } cases[] = {
      {"the user's hard link in a private directory", 0700, false, false},
      {"the user's hard link in a directory others may read", 0755, false, false},
      {"a hard link in a sticky directory", 01777, false, true},
      {"a hard link in a group-writable directory", 0770, false, true},
      {"a hard link of a link, in a private directory", 0700, true, false},
      {"a hard link of a link, in a sticky directory", 01777, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string out = d / "out";
    mkdir(out.c_str(), 0700);
    chmod(out.c_str(), c.dir_mode);
    mkdir((d / "keys").c_str(), 0700);
    writeTextFile(d / "keys/real.key", "k", 0600);
    const std::string name = out + "/d.key";
    if (c.link) {
      symlink((d / "keys/real.key").c_str(), (out + "/first.key").c_str());
    } else {
      writeTextFile(out + "/first.key", "k", 0600);
    }
    ASSERT_EQ(link((out + "/first.key").c_str(), name.c_str()), 0);
    std::string expected = c.link ? "ok " + (d / "keys/real.key") : "ok " + name;
    if (c.refused)
      expected = secondName((c.link ? "O link simbólico " : "O arquivo ") + name, c.link);
    EXPECT_EQ(resolved(name), expected);
  }
}

TEST(OutputTarget, SameTargetCatchesASwap) {
  TempDir d;
  writeTextFile(d / "a", "a", 0600);
  // Both files exist at once, which guarantees two different inode numbers; a deleted file's
  // number could be reused.
  writeTextFile(d / "b", "b", 0600);
  struct stat a, b;
  ASSERT_EQ(lstat((d / "a").c_str(), &a), 0);
  ASSERT_EQ(lstat((d / "b").c_str(), &b), 0);
  EXPECT_TRUE(sameTarget(a, a));
  EXPECT_FALSE(sameTarget(a, b)) << "another inode";
  // A copy with the same device and inode, so that the file type alone makes the difference.
  struct stat fifo = a;
  fifo.st_mode = S_IFIFO | 0600;
  EXPECT_FALSE(sameTarget(a, fifo)) << "no regular file";
}

TEST(OutputTarget, SharedDirectoryWarning) {
  const struct {
    const char* what;
    mode_t dir_mode;
    bool key;       // the file in it is private (else a certificate alone)
    bool via_link;  // reached through the user's link from a private directory
    bool warned;
  } cases[] = {
      {"a private directory", 0700, true, false, false},
      {"a directory others may read", 0755, true, false, false},
      {"group may write", 0775, true, false, true},
      {"a group-shared directory", 02770, true, false, true},
      {"everyone may write", 0777, true, false, true},
      {"sticky and world-writable", 01777, true, false, false},
      {"a certificate alone, not private", 0777, false, false, false},
      {"the key reached through a link into a shared directory", 0777, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string out = d / "out", shared = d / "shared";
    mkdir(out.c_str(), 0700);
    mkdir(shared.c_str(), 0700);
    chmod(shared.c_str(), c.dir_mode);
    std::string where = shared;
    std::string name = shared + "/d.key";
    if (c.via_link) {
      symlink((shared + "/real.key").c_str(), (out + "/d.key").c_str());
      name = out + "/d.key";
      where = shared;
    }
    std::vector<OutputFile> files = {{shared + "/d.crt", "crt", kCrtMode}};
    if (c.key) files.push_back({name, "key", kKeyMode});
    const std::optional<std::string> warning = sharedDirectoryWarning(files);
    if (!c.warned) {
      EXPECT_FALSE(warning) << *warning;
      continue;
    }
    const std::string file = c.via_link ? shared + "/real.key" : name;
    EXPECT_EQ(warning.value_or(""), sharedDirectory(where, file));
  }
}

}  // namespace

namespace {

// A key whose name leads into another account's directory is hers to remove
// or swap, whatever its mode: warned of, even where she alone may write.
TEST(OutputTarget, AKeyInAnotherAccountsDirectoryIsWarnedOf) {
  const std::optional<uid_t> other = unprivilegedUid();
  if (!other) GTEST_SKIP() << "needs root to give a directory to another account";
  for (mode_t mode : {0755, 01777}) {
    SCOPED_TRACE(mode);
    TempDir d;
    const std::string out = d / "out", hers = d / "hers";
    mkdir(out.c_str(), 0700);
    mkdir(hers.c_str(), 0700);
    chmod(hers.c_str(), mode);
    chown(hers.c_str(), *other, *other);
    symlink((hers + "/d.key").c_str(), (out + "/d.key").c_str());
    const std::vector<OutputFile> files = {{out + "/d.crt", "crt", kCrtMode},
                                           {out + "/d.key", "key", kKeyMode}};
    EXPECT_EQ(sharedDirectoryWarning(files).value_or(""),
              anotherAccountsDirectory(hers + "/d.key", hers));
  }
}

}  // namespace
