#include "file_set.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "directories.h"
#include "fd.h"
#include "output_target.h"
#include "signals.h"
#include "sys.h"
#include "temp_file.h"

namespace {

// The longest single write request; the rest follows in further requests.
constexpr size_t kMaxWrite = size_t{1} << 30;

// What writeAll returns for a write that took no byte: "unexpected EOF".
constexpr int kShortWrite = -1;

// The error of a failed step on the file the user named.
Error fileError(const char* op, const std::string& name, int error) {
  return error == kShortWrite ? pathError(op, name, "unexpected EOF") : pathError(op, name, error);
}

// Writes all of bytes to fd, at most kMaxWrite bytes per request. Empty bytes
// still make one request, as any other size does. Returns 0, the errno of the
// failed write, or kShortWrite. Allocates nothing.
int writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  do {
    size_t chunk = std::min(bytes.size() - done, kMaxWrite);
    ssize_t written = sys::write(fd, bytes.data() + done, chunk);
    if (written < 0) return errno;
    done += static_cast<size_t>(written);
    if (written == 0 && done < bytes.size()) return kShortWrite;
  } while (done < bytes.size());
  return 0;
}

// The whole contents of fd from its start, into *text. Returns 0 or the errno
// of the failed read.
int readAll(int fd, std::string* text) {
  text->clear();
  char buffer[16384];
  for (off_t at = 0;;) {
    ssize_t n = sys::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) return errno;
    if (n == 0) return 0;
    text->append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

// Puts bytes over what an open regular file holds, from its start, flushed,
// and cuts it to their length only once they are all out: new bytes over old
// ones need no new room on the disk. Returns 0, an errno or kShortWrite.
// Allocates nothing.
int writeInPlace(int fd, const std::string& bytes) {
  if (lseek(fd, 0, SEEK_SET) != 0) return errno;
  if (int error = writeAll(fd, bytes); error != 0) return error;
  if (ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return errno;
  if (fsync(fd) != 0) return errno;
  return 0;
}

// What stands at one output and what writing it would do, as found before
// anything is written: what both the preview and the write decide from.
struct Inspection {
  OutputTarget target;
  // An existing file, open for reading and writing, or for writing alone
  // when it may not be read; st as fstat found it on this descriptor.
  UniqueFd file;
  struct stat st {};
  // Its old bytes, when it may be read: what is compared, and put back.
  std::optional<std::string> old;
  FileChange change = FileChange::kCreate;
};

std::optional<Error> inspect(const OutputFile& file, Inspection* in) {
  const std::string& name = file.name;
  if (auto error = resolveOutputTarget(name, &in->target)) return error;
  if (!in->target.exists) {
    in->change = FileChange::kCreate;
    return std::nullopt;
  }
  // Whether the file may be written is asked of the system with an open for
  // writing: a file the user may not write is refused with that open's
  // error, never replaced behind the user's back because the directory
  // happens to be writable. It reads the old contents too where the user
  // may. Never a link followed, never a FIFO waited on, and no O_CREAT: a
  // file swapped in since the check is caught below, not made or opened.
  const char* path = in->target.path.c_str();
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  in->file = UniqueFd(sys::open(path, O_RDWR | flags));
  if (!in->file.valid() && errno == EACCES) in->file = UniqueFd(sys::open(path, O_WRONLY | flags));
  if (!in->file.valid()) {
    if (errno == ELOOP) return swappedTarget(name);
    return pathError("open", name, errno);
  }
  if (fstat(in->file.get(), &in->st) != 0) return pathError("open", name, errno);
  if (!sameTarget(in->target.st, in->st)) return swappedTarget(name);
  if ((fcntl(in->file.get(), F_GETFL) & O_ACCMODE) == O_RDWR) {
    // Old bytes that cannot be read could not be put back after a later
    // failure, and the set would be left mixed: the run stops here instead.
    std::string old;
    if (int read_errno = readAll(in->file.get(), &old); read_errno != 0)
      return pathError("read", name, read_errno);
    in->old = std::move(old);
  }
  in->change = in->old == file.contents ? FileChange::kUnchanged : FileChange::kReplace;
  return std::nullopt;
}

// How one file of the set reaches its place.
enum class Method {
  kLeave,         // its bytes are already the new ones
  kRename,        // a new file prepared beside it, renamed over it
  kWriteInPlace,  // an existing file, written over through an open descriptor
};

// One file of the set, from its plan to its place. Not movable: the plans
// are made in place.
struct Plan {
  const OutputFile* file = nullptr;
  Inspection in;
  Method method = Method::kRename;
  // kRename: the new bytes, ready; and for an old file that may be read, the
  // old file under a second name (or a copy of it), ready to be renamed back.
  TempFile fresh, backup;
  // kRename: the directory, open to be flushed; whether this plan flushes
  // it (the first plan of each directory); its name for the error.
  UniqueFd dir;
  bool flushes_dir = false;
  std::string dir_name;
  // kWriteInPlace: the file, open for writing alone.
  UniqueFd writer;
  bool placed = false;  // in place, so a later failure must undo it
};

// Writes a new file beside the target with bytes, flushed and closed: with
// the owner, group and mode of the file found there (owner_of), or as
// created. Sets *refused, discarding the file, when that owner or group
// cannot be given: a reason to write in place instead.
std::optional<Error> writeTempFile(TempFile* temp, const struct stat* owner_of,
                                   const std::string& bytes, const std::string& name,
                                   bool* refused) {
  *refused = false;
  if (owner_of) {
    struct stat made;
    if (fstat(temp->fd(), &made) != 0) return pathError("write", name, errno);
    // Owner and group first: a change of owner clears the set-id bits, which
    // the mode then restores.
    const uid_t uid = owner_of->st_uid != made.st_uid ? owner_of->st_uid : static_cast<uid_t>(-1);
    const gid_t gid = owner_of->st_gid != made.st_gid ? owner_of->st_gid : static_cast<gid_t>(-1);
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
        fchown(temp->fd(), uid, gid) != 0) {
      // Root's file, or a group the user is not in.
      if (errno == EPERM) {
        temp->discard();
        *refused = true;
        return std::nullopt;
      }
      return pathError("write", name, errno);
    }
    if (fchmod(temp->fd(), owner_of->st_mode & 07777) != 0) return pathError("write", name, errno);
  }
  if (int error = writeAll(temp->fd(), bytes); error != 0) return fileError("write", name, error);
  // What a full disk or a failing device holds back shows here at the latest.
  if (fsync(temp->fd()) != 0) return pathError("write", name, errno);
  if (int error = temp->closeFd(); error != 0) return pathError("close", name, error);
  return std::nullopt;
}

// Opens the existing target for writing it in place: without following a
// link, and checked to be the file judged before.
std::optional<Error> openInPlace(Plan* plan) {
  const std::string& name = plan->file->name;
  plan->writer = UniqueFd(
      sys::open(plan->in.target.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!plan->writer.valid()) {
    if (errno == ELOOP) return swappedTarget(name);
    return pathError("open", name, errno);
  }
  struct stat st;
  if (fstat(plan->writer.get(), &st) != 0) return pathError("open", name, errno);
  if (!sameTarget(plan->in.target.st, st)) return swappedTarget(name);
  plan->method = Method::kWriteInPlace;
  return std::nullopt;
}

// Decides how the file reaches its place and acquires all it takes: its new
// file written and its old one kept under a second name, or its descriptor
// for writing in place, and its directory opened.
std::optional<Error> planFile(const OutputFile& file, Plan* plan) {
  plan->file = &file;
  const std::string& name = file.name;
  if (auto error = inspect(file, &plan->in)) return error;
  Inspection& in = plan->in;
  if (in.change == FileChange::kUnchanged) {
    plan->method = Method::kLeave;
    in.file.close();
    return std::nullopt;
  }
  const bool exists = in.target.exists;
  const std::string dir = directoryPart(in.target.path);
  // A replacement starts readable by its owner alone and gets the old file's
  // mode once its owner and group are settled; a new file gets the mode
  // asked for, narrowed by the umask, as its open would give it.
  if (int error =
          plan->fresh.create(dir, namePart(in.target.path), exists ? 0600 : file.create_mode);
      error != 0) {
    // A directory the user may not write, though the file itself may be.
    if (exists && (error == EACCES || error == EPERM)) return openInPlace(plan);
    return pathError(exists ? "write" : "open", name, error);
  }
  bool refused = false;
  if (auto error =
          writeTempFile(&plan->fresh, exists ? &in.st : nullptr, file.contents, name, &refused))
    return error;
  if (refused) return openInPlace(plan);
  // The old file stays, under a second name, until the set is in place, so
  // that putting it back is a rename, which needs no room on the disk: a hard
  // link of it, which writes nothing; where none can be made (a file system
  // without links, root's file under fs.protected_hardlinks), a copy of its
  // bytes with its mode and owner.
  if (in.old && plan->backup.linkTo(dir, namePart(in.target.path), in.target.path, in.st) != 0) {
    if (int error = plan->backup.create(dir, namePart(in.target.path), 0600); error != 0)
      return pathError("write", name, error);
    if (auto error = writeTempFile(&plan->backup, &in.st, *in.old, name, &refused)) return error;
    if (refused) return pathError("write", name, EPERM);
  }
  plan->dir_name = directoryOf(in.target.path);
  plan->dir = UniqueFd(sys::open(plan->dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!plan->dir.valid()) return pathError("open", plan->dir_name, errno);
  plan->method = Method::kRename;
  return std::nullopt;
}

// Puts one file of the set in place. Returns 0 or the errno of the failed
// call, with *op naming the step for its error. Allocates nothing.
int place(Plan* plan, const char** op) {
  *op = "write";
  switch (plan->method) {
    case Method::kLeave:
      return 0;
    case Method::kRename:
      if (int error = plan->fresh.renameOver(plan->in.target.path); error != 0) return error;
      break;
    case Method::kWriteInPlace: {
      const std::string& contents = plan->file->contents;
      int error = writeInPlace(plan->writer.get(), contents);
      if (error == 0 && (error = plan->writer.close()) != 0) *op = "close";
      if (error != 0) {
        // The old bytes go back at once, so that a full quota does not leave
        // an empty key where a working one stood; a kill part way cannot be
        // helped here. A file that may not be read has none to put back.
        if (plan->in.old) writeInPlace(plan->in.file.get(), *plan->in.old);
        return error;
      }
      break;
    }
  }
  plan->placed = true;
  return 0;
}

// Undoes what place did to one file: the old file back, or a new file gone.
// Best effort: the failure being reported is the one that matters. Allocates
// nothing.
void putBack(Plan* plan) {
  if (!plan->placed) return;
  plan->placed = false;
  const std::string& path = plan->in.target.path;
  if (plan->method == Method::kWriteInPlace) {
    if (plan->in.old) writeInPlace(plan->in.file.get(), *plan->in.old);
  } else if (!plan->in.target.exists) {
    unlink(path.c_str());
  } else if (!plan->backup.path().empty()) {
    plan->backup.renameOver(path);
  }
}

// Flushes the directories the renames changed; the first failure's plan
// and errno. Allocates nothing.
int flushDirectories(std::vector<Plan>& plans, size_t* failed) {
  int failure = 0;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (!plans[i].flushes_dir) continue;
    if (fsync(plans[i].dir.get()) != 0 && failure == 0) {
      failure = errno;
      *failed = i;
    }
  }
  return failure;
}

}  // namespace

std::optional<Error> writeFileSet(const std::vector<OutputFile>& files,
                                  std::vector<bool>* changed) {
  std::vector<Plan> plans(files.size());
  std::vector<bool> written(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    Plan& plan = plans[i];
    // A stop signal before the first rename is a failure like any other:
    // what was prepared goes, and the set stays as it was.
    if (stopSignal()) return ownLine("A gravação foi interrompida por um sinal");
    if (auto error = planFile(files[i], &plan)) return error;
    written[i] = plan.method != Method::kLeave;
    if (plan.method != Method::kRename) continue;
    // One flush for each directory, however many files land there.
    struct stat st;
    if (fstat(plan.dir.get(), &st) != 0) return pathError("open", plan.dir_name, errno);
    plan.flushes_dir = std::none_of(plans.begin(), plans.begin() + i, [&](const Plan& earlier) {
      struct stat seen;
      return earlier.flushes_dir && fstat(earlier.dir.get(), &seen) == 0 &&
             seen.st_dev == st.st_dev && seen.st_ino == st.st_ino;
    });
  }

  if (stopSignal()) return ownLine("A gravação foi interrompida por um sinal");
  // From the first rename on, nothing is allocated until the set is whole
  // again, old or new: running out of memory cannot strike between them.
  const char* op = nullptr;
  int failure = 0;
  size_t failed = 0;
  for (size_t i = 0; i < plans.size() && failure == 0; ++i) {
    failure = place(&plans[i], &op);
    failed = i;
  }
  bool directory_failed = false;
  if (failure == 0 && (failure = flushDirectories(plans, &failed)) != 0) directory_failed = true;
  if (failure != 0) {
    for (auto plan = plans.rbegin(); plan != plans.rend(); ++plan) putBack(&*plan);
    size_t ignored;
    flushDirectories(plans, &ignored);
    if (directory_failed) return pathError("fsync", plans[failed].dir_name, failure);
    return fileError(op, files[failed].name, failure);
  }
  if (changed) *changed = std::move(written);
  return std::nullopt;
}

std::optional<Error> previewFileSet(const std::vector<OutputFile>& files,
                                    std::vector<FileChange>* changes) {
  std::vector<FileChange> found;
  for (const OutputFile& file : files) {
    Inspection in;
    if (auto error = inspect(file, &in)) return error;
    // A new file can only be made where the directory lets the user make one:
    // writeFileSet's open would fail as this does.
    if (in.change == FileChange::kCreate) {
      const std::string dir = directoryOf(in.target.path);
      if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return pathError("open", file.name, errno);
    }
    found.push_back(in.change);
  }
  if (changes) *changes = std::move(found);
  return std::nullopt;
}
