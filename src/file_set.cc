#include "file_set.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "fd.h"
#include "file_attributes.h"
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
  // An existing file, open for reading alone (for its status alone, O_PATH,
  // when it may not be read): comparing never opens an output for writing,
  // so that whoever watches for a file closed after writing sees nothing
  // while nothing changes. st as fstat found it on this descriptor.
  UniqueFd file;
  struct stat st {};
  // Its old bytes, when it may be read: what is compared, and put back.
  std::optional<std::string> old;
  FileChange change = FileChange::kCreate;
  // A replacement's dress: the mode set on the new file before its
  // attributes, the attributes copied onto it, and the mode it ends with
  // (the group's bits from the ACL, where one is copied).
  mode_t mode = 0;
  mode_t final_mode = 0;
  FileAttributes attributes;
  FileAttributes old_attributes;  // as the old file had them, for its copy
  bool narrows = false;           // final_mode allows less than the old file did
  // Written in place, it takes final_mode first; where only root could give
  // it that, the old mode stays, unless it would let others read the key.
  bool chmod_in_place = false;
  bool others_read = false;  // the old file lets others than final_mode allows read it
};

// "0644".
std::string octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A private file (the key, the .pem) is one made readable by its owner alone.
bool isPrivate(const OutputFile& file) { return (file.create_mode & 077) == 0; }

// What a replacement gets. A certificate or a chain gets the old file's mode
// and every attribute as they were. A private file's permission is decided,
// never copied, since the old file may be one another account renamed or
// linked there (the user's own 0644 certificate put at the key's name): its
// owner may read and write it, others nothing, ever; its group keeps read
// (from the mode, or from the ACL's mask, with the ACL's named entries) only
// in a directory no account but the user's and root's may write, and
// nothing otherwise, the ACL left behind. Its other attributes (the label,
// the user's own) are copied as they were. Adds the warning line when that
// allows less than the old file did.
void dress(const OutputFile& file, Inspection* in, std::vector<std::string>* warnings) {
  const mode_t old_mode = in->st.st_mode & 07777;
  in->attributes = in->old_attributes;
  if (!isPrivate(file)) {
    in->mode = in->final_mode = old_mode;
    return;
  }
  const bool keep_group = !in->target.shared_dir;
  in->mode = S_IRUSR | S_IWUSR;
  bool acl_dropped = false;
  auto acl = std::find_if(in->attributes.begin(), in->attributes.end(),
                          [](const auto& attribute) { return attribute.first == kAccessAcl; });
  if (acl != in->attributes.end()) {
    const std::optional<AclGrants> grants = aclGrants(acl->second);
    std::optional<std::string> kept = keep_group ? privateAcl(acl->second) : std::nullopt;
    if (kept) {
      acl->second = *kept;
      in->final_mode = in->mode | ((aclGrants(*kept)->group_class & 04) << 3);
    } else {
      acl_dropped = !grants || grants->named || grants->group_class != 0 || grants->other != 0;
      in->attributes.erase(acl);
      in->final_mode = in->mode;
    }
  } else {
    in->final_mode = in->mode | (keep_group ? old_mode & S_IRGRP : 0);
    in->mode = in->final_mode;
  }
  in->narrows = acl_dropped || (old_mode & 0777 & ~in->final_mode) != 0;
  in->others_read = acl_dropped || (old_mode & 044 & ~in->final_mode) != 0;
  in->chmod_in_place = in->narrows && (geteuid() == 0 || in->st.st_uid == geteuid());
  if (!in->narrows || in->change != FileChange::kReplace) return;
  std::string line =
      "Aviso: a chave privada " + in->target.path + " estava com permissão " + octal(old_mode) +
      (acl_dropped ? " e uma ACL que dava acesso a outras contas" : "") +
      "; a nova foi gravada com " + octal(in->final_mode) +
      ((in->final_mode & 070) != 0 ? ", legível só pela sua conta e pelo grupo do arquivo"
                                   : ", legível só pela sua conta");
  if (!keep_group) line += ", porque outras contas podem gravar no diretório " + in->target.dir;
  warnings->push_back(line);
}

