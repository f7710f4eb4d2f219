#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "console.h"
#include "fd.h"
#include "sys.h"

namespace {

// The longest single write request; the rest follows in further requests.
constexpr size_t kMaxWrite = size_t{1} << 30;

// The parent part of a path: trailing slashes and the last name set aside,
// then what stands before the slash that preceded that name ("a/b/c/" ->
// "a/b", "a//b" -> "a/", "x" and "/x" -> "").
std::string parentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start <= 1) return "";
  return path.substr(0, start - 1);
}

std::optional<PathError> makeDirectories(const std::string& path) {
  struct stat st;
  if (sys::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError("mkdir", path, ENOTDIR);
  }
  if (std::string parent = parentOf(path); !parent.empty()) {
    if (auto error = makeDirectories(parent)) return error;
  }
  if (sys::mkdir(path.c_str(), kDirMode) == 0) return std::nullopt;
  const int mkdir_errno = errno;
  // "a/." and the like fail to be made although a directory stands there.
  if (sys::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  return PathError("mkdir", path, mkdir_errno);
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
