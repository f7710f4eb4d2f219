#include "home.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <vector>

#include "console.h"
#include "error_text.h"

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

// True with *home set, or false with *error holding the failure's text
// ("user: unknown userid 1000", ...). The first entry with the id wins.
bool lookupHomeDir(uid_t uid, std::string* home, std::string* error) {
  const std::string id = std::to_string(uid);
  FILE* db = fopen(kPasswdFile, "re");
  if (db == nullptr) {
    *error = "user: lookup userid " + id + ": " + systemErrorText(errno);
    return false;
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
    if (rc == EINTR) continue;
    if (rc != ERANGE) break;
    // The C library puts the file back at the start of the entry that did
    // not fit, so that a larger buffer reads it again.
    if (buffer.size() * 2 > kMaxBuffer) {
      *error = "user: lookup userid " + id + ": internal buffer exceeds " +
               std::to_string(kMaxBuffer) + " bytes";
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  const bool read_failed = ferror(db);
  fclose(db);
  if (rc == 0) return true;
  if (rc == ERANGE) return false;
  // ENOENT marks the end of the file, unless reading it failed.
  if (rc == ENOENT && !read_failed) {
    *error = "user: unknown userid " + id;
  } else {
    *error = "user: lookup userid " + id + ": " + systemErrorText(rc);
  }
  return false;
}

}  // namespace

std::string getUserHomeDir() {
  std::string home, error;
  if (!lookupHomeDir(getuid(), &home, &error)) {
    logLine(error);
    exitNow(1);
  }
  return home;
}