std::optional<Error> inspect(const OutputFile& file, Inspection* in,
                             std::vector<std::string>* warnings) {
  const std::string& name = file.name;
  if (auto error = resolveOutputTarget(name, &in->target)) return error;
  if (!in->target.exists) {
    in->change = FileChange::kCreate;
    return std::nullopt;
  }
  // Read-only: the old bytes are compared, and kept to put back. Never a
  // link followed, never a FIFO waited on, and no O_CREAT: a file swapped in
  // since the check is caught below, not made or opened.
  const char* path = in->target.path.c_str();
  in->file = UniqueFd(sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const bool readable = in->file.valid();
  if (!readable && errno == EACCES)
    in->file = UniqueFd(sys::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!in->file.valid()) {
    if (errno == ELOOP) return swappedTarget(name);
    return pathError("open", name, errno);
  }
  if (fstat(in->file.get(), &in->st) != 0) return pathError("open", name, errno);
  if (!sameTarget(in->target.st, in->st)) return swappedTarget(name);
  // Whether the file may be written is asked of the system: a file the user
  // may not write is refused with the error its open for writing would give,
  // never replaced behind the user's back because the directory happens to
  // be writable.
  if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) return pathError("open", name, errno);
  if (readable) {
    // Old bytes that cannot be read could not be put back after a later
    // failure, and the set would be left mixed: the run stops here instead.
    std::string old;
    if (int read_errno = readAll(in->file.get(), &old); read_errno != 0)
      return pathError("read", name, read_errno);
    in->old = std::move(old);
    if (int error = readAttributes(in->file.get(), &in->old_attributes); error != 0)
      warnings->push_back("Aviso: não foi possível ler os atributos estendidos do arquivo " +
                          in->target.path + " (" + systemErrorText(error) +
                          "); o novo será gravado sem eles");
  }
  in->change = in->old == file.contents ? FileChange::kUnchanged : FileChange::kReplace;
  dress(file, in, warnings);
  // Root's file in the user's directory cannot be replaced by the user, only
  // written in place, and its mode only root may change: the key would be
  // written where others may read it.
  if (in->change == FileChange::kReplace && in->others_read && !in->chmod_in_place)
    return withKind(
        ownLine("O arquivo " + in->target.path + " é do root e está com permissão " +
                octal(in->st.st_mode) +
                ", que deixaria outras contas lerem a nova chave; nenhum arquivo foi alterado; "
                "peça ao administrador que o remova ou que mude a permissão para 0600"),
        ErrorKind::kOutputRefused);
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
  // kRename: the new bytes, ready; and for an old file, the old file under a
  // second name (or a copy of it), ready to be renamed back.
  TempFile fresh, backup;
  // kRename: the directory, open to be flushed; whether this plan flushes
  // it (the first plan of each directory); its name for the error.
  UniqueFd dir;
  bool flushes_dir = false;
  std::string dir_name;
  // kWriteInPlace: the file, open for writing alone, and a second
  // descriptor of it to write the old bytes back with once the first is
  // closed.
  UniqueFd writer, rewriter;
  bool placed = false;  // in place, so a later failure must undo it
};

// How a new file beside the target is dressed before its bytes go in: with
// the owner and group of the file found there (owner_of), then mode, then
// the attributes; or, without owner_of, as created.
struct Dress {
  const struct stat* owner_of = nullptr;
  mode_t mode = 0;
  const FileAttributes* attributes = nullptr;
};

