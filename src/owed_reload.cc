/*
 * Writes, finds and removes the marker files that remember an -exec command still to be run. A
 * marker's name comes from a hash of the command, and its bytes end in a token of the run.
 * recordOwedReload puts one in place through a temporary file and notes its identity in a Marker.
 * clearOwedReload later looks at the name again with findMarker and unlinks the file only if
 * identity and bytes still match that note. The disk holds the state between runs; nothing is kept
 * in globals here.
 */
#include "owed_reload.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "directories.h"
#include "fd.h"
#include "sys.h"
#include "temp_file.h"

namespace {

// The marker of earlier versions, and the start of a command's own.
constexpr char kOldOwedReloadName[] = ".sslpull-recarga-pendente";
constexpr char kOwedReloadPrefix[] = ".sslpull-recarga-pendente-";

// More than any marker of ours holds: a bigger file is not ours.
constexpr size_t kMaxMarker = size_t{64} * 1024;

uint64_t fnv1a64(const std::string& text) {
  // An empty command leaves this starting value as its hash. The product wraps modulo 2^64, and
  // the bytes are taken as unsigned so that those from 0x80 up are not sign-extended into the high
  // bits.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string hex16(uint64_t value) {
  // Sixteen digits and the closing NUL. Zero padding keeps the length fixed: 255 gives
  // "00000000000000ff".
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// A value of this run's own, so that no two markers hold the same bytes.
uint64_t runToken() {
  uint64_t value;
  // GRND_NONBLOCK makes the call fail rather than wait while the kernel's random pool is not
  // ready; the process id and clock then stand in.
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value))
    return value;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
         (static_cast<uint64_t>(now.tv_sec) << 20);
}

// At most kMaxMarker + 1 bytes of fd: enough to tell a marker of ours.
int readMarker(int fd, std::string* text) {
  text->clear();
  char buffer[4096];
  while (text->size() <= kMaxMarker) {
    ssize_t n = sys::read(fd, buffer, sizeof buffer);
    if (n < 0) return errno;
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  return 0;
}

std::string owedReloadName(const std::string& command) {
  return kOwedReloadPrefix + hex16(fnv1a64(command));
}

}  // namespace

std::string owedReloadPath(const std::string& dir, const std::string& command) {
  return dir + "/" + owedReloadName(command);
}

std::string oldOwedReloadPath(const std::string& dir) { return dir + "/" + kOldOwedReloadName; }

Marker findMarker(const std::string& path) {
  Marker marker;
  marker.path = path;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return marker;
  // Set before the checks, so that each early return below leaves a kForeign marker with the
  // details foreignMarker reports.
  marker.kind = Marker::kForeign;
  marker.dev = st.st_dev;
  marker.ino = st.st_ino;
  marker.mode = st.st_mode;
  marker.uid = st.st_uid;
  marker.links = st.st_nlink;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) return marker;
  // O_NONBLOCK: a FIFO swapped in since must not hold the run up.
  UniqueFd fd(sys::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened;
  if (!fd.valid() || fstat(fd.get(), &opened) != 0) {
    // The account's own file, that it may not read: still owed.
    if (!fd.valid() && errno == EACCES) marker.kind = Marker::kOwed;
    return marker;
  }
  // The name may have been given to another file between lstat and open, so the descriptor must
  // show the same device and inode and pass the same checks again.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode) ||
      opened.st_uid != geteuid() || opened.st_nlink != 1)
    return marker;
  // A failed read still leaves the reload owed, with empty contents; clearOwedReload then compares
  // empty with empty, and device and inode decide.
  if (readMarker(fd.get(), &marker.contents) != 0) marker.contents.clear();
  marker.kind = Marker::kOwed;
  return marker;
}

