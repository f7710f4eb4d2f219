// Overlapping runs into one directory take turns: a run holds the output
// directory's lock while it puts its set of files there.
#ifndef SSLPULL_DIRECTORY_LOCK_H_
#define SSLPULL_DIRECTORY_LOCK_H_

#include <optional>
#include <string>
#include <utility>

#include "error.h"
#include "fd.h"

// An exclusive flock on a descriptor of the directory itself, so that no lock
// file is ever left behind. Released when the object goes, or by release().
// Move-only.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  explicit DirectoryLock(UniqueFd fd) : fd_(std::move(fd)) {}

  void release() { fd_.close(); }

 private:
  UniqueFd fd_;
};

// Waits for, then takes, the lock of dir (as the user spells it). When
// another holds it for more than a second, prints once on standard error
// "Aguardando a trava do diretório DIR, em uso por outra execução do sslpull"
// and goes on waiting. A file
// system that refuses locks (some network file systems: ENOLCK, EOPNOTSUPP,
// EINVAL) gives a lock that is not held, and the run goes on without it.
// Returns the "open" error when the directory cannot be opened, or the "lock"
// error of another failure.
std::optional<Error> lockDirectory(const std::string& dir, DirectoryLock* lock);

#endif  // SSLPULL_DIRECTORY_LOCK_H_
