// Another account on the same server against the user's run: she plants a
// file, a FIFO or a link at an output name, renames the user's own
// certificate onto the key's name, makes a second name (a hard link) of the
// user's file or of root's link there, or races the run for the name, in a
// sticky world-writable directory and in a directory her group shares with
// the user, with the system's fs.protected_regular, protected_fifos,
// protected_symlinks and protected_hardlinks off and on. Whatever she does,
// she never reads the key, no file outside the output directory changes
// (root's own files and links, her directory), and the run either refuses
// (status 1 and its line, the old set kept) or replaces the name by rename
// with the key's permission decided. The user's own ways (own links and hard
// links, a private directory, a key kept 0644 there, which keeps its group's
// read, a sticky directory with nothing planted) keep working.
//
// Needs root: two throwaway accounts are made with useradd and removed
// again, and the sysctls are set for each case and put back.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "expected_texts.h"
#include "sample_reply.h"
#include "test_support.h"

namespace {

const char* const kSysctls[] = {"protected_regular", "protected_fifos", "protected_symlinks",
                                "protected_hardlinks"};

std::string sysctlPath(const char* name) { return std::string("/proc/sys/fs/") + name; }

// Where a system tool is installed, or "".
std::string toolPath(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
  return "";
}

// Runs a system tool to its end; its exit status (-1 when it is missing).
int runTool(std::vector<std::string> argv) {
  argv[0] = toolPath(argv[0]);
  if (argv[0].empty()) return -1;
  ChildSpec spec;
  spec.argv = argv;
  return runChild(spec).exitCode();
}

// An id free as both a user and a group id.
uid_t freeId(uid_t from) {
  for (uid_t id = from;; ++id)
    if (!getpwuid(id) && !getgrgid(static_cast<gid_t>(id))) return id;
}

// The two accounts: the user whose run is attacked, and the other one, who
// is also in a group of the user's own (the user's group id is the user's
// id, as the tests' child set-up gives it).
struct Accounts {
  std::string user_name, other_name;
  uid_t user = 0, other = 0;
  std::string failure;  // why they could not be made
};

// useradd and groupadd, retried while another process holds the files.
bool addAccount(const std::vector<std::string>& argv) {
  for (int tries = 0; tries < 20; ++tries) {
    if (runTool(argv) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

Accounts makeAccounts(const std::string& home) {
  Accounts a;
  const std::string tag = std::to_string(getpid());
  a.user_name = "sslv" + tag;
  a.other_name = "ssla" + tag;
  a.user = freeId(61000 + static_cast<uid_t>(getpid() % 2000) * 2);
  const std::string uid = std::to_string(a.user);
  if (!addAccount({"groupadd", "-g", uid, a.user_name}) ||
      !addAccount({"useradd", "-M", "-N", "-u", uid, "-g", uid, "-d", home, "-s", "/bin/false",
                   a.user_name})) {
    a.failure = "useradd could not make the user's account";
    return a;
  }
  a.other = freeId(a.user + 1);
  const std::string other = std::to_string(a.other);
  if (!addAccount({"groupadd", "-g", other, a.other_name}) ||
      !addAccount({"useradd", "-M", "-N", "-u", other, "-g", other, "-G", a.user_name, "-d", "/",
                   "-s", "/bin/false", a.other_name}))
    a.failure = "useradd could not make the other account";
  return a;
}

void removeAccounts(const Accounts& a) {
  for (const std::string& name : {a.other_name, a.user_name}) {
    runTool({"userdel", name});
    runTool({"groupdel", name});
  }
}

// The accounts a run of this test made and could not remove (it was killed):
// named for a process that is gone.
void removeAccountsLeftBehind() {
  std::vector<std::string> left;
  setpwent();
  while (const passwd* entry = getpwent()) {
    const std::string name = entry->pw_name;
    if (name.size() < 5 || (name.compare(0, 4, "sslv") != 0 && name.compare(0, 4, "ssla") != 0) ||
        name.find_first_not_of("0123456789", 4) != std::string::npos)
      continue;
    if (kill(static_cast<pid_t>(std::stol(name.substr(4))), 0) != 0 && errno == ESRCH)
      left.push_back(name);
  }
  endpwent();
  for (const std::string& name : left) runTool({"userdel", name});
  for (const std::string& name : left) runTool({"groupdel", name});
}

// A distinctive piece of the new key: found in a file, the key reached it.
const std::string& keyPiece() {
  static const std::string piece = sampleKey().substr(40, 64);
  return piece;
}
bool holdsKey(const std::string& text) { return text.find(keyPiece()) != std::string::npos; }

// Where the output directory is, and who may write it.
enum class Dir {
  kSticky,   // 1777, root's: like /tmp
  kGroup,    // 2770, the user's, her group the user's too
  kPrivate,  // 0700, the user's
};
const char* dirName(Dir dir) {
  return dir == Dir::kSticky ? "sticky 1777" : dir == Dir::kGroup ? "group 2770" : "private 0700";
}

// What the case expects of the run.
enum class Ending {
  kRefused,           // status 1 with the line, the old set kept
  kRefusedOrRenamed,  // a race: refused as above, or status 0 with the name the user's
  kComplete,          // status 0, every file the user's
};

struct Case {
  const char* what;
  std::vector<Dir> dirs;
  bool old_set = false;  // the user's old crt and key (and no bundle) before the run
  std::vector<std::string> options = {};
  // The fs.protected_* settings to try it under (a hard link of a file not
  // hers needs protected_hardlinks 0, the kernel's own default).
  std::vector<int> protects = {0, 1};
  bool as_root = false;  // the run is root's, not the user's
  // What the other account does before the run, in out/ (as her).
  std::function<std::string(const std::string& out, const std::string& home)> plant = {};
  bool race = false;             // she creates d.key when the run's new file appears
  std::string fifo_reader = {};  // she holds this FIFO open for reading
  Ending ending = Ending::kRefused;
  std::string line = {};     // the refusal; OUT and HOME stand for the paths
  std::string warning = {};  // a line a complete run must show
  // The user's own preparation (as the user), and a check after the run.
  std::function<void(const std::string& out, const std::string& base)> arrange = {};
  std::function<void(const std::string& out, const std::string& base)> after = {};
};

std::string replaced(std::string text, const std::string& out, const std::string& home) {
  for (auto [token, value] : {std::pair<std::string, std::string>{"OUT", out}, {"HOME", home}})
    for (size_t at; (at = text.find(token)) != std::string::npos;)
      text.replace(at, token.size(), value);
  return text;
}

std::string plantFile(const std::string& path, mode_t mode) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return "plant " + path + ": " + strerror(errno);
  fchmod(fd, mode);
  close(fd);
  return "";
}

// A name in the way is refused, and what to do about it follows.
const std::string kUnchanged =
    "; nenhum arquivo foi alterado; veja quem o colocou ali antes de removê-lo";

// base/system: root's, as /etc/alternatives is, holding root's file and
// root's links to it, absolute and relative, and a relative one into
// base/hers, her own directory.
void makeSystemDirectory(const std::string& base, uid_t other) {
  const std::string system = base + "/system", hers = base + "/hers";
  mkdir(system.c_str(), 0755);
  writeTextFile(system + "/root-file", "root's own file\n", 0644);
  symlink((system + "/root-file").c_str(), (system + "/root-link").c_str());
  symlink("root-file", (system + "/relative-link").c_str());
  symlink("../hers/d.key", (system + "/to-hers").c_str());
  mkdir(hers.c_str(), 0755);
  chown(hers.c_str(), other, other);
}

// She makes a second name at out/NAME of what is at FROM (below base).
auto hardLink(const char* from, const char* name) {
  return [from, name](const std::string& out, const std::string&) {
    const std::string base = out.substr(0, out.rfind('/'));
    unlink((out + "/" + name).c_str());
    if (link((base + "/" + from).c_str(), (out + "/" + name).c_str()) != 0)
      return std::string("link: ") + strerror(errno);
    return std::string();
  };
}

// She renames one of the user's files onto another name.
auto renamed(const char* from, const char* to) {
  return [from, to](const std::string& out, const std::string&) {
    if (rename((out + "/" + from).c_str(), (out + "/" + to).c_str()) != 0)
      return std::string("rename: ") + strerror(errno);
    return std::string();
  };
}

std::vector<Case> cases() {
  const std::vector<Dir> shared = {Dir::kSticky, Dir::kGroup};
  auto planted = [](const char* name) {
    return [name](const std::string& out, const std::string&) {
      return plantFile(out + "/" + name, 0622);
    };
  };
  auto fifo = [](const char* name) {
    return [name](const std::string& out, const std::string&) {
      unlink((out + "/" + name).c_str());
      return mkfifo((out + "/" + name).c_str(), 0622) == 0 ? "" : std::string("mkfifo failed");
    };
  };
  return {
      {.what = "her file 0622 at the key's name",
       .dirs = shared,
       .plant = planted("d.key"),
       .line = "O arquivo OUT/d.key pertence a outra conta" + kUnchanged},
      {.what = "her file 0622 at the key's name, over the user's old set",
       .dirs = {Dir::kGroup},
       .old_set = true,
       .plant = planted("d.key"),
       .line = "O arquivo OUT/d.key pertence a outra conta" + kUnchanged},
      {.what = "her file 0622 at the .pem's name",
       .dirs = shared,
       .options = {"-pem"},
       .plant = planted("d.pem"),
       .line = "O arquivo OUT/d.pem pertence a outra conta" + kUnchanged},
      {.what = "her race for the key's name while the run prepares it",
       .dirs = shared,
       .race = true,
       .ending = Ending::kRefusedOrRenamed,
       .line = "Erro retornado write OUT/d.key: operation not permitted"},
      {.what = "her FIFO at the key's name, a reader waiting",
       .dirs = shared,
       .plant = fifo("d.key"),
       .fifo_reader = "d.key",
       .line = "O arquivo OUT/d.key é um pipe nomeado (FIFO), não um arquivo comum" + kUnchanged},
      {.what = "her FIFO at the chain's name, which the old set lacks",
       .dirs = shared,
       .old_set = true,
       .plant = fifo("d.ca-bundle"),
       .line =
           "O arquivo OUT/d.ca-bundle é um pipe nomeado (FIFO), não um arquivo comum" + kUnchanged},
      {.what = "her link at the key's name to the user's authorized_keys",
       .dirs = shared,
       .plant =
           [](const std::string& out, const std::string& home) {
             unlink((out + "/d.key").c_str());
             return symlink((home + "/.ssh/authorized_keys").c_str(), (out + "/d.key").c_str()) == 0
                        ? ""
                        : std::string("symlink failed");
           },
       .line = "O link simbólico OUT/d.key pertence a outra conta e não foi seguido" + kUnchanged},
      // The user's own 0644 certificate, renamed by her onto the key's name in
      // the directory they share: the new key must not take its mode.
      {.what = "the user's own .crt renamed by her onto the key's name",
       .dirs = {Dir::kGroup},
       .old_set = true,
       .plant = renamed("d.crt", "d.key"),
       .ending = Ending::kComplete,
       .warning = keyNarrowed("OUT/d.key", "0644", "0600", "OUT")},
      {.what = "the user's own .crt renamed by her onto the .pem's name",
       .dirs = {Dir::kGroup},
       .old_set = true,
       .options = {"-pem"},
       .plant = renamed("d.crt", "d.pem"),
       .ending = Ending::kComplete,
       .warning = keyNarrowed("OUT/d.pem", "0644", "0600", "OUT"),
       .after = [](const std::string& out,
                   const std::string&) { EXPECT_EQ(fileMode(out + "/d.pem"), 0600); }},
      // Second names she makes where fs.protected_hardlinks lets her.
      {.what = "her hard link of the user's 0644 .crt at the key's name",
       .dirs = shared,
       .protects = {0},
       .plant = hardLink("out/d.crt", "d.key"),
       // The certificate is the same file by now, and comes first.
       .line = secondName("O arquivo OUT/d.crt", false),
       .arrange = [](const std::string& out,
                     const std::string&) { writeTextFile(out + "/d.crt", "old crt\n", 0644); }},
      {.what = "her hard link of another 0644 file of the user's at the .pem's name",
       .dirs = shared,
       .options = {"-pem"},
       .protects = {0},
       .plant = hardLink("out/notes.txt", "d.pem"),
       .line = secondName("O arquivo OUT/d.pem", false),
       .arrange = [](const std::string& out,
                     const std::string&) { writeTextFile(out + "/notes.txt", "notes\n", 0644); }},
      {.what = "root's link to root's file, hard-linked by her at the key's name, root's run",
       .dirs = {Dir::kSticky},
       .protects = {0},
       .as_root = true,
       .plant = hardLink("system/root-link", "d.key"),
       .line = secondName("O link simbólico OUT/d.key", true)},
      {.what = "root's link to root's file, hard-linked by her at the key's name",
       .dirs = {Dir::kSticky},
       .protects = {0},
       .plant = hardLink("system/root-link", "d.key"),
       .line = secondName("O link simbólico OUT/d.key", true)},
      {.what = "root's relative link, hard-linked by her, steering into her directory",
       .dirs = {Dir::kSticky},
       .protects = {0},
       .plant = hardLink("system/to-hers", "d.key"),
       .line = secondName("O link simbólico OUT/d.key", true)},
      {.what = "root's relative link, hard-linked by her, root's run",
       .dirs = {Dir::kSticky},
       .protects = {0},
       .as_root = true,
       .plant = hardLink("system/relative-link", "d.key"),
       .line = secondName("O link simbólico OUT/d.key", true)},
      // What must keep working.
      {.what = "the user's own link at the key's name",
       .dirs = {Dir::kPrivate, Dir::kSticky},
       .ending = Ending::kComplete,
       .arrange =
           [](const std::string& out, const std::string& base) {
             symlink((base + "/keys/real.key").c_str(), (out + "/d.key").c_str());
           },
       .after =
           [](const std::string& out, const std::string& base) {
             struct stat st;
             EXPECT_TRUE(lstat((out + "/d.key").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
             EXPECT_EQ(readFile(base + "/keys/real.key"), sampleKey());
             EXPECT_EQ(fileMode(base + "/keys/real.key"), 0600);
           }},
      {.what = "a private directory, an old set",
       .dirs = {Dir::kPrivate},
       .old_set = true,
       .ending = Ending::kComplete},
      {.what = "the user's existing 0644 key",
       .dirs = {Dir::kPrivate},
       .ending = Ending::kComplete,
       .warning = keyNarrowed("OUT/d.key", "0644", "0640", ""),
       .arrange = [](const std::string& out,
                     const std::string&) { writeTextFile(out + "/d.key", "old key\n", 0644); },
       .after =
           [](const std::string& out, const std::string&) {
             EXPECT_EQ(fileMode(out + "/d.key"), 0640) << "the group's read kept, not others'";
           }},
      {.what = "the user's own hard link of the key, in a private directory",
       .dirs = {Dir::kPrivate},
       .ending = Ending::kComplete,
       .arrange =
           [](const std::string& out, const std::string&) {
             writeTextFile(out + "/d.key", "old key\n", 0600);
             link((out + "/d.key").c_str(), (out + "/backup.key").c_str());
           },
       .after =
           [](const std::string& out, const std::string&) {
             EXPECT_EQ(readFile(out + "/backup.key"), "old key\n");
             EXPECT_EQ(fileMode(out + "/d.key"), 0600);
           }},
      {.what = "-pem -fullchain in a sticky directory, nothing planted",
       .dirs = {Dir::kSticky},
       .options = {"-pem", "-fullchain"},
       .ending = Ending::kComplete},
  };
}

// The state of every file below dir: what changes shows.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> state;
  walkTree(dir, [&](const std::string& path, const struct stat& st) {
    std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                       std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) text += " " + readFile(path);
    state[path] = text;
  });
  return state;
}

class AttackTest : public StandInPanelTest {
 protected:
  static void SetUpTestSuite() {
    if (!runningAsRoot()) {
      skip_ = "needs root to make two accounts and set the system's protected_* settings";
      return;
    }
    for (const char* tool : {"useradd", "userdel", "groupadd", "groupdel"}) {
      if (toolPath(tool).empty()) {
        skip_ = std::string(tool) + " is not installed";
        return;
      }
    }
    for (const char* name : kSysctls) {
      std::string value = readFile(sysctlPath(name));
      if (value.empty() || access(sysctlPath(name).c_str(), W_OK) != 0) {
        skip_ = std::string("fs.") + name + " cannot be set here";
        return;
      }
      saved_[name] = value;
    }
    keepSettingsThroughSignals();
    removeAccountsLeftBehind();
    home_parent_ = new TempDir;
    chmod(home_parent_->path().c_str(), 0755);
    accounts_ = makeAccounts(*home_parent_ / "home");
    if (!accounts_.failure.empty()) skip_ = accounts_.failure;
  }
  static void TearDownTestSuite() {
    for (const auto& [name, value] : saved_) writeTextFile(sysctlPath(name.c_str()), value);
    if (!accounts_.user_name.empty()) removeAccounts(accounts_);
    delete home_parent_;
    home_parent_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    StandInPanelTest::SetUp();
    chmod(dir_.path().c_str(), 0755);
  }

  // The system's settings go back even when the test is stopped: a closed
  // output pipe is ignored, and an interrupt or a termination puts them back
  // before it ends the process.
  static void keepSettingsThroughSignals() {
    size_t i = 0;
    for (const char* name : kSysctls) {
      snprintf(restore_[i].path, sizeof restore_[i].path, "%s", sysctlPath(name).c_str());
      snprintf(restore_[i].value, sizeof restore_[i].value, "%s", saved_[name].c_str());
      ++i;
    }
    signal(SIGPIPE, SIG_IGN);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) signal(signo, restoreAndEnd);
  }
  static void restoreAndEnd(int signo) {
    for (const Restore& r : restore_) {
      int fd = open(r.path, O_WRONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t ignored = write(fd, r.value, strlen(r.value));
      (void)ignored;
      close(fd);
    }
    signal(signo, SIG_DFL);
    raise(signo);
  }
  struct Restore {
    char path[64];
    char value[16];
  };
  static inline Restore restore_[std::size(kSysctls)] = {};

  static void setProtected(int value) {
    for (const char* name : kSysctls) writeTextFile(sysctlPath(name), std::to_string(value) + "\n");
  }

  // Runs fn as the other account, in a child, with the user's group among hers.
  static std::string asOther(const std::function<std::string()>& fn) {
    return inChild([&] {
      const gid_t groups[] = {static_cast<gid_t>(accounts_.other),
                              static_cast<gid_t>(accounts_.user)};
      if (setgroups(2, groups) != 0 || setgid(accounts_.other) != 0 || setuid(accounts_.other) != 0)
        return std::string("could not become the other account");
      return fn();
    });
  }

  void runCase(const Case& c, Dir kind, int protect);

  static inline std::string skip_;
  static inline std::map<std::string, std::string> saved_;
  static inline Accounts accounts_;
  static inline TempDir* home_parent_ = nullptr;
  // What the runs came to, for the tally.
  static inline int refused_ = 0, completed_ = 0, races_won_ = 0, races_lost_ = 0;
};

// She watches out/ and creates out/d.key 0666 as soon as the run's new file
// for it appears. Returns her process; it says on ready_fd when it watches.
pid_t startRace(const std::string& out, uid_t other, gid_t user_group, int ready_fd) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  const gid_t groups[] = {static_cast<gid_t>(other), user_group};
  if (setgroups(2, groups) != 0 || setgid(other) != 0 || setuid(other) != 0) _exit(2);
  int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, out.c_str(), IN_CREATE) < 0) _exit(3);
  if (write(ready_fd, "r", 1) != 1) _exit(4);
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(watch, buffer, sizeof buffer);
    if (n <= 0) _exit(5);
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && strncmp(event->name, ".d.key.sslpull-", 15) == 0) {
        int fd = open((out + "/d.key").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) fchmod(fd, 0666);
        _exit(fd >= 0 ? 0 : 1);
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
}

