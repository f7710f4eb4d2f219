// The signals that ask the run to stop (INT, TERM, HUP), and the wake-up that
// lets a wait for a child notice them, and the child's end, without a race.
//
// A stop signal is only recorded when it arrives: the step that is running
// goes on to a point where the disk is as a failed run leaves it (a set of
// files whole, no temporary file of ours, the lock released), and the run
// then ends by that very signal (endBySignal), so that a shell or cron sees
// "killed by signal N" as if no handler had been there.
#ifndef SSLPULL_SIGNALS_H_
#define SSLPULL_SIGNALS_H_

// Installs the recording handler for SIGINT, SIGTERM and SIGHUP, except for
// one this process was started with ignored (nohup, a background job): that
// one stays ignored, for this process and for its children. Call once, early
// in the run, after initSignals.
void watchStopSignals();

// The stop signal recorded (the first one to arrive), or 0.
int stopSignal();

// Makes sure that a child's end wakes the waits on wakeFd: a SIGCHLD
// handler that writes to the wake-up pipe, which also stops the kernel from
// reaping the children by itself where SIGCHLD was inherited ignored. Safe to
// call any number of times. Returns 0 or the error number of the failed pipe
// or sigaction.
int watchChildren();

// The reading end of the wake-up pipe (made by watchChildren or
// watchStopSignals), or -1: it becomes readable whenever a stop signal or a
// SIGCHLD has arrived since the last drainWakeups. Non-blocking and
// close-on-exec.
int wakeFd();
// Empties the wake-up pipe.
void drainWakeups();

// Ends the process by the signal: its default action restored, the signal
// unblocked and raised. Only if that fails to end it (not expected), exits
// with 128 + signo as a shell would report it.
[[noreturn]] void endBySignal(int signo);

// Ends the process by the stop signal recorded, if any; returns otherwise.
// Call only where the disk is as a failed run leaves it.
void endIfStopped();

#endif  // SSLPULL_SIGNALS_H_
