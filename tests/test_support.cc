#include "test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "child_setup.h"
#include "sample_reply.h"

extern char** environ;

namespace {

// Changes directories only: chmod follows links, but under FTW_PHYS a link arrives as FTW_SL and
// is passed over, so its target keeps its mode.
int makeRemovable(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR || (type == FTW_DP && S_ISDIR(st->st_mode)))
    chmod(path, 0700);
  return 0;
}

// remove() takes a directory only once it is empty, hence the FTW_DEPTH walk. Its result is
// dropped and 0 returned, because a nonzero value would stop nftw at the first entry that resists.
int removeOne(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// A copy of the program in a directory every user can enter, made once per
// program for the whole test run.
std::string reachableCopy(const std::string& program) {
  static TempDir copies;
  static std::map<std::string, std::string> made;
  if (auto it = made.find(program); it != made.end()) return it->second;
  // Named by the number of copies so far ("0", then "1"), which stays unique because entries are
  // never erased from the map.
  std::string copy = copies / std::to_string(made.size());
  writeTextFile(copy, readFile(program), 0755);
  return made[program] = copy;
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sslpull-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and tmpl
  // holds the real name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  path_ = tmpl;
  // Readable by all, so that a test dropping to an unprivileged user can
  // reach what it is given inside.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // Pre-order walk first so that every directory can be entered, then a
  // depth-first removal.
  nftw(path_.c_str(), makeRemovable, 16, FTW_PHYS);
  // FTW_PHYS again, so that a link leading out of the tree is removed itself and what it points to
  // is left alone. 16 bounds the descriptors nftw holds open, not the depth it can reach.
  nftw(path_.c_str(), removeOne, 16, FTW_PHYS | FTW_DEPTH);
}

std::string readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << strerror(errno);
    return "";
  }
  std::string data;
  char buf[65536];
  // Reads until read() returns 0 instead of trusting st_size, since files under /proc, such as
  // core_pattern, report a size of 0.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

void writeTextFile(const std::string& path, const std::string& contents, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << strerror(errno);
    return;
  }
  size_t done = 0;
  // write() may take only part: if 6 of 10 bytes go out, the next round starts at offset 6 with 4
  // left.
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write " << path << ": " << strerror(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  // open() cuts the mode by the umask and ignores it for a file that already exists; chmod sets
  // exactly what was asked.
  chmod(path.c_str(), mode);
}

int fileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A link whose target is missing still counts as existing here, unlike with stat.
bool pathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void walkTree(const std::string& dir,
              const std::function<void(const std::string& path, const struct stat& st)>& fn) {
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened is passed over without a word; listing() makes its own check
  // to show it.
  if (d == nullptr) return;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    fn(path, st);
    if (S_ISDIR(st.st_mode)) walkTree(path, fn);
  }
  closedir(d);
}

std::string listing(const std::string& dir) {
  std::vector<std::string> lines;
  // A directory that cannot be read says so, in place of what it holds.
  auto unreadable = [&](const std::string& path, const std::string& line) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr)
      lines.push_back(line + " unreadable");
    else
      closedir(d);
  };
  unreadable(dir, "");
  walkTree(dir, [&](const std::string& path, const struct stat& st) {
    // Drops dir and the one slash walkTree puts after it: with dir "/tmp/a", "/tmp/a/b/c" becomes
    // "b/c".
    std::string line = path.substr(dir.size() + 1);
    if (S_ISDIR(st.st_mode)) {
      line += "/";
      unreadable(path, line);
    } else if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      // readlink adds no terminating NUL, so the string is built from the returned length; a
      // failure gives an empty target.
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      line += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    lines.push_back(line);
  });
  // readdir promises no order; sorting makes two listings comparable as text.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

bool ChildResult::exited() const { return WIFEXITED(status); }
int ChildResult::exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int ChildResult::signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

