// A stand-in for the panel's command-line tool, for the tests and the
// benchmarks. It records what the program handed it and plays whatever part
// it is given.
//
// Its settings come from the environment, which reaches it through the
// program's own. A setting NAME given as NAME_<call> (FAKE_UAPI_END_2) applies
// to that call alone and wins over the others; given as NAME@<domain>
// (FAKE_UAPI_REPLY@b.example) it applies to the calls for that domain (the
// argument "domain=<domain>") and wins over NAME. Calls are counted from 1 in
// FAKE_UAPI_DIR/calls; without FAKE_UAPI_DIR every call is call 1 and nothing
// is recorded.
//
//   FAKE_UAPI_DIR        directory for the call counter and the records
//   FAKE_UAPI_REPLY      file copied to standard output
//   FAKE_UAPI_REPLY_EITHER  "FILE_A:FILE_B": each call copies one of the two,
//                        chosen at random, in place of FAKE_UAPI_REPLY (runs
//                        at once that get different answers)
//   FAKE_UAPI_CUT        answer with only this many bytes of the reply
//   FAKE_UAPI_NOISE      number of bytes of noise (kFakeUapiNoise over and
//                        over, see fake_uapi.h) for standard error
//   FAKE_UAPI_ORDER      "err-first" (the default) or "out-first"
//   FAKE_UAPI_DELAY_MS   pause before writing anything
//   FAKE_UAPI_READ_ONLY  a path whose write permissions are taken away before
//                        the stand-in answers (a directory the program is
//                        about to write in)
//   FAKE_UAPI_STOP       "1": stop by SIGSTOP before writing; a helper sends
//                        SIGCONT once it sees the stand-in stopped
//   FAKE_UAPI_LINGER_MS  write only the first half of the reply; a grandchild
//                        holding both pipes writes the rest this long after
//   FAKE_UAPI_STDERR     text written on standard error after the noise (the
//                        tool's own reason for a failure)
//   FAKE_UAPI_HANG_MS    pause after writing everything, before ending (a
//                        call that does not return in time)
//   FAKE_UAPI_IGNORE_TERM  "1": ignore SIGTERM (a tool that has to be killed)
//   FAKE_UAPI_PID_FILE   file the stand-in writes its process ID to, and the
//                        lingering grandchild's to FILE.child
//   FAKE_UAPI_HOLD_MS    after the whole reply, a grandchild holds both pipes
//                        this long, writing nothing (its ID in the pid file's
//                        .child too)
//   FAKE_UAPI_END        "exit:N" (the default is exit:0), "signal:N", or
//                        "core:N" (signal N with a core file allowed); core
//                        files are refused otherwise, whatever the limit was
//
// Records of call N, in FAKE_UAPI_DIR, taken before the stand-in opens
// anything of its own:
//   N.argv, N.env  each entry followed by a NUL
//   N.fds          the open descriptors, ascending, blank-separated
//   N.stdin        what standard input is and what reading it to its end gave:
//                  "null rdonly 0" for /dev/null opened read-only
//   N.signals      "blocked HEX\nignored HEX\n", as /proc/self/status has them
//                  ("?" without /proc)
//   N.core         the soft limit on core files it was started with, in
//                  bytes, or "unlimited"
//
// Trouble of its own (an unreadable reply file, a bad setting) ends it with
// status 120 and a line on standard error.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_uapi.h"

extern char** environ;

