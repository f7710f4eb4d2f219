#include "directory_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

#include "console.h"
#include "sys.h"

namespace {

// How long a run waits for the lock before it says that it is waiting, and
// how often it tries in that time.
constexpr int kQuietWaitMs = 1000;
constexpr int kTryEveryMs = 10;

}  // namespace

std::optional<Error> lockDirectory(const std::string& dir, DirectoryLock* lock) {
  // Read-only is all a lock needs, and all a directory may be opened as.
  UniqueFd fd(sys::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return pathError("open", dir, errno);
  int result = sys::flock(fd.get(), LOCK_EX | LOCK_NB);
  // Held by another: a run of a second or so goes by unannounced; a longer
  // wait is said once, so that a run that seems stuck says why.
  for (int waited = 0; result != 0 && errno == EWOULDBLOCK; waited += kTryEveryMs) {
    if (waited >= kQuietWaitMs) {
      writeLine(STDERR_FILENO, "Aguardando a trava do diretório " + dir +
                                   ", em uso por outra execução do sslpull");
      result = sys::flock(fd.get(), LOCK_EX);
      break;
    }
    sys::sleepMs(kTryEveryMs);
    result = sys::flock(fd.get(), LOCK_EX | LOCK_NB);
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
