// The user's command of -exec, run once the files are written.
#ifndef SSLPULL_HOOK_H_
#define SSLPULL_HOOK_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_start.h"
#include "error.h"

// How the command ended, for the report (-json): its exit status, or the
// signal that killed it; neither when it did not run to an end.
struct CommandEnd {
  std::optional<int> exit_status;
  std::optional<int> signal;
  bool core_dumped = false;
};

// Runs /bin/sh -c COMMAND (argv "/bin/sh", "-c", command; the shell by its
// absolute path, no PATH search) in a process group of its own and waits
// until it has ended, within the limits (ChildLimits, child_start.h): at the
// time limit the group gets TERM, after the grace KILL, and a stop signal of
// this process (signals.h) is passed on to the group the same way. A command
// that exits by itself is left alone with the rest of its group, so that a
// daemon it starts lives on. Signals that interrupt the waiting are survived.
//
// What the command gets: this process's standard input, output and error
// as they are (nothing is captured; with output_to_stderr, its standard
// output is this process's standard error, so that a report on standard
// output stays whole), and no other descriptor; its signals and
// environment as spawnChild gives them (child_start.h), with env as the
// additions.
//
// Returns nothing when the command exited with status 0. Otherwise the error, each an ownLine
// ending in the same TAIL, ": os novos arquivos já foram gravados, mas o servidor não foi
// recarregado; a próxima execução com -exec executará o comando de novo":
//   "O comando de -exec terminou com o status N" TAIL          exit status N
//   "O comando de -exec foi encerrado pelo sinal S (SIGNAME)" TAIL
//       killed by signal number S, named as the C library names it ("SIGTERM"; "SIGRTMIN+K"
//       for a real-time one; the number alone when it has no name), with ", com a imagem do
//       núcleo gravada" before TAIL when a core was written
//   "O comando de -exec não terminou em N segundos e foi interrompido" TAIL
//       ("1 segundo" for 1) the time limit of N seconds was reached (timed_out set), however the
//       command then ended
//   "O comando de -exec não foi executado" TAIL
//       a stop signal had come before it could start
//   "fork/exec /bin/sh: REASON"  the shell could not be started; REASON is
//       the system error's text, errnum its number
//   "wait /bin/sh: REASON"       its end could not be learnt; not expected
// of the kinds kExitStatus, kSignal (the command killed, or never started for
// a stop signal), kStartFailed and kIoFailed; the time limit's has no kind
// (kUnset), only timed_out. *end, when given, says how the command ended:
// its exit status or its signal, and nothing when it was not started, its
// end could not be learnt or it reached the time limit.
//
// A command ended by a stop signal passed on reads as any other signal
// (or exit status, if it caught it). SIGCHLD gets its handler
// (watchChildren, signals.h).
std::optional<Error> runHook(const std::string& command, const EnvironmentAdditions& env,
                             const ChildLimits& limits = {}, CommandEnd* end = nullptr,
                             bool output_to_stderr = false);

#endif  // SSLPULL_HOOK_H_
