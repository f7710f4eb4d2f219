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
//   - this process's signal mask;
//   - every signal at its default action except SIGHUP, SIGINT, SIGCONT,
//     SIGTSTP, SIGTTIN, SIGTTOU, which keep this process's action (the user's
//     arrangement for the whole command: nohup, a background job), and the
//     real-time signals 32 and 33, which keep what this process inherited;
//     so this program's own ignored SIGPIPE and SIGXFSZ are not passed on;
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

// Puts an ignored SIGCHLD back to its default action: ignored, the kernel
// reaps children by itself, and waitpid then fails with ECHILD instead of
// giving a status. Call before starting a child that is waited for.
void keepChildStatuses();

#endif  // SSLPULL_CHILD_START_H_
