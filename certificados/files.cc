#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "console.h"
#include "fd.h"
#include "sys.h"

namespace {

// The longest single write request; the rest follows in further requests.
constexpr size_t kMaxWrite = size_t{1} << 30;

// The most symbolic links followed at an output name, as many as the system
// itself follows in one path.
constexpr int kMaxLinks = 40;

// Attempts at a temporary name before giving up on replacing the file.
constexpr int kTempNameTries = 16;

// Only open, pread and write go through sys.h. The other calls here (stat,
// mkdir, fsync, ftruncate, fchown, fchmod, rename, unlink) are made once: on
// Linux they do not fail with EINTR for a process that catches no signal, as
// this one.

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

// Asks the system to write a directory's entries to disk. Best effort: by
// the time it is called the change is made, and a failure here leaves nothing
// the user could act on.
void syncDirectory(const char* dir) {
  UniqueFd fd(sys::open(*dir == '\0' ? "." : dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) fsync(fd.get());
}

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

// Writes all of contents to fd, at most kMaxWrite bytes per request. Empty
// contents still make one request, as any other size does. The error names
// the file as the user gave it.
std::optional<Error> writeAll(int fd, const std::string& name, const std::string& contents) {
  size_t done = 0;
  do {
    size_t chunk = std::min(contents.size() - done, kMaxWrite);
    ssize_t written = sys::write(fd, contents.data() + done, chunk);
    if (written < 0) return pathError("write", name, errno);
    done += static_cast<size_t>(written);
    if (written == 0 && done < contents.size()) return pathError("write", name, "unexpected EOF");
  } while (done < contents.size());
  return std::nullopt;
}

// Opens the name with create and truncate, links followed, and writes the
// contents through: what a device, a FIFO or a name whose file cannot be made
// beside it needs, and whose open reports every trouble with the name itself.
// A file that the open makes at new_at (when given) and that then fails to
// be written is removed again: a first run that fails leaves no file, as a
// replacement would.
std::optional<Error> writeThrough(const std::string& name, const std::string& contents,
                                  mode_t create_mode, const std::string* new_at = nullptr) {
  UniqueFd file(sys::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode));
  if (!file.valid()) return pathError("open", name, errno);
  std::optional<Error> error = writeAll(file.get(), name, contents);
  struct stat made;
  const bool made_known = new_at != nullptr && fstat(file.get(), &made) == 0;
  if (int close_errno = file.close(); !error && close_errno != 0)
    error = pathError("close", name, close_errno);
  if (error && made_known) {
    struct stat there;
    if (lstat(new_at->c_str(), &there) == 0 && there.st_dev == made.st_dev &&
        there.st_ino == made.st_ino)
      unlink(new_at->c_str());
  }
  return error;
}

// The whole contents of fd from its start; nullopt when they cannot be read.
std::optional<std::string> readAll(int fd) {
  std::string text;
  char buffer[16384];
  for (off_t at = 0;;) {
    ssize_t n = sys::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

// Writes contents over an existing regular file that cannot be replaced, and
// puts its old contents back when that fails part way: a full quota must not
// leave an empty key where a working one stood. The old contents are read
// first through the same descriptor; a file the user may write but not read
// is written as a plain open would, truncated first. A kill part way cannot be
// helped here.
std::optional<Error> writeInPlace(const std::string& name, const std::string& contents,
                                  mode_t create_mode) {
  UniqueFd file(sys::open(name.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC, create_mode));
  if (!file.valid()) {
    if (errno == EACCES) return writeThrough(name, contents, create_mode);
    return pathError("open", name, errno);
  }
  struct stat st;
  std::optional<std::string> old;
  if (fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) old = readAll(file.get());
  if (!old) {
    file.close();
    return writeThrough(name, contents, create_mode);
  }
  // New bytes go over the old ones, which need no new room on the disk, and
  // the file is cut to its new length only once they are all out.
  std::optional<Error> error = writeAll(file.get(), name, contents);
  if (!error && old->size() > contents.size() &&
      ftruncate(file.get(), static_cast<off_t>(contents.size())) != 0)
    error = pathError("write", name, errno);
  if (!error && fsync(file.get()) != 0) error = pathError("write", name, errno);
  if (error) {
    if (lseek(file.get(), 0, SEEK_SET) == 0 && !writeAll(file.get(), name, *old) &&
        ftruncate(file.get(), static_cast<off_t>(old->size())) == 0)
      fsync(file.get());
    return error;
  }
  if (int close_errno = file.close(); close_errno != 0)
    return pathError("close", name, close_errno);
  return std::nullopt;
}

// Everything up to and including the last slash: "a/b" -> "a/", "/b" -> "/",
// "b" -> "" (the working directory).
std::string directoryPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The file a write to an output name finally reaches, and what stands there.
struct Target {
  std::string path;
  bool exists = false;
  struct stat st {};
};

std::optional<std::string> readLink(const std::string& path, off_t size_hint) {
  std::string text(std::max<size_t>(static_cast<size_t>(size_hint), 255) + 1, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// Finds the file a write to name reaches, following the symbolic links there
// as the system's open would: each relative target taken from the link's own
// directory. Whether they are followed at all is the system's to say, asked
// with a status request that follows them: it refuses, as the open would,
// another user's link in a shared sticky directory (fs.protected_symlinks),
// so that such a link never decides where a private key lands. Any trouble
// with the name is the "open" error an open of it would give.
std::optional<Error> findTarget(const std::string& name, Target* target) {
  target->path = name;
  if (lstat(name.c_str(), &target->st) != 0) {
    if (errno != ENOENT) return pathError("open", name, errno);
    target->exists = false;
    return std::nullopt;
  }
  if (S_ISLNK(target->st.st_mode)) {
    struct stat followed;
    if (stat(name.c_str(), &followed) != 0 && errno != ENOENT)
      return pathError("open", name, errno);
  }
  for (int links = 0; S_ISLNK(target->st.st_mode); ++links) {
    if (links == kMaxLinks) return pathError("open", name, ELOOP);
    std::optional<std::string> link = readLink(target->path, target->st.st_size);
    if (!link) return pathError("open", name, errno);
    if (link->empty()) return pathError("open", name, ENOENT);
    target->path = (*link)[0] == '/' ? *link : directoryPart(target->path) + *link;
    // A link to "dir/" names a directory, which no open for writing creates.
    if (target->path.back() == '/') return pathError("open", name, EISDIR);
    if (lstat(target->path.c_str(), &target->st) != 0) {
      if (errno != ENOENT) return pathError("open", name, errno);
      target->exists = false;
      return std::nullopt;
    }
  }
  target->exists = true;
  return std::nullopt;
}

// The longest name a directory entry may have, as on every file system the
// servers use.
constexpr size_t kNameMax = 255;

// A new file under an unused name in a directory, removed when it goes unless
// it was kept: by the time an error ends the process, no such file is left.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.close();
    if (!path_.empty()) unlink(path_.c_str());
  }

  // Creates, in dir, "." + the file's name + ".sslpull-" and 16 hexadecimal
  // digits (the file's name shortened to fit), exclusively, so that nothing
  // already there (a file, a planted link) is ever opened, and so that one
  // left behind by a kill says which file it was for. False with errno set
  // when no name could be had.
  bool create(const std::string& dir, const std::string& file, mode_t mode) {
    constexpr size_t kSuffix = sizeof ".sslpull-" - 1 + 16;
    const std::string stem = "." + file.substr(0, kNameMax - kSuffix - 1);
    for (int tries = 0; tries < kTempNameTries; ++tries) {
      char suffix[32];
      snprintf(suffix, sizeof suffix, ".sslpull-%016llx", static_cast<unsigned long long>(nonce()));
      std::string path = dir + stem + suffix;
      int fd = sys::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_ = UniqueFd(fd);
        path_ = std::move(path);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Returns 0 or the errno of the failed close.
  int closeFd() { return fd_.close(); }
  // The file now stands under another name; nothing is to be removed.
  void keep() { path_.clear(); }

 private:
  static uint64_t nonce() {
    uint64_t value;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value))
      return value;
    // Without the kernel's random numbers: unpredictable enough for a name
    // that O_EXCL keeps safe anyway.
    static uint64_t counter = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
           (static_cast<uint64_t>(now.tv_sec) << 20) ^ ++counter;
  }

  UniqueFd fd_;
  std::string path_;
};

// How a file is written when it cannot be replaced whole.
enum class Fallback {
  kNone,          // replaced, or failed with the error to report
  kThrough,       // no regular file there, or a new one: the plain open
  kOverOldBytes,  // an existing regular file: written in place, its old bytes kept for a failure
};
struct Replacement {
  Fallback fallback = Fallback::kNone;
  std::optional<Error> error;
  // For kThrough to a file that does not exist yet: where the open makes it.
  std::string new_at;
};
// The outcome of a replacement that needs no writing in place.
Replacement ended(std::optional<Error> error) { return {Fallback::kNone, std::move(error), ""}; }
// No regular file at the name: written through the plain open.
const Replacement kWriteThrough{Fallback::kThrough, std::nullopt, ""};

// Writes the contents to a new file beside the one finally written, flushes
// it to disk and renames it over that one, so that the file is replaced whole
// or not at all: a full disk, an exceeded quota, a failing device or a kill
// part way leaves the old file as it was. Only what replacing needs and a
// write in place does not (a new file in the directory, the old owner given
// to it, the rename) sends the write in place when refused; every other
// failure is the write's.
Replacement replaceWhole(const std::string& name, const std::string& contents, mode_t create_mode) {
  Target target;
  if (auto error = findTarget(name, &target)) return ended(error);
  // Writing in place, when replacing is refused: over an old file's bytes, or
  // through the open that makes a new one.
  const Replacement in_place = target.exists ? Replacement{Fallback::kOverOldBytes, {}, ""}
                                             : Replacement{Fallback::kThrough, {}, target.path};
  struct stat old {};
  if (target.exists) {
    if (!S_ISREG(target.st.st_mode)) return kWriteThrough;
    // Whether the file may be written is asked of the system with the very
    // open a plain rewrite makes, minus the truncation: a file the user may
    // not write is refused with that open's error, never replaced behind the
    // user's back because the directory happens to be writable. What it
    // opens gives the mode and owner to keep.
    UniqueFd probe(sys::open(name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                             create_mode));
    if (!probe.valid()) return ended(pathError("open", name, errno));
    if (fstat(probe.get(), &old) != 0) return ended(pathError("open", name, errno));
    if (!S_ISREG(old.st_mode)) return kWriteThrough;
  }

  const std::string dir = directoryPart(target.path);
  TempFile temp;
  // A new file gets the mode asked for, narrowed by the umask, as its open
  // would give it. A replacement starts readable by its owner alone and gets
  // the old file's mode once its owner and group are settled.
  if (!temp.create(dir, target.path.substr(dir.size()), target.exists ? 0600 : create_mode)) {
    // A directory the user may not write, though the file itself may be.
    if (errno == EACCES || errno == EPERM) return in_place;
    return ended(pathError(target.exists ? "write" : "open", name, errno));
  }

  if (target.exists) {
    struct stat made;
    if (fstat(temp.fd(), &made) != 0) return ended(pathError("write", name, errno));
    // Owner and group first: a change of owner clears the set-id bits, which
    // the mode then restores.
    const uid_t uid = old.st_uid != made.st_uid ? old.st_uid : static_cast<uid_t>(-1);
    const gid_t gid = old.st_gid != made.st_gid ? old.st_gid : static_cast<gid_t>(-1);
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
        fchown(temp.fd(), uid, gid) != 0) {
      // Another user's file, or a group the user is not in.
      if (errno == EPERM) return in_place;
      return ended(pathError("write", name, errno));
    }
    if (fchmod(temp.fd(), old.st_mode & 07777) != 0) return ended(pathError("write", name, errno));
  }

  if (auto error = writeAll(temp.fd(), name, contents)) return ended(error);
  // What a full disk or a failing device holds back shows here at the latest.
  if (fsync(temp.fd()) != 0) return ended(pathError("write", name, errno));
  if (int close_errno = temp.closeFd(); close_errno != 0)
    return ended(pathError("close", name, close_errno));

  if (rename(temp.path().c_str(), target.path.c_str()) != 0) {
    // A sticky directory refusing to replace another user's file, or a file
    // mounted over its name: the file itself may still be written.
    if (errno == EPERM || errno == EACCES || errno == EBUSY) return in_place;
    return ended(pathError("write", name, errno));
  }
  temp.keep();
  syncDirectory(dir.c_str());
  return {};
}

}  // namespace

std::optional<Error> CreateDir(const std::string& path) {
  auto error = makeDirectories(path);
  if (error && (error->errnum == EEXIST || error->errnum == ENOTEMPTY)) return std::nullopt;
  return error;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::optional<Error> tryWriteFile(const std::string& name, const std::string& contents,
                                  mode_t create_mode) {
  Replacement replacement = replaceWhole(name, contents, create_mode);
  switch (replacement.fallback) {
    case Fallback::kNone:
      return replacement.error;
    case Fallback::kThrough:
      return writeThrough(name, contents, create_mode,
                          replacement.new_at.empty() ? nullptr : &replacement.new_at);
    case Fallback::kOverOldBytes:
      return writeInPlace(name, contents, create_mode);
  }
  return replacement.error;
}

void writeFile(const std::string& name, const std::string& contents, mode_t create_mode) {
  if (auto error = tryWriteFile(name, contents, create_mode)) failWithError(*error);
}
