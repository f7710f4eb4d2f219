#include "directories.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd.h"
#include "sys.h"

namespace {

int flush(const char* dir) {
  UniqueFd fd(sys::open(*dir == '\0' ? "." : dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return fsync(fd.get()) == 0 ? 0 : errno;
}

// Flushes the directory named by the first `length` bytes of path, the one
// that holds the path's first name when length is 0. Best effort: what it
// flushes is made by then, a failure leaves nothing the user could act on, and
// the files written into it flush it again.
void flushLevel(std::string* path, size_t length) {
  if (length == 0) {
    flush((*path)[0] == '/' ? "/" : ".");
    return;
  }
  const char saved = (*path)[length];
  (*path)[length] = '\0';
  flush(path->c_str());
  (*path)[length] = saved;
}

}  // namespace

// One pass from the first name to the last in a single buffer: each level is
// the path up to the slash before the next name, handed to mkdir by putting a
// NUL there for the call (a copy of every level at once would cost memory in
// the square of the depth, and a path can be tens of thousands of levels
// deep). A level that exists is passed through when it is a directory. Each
// directory made is flushed, and so is the one that holds it, so that after a
// power loss the files written into them do not vanish with them.
std::optional<Error> makeDirectories(const std::string& path) {
  std::string levels = path;
  size_t parent = 0, made = 0;  // lengths: the level before, the last one made
  for (size_t end = 0;; ++end) {
    const bool last = end == levels.size();
    if (!last &&
        (end == 0 || levels[end] != '/' || levels[end + 1] == '/' || levels[end + 1] == '\0'))
      continue;
    const char saved = levels[end];
    levels[end] = '\0';
    struct stat st;
    int failed = 0;
    if (mkdir(levels.c_str(), kDirMode) == 0)
      made = end;
    else if (const int mkdir_errno = errno; stat(levels.c_str(), &st) != 0)
      failed = mkdir_errno;  // nothing there, or a dangling link or a loop
    else if (!S_ISDIR(st.st_mode))
      failed = ENOTDIR;
    levels[end] = saved;
    if (made == end && made > 0) flushLevel(&levels, parent);
    if (failed != 0 || last) {
      if (made > 0) flushLevel(&levels, made);
      if (failed == 0 || failed == EEXIST || failed == ENOTEMPTY) return std::nullopt;
      return pathError("mkdir", std::string_view(levels).substr(0, end), failed);
    }
    parent = end;
  }
}

int flushDirectory(const std::string& dir) { return flush(dir.c_str()); }
