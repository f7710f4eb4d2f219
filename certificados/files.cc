#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "console.h"
#include "fd.h"
#include "sys.h"

namespace {

// The longest single write request; the rest follows in further requests.
constexpr size_t kMaxWrite = size_t{1} << 30;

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

// Missing ancestors are made outermost first, as a walk up from the path and
// back down. The walk remembers the missing levels by their lengths alone:
// holding a copy of each parent at once would cost memory in the square of the
// depth, and a path can be tens of thousands of levels deep.
std::optional<PathError> makeDirectories(const std::string& path) {
  Prefixes prefixes(path);
  std::vector<size_t> missing;  // innermost first
  size_t length = path.size();
  for (;;) {
    struct stat st;
    if (prefixes.call(length, [&](const char* p) { return sys::stat(p, &st); }) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return PathError("mkdir", path.substr(0, length), ENOTDIR);
    }
    missing.push_back(length);
    length = parentLength(path, length);
    if (length == 0) break;
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    if (prefixes.call(*level, [](const char* p) { return sys::mkdir(p, kDirMode); }) == 0) continue;
    const int mkdir_errno = errno;
    // "a/." and the like fail to be made although a directory stands there.
    struct stat st;
    if (prefixes.call(*level, [&](const char* p) { return sys::lstat(p, &st); }) == 0 &&
        S_ISDIR(st.st_mode))
      continue;
    return PathError("mkdir", path.substr(0, *level), mkdir_errno);
  }
  return std::nullopt;
}

}  // namespace

std::optional<PathError> CreateDir(const std::string& path) {
  auto error = makeDirectories(path);
  if (error && (error->errnum() == EEXIST || error->errnum() == ENOTEMPTY)) return std::nullopt;
  return error;
}

bool Exists(const std::string& path) {
  struct stat st;
  return sys::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::optional<PathError> tryWriteFile(const std::string& name, const std::string& contents,
                                      mode_t create_mode) {
  UniqueFd file(sys::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode));
  if (!file.valid()) return PathError("open", name, errno);

  std::optional<PathError> write_error;
  size_t done = 0;
  // Empty contents still make one request, as any other size does.
  do {
    size_t chunk = std::min(contents.size() - done, kMaxWrite);
    ssize_t written = sys::write(file.get(), contents.data() + done, chunk);
    if (written < 0) {
      write_error = PathError("write", name, errno);
      break;
    }
    done += static_cast<size_t>(written);
    if (written == 0 && done < contents.size()) {
      write_error = PathError("write", name, "unexpected EOF");
      break;
    }
  } while (done < contents.size());

  int close_errno = file.close();
  if (write_error) return write_error;
  if (close_errno != 0) return PathError("close", name, close_errno);
  return std::nullopt;
}

void writeFile(const std::string& name, const std::string& contents, mode_t create_mode) {
  if (auto error = tryWriteFile(name, contents, create_mode)) {
    printLine("Erro retornado " + error->text());
    exitNow(1);
  }
}
