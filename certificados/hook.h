// The user's command of -exec, run once the files are written.
#ifndef SSLPULL_HOOK_H_
#define SSLPULL_HOOK_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_start.h"
#include "error.h"

// Runs /bin/sh -c COMMAND (argv "/bin/sh", "-c", command; the shell by its
// absolute path, no PATH search) and waits, with no time limit, until it has
// ended; signals that interrupt the waiting are survived.
//
// What the command gets: this process's standard input, output and error
// as they are (nothing is captured), and no other descriptor; this process's
// environment with the variables of env added, each replacing any variable of
// the same name (one given without a value is only taken away); the signal mask and actions of a
// program started by runProcess (process.h, child_start.h): this process's mask, which the program
// never changes, so the one it started with; the actions it inherited for hang-up, interrupt and
// job control; every other signal at its default, this program's own ignored SIGPIPE included.
//
// Returns nothing when the command exited with status 0. Otherwise the error, each an ownLine
// ending in the same TAIL, ": os arquivos novos já estão no lugar, mas o servidor não foi
// recarregado; a próxima execução tentará de novo":
//   "O comando de -exec terminou com o status N" TAIL          exit status N
//   "O comando de -exec foi encerrado pelo sinal S (SIGNAME)" TAIL
//       killed by signal number S, named as the C library names it ("SIGTERM"; "SIGRTMIN+K"
//       for a real-time one; the number alone when it has no name), with ", com a imagem do
//       processo gravada" before TAIL when a core was written
//   "fork/exec /bin/sh: REASON"  the shell could not be started; REASON is
//       the system error's text, errnum its number
//   "wait /bin/sh: REASON"       its end could not be learnt; not expected
//
// As with runProcess, an ignored SIGCHLD is put back to its default action.
std::optional<Error> runHook(const std::string& command, const EnvironmentAdditions& env);

#endif  // SSLPULL_HOOK_H_
