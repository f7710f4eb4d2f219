#include "hook.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_start.h"
#include "sys.h"

namespace {

constexpr char kShell[] = "/bin/sh";

// Starts the shell. Returns 0, or the error number of the failed start.
int start(const std::string& command, const EnvironmentAdditions& env, pid_t* pid) {
  SpawnSettings settings;
  if (int err = settings.init()) return err;
  // Standard input, output and error stay as they are; whatever else this
  // process holds (a descriptor it inherited included) is none of the
  // command's business.
  if (int err = posix_spawn_file_actions_addclosefrom_np(settings.actions(), STDERR_FILENO + 1))
    return err;
  return spawnChild(&settings, {kShell, "-c", command}, env, pid);
}

}  // namespace

std::optional<Error> runHook(const std::string& command, const EnvironmentAdditions& env) {
  keepChildStatuses();
  pid_t pid;
  if (int err = start(command, env, &pid)) return pathError("fork/exec", kShell, err);
  int status;
  if (sys::waitpid(pid, &status, 0) < 0) return pathError("wait", kShell, errno);
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return ownLine("O comando de -exec terminou com o status " +
                   std::to_string(WEXITSTATUS(status)));
  }
  std::string text = "O comando de -exec foi encerrado pelo sinal: " + signalText(WTERMSIG(status));
  if (WCOREDUMP(status)) text += " (core dumped)";
  return ownLine(std::move(text));
}
