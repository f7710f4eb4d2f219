// The program's lines on standard output and standard error, and ending the
// process.
#ifndef SSLPULL_CONSOLE_H_
#define SSLPULL_CONSOLE_H_

#include <string_view>

// Call first thing in main. Broken pipes then come back from write as EPIPE,
// so that an output file that is a pipe with no reader is reported like any
// other write failure; standard output and standard error still end the
// process by SIGPIPE (see writeLine).
void initConsole();

// Writes the line and a line feed with a single write request, unbuffered, so
// that nothing is lost when the process ends right after. A failed write is
// ignored, except that a standard output or standard error whose reader has
// gone ends the process by SIGPIPE, even if SIGPIPE was inherited ignored.
void writeLine(int fd, std::string_view line);

// writeLine on standard output.
void printLine(std::string_view line);

// One line on standard error in the standard logger's layout:
// "YYYY/MM/DD HH:MM:SS message", local date and time.
void logLine(std::string_view message);

// Ends the process with this status at once: no destructors, no atexit
// handlers, nothing buffered left to flush.
[[noreturn]] void exitNow(int status);

#endif  // SSLPULL_CONSOLE_H_