// Writes a new file beside the target with bytes, dressed, flushed and
// closed. Sets *refused, discarding the file, when that owner or group cannot
// be given: a reason to write in place instead. The attributes that could
// not be set go into *failed, with the errno of the first in *failed_errno
// and the mode the file has in *mode_now: the file is kept without them.
std::optional<Error> writeTempFile(TempFile* temp, const Dress& dress, const std::string& bytes,
                                   const std::string& name, bool* refused,
                                   std::vector<std::string>* failed = nullptr,
                                   int* failed_errno = nullptr, mode_t* mode_now = nullptr) {
  *refused = false;
  if (dress.owner_of) {
    const struct stat* owner_of = dress.owner_of;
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
    // The mode before the ACL: the ACL then sets the group's bits from its
    // own mask, where a mode set after it would turn the mask into whatever
    // those bits said.
    if (fchmod(temp->fd(), dress.mode) != 0) return pathError("write", name, errno);
    if (dress.attributes) {
      std::vector<std::string> not_set;
      int error = writeAttributes(temp->fd(), *dress.attributes, &not_set);
      if (error != 0 && failed) {
        *failed = std::move(not_set);
        *failed_errno = error;
        struct stat now;
        *mode_now = fstat(temp->fd(), &now) == 0 ? now.st_mode & 07777 : dress.mode;
      }
    }
  }
  if (int error = writeAll(temp->fd(), bytes); error != 0) return fileError("write", name, error);
  // What a full disk or a failing device holds back shows here at the latest.
  if (fsync(temp->fd()) != 0) return pathError("write", name, errno);
  if (int error = temp->closeFd(); error != 0) return pathError("close", name, error);
  return std::nullopt;
}

// The warning for attributes of the old file that the new one could not get.
std::string attributesNotCopied(const std::string& path, const std::vector<std::string>& names,
                                int error, mode_t mode) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return "Aviso: não foi possível copiar para o novo arquivo " + path +
         (names.size() == 1 ? " o atributo estendido " : " os atributos estendidos ") + list +
         " do antigo (" + systemErrorText(error) + "); ele foi gravado sem " +
         (names.size() == 1 ? "esse atributo" : "esses atributos") + ", com permissão " +
         octal(mode);
}

// The refusal of an existing file that could not be put back after a later
// failure: its old bytes may not be read, so no copy of them can be made,
// and no second name could be given to it either (link_error, or 0 for a
// file written in place, which keeps no second name).
Error noWayBack(const std::string& name, int link_error) {
  std::string text = "O arquivo " + name + " não pode ser lido";
  if (link_error != 0)
    text += " nem ganhar um segundo nome no diretório (" + systemErrorText(link_error) + ")";
  return ownLine(
      text +
      ", e por isso não poderia ser reposto se a gravação falhasse no meio; nenhum arquivo foi "
      "alterado; permita que sua conta leia o arquivo e rode de novo");
}

