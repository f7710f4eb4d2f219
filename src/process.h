// Running another program to its end and capturing what it writes.
#ifndef SSLPULL_PROCESS_H_
#define SSLPULL_PROCESS_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "child_start.h"
#include "error.h"

// How far a run may go.
struct ProcessLimits {
  ChildLimits child = {};
  // The most standard output kept; more is refused (ProcessEnd::too_large).
  size_t max_output = SIZE_MAX;
};

// How a run ended, beyond its error.
struct ProcessEnd {
  bool timed_out = false;  // the time limit was reached
  bool too_large = false;  // standard output passed max_output
  int stopped_by = 0;      // a stop signal of this process, passed on (signals.h)
};

// Runs the program argv[0] with the arguments argv, which must not be empty.
// argv[0] is both the name the program sees and the file executed, exactly as
// given: no shell, no PATH search, no check before the attempt. It runs in a
// process group of its own, within limits.child (ChildGroup, child_start.h):
// TERM to the group at the time limit, KILL after the grace, a stop signal
// of this process passed on to the group the same way. Once the program has
// ended, what its pipes hold is read and the call ends: a descendant still
// holding them is not waited for, and goes (KILL) with the rest of the
// program's group, so that nothing of the call outlives it. Signals that
// interrupt the waiting are survived.
//
// What the program gets: standard input from /dev/null; standard output and
// standard error on two pipes, drained together, so that it never blocks on
// either; no other descriptor; its signals and environment as spawnChild
// gives them (child_start.h).
//
// Returns nothing when the program started and exited with status 0; *out
// then holds everything it wrote to standard output. Of its standard error
// only the last few KiB are kept, for the error's panel_said. Otherwise
// returns the error, whose text is:
//   "fork/exec PATH: REASON"  it could not be started; REASON is the system
//                             error's text ("no such file or directory")
//   "exit status N"           it exited with status N (1 to 255)
//   "signal: DESCRIPTION"     it was killed by a signal (signalText), followed
//                             by " (core dumped)" when a core was written
//   "timeout"                 the time limit was reached (timed_out set)
//   "output too large"        standard output passed max_output; the group
//                             was killed at once, and reaped
//   "read PATH: REASON"       its output could not be read, or
//   "wait PATH: REASON"       its end could not be learnt; neither is expected
//                             to happen
// and *out is to be ignored. Its kind (error.h): kStartFailed for a start
// that failed, kExitStatus, kSignal for a signal that ended the started
// program, kIoFailed for "read" and "wait"; none (kUnset) for "timeout",
// "output too large", a stop signal before the start, and the "fork/exec"
// error of a SIGCHLD handler that could not be set (the first three told
// by timed_out, too_large and stopped_by). An exit status, a signal or a
// timeout has errnum 0 and, in panel_said, the last line of standard error that holds more than
// blanks, as written (empty if none). *end (when not null) says how it ended.
// A stop signal that came before the start starts nothing and reads as that
// signal.
//
// Memory running out while the output is read throws std::bad_alloc; the
// pipes are closed as the stack unwinds, and the program is not waited for.
// The output is held once: while it is read and while it moves into *out.
//
// One lasting change to this process: SIGCHLD gets the handler of
// watchChildren (signals.h), under which the kernel keeps the status.
std::optional<Error> runProcess(const std::vector<std::string>& argv, std::string* out,
                                const ProcessLimits& limits = {}, ProcessEnd* end = nullptr);

#endif  // SSLPULL_PROCESS_H_
