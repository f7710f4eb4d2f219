#include "output_target.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The most symbolic links followed at an output name, as many as the system
// itself follows in one path.
constexpr int kMaxLinks = 40;

// Whether a link or a file of this owner may decide where, or into what, the
// user's files are written: the user's own, or root's, whom every account
// trusts anyway.
bool trustedOwner(uid_t uid) { return uid == geteuid() || uid == 0; }

// The target of the link at path, into *text. Returns 0 or the errno of the
// failed readlink.
int readLink(const std::string& path, off_t size_hint, std::string* text) {
  text->assign(std::max<size_t>(static_cast<size_t>(size_hint), 255) + 1, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), text->data(), text->size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < text->size()) {
      text->resize(static_cast<size_t>(n));
      return 0;
    }
    text->resize(text->size() * 2);
  }
}

// "O arquivo PATH" for the name itself, "O arquivo PATH, apontado pelo link NAME,"
// for a file reached through links (and so for "O link simbólico").
std::string named(const char* what, const std::string& name, const std::string& path) {
  return std::string(what) + " " + path +
         (path == name ? "" : ", apontado pelo link " + name + ",");
}

// What to do about a name that another account (or someone with root) put in
// the way: removing it blindly could hide an attack on the account.
const std::string kFindOwner = "veja quem o colocou ali antes de removê-lo";

// What a file that is no regular file is, for the line that refuses it.
const char* whatItIs(mode_t mode) {
  if (S_ISFIFO(mode)) return "é um pipe nomeado (FIFO)";
  if (S_ISSOCK(mode)) return "é um socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "é um dispositivo";
  return "é de um tipo desconhecido";
}

// Where path stands: its directory and whether another account may write it.
// Returns 0 or the errno of the failed stat.
int standing(const std::string& path, std::string* dir, struct stat* dir_st, bool* shared) {
  *dir = directoryOf(path);
  if (stat(dir->c_str(), dir_st) != 0) return errno;
  *shared = othersMayWrite(*dir_st);
  return 0;
}

const std::string kWhatToDo =
    "; remova-o ou grave as chaves em um diretório que só a sua conta possa alterar";

// In a directory another account may write: the refusal of a link not to be
// followed there, or of a file with a second name, if any.
std::optional<Error> untrustedWhereItStands(const std::string& name, const OutputTarget& target,
                                            const struct stat& dir_st) {
  const struct stat& st = target.st;
  if (S_ISLNK(st.st_mode)) {
    // Nobody makes a second name of a symbolic link but to pass it off as
    // someone else's: root's, made elsewhere for another purpose.
    if (st.st_nlink > 1)
      return ownLine(named("O link simbólico", name, target.path) +
                     " tem outro nome (link físico) em um diretório onde outras contas podem "
                     "gravar e não foi seguido; nenhum arquivo foi alterado" +
                     kWhatToDo);
    // As the kernel's fs.protected_symlinks does in a sticky directory: a link
    // counts as the user's choice only when it is the user's or belongs to
    // whoever owns the directory it stands in.
    if (st.st_uid != geteuid() && st.st_uid != dir_st.st_uid)
      return ownLine(named("O link simbólico", name, target.path) +
                     " é do root e fica em um diretório onde outras contas podem gravar, por "
                     "isso não foi seguido; nenhum arquivo foi alterado; troque-o por um link da "
                     "sua conta");
    return std::nullopt;
  }
  if (S_ISREG(st.st_mode) && st.st_nlink > 1)
    return ownLine(named("O arquivo", name, target.path) +
                   " tem outro nome (link físico) em um diretório onde outras contas podem "
                   "gravar, e outra conta poderia ler por ele o que fosse gravado; nenhum arquivo "
                   "foi alterado" +
                   kWhatToDo);
  return std::nullopt;
}

}  // namespace

