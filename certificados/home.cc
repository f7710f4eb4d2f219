#include "home.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "console.h"
#include "error_text.h"

namespace {

// No entry is allowed to need more than this.
constexpr size_t kMaxBuffer = 1 << 20;

size_t initialBufferSize() {
  long reported = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (reported == -1) return 1024;
  if (reported <= 0 || static_cast<unsigned long>(reported) > kMaxBuffer) return kMaxBuffer;
  return static_cast<size_t>(reported);
}

// True with *home set, or false with *error holding the failure's text
// ("user: unknown userid 1000", ...).
bool lookupHomeDir(unsigned uid, std::string* home, std::string* error) {
  const std::string id = std::to_string(uid);
  std::vector<char> buffer(initialBufferSize());
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    if (rc == EINTR) continue;
    if (rc == ERANGE) {
      if (buffer.size() * 2 > kMaxBuffer) {
        *error = "user: lookup userid " + id + ": internal buffer exceeds " +
                 std::to_string(kMaxBuffer) + " bytes";
        return false;
      }
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) {
      *error = "user: lookup userid " + id + ": " + systemErrorText(rc);
      return false;
    }
    if (found == nullptr) {
      *error = "user: unknown userid " + id;
      return false;
    }
    *home = found->pw_dir != nullptr ? found->pw_dir : "";
    return true;
  }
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
