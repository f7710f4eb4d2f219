#include "console.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "signals.h"
#include "sys.h"

namespace {

// Whether a broken standard stream waits for the end of the run, and whether
// one has broken (indexed by descriptor: 1 and 2).
bool g_finish_despite_broken_output = false;
bool g_broken[3] = {false, false, false};
// The first error of a write to standard output other than a broken pipe
// (a full disk, a failing device), or 0: nobody read the report, so the run
// may not end as a success.
int g_stdout_error = 0;

[[noreturn]] void dieOfBrokenPipe() {
  // The default action comes back before the signal is unblocked and raised: while ignored,
  // SIGPIPE would be discarded and raise would simply return.
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  raise(SIGPIPE);
  // Only reached if SIGPIPE could not be delivered; end as a shell would
  // report a death by it.
  _exit(128 + SIGPIPE);
}

}  // namespace

void initSignals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

void writeLine(int fd, std::string_view line) {
  const bool standard = fd == STDOUT_FILENO || fd == STDERR_FILENO;
  if (standard && g_broken[fd]) return;
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  const char* data = buffer.data();
  size_t left = buffer.size();
  while (left > 0) {
    ssize_t written = sys::write(fd, data, left);
    if (written < 0) {
      if (errno == EPIPE && standard) {
        if (!g_finish_despite_broken_output) dieOfBrokenPipe();
        g_broken[fd] = true;
      } else if (fd == STDOUT_FILENO && g_stdout_error == 0) {
        g_stdout_error = errno;
      }
      return;
    }
    if (written == 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

void printLine(std::string_view line) { writeLine(STDOUT_FILENO, line); }

void logLine(std::string_view message) {
  time_t now = time(nullptr);
  struct tm local;
  char stamp[64] = "";
  // If the time cannot be converted, stamp stays empty and the message goes out undated.
  if (localtime_r(&now, &local) != nullptr)
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line.append(message);
  writeLine(STDERR_FILENO, line);
}

void finishDespiteBrokenOutput() { g_finish_despite_broken_output = true; }

void exitNow(int status) {
  endIfStopped();
  if (g_broken[STDOUT_FILENO] || g_broken[STDERR_FILENO]) dieOfBrokenPipe();
  if (g_stdout_error != 0) {
    writeLine(STDERR_FILENO, pathError("write", "stdout", g_stdout_error).line());
    if (status == 0 || status == 3) status = 1;
  }
  _exit(status);
}

void failWithUsage(std::string_view error, const std::vector<std::string>& usage) {
  if (!error.empty()) writeLine(STDERR_FILENO, error);
  for (const std::string& line : usage) writeLine(STDERR_FILENO, line);
  exitNow(2);
}

void failWithLines(std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) printLine(line);
  exitNow(1);
}

void failWithError(const Error& error) { failWithLines({error.line()}); }

void failWithLog(std::string_view message) {
  logLine(message);
  exitNow(1);
}

void failOutOfMemory(std::string_view text) {
  static constexpr char kLine[] =
      "Memória insuficiente: a execução foi interrompida antes de terminar; nenhum arquivo ficou "
      "gravado pela metade\n";
  const char* data = text.empty() ? kLine : text.data();
  size_t left = text.empty() ? sizeof kLine - 1 : text.size();
  while (left > 0) {
    ssize_t written = sys::write(STDOUT_FILENO, data, left);
    if (written < 0 && errno == EPIPE) dieOfBrokenPipe();
    if (written <= 0) break;
    data += written;
    left -= static_cast<size_t>(written);
  }
  exitNow(1);
}
