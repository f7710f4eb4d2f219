// Running another program to its end and capturing what it writes.
#ifndef SSLPULL_PROCESS_H_
#define SSLPULL_PROCESS_H_

#include <optional>
#include <string>
#include <vector>

#include "error.h"

// Runs the program argv[0] with the arguments argv, which must not be empty.
// argv[0] is both the name the program sees and the file executed, exactly as
// given: no shell, no PATH search, no check before the attempt. Waits, with no
// time limit, until the program has ended and both its standard output and
// standard error have reached end of file, so that a descendant still holding
// them is waited for too. Signals that interrupt the waiting are survived.
//
// What the program gets: standard input from /dev/null; standard output and
// standard error on two pipes, drained together, so that it never blocks on
// either; no other descriptor; its signals and environment as spawnChild
// gives them (child_start.h).
//
// Returns nothing when the program started and exited with status 0; *out
// then holds everything it wrote to standard output, however much. Its
// standard error is read and dropped. Otherwise returns the error, whose text
// is:
//   "fork/exec PATH: REASON"  it could not be started; REASON is the system
//                             error's text ("no such file or directory")
//   "exit status N"           it exited with status N (1 to 255)
//   "signal: DESCRIPTION"     it was killed by a signal (signalText), followed
//                             by " (core dumped)" when a core was written
//   "read PATH: REASON"       its output could not be read, or
//   "wait PATH: REASON"       its end could not be learnt; neither is expected
//                             to happen
// and *out is to be ignored. An exit status or a signal has errnum 0.
//
// Memory running out while the output is read throws std::bad_alloc; the
// pipes are closed as the stack unwinds, and the program is not waited for.
// The output is held once: while it is read and while it moves into *out.
//
// One lasting change to this process: an ignored SIGCHLD is put back to its
// default action, under which the kernel keeps the status for waitpid.
std::optional<Error> runProcess(const std::vector<std::string>& argv, std::string* out);

#endif  // SSLPULL_PROCESS_H_