namespace {

// The test's own environment with the ChildSpec's settings, or its whole one.
std::vector<std::string> childEnvironment(const ChildSpec& spec) {
  if (spec.env) return *spec.env;
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Inherited entries that set_env also names are left out, so no name appears twice: with HOME
    // set to /x, "HOME=/root" is dropped here and "HOME=/x" added below.
    if (spec.set_env.count(entry.substr(0, entry.find('='))) == 0) entries.push_back(entry);
  }
  for (const auto& [name, value] : spec.set_env) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers borrow the strings' buffers, so the vector passed in must outlive the result and
// stay unchanged. The closing null is what execve takes as the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The pipes between the test and its child; each end the child keeps is
// moved onto 0, 1 and 2, the rest close on exec.
struct ChildPipes {
  int in[2], out[2], err[2];
  // A step that fails before the program runs is told through this one,
  // which closes unread once the program is executed.
  int report[2];
};

// In the forked child: the set-up the ChildSpec asks for, then the program. Never
// returns.
[[noreturn]] void startChild(const ChildSpec& spec, const std::string& file, const ChildPipes& p,
                             char** argv, char** envp) {
  const char* step = "";
  auto failed = [&](const std::string& what) {
    std::string text = (what.empty() ? std::string(step) : what) + ": " + strerror(errno);
    ssize_t ignored = write(p.report[1], text.data(), text.size());
    (void)ignored;
    _exit(127);
  };
  signal(SIGPIPE, spec.ignore_sigpipe ? SIG_IGN : SIG_DFL);
  dup2(p.in[0], 0);
  dup2(p.out[1], 1);
  dup2(p.err[1], 2);
  for (int signo : spec.ignore_signals)
    if (!ignoreSignal(signo, &step)) failed("");
  if (spec.file_size_limit) {
    rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = *spec.file_size_limit;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) failed("setrlimit RLIMIT_FSIZE");
  }
  if (spec.core_size_limit) {
    rlimit limit;
    getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = *spec.core_size_limit;
    if (setrlimit(RLIMIT_CORE, &limit) != 0) failed("setrlimit RLIMIT_CORE");
  }
  if (!spec.block_signals.empty()) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signo : spec.block_signals) sigaddset(&blocked, signo);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
  }
  if (spec.leaked_fd >= 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, spec.leaked_fd) < 0) failed("leaking a descriptor");
    if (null_fd != spec.leaked_fd) close(null_fd);
  }
  if (!spec.passwd.empty() && !bindUserDatabase(spec.passwd, &step)) failed("");
  if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) failed("chdir " + spec.cwd);
  if (spec.uid && !becomeUser(*spec.uid, &step)) failed("");
  if (spec.linux_310_calls_only && !refuseCallsAfterLinux310(&step)) failed("");
  execve(file.c_str(), argv, envp);
  failed("execve " + file);
  _exit(127);  // failed() does not return; the compiler cannot tell
}

// Reads standard output and standard error at once until both reach their
// end (an end already closed counts as reached).
void drainPipes(int out_fd, int err_fd, ChildResult* result) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result->out, &result->err};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << strerror(errno);
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents; the read then returns 0 and the stream is
      // retired.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
}

}  // namespace

