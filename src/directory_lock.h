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

// Waits for, then takes, the lock of dir (as the user spells it), trying
// again and again. When another holds it for more than a second, prints once
// on standard error "Aguardando a trava do diretório DIR, em uso por outra
// execução do sslpull ou por outro programa" and goes on waiting, for at most
// timeout_s seconds from the start (0: for as long as it takes). A file
// system that refuses locks (some network file systems: ENOLCK, EOPNOTSUPP,
// EINVAL) gives a lock that is not held, and the run goes on without it.
// Returns the "open" error when the directory cannot be opened, the "lock"
// error of another failure, the line "A trava do diretório DIR não foi
// liberada em N segundos; nenhum arquivo foi alterado. Veja qual programa a
// mantém (por exemplo com lslocks) e tente de novo" (ownLine, timed_out set; "1
// segundo" for 1) at the limit, or, once a stop signal has come (signals.h), "A espera pela trava
// do diretório DIR foi interrompida" (ownLine).
std::optional<Error> lockDirectory(const std::string& dir, DirectoryLock* lock,
                                   unsigned timeout_s = 0);

#endif  // SSLPULL_DIRECTORY_LOCK_H_