Error foreignMarker(const Marker& marker) {
  std::string what;
  // Ownership is tested first: another account's symbolic link is reported by its uid, not as a
  // link.
  if (marker.uid != geteuid())
    what = "pertence a outra conta (uid " + std::to_string(marker.uid) + ")";
  else if (S_ISLNK(marker.mode))
    what = "é um link simbólico";
  else if (S_ISDIR(marker.mode))
    what = "é um diretório";
  else if (!S_ISREG(marker.mode))
    what = "não é um arquivo comum";
  else
    what = "é um arquivo com " + std::to_string(marker.links) + " nomes (links)";
  return ownLine("A recarga pendente não pôde ser registrada: " + marker.path + " " + what +
                 "; remova-o e rode de novo; os arquivos são gravados e o comando de -exec roda "
                 "mesmo assim, mas uma falha dele não ficará registrada");
}

std::string unrecordedWarning(const std::string& dir, int error) {
  return "Aviso: a recarga pendente não pôde ser registrada em " + dir + " (" +
         systemErrorText(error) +
         "): se o comando de -exec falhar, a próxima execução não saberá que deve rodá-lo de "
         "novo";
}

bool markerCannotBeMade(const Error& error) {
  // Only the error number counts, not the step that failed: EACCES from the rename reads the same
  // as from the creation.
  return error.errnum == EACCES || error.errnum == EPERM || error.errnum == EROFS;
}

std::optional<Error> recordOwedReload(const std::string& dir, const std::string& command,
                                      Marker* made) {
  const std::string path = owedReloadPath(dir, command);
  const std::string contents = std::string(kOwedReloadText) +
                               "Comando de -exec: " + escapeControls(command) +
                               "\nRegistro: " + hex16(runToken()) + "\n";
  TempFile fresh;
  if (int error = fresh.create(dir + "/", owedReloadName(command), 0600); error != 0)
    return pathError("open", path, error);
  // The umask may have narrowed what create asked for, never widened it; the
  // marker is the account's alone whatever the umask.
  if (fchmod(fresh.fd(), 0600) != 0) return pathError("write", path, errno);
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = sys::write(fresh.fd(), contents.data() + done, contents.size() - done);
    if (n < 0) return pathError("write", path, errno);
    // A write that takes nothing would otherwise repeat this loop for ever.
    if (n == 0) return pathError("write", path, "unexpected EOF");
    done += static_cast<size_t>(n);
  }
  struct stat st;
  // The data is flushed before the rename, so that a crash cannot leave the final name on a
  // half-written file. The status taken here stays good afterwards, since a rename keeps device
  // and inode.
  if (fsync(fresh.fd()) != 0 || fstat(fresh.fd(), &st) != 0) return pathError("write", path, errno);
  if (int error = fresh.closeFd(); error != 0) return pathError("write", path, error);
  if (int error = fresh.renameOver(path); error != 0) return pathError("rename", path, error);
  // On failure here the new marker already stands at path, but *made is left untouched.
  if (int error = flushDirectory(dir)) return pathError("fsync", dir, error);
  *made = Marker{.path = path,
                 .kind = Marker::kOwed,
                 .dev = st.st_dev,
                 .ino = st.st_ino,
                 .mode = st.st_mode,
                 .uid = st.st_uid,
                 .links = 1,
                 .contents = contents};
  return std::nullopt;
}

std::optional<Error> clearOwedReload(const std::string& dir, const Marker& noted) {
  if (noted.kind != Marker::kOwed) return std::nullopt;
  const Marker now = findMarker(noted.path);
  // The bytes are compared too because a file system may give a removed file's inode number to a
  // new one; the run's token then tells them apart.
  if (now.kind != Marker::kOwed || now.dev != noted.dev || now.ino != noted.ino ||
      now.contents != noted.contents)
    return std::nullopt;
  if (unlink(noted.path.c_str()) != 0) {
    // The file went between the look and the unlink, which is the result wanted.
    if (errno == ENOENT) return std::nullopt;
    return pathError("remove", noted.path, errno);
  }
  if (int err = flushDirectory(dir)) return pathError("fsync", dir, err);
  return std::nullopt;
}
