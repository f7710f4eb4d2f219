#include "child_start.h"

#include <signal.h>
#include <string.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "key_memory.h"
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
  return posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ChildEnvironment env(added);
  // This process runs with core files off (key_memory.h); the child gets the
  // limit the program was started with.
  const ChildCoreLimit core_limit;
  return posix_spawn(pid, argv.at(0).c_str(), settings->actions(), settings->attr(), args.data(),
                     env.get());
}

void keepChildStatuses() {
  struct sigaction action;
  if (sigaction(SIGCHLD, nullptr, &action) != 0 || action.sa_handler != SIG_IGN) return;
  // The default action does nothing either, so restoring it changes nothing
  // else.
  action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
}
