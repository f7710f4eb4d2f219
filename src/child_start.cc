#include "child_start.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "key_memory.h"
#include "signals.h"
#include "sys.h"

extern char** environ;

SpawnSettings::~SpawnSettings() {
  if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
  if (attr_ready_) posix_spawnattr_destroy(&attr_);
}

int SpawnSettings::init() {
  if (int err = posix_spawn_file_actions_init(&actions_)) return err;
  actions_ready_ = true;
  if (int err = posix_spawnattr_init(&attr_)) return err;
  attr_ready_ = true;
  return 0;
}

namespace {

// Signals whose action the child takes over from this process. Hang-up and
// interrupt ignored by nohup or a background job, and job control, are the
// user's arrangement for the whole command, so they go on as they are.
bool keepsAction(int signo) {
  switch (signo) {
    case SIGHUP:
    case SIGINT:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return true;
    default:
      return false;
  }
}

// The C library reserves 32 and 33 for its own threads. Its posix_spawn leaves
// them ignored in the child unless they are in the default set, and its
// sigaddset refuses them; the set being the kernel's bit mask, signal n at bit
// n - 1, the bit is then set by hand.
void addReservedSignal(sigset_t* set, int signo) {
  if (sigaddset(set, signo) == 0) return;
  constexpr int kBits = 8 * sizeof(unsigned long);
  unsigned long words[sizeof(sigset_t) / sizeof(unsigned long)];
  memcpy(words, set, sizeof words);
  words[(signo - 1) / kBits] |= 1UL << ((signo - 1) % kBits);
  memcpy(set, words, sizeof words);
}

// Every signal but those of keepsAction. This process ignores SIGPIPE and
// SIGXFSZ itself (initSignals), and may have inherited other ignored signals;
// none of that is the child's business. 32 and 33 keep what this process
// inherited: the default unless it was started with them ignored.
sigset_t signalsToDefault() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo = 1; signo <= SIGRTMAX; ++signo) {
    // Their action cannot be changed anyway.
    if (signo == SIGKILL || signo == SIGSTOP || keepsAction(signo)) continue;
    if (signo == 32 || signo == 33) {
      sighandler_t inherited;
      if (sys::kernelSignalHandler(signo, nullptr, &inherited) == 0 && inherited != SIG_IGN)
        addReservedSignal(&set, signo);
      continue;
    }
    sigaddset(&set, signo);
  }
  return set;
}

int setChildSignals(posix_spawnattr_t* attr) {
  sigset_t mask;
  if (int err = pthread_sigmask(SIG_BLOCK, nullptr, &mask)) return err;
  const sigset_t to_default = signalsToDefault();
  if (int err = posix_spawnattr_setsigmask(attr, &mask)) return err;
  if (int err = posix_spawnattr_setsigdefault(attr, &to_default)) return err;
  // Group 0: a group of its own, numbered as the child.
  if (int err = posix_spawnattr_setpgroup(attr, 0)) return err;
  return posix_spawnattr_setflags(
      attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The child's environment (see spawnChild). The entries taken from this
// process are environ's own; the added ones are held here.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const EnvironmentAdditions& added) {
    // Where each added name occurs last, the occurrence that counts.
    std::unordered_map<std::string_view, size_t> last;
    for (size_t i = 0; i < added.size(); ++i) last[added[i].first] = i;
    std::unordered_set<std::string_view> names;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      if (text.empty()) continue;
      const std::string_view name = nameOf(text);
      if (last.count(name) != 0 || !names.insert(name).second) continue;
      pointers_.push_back(*entry);
    }
    added_.reserve(added.size());  // no reallocation: pointers_ keeps their data
    for (size_t i = 0; i < added.size(); ++i) {
      if (last[added[i].first] != i || !added[i].second) continue;
      added_.push_back(added[i].first + "=" + *added[i].second);
      pointers_.push_back(added_.back().data());
    }
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> added_;
  std::vector<char*> pointers_;
};

}  // namespace

int spawnChild(SpawnSettings* settings, const std::vector<std::string>& argv,
               const EnvironmentAdditions& added, pid_t* pid) {
  if (int err = setChildSignals(settings->attr())) return err;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ChildEnvironment env(added);
  // This process runs with core files off (key_memory.h); the child gets the
  // limit the program was started with.
  const ChildCoreLimit core_limit;
  return posix_spawn(pid, argv.at(0).c_str(), settings->actions(), settings->attr(), args.data(),
                     env.get());
}

std::string secondsText(unsigned seconds) {
  return std::to_string(seconds) + (seconds == 1 ? " segundo" : " segundos");
}

ChildGroup::ChildGroup(pid_t pid, const ChildLimits& limits) : pid_(pid), limits_(limits) {
  if (limits_.timeout_s > 0) deadline_ms_ = nowMs() + 1000LL * limits_.timeout_s;
}

long long ChildGroup::nowMs() const {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void ChildGroup::signalGroup(int signo) {
  // The leader is not reaped yet, so the group's number is still its own.
  ::kill(-pid_, signo);
}

bool ChildGroup::ended() {
  if (ended_) return true;
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Anything but an interruption means there is nothing to wait for.
    if (errno != EINTR) return ended_ = true;
  }
  ended_ = info.si_pid == pid_;
  return ended_;
}

void ChildGroup::step() {
  const long long now = nowMs();
  if (!signalled_) {
    if (const int signo = stopSignal()) {
      passed_signal_ = signo;
      signalGroup(signo);
    } else if (deadline_ms_ >= 0 && now >= deadline_ms_) {
      timed_out_ = true;
      signalGroup(SIGTERM);
    } else {
      return;
    }
    // A stopped process would keep the signal pending until the KILL: woken,
    // it gets the grace to end on its own.
    signalGroup(SIGCONT);
    signalled_ = true;
    kill_at_ms_ = now + limits_.grace_ms;
    return;
  }
  if (!killed_ && now >= kill_at_ms_) kill();
}

int ChildGroup::pollTimeoutMs() const {
  long long until = -1;
  if (!signalled_)
    until = deadline_ms_;
  else if (!killed_)
    until = kill_at_ms_;
  if (until < 0) return -1;
  const long long left = until - nowMs();
  // Rounded up, so that the wake-up comes at or after the time, never a
  // busy loop just before it.
  return left <= 0 ? 0 : static_cast<int>(left < 1000000000 ? left + 1 : 1000000000);
}

void ChildGroup::kill() {
  signalled_ = true;
  killed_ = true;
  signalGroup(SIGKILL);
}

int ChildGroup::reap(int* status) {
  if (signalled_) signalGroup(SIGKILL);
  if (sys::waitpid(pid_, status, 0) < 0) return errno;
  return 0;
}

int waitForChild(ChildGroup* group, int* status) {
  pollfd wake = {wakeFd(), POLLIN, 0};
  for (;;) {
    group->step();
    if (group->ended()) break;
    // The wake-up pipe turns readable for a SIGCHLD or a stop signal that
    // came after the checks above; without one (not expected) the limits
    // still wake the wait, at worst a second late.
    const int timeout = group->pollTimeoutMs();
    if (wake.fd < 0)
      poll(nullptr, 0, timeout < 0 || timeout > 1000 ? 1000 : timeout);
    else if (poll(&wake, 1, timeout) > 0)
      drainWakeups();
  }
  return group->reap(status);
}