// Opens the existing target for writing it in place: without following a
// link, and checked to be the file judged before. An old file whose bytes
// were not read is refused: a failed write in place could not put them back.
std::optional<Error> openInPlace(Plan* plan) {
  const std::string& name = plan->file->name;
  if (!plan->in.old) return noWayBack(name, 0);
  plan->writer = UniqueFd(
      sys::open(plan->in.target.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!plan->writer.valid()) {
    if (errno == ELOOP) return swappedTarget(name);
    return pathError("open", name, errno);
  }
  struct stat st;
  if (fstat(plan->writer.get(), &st) != 0) return pathError("open", name, errno);
  if (!sameTarget(plan->in.target.st, st)) return swappedTarget(name);
  plan->rewriter = UniqueFd(fcntl(plan->writer.get(), F_DUPFD_CLOEXEC, 0));
  if (!plan->rewriter.valid()) return pathError("open", name, errno);
  plan->method = Method::kWriteInPlace;
  return std::nullopt;
}

// Decides how the file reaches its place and acquires all it takes: its new
// file written and its old one kept under a second name, or its descriptor
// for writing in place, and its directory opened.
std::optional<Error> planFile(const OutputFile& file, Plan* plan,
                              std::vector<std::string>* warnings) {
  plan->file = &file;
  const std::string& name = file.name;
  if (auto error = inspect(file, &plan->in, warnings)) return error;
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
  std::vector<std::string> not_copied;
  int not_copied_errno = 0;
  mode_t mode_now = 0;
  const Dress fresh_dress = exists ? Dress{&in.st, in.mode, &in.attributes} : Dress{};
  if (auto error = writeTempFile(&plan->fresh, fresh_dress, file.contents, name, &refused,
                                 &not_copied, &not_copied_errno, &mode_now))
    return error;
  if (refused) return openInPlace(plan);
  if (!not_copied.empty())
    warnings->push_back(
        attributesNotCopied(in.target.path, not_copied, not_copied_errno, mode_now));
  // Every old file stays, under a second name, until the set is in place, so
  // that putting it back is a rename, which needs no room on the disk: a hard
  // link of it, which writes nothing and needs no right to read it; where
  // none can be made (a file system without links, root's file under
  // fs.protected_hardlinks), a copy of its bytes with its mode and owner,
  // which only a file that could be read can have.
  if (exists) {
    if (int link_error = plan->backup.linkTo(dir, namePart(in.target.path), in.target.path, in.st);
        link_error != 0 && !in.old)
      return noWayBack(name, link_error);
  }
  if (exists && plan->backup.path().empty()) {
    if (int error = plan->backup.create(dir, namePart(in.target.path), 0600); error != 0)
      return pathError("write", name, error);
    const Dress as_it_was{&in.st, static_cast<mode_t>(in.st.st_mode & 07777), &in.old_attributes};
    if (auto error = writeTempFile(&plan->backup, as_it_was, *in.old, name, &refused)) return error;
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
      const Inspection& in = plan->in;
      // A key written in place gets its decided mode before its bytes.
      int error = 0;
      if (in.chmod_in_place && fchmod(plan->writer.get(), in.final_mode) != 0) error = errno;
      if (error == 0) error = writeInPlace(plan->writer.get(), contents);
      if (error == 0 && (error = plan->writer.close()) != 0) *op = "close";
      if (error != 0) {
        // The old bytes go back at once, so that a full quota does not leave
        // an empty key where a working one stood; a kill part way cannot be
        // helped here. A file that may not be read has none to put back.
        if (in.old) writeInPlace(plan->rewriter.get(), *in.old);
        if (in.chmod_in_place) fchmod(plan->rewriter.get(), in.st.st_mode & 07777);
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
    if (plan->in.old) writeInPlace(plan->rewriter.get(), *plan->in.old);
    if (plan->in.chmod_in_place) fchmod(plan->rewriter.get(), plan->in.st.st_mode & 07777);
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

// The plans of a prepared set, one for each file, made in place.
struct PreparedSet::Plans {
  explicit Plans(const std::vector<OutputFile>& files) : files(files), plans(files.size()) {}
  const std::vector<OutputFile>& files;
  std::vector<Plan> plans;
  std::vector<FileChange> changes;
  std::vector<std::string> warnings;
  bool prepared = false;
  bool committed = false;
};

PreparedSet::PreparedSet() = default;
PreparedSet::~PreparedSet() { discard(); }

std::optional<Error> prepareFileSet(const std::vector<OutputFile>& files, PreparedSet* set) {
  set->discard();
  set->plans_ = std::make_unique<PreparedSet::Plans>(files);
  std::vector<Plan>& plans = set->plans_->plans;
  std::vector<FileChange> changes(files.size());
  std::vector<std::string> lines;
  for (size_t i = 0; i < files.size(); ++i) {
    Plan& plan = plans[i];
    // A stop signal before the first rename is a failure like any other:
    // what was prepared goes, and the set stays as it was.
    if (stopSignal()) return ownLine("A gravação foi interrompida por um sinal");
    if (auto error = planFile(files[i], &plan, &lines)) return error;
    changes[i] = plan.method == Method::kLeave ? FileChange::kUnchanged
                 : plan.in.target.exists       ? FileChange::kReplace
                                               : FileChange::kCreate;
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
  set->plans_->changes = std::move(changes);
  set->plans_->warnings = std::move(lines);
  set->plans_->prepared = true;
  return std::nullopt;
}

bool PreparedSet::changesAnything() const {
  return plans_ && plans_->prepared &&
         std::any_of(plans_->changes.begin(), plans_->changes.end(),
                     [](FileChange change) { return change != FileChange::kUnchanged; });
}

const std::vector<FileChange>& PreparedSet::changes() const {
  static const std::vector<FileChange> kNone;
  return plans_ && plans_->prepared ? plans_->changes : kNone;
}

const std::vector<std::string>& PreparedSet::warnings() const {
  static const std::vector<std::string> kNone;
  return plans_ && plans_->prepared ? plans_->warnings : kNone;
}

std::optional<Error> PreparedSet::commit(std::vector<bool>* changed) {
  if (!plans_ || !plans_->prepared || plans_->committed)
    return ownLine("A gravação não foi preparada; nenhum arquivo foi alterado");
  plans_->committed = true;
  std::vector<Plan>& plans = plans_->plans;
  const std::vector<OutputFile>& files = plans_->files;
  std::vector<bool> written(files.size());
  for (size_t i = 0; i < files.size(); ++i) written[i] = plans[i].method != Method::kLeave;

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

void PreparedSet::discard(std::vector<NotRemoved>* not_removed) {
  if (!plans_) return;
  // Whatever was not renamed into place goes now: the new files of a set
  // that failed or was never committed, the second names of the old files.
  // One that stays says so.
  for (Plan& plan : plans_->plans) {
    for (TempFile* temp : {&plan.fresh, &plan.backup}) {
      std::string path = temp->path();
      if (int err = temp->discard(); err != 0 && not_removed)
        not_removed->push_back({std::move(path), err});
    }
  }
  plans_.reset();
}

std::optional<std::string> sharedDirectoryWarning(const std::vector<OutputFile>& files) {
  for (const OutputFile& file : files) {
    if (!isPrivate(file)) continue;
    OutputTarget target;
    if (resolveOutputTarget(file.name, &target)) continue;
    if (auto warning = sharedKeyDirectoryWarning(target)) return warning;
  }
  return std::nullopt;
}

std::optional<Error> writeFileSet(const std::vector<OutputFile>& files, std::vector<bool>* changed,
                                  std::vector<std::string>* warnings,
                                  std::vector<NotRemoved>* not_removed) {
  PreparedSet set;
  std::optional<Error> error = prepareFileSet(files, &set);
  if (!error) error = set.commit(changed);
  if (!error && warnings) *warnings = set.warnings();
  set.discard(not_removed);
  return error;
}

std::optional<Error> previewFileSet(const std::vector<OutputFile>& files,
                                    std::vector<FileChange>* changes,
                                    std::vector<std::string>* warnings) {
  std::vector<FileChange> found;
  std::vector<std::string> lines;
  for (const OutputFile& file : files) {
    Inspection in;
    if (auto error = inspect(file, &in, &lines)) return error;
    // A new file can only be made where the directory lets the user make one:
    // writeFileSet's open would fail as this does.
    if (in.change == FileChange::kCreate) {
      const std::string dir = directoryOf(in.target.path);
      if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return pathError("open", file.name, errno);
    }
    // An old file that may not be read would be written in place where no
    // new file may be made beside it, with nothing to put back.
    if (in.change == FileChange::kReplace && !in.old &&
        faccessat(AT_FDCWD, directoryOf(in.target.path).c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      return noWayBack(file.name, 0);
    found.push_back(in.change);
  }
  if (changes) *changes = std::move(found);
  if (warnings) *warnings = std::move(lines);
  return std::nullopt;
}
