#include "file_set.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "directories.h"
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

// The longest name a directory entry may have, as on every file system the
// servers use.
constexpr size_t kNameMax = 255;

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

// Flushes what was written to fd. A file that has nothing to flush (a
// device, a FIFO: EINVAL) counts as flushed.
int flushFile(int fd) {
  if (fsync(fd) == 0 || errno == EINVAL) return 0;
  return errno;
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

// A new file under an unused name in a directory, removed when it goes unless
// it was kept: by the time an error ends the process, no such file is left.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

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
  // Closes and removes the file now.
  void discard() {
    fd_.close();
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
  }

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

// How one file of the set is put in place.
enum class Way {
  kUnchanged,  // its bytes are already the new ones
  kReplace,    // a new file prepared beside it, renamed over it
  kInPlace,    // an existing regular file written over, its old bytes kept for a failure
  kThrough,    // the plain open: no regular file there, or a new file that may not be made beside
};

// One file of the set, from its plan to its place.
struct Planned {
  const OutputFile* file = nullptr;
  Target target;
  Way way = Way::kReplace;
  // The old contents of an existing regular file, when it may be read: what
  // a failure puts back.
  std::optional<std::string> old;
  struct stat old_st {};           // its mode and owner, for a replacement of it
  std::unique_ptr<TempFile> temp;  // kReplace: the prepared file
  bool placed = false;             // in place, so a later failure must undo it
};

// A new file beside target holding contents, owned and moded as the old
// file (when old_st is given) or with create_mode, written and flushed: ready
// to be renamed over target. On failure returns the error, or sets
// *refused when replacing is refused for a reason writing in place does not
// share (the directory may not hold a new file; the old owner or group cannot
// be given). The error names the file as the user gave it.
std::optional<Error> prepareBeside(const Target& target, const std::string& name,
                                   const std::string& contents, mode_t create_mode,
                                   const struct stat* old_st, TempFile* temp, bool* refused) {
  *refused = false;
  const std::string dir = directoryPart(target.path);
  // A new file gets the mode asked for, narrowed by the umask, as its open
  // would give it. A replacement starts readable by its owner alone and gets
  // the old file's mode once its owner and group are settled.
  if (!temp->create(dir, target.path.substr(dir.size()), old_st ? 0600 : create_mode)) {
    // A directory the user may not write, though the file itself may be.
    if (errno == EACCES || errno == EPERM) {
      *refused = true;
      return std::nullopt;
    }
    return pathError(old_st ? "write" : "open", name, errno);
  }
  if (old_st) {
    struct stat made;
    if (fstat(temp->fd(), &made) != 0) return pathError("write", name, errno);
    // Owner and group first: a change of owner clears the set-id bits, which
    // the mode then restores.
    const uid_t uid = old_st->st_uid != made.st_uid ? old_st->st_uid : static_cast<uid_t>(-1);
    const gid_t gid = old_st->st_gid != made.st_gid ? old_st->st_gid : static_cast<gid_t>(-1);
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
        fchown(temp->fd(), uid, gid) != 0) {
      // Another user's file, or a group the user is not in.
      if (errno == EPERM) {
        temp->discard();
        *refused = true;
        return std::nullopt;
      }
      return pathError("write", name, errno);
    }
    if (fchmod(temp->fd(), old_st->st_mode & 07777) != 0) return pathError("write", name, errno);
  }
  if (auto error = writeAll(temp->fd(), name, contents)) return error;
  // What a full disk or a failing device holds back shows here at the latest.
  if (fsync(temp->fd()) != 0) return pathError("write", name, errno);
  if (int close_errno = temp->closeFd(); close_errno != 0)
    return pathError("close", name, close_errno);
  return std::nullopt;
}

