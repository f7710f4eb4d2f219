/*
 * Keeps the debt of a reload as a marker file, so that it outlives the process. One ownership test
 * decides both whether a marker counts and whether recording must first remove what stands there.
 */
#include "owed_reload.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "directories.h"
#include "fd.h"
#include "file_set.h"
#include "sys.h"

namespace {

bool trusted(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0);
}

}  // namespace

std::string owedReloadPath(const std::string& dir) { return dir + "/" + kOwedReloadName; }

bool reloadOwed(const std::string& dir) {
  // O_NONBLOCK: a FIFO planted at the name must not hold the run up.
  UniqueFd fd(sys::open(owedReloadPath(dir).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  return fd.valid() && fstat(fd.get(), &st) == 0 && trusted(st);
}

std::optional<Error> recordOwedReload(const std::string& dir) {
  const std::string path = owedReloadPath(dir);
  struct stat st;
  // lstat looks at a link itself, so a link is never a regular file here, and unlink takes the
  // link and leaves its target.
  if (lstat(path.c_str(), &st) == 0 && !trusted(st) && unlink(path.c_str()) != 0)
    return pathError("remove", path, errno);
  return writeFileSet({{path, kOwedReloadText, 0600}});
}

std::optional<Error> clearOwedReload(const std::string& dir) {
  const std::string path = owedReloadPath(dir);
  if (unlink(path.c_str()) != 0) {
    // Nothing was removed, so there is no directory change to flush.
    if (errno == ENOENT) return std::nullopt;
    return pathError("remove", path, errno);
  }
  if (int err = flushDirectory(dir)) return pathError("fsync", dir, err);
  return std::nullopt;
}
