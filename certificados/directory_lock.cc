#include "directory_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include <utility>

#include "sys.h"

std::optional<Error> lockDirectory(const std::string& dir, DirectoryLock* lock) {
  // Read-only is all a lock needs, and all a directory may be opened as.
  UniqueFd fd(sys::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return pathError("open", dir, errno);
  if (sys::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) {
      *lock = DirectoryLock();
      return std::nullopt;
    }
    return pathError("lock", dir, errno);
  }
  *lock = DirectoryLock(std::move(fd));
  return std::nullopt;
}