// Decides how the file reaches its place, reading what stands there, and
// prepares the new file where it is renamed into place.
std::optional<Error> planFile(const OutputFile& file, Planned* plan) {
  plan->file = &file;
  const std::string& name = file.name;
  if (auto error = findTarget(name, &plan->target)) return error;
  const Target& target = plan->target;
  if (target.exists) {
    // No open for writing takes a directory; saying so now keeps the rest of
    // the set as it is.
    if (S_ISDIR(target.st.st_mode)) return pathError("open", name, EISDIR);
    if (!S_ISREG(target.st.st_mode)) {
      plan->way = Way::kThrough;
      return std::nullopt;
    }
    // Whether the file may be written is asked of the system with the very
    // open a plain rewrite makes, minus the truncation: a file the user may
    // not write is refused with that open's error, never replaced behind the
    // user's back because the directory happens to be writable. It reads the
    // old contents too where the user may; a file that may be written but not
    // read is opened for writing alone, and has nothing to compare or put
    // back.
    const int flags = O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd probe(sys::open(name.c_str(), O_RDWR | flags, file.create_mode));
    if (!probe.valid() && errno == EACCES)
      probe = UniqueFd(sys::open(name.c_str(), O_WRONLY | flags, file.create_mode));
    if (!probe.valid()) return pathError("open", name, errno);
    if (fstat(probe.get(), &plan->old_st) != 0) return pathError("open", name, errno);
    if (!S_ISREG(plan->old_st.st_mode)) {
      plan->way = Way::kThrough;
      return std::nullopt;
    }
    if ((fcntl(probe.get(), F_GETFL) & O_ACCMODE) == O_RDWR) {
      // Old bytes that cannot be read could not be put back after a later
      // failure, and the set would be left mixed: the run stops here instead.
      plan->old = readAll(probe.get());
      if (!plan->old) return pathError("read", name, errno);
    }
    if (plan->old == file.contents) {
      plan->way = Way::kUnchanged;
      return std::nullopt;
    }
  }
  plan->temp = std::make_unique<TempFile>();
  bool refused = false;
  if (auto error =
          prepareBeside(target, name, file.contents, file.create_mode,
                        target.exists ? &plan->old_st : nullptr, plan->temp.get(), &refused))
    return error;
  if (refused) plan->way = target.exists ? Way::kInPlace : Way::kThrough;
  return std::nullopt;
}

// Opens the name with create and truncate, links followed, and writes the
// contents through and flushes them: what a device, a FIFO or a name whose
// file cannot be made beside it needs, and whose open reports every trouble
// with the name itself.
std::optional<Error> writeThrough(const std::string& name, const std::string& contents,
                                  mode_t create_mode) {
  UniqueFd file(sys::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode));
  if (!file.valid()) return pathError("open", name, errno);
  std::optional<Error> error = writeAll(file.get(), name, contents);
  if (!error) {
    if (int flush_errno = flushFile(file.get()); flush_errno != 0)
      error = pathError("write", name, flush_errno);
  }
  if (int close_errno = file.close(); !error && close_errno != 0)
    error = pathError("close", name, close_errno);
  return error;
}