ChildResult runChild(const ChildSpec& spec) {
  ChildResult result;
  std::vector<std::string> env_strings = childEnvironment(spec);
  std::vector<std::string> argv_strings = spec.argv;
  std::vector<char*> envp = pointersTo(env_strings), argv = pointersTo(argv_strings);
  std::string file = spec.file.empty() ? spec.argv.at(0) : spec.file;
  if (spec.uid) file = reachableCopy(file);

  ChildPipes p;
  if (pipe2(p.out, O_CLOEXEC) != 0 || pipe2(p.err, O_CLOEXEC) != 0 || pipe2(p.in, O_CLOEXEC) != 0 ||
      pipe2(p.report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << strerror(errno);
    return result;
  }
  if (spec.close_stdout_reader) {
    close(p.out[0]);
    p.out[0] = -1;
  }
  if (spec.close_stderr_reader) {
    close(p.err[0]);
    p.err[0] = -1;
  }
  pid_t pid = fork();
  if (pid == 0) startChild(spec, file, p, argv.data(), envp.data());
  close(p.report[1]);
  close(p.in[0]);
  close(p.out[1]);
  close(p.err[1]);
  // Feed standard input, then close it; the inputs used here are small.
  if (!spec.stdin_data.empty()) {
    signal(SIGPIPE, SIG_IGN);
    ssize_t ignored = write(p.in[1], spec.stdin_data.data(), spec.stdin_data.size());
    (void)ignored;
  }
  close(p.in[1]);
  std::thread beside;
  if (spec.while_running) beside = std::thread(spec.while_running, pid);
  drainPipes(p.out[0], p.err[0], &result);
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  if (beside.joinable()) beside.join();
  std::string report;
  char part[512];
  for (ssize_t n; (n = read(p.report[0], part, sizeof part)) > 0;) report.append(part, n);
  close(p.report[0]);
  if (!report.empty()) ADD_FAILURE() << "the child could not be started: " << report;
  return result;
}

bool processRuns(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // no /proc: it exists, which is all that can be said
  char stat[512];
  const ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  // The state follows the parenthesised command name.
  const char* paren = strrchr(stat, ')');
  return paren == nullptr || paren[1] != ' ' || (paren[2] != 'Z' && paren[2] != 'X');
}

std::string sslpullBin() { return SSLPULL_BIN; }
std::string sslpullUnderTestBin() { return SSLPULL_UNDER_TEST_BIN; }
std::string sslpullMemcheckBin() { return SSLPULL_MEMCHECK_BIN; }
std::string fakeUapiBin() { return FAKE_UAPI_BIN; }

ChildSpec programRun(const std::string& cwd, std::vector<std::string> args) {
  ChildSpec spec;
  spec.file = sslpullUnderTestBin();
  spec.argv = {"sslpull"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd;
  return spec;
}

void StandInPanelTest::SetUp() {
  // A fatal failure here, or inside placeStandIn, makes gtest skip the test body.
  ASSERT_EQ(mkdir(records_.c_str(), 0755), 0) << strerror(errno);
  writeTextFile(dir_ / "reply.yaml", sampleReply());
  placeStandIn();
}

// symlink does not replace an existing name, so ./uapi must be gone before this is called again.
void StandInPanelTest::placeStandIn() {
  // The copy, not the build tree's file: a test may run the program as a user
  // who cannot enter the checkout.
  ASSERT_EQ(symlink(reachableCopy(fakeUapiBin()).c_str(), (dir_ / "uapi").c_str()), 0)
      << strerror(errno);
}

ChildSpec StandInPanelTest::program(std::vector<std::string> args) const {
  ChildSpec spec = programRun(dir_.path(), std::move(args));
  // Assigns the whole map; a test wanting more variables should add to the returned spec's
  // set_env, as replacing it would lose these two.
  spec.set_env = {{"FAKE_UAPI_DIR", records_}, {"FAKE_UAPI_REPLY", dir_ / "reply.yaml"}};
  return spec;
}

std::string StandInPanelTest::record(int call, const std::string& what) const {
  return readFile(records_ + "/" + std::to_string(call) + "." + what);
}

std::string StandInPanelTest::calls() const {
  // Checked first because readFile would fail the test over a missing counter file.
  return pathExists(records_ + "/calls") ? readFile(records_ + "/calls") : "0\n";
}

bool runningAsRoot() { return geteuid() == 0; }

std::optional<uid_t> unprivilegedUid() {
  if (!runningAsRoot()) return std::nullopt;
  return static_cast<uid_t>(65534);  // nobody
}

std::string fakeUserDatabase(const TempDir& dir, const FakeUser& user) {
  std::string passwd = dir / "passwd";
  const uid_t id = user.uid ? *user.uid : getuid();
  // A given uid doubles as the group id, matching the way ChildSpec::uid drops to the same number
  // for both. For uid 1000 the entries carry ids 5242 and 1000, both with group 1000.
  std::string gid = std::to_string(user.uid ? *user.uid : getgid());
  std::string entries;
  // Another account, so that an absent entry is a real miss, not an empty file.
  entries += "outra:x:" + std::to_string(id + 4242) + ":" + gid + "::/home/outra:/bin/sh\n";
  if (user.present)
    entries += user.name + ":x:" + std::to_string(id) + ":" + gid + "::" + user.home + ":/bin/sh\n";
  writeTextFile(passwd, entries);
  return passwd;
}

std::optional<std::string> userDatabaseUnavailable() {
  // Tried once per test process; later calls return the stored answer.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    TempDir dir;
    const std::string passwd = fakeUserDatabase(dir, FakeUser{});
    // Tried in a child of its own: a refusal must not count as a test failure.
    pid_t pid = fork();
    if (pid == 0) {
      const char* step = "";
      if (!bindUserDatabase(passwd, &step)) _exit(1);
      // _exit also keeps the child's copy of dir from deleting the directory the parent still
      // owns.
      _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return "this machine refuses a private mount namespace to this user";
  }();
  return reason;
}

std::string inChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string text = fn();
    ssize_t ignored = write(fds[1], text.data(), text.size());
    (void)ignored;
    _exit(0);
  }
  // Without this the parent would hold a write end itself and the loop below would never reach the
  // end.
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  // Text already received is discarded when the child ended badly, so callers never mistake a
  // partial answer for a whole one.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

std::string asUnprivileged(const std::function<std::string()>& fn) {
  std::optional<uid_t> uid = unprivilegedUid();
  if (!uid) return fn();
  return inChild([&] {
    const char* step = "";
    // Any nonzero code will do: inChild turns it into "child failed".
    if (!becomeUser(*uid, &step)) _exit(3);
    return fn();
  });
}

std::string onTmpfs(const std::string& dir, const std::string& options,
                    const std::function<std::string()>& fn) {
  return inChild([&]() -> std::string {
    const char* step = "";
    if (!mountTmpfs(dir, options, &step))
      return std::string("skip: ") + step + ": " + strerror(errno);
    return fn();
  });
}

std::vector<std::string> splitAtNul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Each NUL closes one entry, empty ones included: "a\0\0b\0" gives "a", "" and "b". Text after
  // the last NUL is dropped.
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  return parts;
}

