#include "hook.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_start.h"
#include "signals.h"
#include "sys.h"

namespace {

constexpr char kShell[] = "/bin/sh";

// What a command that ran and failed leaves behind, said after how it ended: the run's files are
// in place whatever the command does, and the reload owed makes the next run with -exec run the
// command again.
constexpr char kNotReloaded[] =
    ": os novos arquivos já foram gravados, mas o servidor não foi recarregado; a próxima "
    "execução com -exec executará o comando de novo";

// A signal by its number and its name, "15 (SIGTERM)": a name is the same in every language, where
// the C library's descriptions are English. A real-time signal is named from SIGRTMIN, as kill -l
// lists it; a number with no name at all stands alone.
std::string signalNumberAndName(int signo) {
  std::string text = std::to_string(signo);
  if (const char* abbrev = sigabbrev_np(signo)) return text + " (SIG" + abbrev + ")";
  if (signo >= SIGRTMIN && signo <= SIGRTMAX)
    return text + " (SIGRTMIN+" + std::to_string(signo - SIGRTMIN) + ")";
  return text;
}

// Starts the shell. Returns 0, or the error number of the failed start.
int start(const std::string& command, const EnvironmentAdditions& env, bool output_to_stderr,
          pid_t* pid) {
  SpawnSettings settings;
  if (int err = settings.init()) return err;
  // Standard input, output and error stay as they are; whatever else this
  // process holds (a descriptor it inherited included) is none of the
  // command's business.
  if (int err = posix_spawn_file_actions_addclosefrom_np(settings.actions(), STDERR_FILENO + 1))
    return err;
  if (output_to_stderr) {
    if (int err =
            posix_spawn_file_actions_adddup2(settings.actions(), STDERR_FILENO, STDOUT_FILENO))
      return err;
  }
  return spawnChild(&settings, {kShell, "-c", command}, env, pid);
}

}  // namespace

std::optional<Error> runHook(const std::string& command, const EnvironmentAdditions& env,
                             const ChildLimits& limits, CommandEnd* end, bool output_to_stderr) {
  CommandEnd ignored;
  if (end == nullptr) end = &ignored;
  if (int err = watchChildren())
    return withKind(pathError("fork/exec", kShell, err), ErrorKind::kStartFailed);
  // A stop asked for before the start: the command is not started at all.
  if (stopSignal())
    return withKind(ownLine("O comando de -exec não foi executado" + std::string(kNotReloaded)),
                    ErrorKind::kSignal);
  pid_t pid;
  if (int err = start(command, env, output_to_stderr, &pid))
    return withKind(pathError("fork/exec", kShell, err), ErrorKind::kStartFailed);
  ChildGroup group(pid, limits);
  int status;
  if (int err = waitForChild(&group, &status))
    return withKind(pathError("wait", kShell, err), ErrorKind::kIoFailed);
  std::string text;
  if (group.timedOut()) {
    Error error = ownLine("O comando de -exec não terminou em " + secondsText(limits.timeout_s) +
                          " e foi interrompido" + kNotReloaded);
    error.timed_out = true;
    return error;
  }
  if (WIFEXITED(status)) {
    end->exit_status = WEXITSTATUS(status);
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    text = "O comando de -exec terminou com o status " + std::to_string(WEXITSTATUS(status));
  } else {
    end->signal = WTERMSIG(status);
    end->core_dumped = WCOREDUMP(status);
    text = "O comando de -exec foi encerrado pelo sinal " + signalNumberAndName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += ", com a imagem do núcleo gravada";
  }
  return withKind(ownLine(text + kNotReloaded),
                  WIFEXITED(status) ? ErrorKind::kExitStatus : ErrorKind::kSignal);
}