// Puts bytes over what an open regular file holds, from its start, flushed,
// and cuts it to their length only once they are all out: new bytes over old
// ones need no new room on the disk.
std::optional<Error> putBytes(int fd, const std::string& name, const std::string& bytes) {
  if (lseek(fd, 0, SEEK_SET) != 0) return pathError("write", name, errno);
  if (auto error = writeAll(fd, name, bytes)) return error;
  if (ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return pathError("write", name, errno);
  if (int flush_errno = flushFile(fd); flush_errno != 0)
    return pathError("write", name, flush_errno);
  return std::nullopt;
}

// Writes contents over the bytes of an existing regular file (putBytes).
// When that fails part way, the old bytes go back (old), so that a full quota
// does not leave an empty key where a working one stood; a kill part way
// cannot be helped here. A close that fails once the new bytes are out
// (a network file system reporting a write it lost) fails the set too, and
// the old bytes go back through a new descriptor: the file must not keep the
// new ones while the rest of the set is put back.
std::optional<Error> writeOver(const std::string& name, const std::string& contents,
                               const std::string& old) {
  UniqueFd file(sys::open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return pathError("open", name, errno);
  if (auto error = putBytes(file.get(), name, contents)) {
    putBytes(file.get(), name, old);
    return error;
  }
  if (int close_errno = file.close(); close_errno != 0) {
    UniqueFd again(sys::open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (again.valid()) putBytes(again.get(), name, old);
    return pathError("close", name, close_errno);
  }
  return std::nullopt;
}

// Puts one file of the set in place. A rename that the system refuses for
// a reason writing in place does not share sends the file to be written in
// place after all.
std::optional<Error> place(Planned* plan) {
  const OutputFile& file = *plan->file;
  switch (plan->way) {
    case Way::kUnchanged:
      return std::nullopt;
    case Way::kReplace:
      if (rename(plan->temp->path().c_str(), plan->target.path.c_str()) == 0) {
        plan->temp->keep();
        break;
      }
      // A sticky directory refusing to replace another user's file, or a
      // file mounted over its name: the file itself may still be written.
      if (errno != EPERM && errno != EACCES && errno != EBUSY)
        return pathError("write", file.name, errno);
      plan->temp->discard();
      plan->way = plan->target.exists ? Way::kInPlace : Way::kThrough;
      return place(plan);
    case Way::kInPlace:
      if (plan->old) {
        if (auto error = writeOver(file.name, file.contents, *plan->old)) return error;
        break;
      }
      // A file the user may write but not read is written as a plain open
      // would, truncated first: there is nothing to put back.
      plan->way = Way::kThrough;
      return place(plan);
    case Way::kThrough:
      if (auto error = writeThrough(file.name, file.contents, file.create_mode)) {
        // A file that the open made and that then failed to be written goes
        // again, as a failed replacement leaves none.
        if (!plan->target.exists) unlink(plan->target.path.c_str());
        return error;
      }
      break;
  }
  plan->placed = true;
  return std::nullopt;
}

// Undoes what place did to one file: the old bytes back, or a new file gone.
// Best effort: the failure being reported is the one that matters.
void putBack(Planned* plan) {
  if (!plan->placed) return;
  plan->placed = false;
  const OutputFile& file = *plan->file;
  if (!plan->target.exists) {
    unlink(plan->target.path.c_str());
    return;
  }
  if (!plan->old) return;  // nothing was read that could go back
  if (plan->way == Way::kReplace) {
    TempFile temp;
    bool refused = false;
    if (!prepareBeside(plan->target, file.name, *plan->old, file.create_mode, &plan->old_st, &temp,
                       &refused) &&
        !refused && rename(temp.path().c_str(), plan->target.path.c_str()) == 0)
      temp.keep();
    return;
  }
  writeOver(file.name, *plan->old, *plan->old);
}

// The directory a file's target stands in, as the user's path names it:
// "out/ex.crt" -> "out", "/ex.crt" -> "/", "ex.crt" -> ".".
std::string directoryName(const std::string& path) {
  std::string dir = directoryPart(path);
  if (dir.size() > 1) dir.pop_back();
  return dir.empty() ? "." : dir;
}

// Flushes each directory once; the first failure, named.
std::optional<Error> flushDirectories(const std::set<std::string>& dirs) {
  std::optional<Error> failure;
  for (const std::string& dir : dirs)
    if (int flush_errno = flushDirectory(dir); flush_errno != 0 && !failure)
      failure = pathError("fsync", dir, flush_errno);
  return failure;
}

}  // namespace

std::optional<Error> writeFileSet(const std::vector<OutputFile>& files,
                                  std::vector<bool>* changed) {
  std::vector<Planned> plans(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    if (auto error = planFile(files[i], &plans[i])) return error;

  // The directories whose entries change: where a file is renamed into, or
  // made.
  std::set<std::string> touched;
  std::optional<Error> error;
  for (Planned& plan : plans) {
    if ((error = place(&plan))) break;
    if (plan.placed && (plan.way == Way::kReplace || !plan.target.exists))
      touched.insert(directoryName(plan.target.path));
  }
  if (!error) error = flushDirectories(touched);
  if (error) {
    for (auto plan = plans.rbegin(); plan != plans.rend(); ++plan) putBack(&*plan);
    flushDirectories(touched);
    return error;
  }
  if (changed) {
    changed->clear();
    for (const Planned& plan : plans) changed->push_back(plan.way != Way::kUnchanged);
  }
  return std::nullopt;
}

std::optional<Error> tryWriteFile(const std::string& name, const std::string& contents,
                                  mode_t create_mode) {
  return writeFileSet({{name, contents, create_mode}});
}

// Preview
std::optional<Error> previewFileSet(const std::vector<OutputFile>& files,
                                    std::vector<FileChange>* changes) {
  changes->clear();
  for (const OutputFile& file : files) {
    Target target;
    if (auto error = findTarget(file.name, &target)) return error;
    if (!target.exists) {
      changes->push_back(FileChange::kCreate);
      continue;
    }
    if (S_ISDIR(target.st.st_mode)) return pathError("open", file.name, EISDIR);
    if (!S_ISREG(target.st.st_mode)) {
      changes->push_back(FileChange::kReplace);
      continue;
    }
    // The open planFile makes, without O_CREAT: the file is there, and an
    // open for writing that truncates nothing changes nothing.
    const int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd probe(sys::open(file.name.c_str(), O_RDWR | flags));
    if (!probe.valid() && errno == EACCES)
      probe = UniqueFd(sys::open(file.name.c_str(), O_WRONLY | flags));
    if (!probe.valid()) return pathError("open", file.name, errno);
    std::optional<std::string> old;
    if ((fcntl(probe.get(), F_GETFL) & O_ACCMODE) == O_RDWR) {
      old = readAll(probe.get());
      if (!old) return pathError("read", file.name, errno);
    }
    changes->push_back(old == file.contents ? FileChange::kUnchanged : FileChange::kReplace);
  }
  return std::nullopt;
}
