#include "test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <gtest/gtest.h>

#include "sample_reply.h"
#include "sys.h"

extern char** environ;

namespace {

int makeRemovable(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR || (type == FTW_DP && S_ISDIR(st->st_mode)))
    chmod(path, 0700);
  return 0;
}

int removeOne(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// The C library refuses to ignore 32 and 33, which it reserves, so those go
// to the kernel directly.
bool ignoreSignal(int signo) {
  return signal(signo, SIG_IGN) != SIG_ERR || sys::kernelSignalHandler(signo, SIG_IGN, nullptr) == 0;
}

// What a forked child does before it executes the program. Each step returns
// false with errno set and *step naming what failed.
bool writeProcFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A mount namespace of the process's own, its mounts private; for a user
// other than root inside a user namespace that maps only the user's own ids,
// which keeps getuid() as it was and allows the mounts.
bool enterPrivateMounts(const char** step) {
  if (geteuid() != 0) {
    const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
    *step = "unshare(CLONE_NEWUSER | CLONE_NEWNS)";
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    *step = "writing the namespace's id maps";
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", uid + " " + uid + " 1\n") ||
        !writeProcFile("/proc/self/gid_map", gid + " " + gid + " 1\n"))
      return false;
  } else {
    *step = "unshare(CLONE_NEWNS)";
    if (unshare(CLONE_NEWNS) != 0) return false;
  }
  *step = "making the mounts private";
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool bindUserDatabase(const std::string& passwd, const char** step) {
  if (!enterPrivateMounts(step)) return false;
  *step = "bind-mounting the user database over /etc/passwd";
  return mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}

// The system calls of Linux 3.10 on x86-64 end at finit_module (313); every
// later one (getrandom, statx, rseq, clone3, close_range, ...) answers ENOSYS,
// as on such a kernel.
bool refuseCallsAfterLinux310(const char** step) {
  *step = "installing the seccomp filter";
#if defined(__x86_64__)
  constexpr unsigned kFirstAfter310 = 314;
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstAfter310, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                               filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}

// A copy of the program in a directory every user can enter, made once per
// program for the whole test run.
std::string reachableCopy(const std::string& program) {
  static TempDir copies;
  static std::map<std::string, std::string> made;
  if (auto it = made.find(program); it != made.end()) return it->second;
  std::string copy = copies / std::to_string(made.size());
  writeTextFile(copy, readFile(program), 0755);
  return made[program] = copy;
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sslpull-test-XXXXXX";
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
  chmod(path.c_str(), mode);
}

int fileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool pathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool ChildResult::exited() const { return WIFEXITED(status); }
int ChildResult::exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int ChildResult::signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

ChildResult runChild(const ChildSpec& spec) {
  ChildResult result;
  std::vector<std::string> env_strings;
  if (spec.env) {
    env_strings = *spec.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      bool drop = spec.set_env.count(name) > 0;
      for (const auto& u : spec.unset_env) drop = drop || u == name;
      if (!drop) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : spec.set_env) env_strings.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = spec.argv;
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string file = spec.file.empty() ? spec.argv.at(0) : spec.file;
  if (spec.uid) file = reachableCopy(file);

  // The child reports a failed step before the program runs through its own
  // pipe, which closes unread when the program is executed.
  int out_pipe[2], err_pipe[2], in_pipe[2], report_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(report_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << strerror(errno);
    return result;
  }
  if (spec.close_stdout_reader) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (spec.close_stderr_reader) {
    close(err_pipe[0]);
    err_pipe[0] = -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    const char* step = "";
    auto failed = [&](const char* what) {
      std::string text = std::string(what[0] != '\0' ? what : step) + ": " + strerror(errno);
      ssize_t ignored = write(report_pipe[1], text.data(), text.size());
      (void)ignored;
      _exit(127);
    };
    if (spec.ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
    else signal(SIGPIPE, SIG_DFL);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int signo : spec.ignore_signals)
      if (!ignoreSignal(signo)) failed("ignoring a signal");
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
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) failed(("chdir " + spec.cwd).c_str());
    if (spec.uid) {
      if (setgroups(0, nullptr) != 0 || setgid(*spec.uid) != 0 || setuid(*spec.uid) != 0)
        failed(("dropping to uid " + std::to_string(*spec.uid)).c_str());
    }
    if (spec.linux_310_calls_only && !refuseCallsAfterLinux310(&step)) failed("");
    execve(file.c_str(), argv.data(), envp.data());
    failed(("execve " + file).c_str());
  }
  close(report_pipe[1]);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Feed standard input, then close it; the inputs used here are small.
  if (!spec.stdin_data.empty()) {
    signal(SIGPIPE, SIG_IGN);
    ssize_t ignored = write(in_pipe[1], spec.stdin_data.data(), spec.stdin_data.size());
    (void)ignored;
  }
  close(in_pipe[1]);

  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = (out_pipe[0] >= 0) + (err_pipe[0] >= 0);
  char buf[65536];
  while (open_count > 0) {
    int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << strerror(errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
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
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  const std::string report = [&] {
    std::string text;
    char part[512];
    for (ssize_t n; (n = read(report_pipe[0], part, sizeof part)) > 0;) text.append(part, n);
    return text;
  }();
  close(report_pipe[0]);
  if (!report.empty()) ADD_FAILURE() << "the child could not be started: " << report;
  return result;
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
  ASSERT_EQ(mkdir(records_.c_str(), 0755), 0) << strerror(errno);
  writeTextFile(dir_ / "reply.yaml", kSampleReply);
  placeStandIn();
}

void StandInPanelTest::placeStandIn() {
  // The copy, not the build tree's file: a test may run the program as a user
  // who cannot enter the checkout.
  ASSERT_EQ(symlink(reachableCopy(fakeUapiBin()).c_str(), (dir_ / "uapi").c_str()), 0)
      << strerror(errno);
}

ChildSpec StandInPanelTest::program(std::vector<std::string> args) const {
  ChildSpec spec = programRun(dir_.path(), std::move(args));
  spec.set_env = {{"FAKE_UAPI_DIR", records_}, {"FAKE_UAPI_REPLY", dir_ / "reply.yaml"}};
  return spec;
}

std::string StandInPanelTest::record(int call, const std::string& what) const {
  return readFile(records_ + "/" + std::to_string(call) + "." + what);
}

std::string StandInPanelTest::calls() const {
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
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    TempDir dir;
    const std::string passwd = fakeUserDatabase(dir, FakeUser{});
    // Tried in a child of its own: a refusal must not count as a test failure.
    pid_t pid = fork();
    if (pid == 0) {
      const char* step = "";
      if (!bindUserDatabase(passwd, &step)) _exit(1);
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

std::string asUnprivileged(const std::function<std::string()>& fn) {
  std::optional<uid_t> uid = unprivilegedUid();
  if (!uid) return fn();
  return inChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0) _exit(3);
    return fn();
  });
}

std::string onTmpfs(const std::string& dir, const std::string& options,
                    const std::function<std::string()>& fn) {
  return inChild([&]() -> std::string {
    const char* step = "";
    if (!enterPrivateMounts(&step)) return std::string("skip: ") + step + ": " + strerror(errno);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return std::string("skip: mount: ") + strerror(errno);
    return fn();
  });
}
