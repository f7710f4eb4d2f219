// The program's lines on standard output and standard error, and ending the
// process.
#ifndef SSLPULL_CONSOLE_H_
#define SSLPULL_CONSOLE_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// Call first thing in the run, before any write. Ignores the two signals by which a write can end
// the process, so that the write fails with an error instead and is reported
// like any other: SIGPIPE (EPIPE: an output file that is a pipe with no
// reader; standard output and standard error still end the run by SIGPIPE,
// see writeLine) and SIGXFSZ (EFBIG: a write past the file-size limit, ulimit
// -f, reported like a full disk). Every child, the panel tool and the -exec
// command alike, gets their default actions back when it is started
// (spawnChild, child_start.h).
void initSignals();

// Writes the line and a line feed with a single write request, unbuffered, so
// that nothing is lost when the process ends right after. A failed write is
// ignored (one to standard output is remembered for exitNow), except that a standard output or
// standard error whose reader has gone ends the process by SIGPIPE, even if SIGPIPE was inherited
// ignored: at once, or, after finishDespiteBrokenOutput, only when the run ends (exitNow), every
// later line to that stream dropped in the meantime.
void writeLine(int fd, std::string_view line);

// From now on, a standard output or standard error whose reader has gone no
// longer stops the run: for the part of a run that must be finished once files
// may have changed (the command owed for them still runs). The run then ends
// by SIGPIPE all the same, as a reader that went away calls for, in exitNow.
void finishDespiteBrokenOutput();

// writeLine on standard output.
void printLine(std::string_view line);

// One line on standard error in the standard logger's layout:
// "YYYY/MM/DD HH:MM:SS message", local date and time.
void logLine(std::string_view message);

// Ends the process with this status at once: no destructors, no atexit
// handlers, nothing buffered left to flush. Once a stop signal has come
// (signals.h), it ends by that signal instead. After a standard output or
// standard error lost its reader (finishDespiteBrokenOutput), it ends by
// SIGPIPE instead, whatever the status. After a write to standard output
// failed otherwise (ENOSPC, EIO), it first writes "Erro retornado write
// stdout: REASON" on standard error, for the first such failure, and a
// status of 0 or 3 becomes 1: a report nobody could read is no success.
[[noreturn]] void exitNow(int status);

// The end of a run whose command line is malformed, or that asked for help:
// the error line (none for help) and then the usage text, each line on
// standard error, and status 2.
[[noreturn]] void failWithUsage(std::string_view error, const std::vector<std::string>& usage);

// The ways a failed run ends, each with status 1 after its message.
// Each line on standard output, in order.
[[noreturn]] void failWithLines(std::initializer_list<std::string_view> lines);
// The error's line (Error::line), on standard output.
[[noreturn]] void failWithError(const Error& error);
// The message as logLine writes it, on standard error.
[[noreturn]] void failWithLog(std::string_view message);

// The end of a run that ran out of memory (std::bad_alloc reached main), with
// status 1 after the line, on standard output:
//   "Memória insuficiente: a execução foi interrompida antes de terminar; nenhum
//    arquivo ficou gravado pela metade" (one line)
// It allocates nothing. What the line says of the files holds because by then
// the stack has unwound, removing any temporary file, and the set is as the
// writer leaves it on any failure, old or new whole. A text given (a report
// made beforehand, with its line feed) is written in place of the line.
[[noreturn]] void failOutOfMemory(std::string_view text = {});

#endif  // SSLPULL_CONSOLE_H_
