#include "home.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "error.h"

namespace {

// The local user database. The program is linked statically, and a static C
// library would load the host's NSS modules for getpwuid_r (and with them a
// second, shared C library, which may crash the process); hosting accounts
// live in this file, which the C library reads itself.
const char kPasswdFile[] = "/etc/passwd";

// No entry is allowed to need more than this.
constexpr size_t kMaxBuffer = 1 << 20;

size_t initialBufferSize() {
  long reported = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (reported == -1) return 1024;
  if (reported <= 0 || static_cast<unsigned long>(reported) > kMaxBuffer) return kMaxBuffer;
  return static_cast<size_t>(reported);
}

// Returns nothing with *home set, or the failure ("user: unknown userid 1000",
// ...).
// The first entry with the id wins.
std::optional<Error> lookupHomeDir(uid_t uid, std::string* home) {
  const std::string prefix = "user: lookup userid " + std::to_string(uid) + ": ";
  FILE* db = fopen(kPasswdFile, "re");
  if (db == nullptr) {
    const int open_errno = errno;
    return Error{open_errno, prefix + systemErrorText(open_errno)};
  }
  std::vector<char> buffer(initialBufferSize());
  int rc;
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    rc = fgetpwent_r(db, &entry, buffer.data(), buffer.size(), &found);
    if (rc == 0 && found != nullptr) {
      if (found->pw_uid != uid) continue;
      *home = found->pw_dir != nullptr ? found->pw_dir : "";
      break;
    }
    if (rc != ERANGE) break;
    // The C library puts the file back at the start of the entry that did
    // not fit, so that a larger buffer reads it again.
    if (buffer.size() * 2 > kMaxBuffer) break;
    buffer.resize(buffer.size() * 2);
  }
  const bool read_failed = ferror(db);
  fclose(db);
  if (rc == 0) return std::nullopt;
  if (rc == ERANGE)
    return Error{0, prefix + "internal buffer exceeds " + std::to_string(kMaxBuffer) + " bytes"};
  // ENOENT marks the end of the file, unless reading it failed.
  if (rc == ENOENT && !read_failed) return Error{0, "user: unknown userid " + std::to_string(uid)};
  return Error{rc, prefix + systemErrorText(rc)};
}

}  // namespace

std::optional<Error> getUserHomeDir(std::string* home) { return lookupHomeDir(getuid(), home); }