namespace {

int g_call = 1;
std::string g_domain;  // of the call's "domain=" argument

[[noreturn]] void fail(const std::string& what) {
  std::string line = "fake_uapi: " + what + ": " + strerror(errno) + "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  _exit(120);
}

std::string setting(const std::string& name) {
  const std::string own = name + "_" + std::to_string(g_call);
  if (const char* value = getenv(own.c_str())) return value;
  const std::string for_domain = name + "@" + g_domain;
  if (!g_domain.empty())
    if (const char* value = getenv(for_domain.c_str())) return value;
  if (const char* value = getenv(name.c_str())) return value;
  return "";
}

long numberSetting(const std::string& name) {
  const std::string value = setting(name);
  return value.empty() ? 0 : strtol(value.c_str(), nullptr, 10);
}

void sleepMs(long ms) {
  timespec left = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

std::string readAll(int fd, size_t* total = nullptr) {
  std::string data;
  char buffer[65536];
  size_t count = 0;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    count += static_cast<size_t>(n);
    if (total == nullptr) data.append(buffer, static_cast<size_t>(n));
  }
  if (total != nullptr) *total = count;
  return data;
}

// Copies up to count bytes from in to out, in pieces, so that a reply of any
// size costs the stand-in no memory to speak of.
void copyBytes(int in, int out, off_t count) {
  char buffer[65536];
  while (count > 0) {
    ssize_t n = read(in, buffer, static_cast<size_t>(std::min<off_t>(count, sizeof buffer)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read reply");
    if (n == 0) return;
    writeAll(out, buffer, static_cast<size_t>(n));
    count -= n;
  }
}

void writeNoise(long size) {
  std::string chunk;
  while (chunk.size() < 65536) chunk += kFakeUapiNoise;
  while (size > 0) {
    const size_t n = std::min<size_t>(static_cast<size_t>(size), chunk.size());
    writeAll(STDERR_FILENO, chunk.data(), n);
    size -= static_cast<long>(n);
  }
}

std::string openDescriptors() {
  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = atoi(entry->d_name);
      if (fd != dirfd(dir)) fds.push_back(fd);
    }
    closedir(dir);
  } else {
    // No /proc: ask about every descriptor the limit allows.
    rlimit limit;
    const rlim_t highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? limit.rlim_cur
                               : 65536;
    for (rlim_t fd = 0; fd < highest; ++fd)
      if (fcntl(static_cast<int>(fd), F_GETFD) != -1) fds.push_back(static_cast<int>(fd));
  }
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (int fd : fds) {
    if (!text.empty()) text += ' ';
    text += std::to_string(fd);
  }
  return text;
}

std::string standardInput() {
  struct stat st, null_st;
  if (fstat(STDIN_FILENO, &st) != 0) return "closed";
  const bool is_null =
      stat("/dev/null", &null_st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev;
  const int mode = fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE;
  size_t total = 0;
  readAll(STDIN_FILENO, &total);
  return std::string(is_null ? "null" : "other") +
         (mode == O_RDONLY   ? " rdonly "
          : mode == O_WRONLY ? " wronly "
                             : " rdwr ") +
         std::to_string(total);
}

std::string signalState() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "blocked ?\nignored ?\n";  // no /proc
  const std::string status = readAll(fd);
  close(fd);
  auto field = [&](const std::string& name) {
    const size_t at = status.find("\n" + name + ":\t");
    if (at == std::string::npos) return std::string("?");
    const size_t start = at + name.size() + 3;
    return status.substr(start, status.find('\n', start) - start);
  };
  return "blocked " + field("SigBlk") + "\nignored " + field("SigIgn") + "\n";
}

void writeFile(const std::string& path, const std::string& contents) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + path);
  writeAll(fd, contents.data(), contents.size());
  close(fd);
}

std::string entries(char* const* list) {
  std::string text;
  for (; *list != nullptr; ++list) text.append(*list).push_back('\0');
  return text;
}

int countCall(const std::string& dir) {
  const std::string path = dir + "/calls";
  int call = 1;
  if (const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    call = atoi(readAll(fd).c_str()) + 1;
    close(fd);
  }
  writeFile(path, std::to_string(call) + "\n");
  return call;
}

