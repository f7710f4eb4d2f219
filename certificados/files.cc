#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>
#include <vector>

#include "fd.h"
#include "sys.h"

namespace {

// The length of the parent part of the first `length` bytes of path: trailing
// slashes and the last name set aside, then what stands before the slash that
// preceded that name ("a/b/c/" -> "a/b", "a//b" -> "a/", "x" and "/x" -> 0).
// Always a prefix of the path, so a length is all it takes to name it.
size_t parentLength(const std::string& path, size_t length) {
  size_t end = length;
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start <= 1) return 0;
  return start - 1;
}

// A path whose prefixes are handed to the system in place: the byte after the
// prefix is set to NUL for the call and put back after it, so that no prefix
// is ever copied.
class Prefixes {
 public:
  explicit Prefixes(std::string path) : path_(std::move(path)) {}

  template <typename Call>
  int call(size_t length, Call fn) {
    const char saved = path_[length];
    path_[length] = '\0';
    const int result = fn(path_.c_str());
    const int saved_errno = errno;
    path_[length] = saved;
    errno = saved_errno;
    return result;
  }

 private:
  std::string path_;
};

// Best effort for the directories made: by the time it is called they are
// made, and a failure here leaves nothing the user could act on; the files
// written into them flush them again.
void syncDirectory(const char* dir) { flushDirectory(*dir == '\0' ? "." : dir); }

// Missing ancestors are made outermost first, as a walk up from the path and
// back down. The walk remembers the missing levels by their lengths alone:
// holding a copy of each parent at once would cost memory in the square of the
// depth, and a path can be tens of thousands of levels deep. What it made is
// flushed to disk, each new directory and the one that holds the outermost,
// so that after a power loss the files written into them do not vanish with
// them.
std::optional<Error> makeDirectories(const std::string& path) {
  Prefixes prefixes(path);
  std::vector<size_t> missing;  // innermost first
  size_t length = path.size();
  for (;;) {
    struct stat st;
    if (prefixes.call(length, [&](const char* p) { return stat(p, &st); }) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return pathError("mkdir", std::string_view(path).substr(0, length), ENOTDIR);
    }
    missing.push_back(length);
    length = parentLength(path, length);
    if (length == 0) break;
  }
  std::optional<Error> error;
  bool made = false;
  auto level = missing.rbegin();
  for (; level != missing.rend(); ++level) {
    if (prefixes.call(*level, [](const char* p) { return mkdir(p, kDirMode); }) == 0) {
      made = true;
      continue;
    }
    const int mkdir_errno = errno;
    // "a/." and the like fail to be made although a directory stands there.
    struct stat st;
    if (prefixes.call(*level, [&](const char* p) { return lstat(p, &st); }) == 0 &&
        S_ISDIR(st.st_mode))
      continue;
    error = pathError("mkdir", std::string_view(path).substr(0, *level), mkdir_errno);
    break;
  }
  if (made) {
    auto sync = [](const char* p) {
      syncDirectory(p);
      return 0;
    };
    if (const size_t parent = parentLength(path, missing.back()); parent > 0)
      prefixes.call(parent, sync);
    else
      syncDirectory(path[0] == '/' ? "/" : ".");
    for (auto done = missing.rbegin(); done != level; ++done) prefixes.call(*done, sync);
  }
  return error;
}

}  // namespace

std::optional<Error> CreateDir(const std::string& path) {
  auto error = makeDirectories(path);
  if (error && (error->errnum == EEXIST || error->errnum == ENOTEMPTY)) return std::nullopt;
  return error;
}

int flushDirectory(const std::string& dir) {
  UniqueFd fd(sys::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return fsync(fd.get()) == 0 ? 0 : errno;
}
