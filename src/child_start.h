// Starting another program the way every program this one runs is started:
// no PATH search, the signal actions and mask it is meant to have, and this
// process's environment, cleaned up and with additions. The callers (process.h,
// hook.h) choose its descriptors.
#ifndef SSLPULL_CHILD_START_H_
#define SSLPULL_CHILD_START_H_

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// posix_spawn's two settings objects, destroyed however the start ends.
class SpawnSettings {
 public:
  SpawnSettings() = default;
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings();

  // Returns 0 or an error number; the objects may be used only after 0.
  int init();
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ready_ = false;
  bool attr_ready_ = false;
};

// Names and values of environment variables; a name without a value is one
// the child is not to inherit.
using EnvironmentAdditions = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Starts the program argv[0] with the arguments argv (not empty): argv[0] is
// both the name it sees and the file executed, exactly as given, with no PATH
// search. Its descriptors are what the file actions of settings (initialised,
// filled in by the caller) make of this process's. Besides, it gets:
//   - a process group of its own, whose number is its own process ID, so
//     that it and whatever it starts can be signalled together (ChildGroup);
//   - this process's signal mask;
//   - every signal at its default action except SIGHUP, SIGINT, SIGCONT,
//     SIGTSTP, SIGTTIN, SIGTTOU, which keep this process's action (the user's
//     arrangement for the whole command: nohup, a background job), and the
//     real-time signals 32 and 33, which keep what this process inherited;
//     so this program's own ignored SIGPIPE and SIGXFSZ are not passed on;
//   - the core file limit this program was started with, not the zero this
//     process runs under (key_memory.h);
//   - this process's environment in order, a name that occurs twice passed
//     once as its first occurrence (the one getenv finds) and empty entries
//     dropped, but without any entry whose name is in `added`; then each of
//     `added` that has a value as NAME=VALUE, in the order given (the last of
//     a name given twice counts).
// Returns 0, or the error number of the failed start: a program that cannot
// be executed (ENOENT, EACCES, ENOEXEC, ...) is reported here too, since the C
// library waits for the child's exec before it returns.
int spawnChild(SpawnSettings* settings, const std::vector<std::string>& argv,
               const EnvironmentAdditions& added, pid_t* pid);

// How long a child may run, and how long it gets to end once asked to.
struct ChildLimits {
  // Seconds from the start; 0 for no limit.
  unsigned timeout_s = 0;
  // From the TERM (or the stop signal passed on) to the KILL.
  int grace_ms = 10000;
};

// A time limit as a line names it: "1 segundo", "300 segundos".
std::string secondsText(unsigned seconds);

// A child started by spawnChild, in its own process group, on its way to its
// end. Nothing is sent to the group once its leader has been reaped, so that
// a signal can never reach a group whose number has been taken again: the
// leader's end is watched without reaping it (waitid with WNOWAIT), and only
// reap() reaps it.
//
// What it does, at each call of step():
//   - a stop signal of this process (signals.h) is passed on to the group,
//     once;
//   - at the time limit, TERM goes to the group, once;
//   - either is followed by CONT, so that a stopped process can act on it;
//   - the grace after either, KILL goes to the group.
// A child that exits by itself before any of that is left alone, and so is
// the rest of its group: a daemon it started lives on.
class ChildGroup {
 public:
  ChildGroup(pid_t pid, const ChildLimits& limits);
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;

  // Whether the leader has ended (it is not reaped).
  bool ended();
  // Sends what the limits and the stop signals call for by now.
  void step();
  // How long a poll may wait before step() has something to do: -1 for as
  // long as it takes.
  int pollTimeoutMs() const;
  // Kills the group at once (SIGKILL), for a child that has to go now.
  void kill();
  // Waits for the leader's end and reaps it; its status as waitpid gives
  // it. A group that was signalled gets SIGKILL first, so that no process
  // of a child the run gave up on outlives the run. Returns 0 or the errno
  // of the failed wait.
  int reap(int* status);

  // Whether the time limit was reached.
  bool timedOut() const { return timed_out_; }
  // The stop signal passed on to the group, or 0.
  int passedSignal() const { return passed_signal_; }

 private:
  long long nowMs() const;
  void signalGroup(int signo);

  pid_t pid_;
  ChildLimits limits_;
  long long deadline_ms_ = -1;  // -1: none
  long long kill_at_ms_ = -1;   // -1: no TERM sent yet
  bool signalled_ = false;
  bool killed_ = false;
  bool timed_out_ = false;
  int passed_signal_ = 0;
  bool ended_ = false;
};

// Waits for the child's end, every limit and stop signal handled as
// ChildGroup says, then reaps it. *group says how it went afterwards.
// Returns 0 or the errno of a failed wait. Call watchChildren (signals.h)
// before the child is started, so that its end cannot go unnoticed.
int waitForChild(ChildGroup* group, int* status);

#endif  // SSLPULL_CHILD_START_H_
