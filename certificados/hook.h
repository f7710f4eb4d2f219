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
// as they are (nothing is captured), and no other descriptor; its signals and
// environment as spawnChild gives them (child_start.h), with env as the
// additions.
//
// Returns nothing when the command exited with status 0. Otherwise the error:
//   "O comando de -exec terminou com o status N"     (ownLine) exit status N
//   "O comando de -exec foi encerrado pelo sinal: DESCRIPTION" (ownLine)
//       killed by a signal (signalText), " (core dumped)" after it when a
//       core was written
//   "fork/exec /bin/sh: REASON"  the shell could not be started; REASON is
//       the system error's text, errnum its number
//   "wait /bin/sh: REASON"       its end could not be learnt; not expected
//
// An ignored SIGCHLD is put back to its default action (keepChildStatuses).
std::optional<Error> runHook(const std::string& command, const EnvironmentAdditions& env);

#endif  // SSLPULL_HOOK_H_