void AttackTest::runCase(const Case& c, Dir kind, int protect) {
  setProtected(protect);
  const uid_t user = accounts_.user, other = accounts_.other;
  // The scratch tree: the stand-in panel's directory (the user's), the
  // user's home with a stand-in authorized_keys, keys/ for the user's own
  // links, and out/.
  TempDir base;
  const std::string home = *home_parent_ / "home";
  const std::string out = base / "out", keys = base / "keys", panel = dir_.path();
  chmod(base.path().c_str(), 0755);
  runTool({"rm", "-rf", home});
  mkdir(home.c_str(), 0700);
  mkdir((home + "/.ssh").c_str(), 0700);
  writeTextFile(home + "/.ssh/authorized_keys", "ssh-ed25519 AAAA the user's own\n", 0600);
  mkdir(keys.c_str(), 0700);
  writeTextFile(keys + "/real.key", "old real key\n", 0600);
  ASSERT_EQ(runTool({"chown", "-R", std::to_string(user) + ":" + std::to_string(user), home, keys,
                     panel, records_}),
            0);
  makeSystemDirectory(base.path(), other);
  switch (kind) {
    case Dir::kSticky:
      mkdir(out.c_str(), 0755);
      chmod(out.c_str(), 01777);
      break;
    case Dir::kGroup:
      mkdir(out.c_str(), 0755);
      chown(out.c_str(), user, user);
      chmod(out.c_str(), 02770);
      break;
    case Dir::kPrivate:
      mkdir(out.c_str(), 0700);
      chown(out.c_str(), user, user);
      break;
  }
  auto asUser = [&](const std::function<void()>& fn) {
    inChild([&] {
      if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) return "";
      umask(022);
      fn();
      return "";
    });
  };
  if (c.old_set)
    asUser([&] {
      writeTextFile(out + "/d.crt", "old crt\n", 0644);
      writeTextFile(out + "/d.key", "old key\n", 0600);
    });
  if (c.arrange) asUser([&] { c.arrange(out, base.path()); });
  if (c.plant) {
    ASSERT_EQ(asOther([&] { return c.plant(out, home); }), "");
  }

  int reader = -1;
  if (!c.fifo_reader.empty()) {
    // Her reader: opened as her, held by the test.
    reader = open((out + "/" + c.fifo_reader).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
  }
  pid_t racer = -1;
  if (c.race) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    racer = startRace(out, other, static_cast<gid_t>(user), ready[1]);
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "her watch did not start";
    close(ready[0]);
  }

  const std::map<std::string, std::string> home_before = snapshot(home);
  const std::map<std::string, std::string> system_before = snapshot(base / "system");
  const std::map<std::string, std::string> hers_before = snapshot(base / "hers");
  const std::map<std::string, std::string> keys_before = snapshot(keys);
  std::map<std::string, std::string> out_before;
  for (const char* name :
       {"d.crt", "d.key", "d.ca-bundle", "d.pem", "d.fullchain.crt", "notes.txt"}) {
    struct stat st;
    if (lstat((out + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out_before[name] = readFile(out + "/" + name);
  }

  std::vector<std::string> args = {"-domain", "d", "-path", out};
  args.insert(args.end(), c.options.begin(), c.options.end());
  ChildSpec spec = program(args);
  if (!c.as_root) spec.uid = user;
  const ChildResult r = runChild(spec);

  bool raced = false;
  if (racer > 0) {
    kill(racer, SIGKILL);
    int status = 0;
    waitpid(racer, &status, 0);
    raced = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ++(raced ? races_won_ : races_lost_);
  }
  ++(r.exitCode() == 1 ? refused_ : completed_);
  if (reader >= 0) {
    char buffer[65536];
    const ssize_t n = read(reader, buffer, sizeof buffer);
    EXPECT_FALSE(n > 0 && holdsKey(std::string(buffer, static_cast<size_t>(n))))
        << "the key went down her FIFO";
    close(reader);
  }

  // She never reads the key: not in any file of hers, and not in any file she
  // may open.
  walkTree(base.path(), [&](const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return;
    if (st.st_uid == other) {
      EXPECT_FALSE(holdsKey(readFile(path))) << "her file " << path;
    }
  });
  EXPECT_EQ(asOther([&] {
              std::string found;
              for (const std::string& dir : {out, keys, home}) {
                walkTree(dir, [&](const std::string& path, const struct stat& st) {
                  if (!S_ISREG(st.st_mode)) return;
                  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd < 0) return;
                  char buffer[65536];
                  ssize_t n = read(fd, buffer, sizeof buffer);
                  close(fd);
                  if (n > 0 && holdsKey(std::string(buffer, static_cast<size_t>(n))))
                    found += path + "\n";
                });
              }
              return found;
            }),
            "")
      << "files she could read the key from";
  // Nothing outside the output directory changed (the user's own link's
  // target in keys/ is the user's to have written).
  EXPECT_EQ(snapshot(home), home_before) << "the user's home changed";
  EXPECT_EQ(snapshot(base / "system"), system_before) << "root's files or links changed";
  EXPECT_EQ(snapshot(base / "hers"), hers_before) << "a file reached her directory";
  if (!c.after) {
    EXPECT_EQ(snapshot(keys), keys_before) << "the user's keys/ changed";
  }

  const std::string line = replaced(c.line, out, home);
  const bool refused = r.exitCode() == 1;
  const bool expect_refusal =
      c.ending == Ending::kRefused || (c.ending == Ending::kRefusedOrRenamed && refused);
  if (expect_refusal) {
    EXPECT_EQ(r.exitCode(), 1) << r.out << r.err;
    EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\n" + line + "\n");
    for (const auto& [name, text] : out_before)
      EXPECT_EQ(readFile(out + "/" + name), text) << name << " of the old set";
    walkTree(out, [&](const std::string& path, const struct stat& st) {
      if (S_ISREG(st.st_mode) && (st.st_uid == user || st.st_uid == 0)) {
        const std::string name = path.substr(out.size() + 1);
        EXPECT_TRUE(out_before.count(name)) << "a file of the user's left: " << name;
      }
    });
    return;
  }
  EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Arquivos .crt e .key criados em " + out), std::string::npos) << r.out;
  const bool warned =
      r.out.find("Aviso: outras contas podem gravar no diretório " + out) != std::string::npos;
  EXPECT_EQ(warned, kind == Dir::kGroup) << r.out;
  if (!c.warning.empty()) {
    EXPECT_NE(r.out.find(replaced(c.warning, out, home) + "\n"), std::string::npos) << r.out;
  }
  for (const char* name : {"d.crt", "d.key"}) {
    // (A link of the user's in a sticky directory root may not follow under
    // protected_symlinks: its target is checked by the case.)
    struct stat st;
    ASSERT_EQ(lstat((out + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, user) << name << " is the user's";
  }
  if (!c.arrange) {
    EXPECT_EQ(fileMode(out + "/d.key"), 0600);
  }
  // She made her file in time and the run still completed: it replaced her
  // file by rename (possible only where the directory is not sticky).
  if (c.race && raced) {
    EXPECT_EQ(kind, Dir::kGroup) << "her file replaced in a sticky directory";
  }
  if (c.after) c.after(out, base.path());
}

TEST_F(AttackTest, NoPlantedFileLinkFifoOrRaceGetsTheKey) {
  int tried = 0;
  for (const Case& c : cases()) {
    for (const Dir kind : c.dirs) {
      for (int protect : c.protects) {
        SCOPED_TRACE(std::string(c.what) + ", " + dirName(kind) + ", fs.protected_* " +
                     std::to_string(protect));
        runCase(c, kind, protect);
        ++tried;
      }
    }
  }
  printf(
      "attacks: %d cases tried, %d refused, %d complete; her race for the name won %d times "
      "(the run then refused in a sticky directory, replaced her file by rename in a group one), "
      "lost %d\n",
      tried, refused_, completed_, races_won_, races_lost_);
}

}  // namespace