uint64_t signalField(const std::string& status, const std::string& name) {
  const size_t at = status.find(name);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << name << " in " << status;
    return 0;
  }
  // name must include the colon, since strtoull skips the tab after it but stops at a colon and
  // gives 0. "SigBlk:" followed by 0000000000001000 gives 0x1000, which is bit(13).
  return strtoull(status.c_str() + at + name.size(), nullptr, 16);
}

std::string realHome() {
  struct passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

bool coreFilesPossible(std::string* why) {
  rlimit limit;
  // The hard limit decides, because a process may raise its soft limit up to it.
  if (getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_max == 0) {
    *why = "the hard limit on core files is 0";
    return false;
  }
  const std::string pattern = readFile("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern == "\n") {
    *why = "kernel.core_pattern is empty";
    return false;
  }
  return true;
}

namespace {
volatile sig_atomic_t g_interruptions = 0;
// Needs no further guard: SIGALRM is blocked while its own handler runs, so two updates cannot
// overlap.
void countInterruption(int) { g_interruptions = g_interruptions + 1; }
}  // namespace

InterruptingTimer::InterruptingTimer() {
  struct sigaction action = {};
  action.sa_handler = countInterruption;
  sigemptyset(&action.sa_mask);
  EXPECT_EQ(sigaction(SIGALRM, &action, &old_action_), 0);
  // The counter is shared by the whole process, so only one timer object should live at a time; a
  // second would reset the first one's count.
  g_interruptions = 0;
  // The first value is the repeat interval, the second the delay to the first alarm; a zero
  // interval would fire only once. Started after the handler is in place, as an unhandled SIGALRM
  // ends the process.
  const itimerval every_200us = {{0, 200}, {0, 200}};
  EXPECT_EQ(setitimer(ITIMER_REAL, &every_200us, nullptr), 0);
}

InterruptingTimer::~InterruptingTimer() {
  const itimerval off = {};
  // The timer stops before the old handler returns, or a late alarm could meet the default action
  // and kill the test.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_action_, nullptr);
}

int InterruptingTimer::interruptions() const { return g_interruptions; }

FileIdentity fileIdentity(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) ADD_FAILURE() << "stat " << path << ": " << strerror(errno);
  return {st.st_ino, st.st_mtim};
}

void limitFileSize(rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}

int bindUnixSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte is kept for the NUL copied below: with Linux's 108-byte sun_path, 107 characters fit
  // and 108 are refused.
  if (path.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "a socket path too long: " << path;
    return -1;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "socket " << path << ": " << strerror(errno);
    // Closed only after the message is built, since close() may overwrite errno.
    if (sock >= 0) close(sock);
    return -1;
  }
  return sock;
}

std::vector<std::string> namesNotifiedDuring(const std::string& dir, uint32_t mask,
                                             const std::function<void()>& fn) {
  std::vector<std::string> names;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, dir.c_str(), mask) < 0) {
    ADD_FAILURE() << "inotify: " << strerror(errno);
    if (fd >= 0) close(fd);
    return names;
  }
  fn();
  alignas(inotify_event) char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0) names.emplace_back(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(fd);
  return names;
}

ChildSpec underAddressLimit(ChildSpec spec, size_t limit_kib) {
  spec.argv[0] = spec.file;
  spec.file.clear();
  spec.argv.insert(
      spec.argv.begin(),
      {"/bin/sh", "-c", "ulimit -v " + std::to_string(limit_kib) + " && exec \"$@\"", "sh"});
  return spec;
}
