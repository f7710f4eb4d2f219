// What the tests share: scratch directory trees, running a program as a
// child with its output captured, and runs of the program against the
// stand-in panel.
#ifndef SSLPULL_TEST_SUPPORT_H_
#define SSLPULL_TEST_SUPPORT_H_

#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_uapi.h"

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds when the
// object goes. Permissions are restored before removal so that tests may
// leave read-only or unsearchable directories behind.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file; fails the current test (and returns "") if it cannot.
std::string readFile(const std::string& path);
// Writes a whole file with the given mode; fails the current test on error.
void writeTextFile(const std::string& path, const std::string& contents, mode_t mode = 0644);
// Mode bits (07777) of a path, following links; -1 if it cannot be read.
int fileMode(const std::string& path);
bool pathExists(const std::string& path);  // lstat succeeds
// Calls fn for every entry below dir, a directory before what it holds, with
// its path and what lstat says of it; links are not followed.
void walkTree(const std::string& dir,
              const std::function<void(const std::string& path, const struct stat& st)>& fn);
// Every name below dir, one a line, sorted: a directory with a slash after it,
// a link with its target.
std::string listing(const std::string& dir);

// How a child is started.
struct ChildSpec {
  std::vector<std::string> argv;                // argv[0] is also the file executed
  std::string file;                             // when set, executed instead of argv[0]
  std::string cwd;                              // empty: the test's own
  std::map<std::string, std::string> set_env;   // added to or replacing the test's environment
  std::optional<std::vector<std::string>> env;  // when set, the whole environment instead
  bool close_stdout_reader = false;             // stdout is a pipe whose reader is already gone
  bool close_stderr_reader = false;             // the same for stderr
  bool ignore_sigpipe = false;                  // the child inherits SIGPIPE ignored
  // Drop to this user and group id (root only). The file executed is first
  // copied where that user can reach it: the build tree may lie below a
  // directory only its owner can enter.
  std::optional<uid_t> uid;
  std::string stdin_data;                 // written to the child's standard input
  std::vector<int> ignore_signals;        // the child inherits these ignored (32 and 33 too)
  std::vector<int> block_signals;         // the child inherits these blocked
  std::optional<rlim_t> file_size_limit;  // the soft RLIMIT_FSIZE it inherits
  std::optional<rlim_t> core_size_limit;  // the soft RLIMIT_CORE it inherits
  int leaked_fd = -1;                     // when set, the child inherits this descriptor
                                          // (on /dev/null) without close-on-exec
  // When set, the child sees this file as /etc/passwd, bound over the real
  // one in a mount namespace of its own (and, for a user other than root, a
  // user namespace mapping only its own ids), so that the user database is
  // the test's whatever the program links.
  std::string passwd;
  // Every system call that Linux 3.10 lacks answers ENOSYS (clone3,
  // close_range, getrandom, statx, rseq, ...), as on the oldest kernel the
  // program must run on.
  bool linux_310_calls_only = false;
  // Called with the child's process ID on a thread of its own while the
  // child runs (to signal it, say); joined once the child has ended.
  std::function<void(pid_t)> while_running;
};
struct ChildResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = 0;   // raw wait status
  bool exited() const;
  int exitCode() const;  // -1 unless exited()
  int signal() const;    // 0 unless killed by a signal
};

// Runs the child to its end and returns what it wrote and how it ended.
ChildResult runChild(const ChildSpec& spec);

// Whether the process exists and is no zombie: an orphan killed may wait a
// while for whoever adopted it to reap it.
bool processRuns(pid_t pid);

// The built programs.
std::string sslpullBin();           // the installed configuration: runs /usr/bin/uapi
std::string sslpullUnderTestBin();  // the copy that runs ./uapi
std::string sslpullMemcheckBin();   // the same, linked dynamically for valgrind
std::string fakeUapiBin();          // the stand-in panel

// A run of the copy that runs ./uapi, from cwd, as "sslpull" with args.
ChildSpec programRun(const std::string& cwd, std::vector<std::string> args);

// A scratch working directory whose ./uapi is the stand-in panel, answering
// with reply.yaml (the sample reply unless a test writes another) and
// recording into rec/.
class StandInPanelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Puts the stand-in at ./uapi (SetUp does); for a test that took it away.
  void placeStandIn();
  // programRun from the scratch directory, with the stand-in's settings.
  ChildSpec program(std::vector<std::string> args) const;
  // What the stand-in recorded of a call ("argv", "env", "fds", ...).
  std::string record(int call, const std::string& what) const;
  // Its call counter: "0\n" before the first call.
  std::string calls() const;

  TempDir dir_;
  const std::string records_ = dir_ / "rec";
};

