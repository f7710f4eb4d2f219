/*
 * Makes uniquely named files beside an output and tracks the one a TempFile currently owns. create
 * and linkTo differ only in the callback they hand to claimName, which picks names until the
 * callback succeeds. A non-empty path_ means there is a file to remove: claimName sets it,
 * renameOver clears it on success, and discard, also run by the destructor, unlinks it.
 */
#include "temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "sys.h"

namespace {

// Attempts at a name before giving up.
constexpr int kNameTries = 16;

// The longest name a directory entry may have, as on every file system the
// servers use.
constexpr size_t kNameMax = 255;

// The hexadecimal digits that end a name.
constexpr size_t kDigits = 16;

uint64_t nonce() {
  uint64_t value;
  // GRND_NONBLOCK makes the call fail rather than wait while the kernel's pool is not ready yet.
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

std::string tempNameStem(const std::string& name) {
  constexpr size_t kSuffix = sizeof ".sslpull-" - 1 + kDigits;
  // The 1 is the leading dot: 255 - 25 - 1 leaves 229 bytes of name, so a longer one is cut and
  // the whole is exactly 255.
  const size_t stem = std::min(name.size(), kNameMax - kSuffix - 1);
  return "." + name.substr(0, stem) + ".sslpull-";
}

bool isTempName(const std::string& entry, const std::string& stem) {
  // The length is compared first, so the digits start within entry: for a stem of 11 bytes it must
  // be 27.
  return entry.size() == stem.size() + kDigits && entry.compare(0, stem.size(), stem) == 0 &&
         entry.find_first_not_of("0123456789abcdef", stem.size()) == std::string::npos;
}

int TempFile::claimName(const std::string& dir, const std::string& name,
                        const std::function<int(const std::string&)>& make) {
  discard();
  std::string path = dir + tempNameStem(name);
  const size_t base = path.size();
  for (int tries = 0; tries < kNameTries; ++tries) {
    char suffix[32];
    // Zero padding keeps even a small value at the 16 digits isTempName demands.
    snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(nonce()));
    path.resize(base);
    path.append(suffix);
    const int error = make(path);
    if (error == 0) {
      path_ = std::move(path);
      return 0;
    }
    // Only a taken name is worth another try; path_ is still empty here, so a failure leaves
    // nothing to unlink.
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

int TempFile::create(const std::string& dir, const std::string& name, mode_t mode) {
  return claimName(dir, name, [&](const std::string& path) {
    int fd = sys::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    fd_ = UniqueFd(fd);
    return 0;
  });
}

int TempFile::linkTo(const std::string& dir, const std::string& name, const std::string& existing,
                     const struct stat& st) {
  // link, like O_EXCL, never follows or opens what already has the new name.
  const int error = claimName(dir, name, [&](const std::string& path) {
    return link(existing.c_str(), path.c_str()) == 0 ? 0 : errno;
  });
  if (error != 0) return error;
  struct stat linked;
  // existing may have been replaced since st was taken; device and inode together tell whether the
  // link names that same file.
  if (lstat(path_.c_str(), &linked) != 0 || linked.st_dev != st.st_dev ||
      linked.st_ino != st.st_ino) {
    discard();
    return ESTALE;
  }
  return 0;
}

int TempFile::renameOver(const std::string& target) {
  if (rename(path_.c_str(), target.c_str()) != 0) return errno;
  // With the name forgotten, discard cannot unlink it; after a failed rename it is kept, so the
  // file is still removed.
  path_.clear();
  return 0;
}

int TempFile::discard() {
  fd_.close();
  int error = 0;
  if (!path_.empty() && unlink(path_.c_str()) != 0 && errno != ENOENT) error = errno;
  path_.clear();
  return error;
}