bool othersMayWrite(const struct stat& st) {
  return !trustedOwner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::optional<Error> resolveOutputTarget(const std::string& name, OutputTarget* target) {
  target->path = name;
  target->exists = false;
  target->shared_dir = false;
  target->dir = directoryOf(name);
  if (lstat(name.c_str(), &target->st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return pathError("open", name, errno);
  }
  struct stat dir_st;
  for (int links = 0;; ++links) {
    if (int error = standing(target->path, &target->dir, &dir_st, &target->shared_dir); error != 0)
      return pathError("open", name, error);
    if (!S_ISLNK(target->st.st_mode)) break;
    // Another account's link at the name would steer the write, the key with
    // it, wherever she chose: into a file she reads, or over one of the
    // user's own (~/.ssh/authorized_keys).
    if (!trustedOwner(target->st.st_uid))
      return withKind(ownLine(named("O link simbólico", name, target->path) +
                              " pertence a outra conta e não foi seguido; nenhum arquivo foi "
                              "alterado; " +
                              kFindOwner),
                      ErrorKind::kOutputRefused);
    if (target->shared_dir) {
      if (auto refusal = untrustedWhereItStands(name, *target, dir_st))
        return withKind(*refusal, ErrorKind::kOutputRefused);
    }
    if (links == kMaxLinks) return pathError("open", name, ELOOP);
    std::string link;
    if (int link_errno = readLink(target->path, target->st.st_size, &link); link_errno != 0)
      return pathError("open", name, link_errno);
    if (link.empty()) return pathError("open", name, ENOENT);
    target->path = link[0] == '/' ? link : directoryPart(target->path) + link;
    // A link to "dir/" names a directory, which no open for writing creates.
    if (target->path.back() == '/') return pathError("open", name, EISDIR);
    if (lstat(target->path.c_str(), &target->st) != 0) {
      if (errno != ENOENT) return pathError("open", name, errno);
      // The file to be made: where it would stand still counts.
      standing(target->path, &target->dir, &dir_st, &target->shared_dir);
      return std::nullopt;
    }
  }
  target->exists = true;
  const mode_t mode = target->st.st_mode;
  // No open for writing takes a directory; saying so now keeps the rest of
  // the set as it is.
  if (S_ISDIR(mode)) return pathError("open", name, EISDIR);
  // Whatever is written to a FIFO or a socket goes to whoever reads it, and
  // a device is no place for a certificate either.
  if (!S_ISREG(mode))
    return withKind(ownLine(named("O arquivo", name, target->path) + " " + whatItIs(mode) +
                            ", não um arquivo comum; nenhum arquivo foi alterado; " + kFindOwner),
                    ErrorKind::kOutputRefused);
  // Another account's file: written in place, she would read the key; and
  // replacing it gives her nothing the user wants.
  if (!trustedOwner(target->st.st_uid))
    return withKind(ownLine(named("O arquivo", name, target->path) +
                            " pertence a outra conta; nenhum arquivo foi alterado; " + kFindOwner),
                    ErrorKind::kOutputRefused);
  if (target->shared_dir) {
    if (auto refusal = untrustedWhereItStands(name, *target, dir_st))
      return withKind(*refusal, ErrorKind::kOutputRefused);
  }
  return std::nullopt;
}

bool sameTarget(const struct stat& st, const struct stat& st_now) {
  return S_ISREG(st_now.st_mode) && trustedOwner(st_now.st_uid) && st_now.st_dev == st.st_dev &&
         st_now.st_ino == st.st_ino;
}

Error swappedTarget(const std::string& name) {
  return withKind(ownLine("O arquivo " + name +
                          " foi trocado por outro durante a gravação; nenhum arquivo foi "
                          "alterado; veja quem mais grava no diretório"),
                  ErrorKind::kOutputSwapped);
}

std::string directoryPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string namePart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string directoryOf(const std::string& path) {
  std::string dir = directoryPart(path);
  if (dir.size() > 1) dir.pop_back();
  return dir.empty() ? "." : dir;
}

std::optional<std::string> sharedKeyDirectoryWarning(const OutputTarget& target) {
  const std::string& dir = target.dir;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return std::nullopt;
  if (!trustedOwner(st.st_uid))
    return "Aviso: a chave privada " + target.path + " fica no diretório " + dir +
           ", que pertence a outra conta: ela pode removê-la ou trocá-la; mantenha as chaves em "
           "um diretório que só a sua conta possa alterar";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0) return std::nullopt;
  return "Aviso: outras contas podem gravar no diretório " + dir + ", onde fica a chave privada " +
         target.path +
         ", e podem ter conseguido lê-la, além de removê-la ou trocá-la; mantenha as chaves em "
         "um diretório que só a sua conta possa alterar";
}
