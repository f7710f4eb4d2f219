#include "directory_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "child_start.h"
#include "console.h"
#include "signals.h"
#include "sys.h"

namespace {

// How long a run waits for the lock before it says that it is waiting, and
// how often it tries: often at first, when the holder is most likely a run
// about to finish, then ten times a second.
constexpr int kQuietWaitMs = 1000;
constexpr int kTryEveryMs = 10;
constexpr int kTryLaterEveryMs = 100;

long long nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Sleeps for ms, or until a stop signal comes (signals.h).
void pauseUnlessStopped(int ms) {
  pollfd wake = {wakeFd(), POLLIN, 0};
  if (wake.fd < 0) {
    sys::sleepMs(ms);
  } else if (poll(&wake, 1, ms) > 0) {
    drainWakeups();
  }
}

}  // namespace

std::optional<Error> lockDirectory(const std::string& dir, DirectoryLock* lock,
                                   unsigned timeout_s) {
  // Read-only is all a lock needs, and all a directory may be opened as.
  UniqueFd fd(sys::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return pathError("open", dir, errno);
  // Held by another: a wait of a second or so goes by unannounced; a longer
  // one is said once, so that a run that seems stuck says why. The holder is
  // whoever could open the directory: another run of sslpull most likely,
  // but any program of any account may take the lock of a directory it can
  // read, so the wait is bounded.
  const long long start = nowMs();
  bool said = false;
  int result;
  while ((result = sys::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EWOULDBLOCK) {
    if (stopSignal())
      return ownLine("A espera pela trava do diretório " + dir + " foi interrompida");
    const long long waited = nowMs() - start;
    if (timeout_s > 0 && waited >= 1000LL * timeout_s) {
      Error error =
          ownLine("A trava do diretório " + dir + " não foi liberada em " + secondsText(timeout_s) +
                  "; nenhum arquivo foi alterado. Veja qual programa a "
                  "mantém (por exemplo com lslocks) e tente de novo");
      error.timed_out = true;
      return error;
    }
    if (!said && waited >= kQuietWaitMs) {
      writeLine(STDERR_FILENO, "Aguardando a trava do diretório " + dir +
                                   ", em uso por outra execução do sslpull ou por outro programa");
      said = true;
    }
    pauseUnlessStopped(waited < kQuietWaitMs ? kTryEveryMs : kTryLaterEveryMs);
  }
  if (result != 0) {
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) {
      *lock = DirectoryLock();
      return std::nullopt;
    }
    return pathError("lock", dir, errno);
  }
  *lock = DirectoryLock(std::move(fd));
  return std::nullopt;
}