// Stops this process; a helper continues it once the stop has taken hold.
void stopAndGoOn() {
  const pid_t self = getpid();
  const pid_t helper = fork();
  if (helper < 0) fail("fork");
  if (helper == 0) {
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    const std::string stat_path = "/proc/" + std::to_string(self) + "/stat";
    for (int tries = 0; tries < 10000; ++tries) {
      const int fd = open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
      const std::string stat = fd >= 0 ? readAll(fd) : "";
      if (fd >= 0) close(fd);
      // The state follows the parenthesised command name.
      const size_t paren = stat.rfind(')');
      if (paren != std::string::npos && stat.compare(paren + 1, 3, " T ") == 0) break;
      sleepMs(1);
    }
    kill(self, SIGCONT);
    _exit(0);
  }
  raise(SIGSTOP);
  while (waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void dieBy(int signo, bool allow_core) {
  rlimit limit;
  getrlimit(RLIMIT_CORE, &limit);
  limit.rlim_cur = allow_core ? limit.rlim_max : 0;
  setrlimit(RLIMIT_CORE, &limit);
  // A sanitizer's handler would otherwise turn the signal into a report and
  // an exit status.
  signal(signo, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signo);
  errno = 0;
  fail("signal " + std::to_string(signo) + " did not end the process");
}

// FAKE_UAPI_REPLY, or one of FAKE_UAPI_REPLY_EITHER's two at random.
std::string replyPath() {
  const std::string either = setting("FAKE_UAPI_REPLY_EITHER");
  if (either.empty()) return setting("FAKE_UAPI_REPLY");
  const size_t colon = either.find(':');
  if (colon == std::string::npos) {
    errno = EINVAL;
    fail("FAKE_UAPI_REPLY_EITHER " + either);
  }
  unsigned char coin = 0;
  if (getrandom(&coin, sizeof coin, 0) != sizeof coin) {
    // A kernel without getrandom (or a filter that refuses it).
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    coin = static_cast<unsigned char>(now.tv_nsec ^ getpid());
  }
  return coin & 1 ? either.substr(colon + 1) : either.substr(0, colon);
}

[[noreturn]] void end(const std::string& how) {
  if (how.empty()) _exit(0);
  const size_t colon = how.find(':');
  const std::string kind = how.substr(0, colon);
  const int number = colon == std::string::npos ? -1 : atoi(how.c_str() + colon + 1);
  if (kind == "exit" && number >= 0) _exit(number);
  if (kind == "signal" && number > 0) dieBy(number, false);
  if (kind == "core" && number > 0) dieBy(number, true);
  errno = EINVAL;
  fail("FAKE_UAPI_END " + how);
}

}  // namespace

int main(int, char** argv) {
  for (char** arg = argv; *arg != nullptr; ++arg)
    if (strncmp(*arg, "domain=", 7) == 0) g_domain = *arg + 7;
  // First, before anything of the stand-in's own is open or read.
  const char* dir_setting = getenv("FAKE_UAPI_DIR");
  if (dir_setting != nullptr) {
    const std::string dir = dir_setting;
    const std::string fds = openDescriptors();
    const std::string input = standardInput();
    const std::string signals = signalState();
    g_call = countCall(dir);
    const std::string prefix = dir + "/" + std::to_string(g_call) + ".";
    writeFile(prefix + "argv", entries(argv));
    writeFile(prefix + "env", entries(environ));
    writeFile(prefix + "fds", fds);
    writeFile(prefix + "stdin", input);
    writeFile(prefix + "signals", signals);
    rlimit core;
    getrlimit(RLIMIT_CORE, &core);
    writeFile(prefix + "core",
              core.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(core.rlim_cur));
  }

  int reply = -1;
  off_t reply_size = 0;
  if (const std::string path = replyPath(); !path.empty()) {
    reply = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (reply < 0 || fstat(reply, &st) != 0) fail("open " + path);
    reply_size = st.st_size;
  }
  if (!setting("FAKE_UAPI_CUT").empty())
    reply_size = std::min<off_t>(reply_size, numberSetting("FAKE_UAPI_CUT"));
  const long linger_ms = numberSetting("FAKE_UAPI_LINGER_MS");
  const off_t first_part = linger_ms > 0 ? reply_size / 2 : reply_size;

  const std::string pid_file = setting("FAKE_UAPI_PID_FILE");
  if (!pid_file.empty()) writeFile(pid_file, std::to_string(getpid()) + "\n");
  if (setting("FAKE_UAPI_IGNORE_TERM") == "1") signal(SIGTERM, SIG_IGN);
  if (setting("FAKE_UAPI_STOP") == "1") stopAndGoOn();
  sleepMs(numberSetting("FAKE_UAPI_DELAY_MS"));
  if (const std::string path = setting("FAKE_UAPI_READ_ONLY"); !path.empty()) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || chmod(path.c_str(), st.st_mode & 07555) != 0)
      fail("chmod " + path);
  }

  const bool out_first = setting("FAKE_UAPI_ORDER") == "out-first";
  if (out_first) copyBytes(reply, STDOUT_FILENO, first_part);
  writeNoise(numberSetting("FAKE_UAPI_NOISE"));
  if (!out_first) copyBytes(reply, STDOUT_FILENO, first_part);
  if (const std::string text = setting("FAKE_UAPI_STDERR"); !text.empty())
    writeAll(STDERR_FILENO, text.data(), text.size());

  if (linger_ms > 0) {
    const pid_t grandchild = fork();
    if (grandchild < 0) fail("fork");
    if (grandchild == 0) {
      sleepMs(linger_ms);
      copyBytes(reply, STDOUT_FILENO, reply_size - first_part);
      _exit(0);
    }
    // Written here, before the stand-in can end: whoever reads it once the
    // stand-in has ended finds it.
    if (!pid_file.empty()) writeFile(pid_file + ".child", std::to_string(grandchild) + "\n");
  }
  if (const long hold_ms = numberSetting("FAKE_UAPI_HOLD_MS"); hold_ms > 0) {
    const pid_t grandchild = fork();
    if (grandchild < 0) fail("fork");
    if (grandchild == 0) {
      sleepMs(hold_ms);
      _exit(0);
    }
    if (!pid_file.empty()) writeFile(pid_file + ".child", std::to_string(grandchild) + "\n");
  }
  sleepMs(numberSetting("FAKE_UAPI_HANG_MS"));
  end(setting("FAKE_UAPI_END"));
}
