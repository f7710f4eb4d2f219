#include "temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "sys.h"

namespace {

// Attempts at a name before giving up.
constexpr int kNameTries = 16;

// The longest name a directory entry may have, as on every file system the
// servers use.
constexpr size_t kNameMax = 255;

uint64_t nonce() {
  uint64_t value;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value))
    return value;
  // Without the kernel's random numbers: unpredictable enough for a name that
  // O_EXCL keeps safe anyway.
  static uint64_t counter = 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
         (static_cast<uint64_t>(now.tv_sec) << 20) ^ ++counter;
}

}  // namespace

int TempFile::create(const std::string& dir, const std::string& name, mode_t mode) {
  discard();
  constexpr size_t kSuffix = sizeof ".sslpull-" - 1 + 16;
  const size_t stem = std::min(name.size(), kNameMax - kSuffix - 1);
  std::string path;
  path.reserve(dir.size() + 1 + stem + kSuffix);
  path.append(dir).append(1, '.').append(name, 0, stem);
  const size_t base = path.size();
  for (int tries = 0; tries < kNameTries; ++tries) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".sslpull-%016llx", static_cast<unsigned long long>(nonce()));
    path.resize(base);
    path.append(suffix);
    int fd = sys::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      fd_ = UniqueFd(fd);
      path_ = std::move(path);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int TempFile::renameOver(const std::string& target) {
  if (rename(path_.c_str(), target.c_str()) != 0) return errno;
  path_.clear();
  return 0;
}

void TempFile::discard() {
  fd_.close();
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}