// The tests' own home directory, as the program finds it in the user
// database ("" without an entry).
std::string realHome();

// An unprivileged user id for permission tests when the tests run as root
// (root passes every permission check); nullopt when not root.
std::optional<uid_t> unprivilegedUid();
bool runningAsRoot();

// A user database for ChildSpec::passwd, holding another account and, unless
// `present` is false, the given entry. Returns the path of the passwd file,
// written into dir.
struct FakeUser {
  std::string name = "conta";
  std::string home;          // may be empty
  bool present = true;       // false: no entry for the uid at all
  std::optional<uid_t> uid;  // default: the tests' own
};
std::string fakeUserDatabase(const TempDir& dir, const FakeUser& user);
// Whether ChildSpec::passwd can work here (namespaces may be refused); the
// reason when not.
std::optional<std::string> userDatabaseUnavailable();

// The names in dir of the inotify events of mask (IN_CREATE, IN_CLOSE_WRITE,
// ...) while fn runs, in order, as the kernel reports them: what a watcher of
// the directory acts on. A watch that cannot be set is a test failure.
std::vector<std::string> namesNotifiedDuring(const std::string& dir, uint32_t mask,
                                             const std::function<void()>& fn);

// The spec run through /bin/sh under "ulimit -v limit_kib": the child's
// address space bounded, so that memory runs out where a test wants it.
ChildSpec underAddressLimit(ChildSpec spec, size_t limit_kib);

// Runs fn in a forked child and returns what it returned ("child failed"
// when the child did not end well): for settings that must not reach the test
// itself (limits, namespaces, another user). Test assertions made inside fn
// are lost with the child; fn reports through its text.
std::string inChild(const std::function<std::string()>& fn);

// Runs fn under the unprivileged uid, in a child, when the tests run as root:
// permission checks mean nothing to root. Otherwise the tests are
// unprivileged themselves, and fn runs here.
std::string asUnprivileged(const std::function<std::string()>& fn);

// Runs fn in a child that sees a tmpfs mounted at dir with the given options,
// in a mount namespace of its own (with a user namespace mapping its own ids
// when the tests are not root). Returns "skip: REASON" when the system
// refuses that.
std::string onTmpfs(const std::string& dir, const std::string& options,
                    const std::function<std::string()>& fn);

// The entries of a NUL-separated record (the stand-in's argv and env), each
// ended by a NUL.
std::vector<std::string> splitAtNul(const std::string& text);
// A "SigBlk"-style field of a /proc/PID/status text, as a bit mask in which
// signal n is bit n - 1; fails the current test when the field is missing.
uint64_t signalField(const std::string& status, const std::string& name);
// Signal n's bit in such a mask.
inline uint64_t bit(int signo) { return uint64_t{1} << (signo - 1); }

// What shows that a file was left alone: its inode and its modification
// time (stat, links followed). Fails the current test when it cannot be read.
struct FileIdentity {
  ino_t inode = 0;
  timespec mtime{};
  bool operator==(const FileIdentity& other) const {
    return inode == other.inode && mtime.tv_sec == other.mtime.tv_sec &&
           mtime.tv_nsec == other.mtime.tv_nsec;
  }
};
FileIdentity fileIdentity(const std::string& path);

// Lowers the soft limit on the size of files this process may write, with
// SIGXFSZ ignored as the program ignores it, so that a write past the limit
// fails with EFBIG. For a child made for it (inChild); a program run as a
// child gets ChildSpec::file_size_limit.
void limitFileSize(rlim_t bytes);

// A Unix-domain socket bound at path (which must fit sun_path): its
// descriptor, for the test to close, or -1 after failing the current test.
int bindUnixSocket(const std::string& path);

// Whether a child killed by a core-dumping signal can write a core here; the
// reason when not (a hard limit of 0, an empty kernel.core_pattern).
bool coreFilesPossible(std::string* why);

// A SIGALRM handler installed without SA_RESTART and a timer firing every
// 200 µs while the object lives, so that every blocking call of the code
// under test fails with EINTR again and again. interruptions() says how often
// it fired: a test checks that it did.
class InterruptingTimer {
 public:
  InterruptingTimer();
  InterruptingTimer(const InterruptingTimer&) = delete;
  InterruptingTimer& operator=(const InterruptingTimer&) = delete;
  ~InterruptingTimer();  // the timer off, the old handler back
  int interruptions() const;

 private:
  struct sigaction old_action_ {};
};

#endif  // SSLPULL_TEST_SUPPORT_H_
