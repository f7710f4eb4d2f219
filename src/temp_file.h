// A new file beside an output, made where nothing else can be opened by
// mistake, and removed again unless it is renamed into place.
#ifndef SSLPULL_TEMP_FILE_H_
#define SSLPULL_TEMP_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "fd.h"

// A file of ours that could not be removed: its path, and the errno why.
struct NotRemoved {
  std::string path;
  int error = 0;
};

// The start of every name TempFile gives a file made beside name: "." and
// name, shortened so that the whole name fits a directory entry, then
// ".sslpull-"; 16 lower-case hexadecimal digits follow.
std::string tempNameStem(const std::string& name);
// Whether entry is such a name: the stem, then exactly 16 lower-case
// hexadecimal digits.
bool isTempName(const std::string& entry, const std::string& stem);

// Removed (closed, unlinked) when the object goes unless it was renamed into
// place (renameOver): by the time a failed step has returned its error or an
// exception has unwound, no such file is left. A run killed while one stands
// leaves it; the next run removes it (leftovers.h).
// Move-less; one object holds one file.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  // Creates, in dir ("" for the working directory, else ending in "/"), the
  // file "." + name + ".sslpull-" and 16 hexadecimal digits (name shortened so
  // that the whole fits a directory entry), open for writing, exclusively: a
  // file or a link already at that name is never opened. The name says which
  // output a file left behind by a kill was for. Returns 0, or the errno of
  // the failed creation (EEXIST only after 16 names already taken).
  int create(const std::string& dir, const std::string& name, mode_t mode);

  // Makes, under a name of the same form, a second name (a hard link) of the
  // file at existing, the very file whose status was taken as st: nothing is
  // written, and renaming it back over existing puts that file back. Returns
  // 0, or the errno of the failed link (ESTALE when what was linked is no
  // longer that file; EEXIST as above).
  int linkTo(const std::string& dir, const std::string& name, const std::string& existing,
             const struct stat& st);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the descriptor; returns 0 or the errno of the failed close.
  int closeFd() { return fd_.close(); }
  // Renames the file over target; from then on it is target's, and nothing
  // is removed. Returns 0 or the errno of the failed rename. Allocates
  // nothing.
  int renameOver(const std::string& target);
  // Closes and removes the file now. Returns 0 (nothing to remove
  // included), or the errno of the failed removal; the name is forgotten
  // either way.
  int discard();

 private:
  // Tries names of create's form in dir, each made with make(path), until one
  // is made: 0, or make's errno (EEXIST after 16 names already taken).
  int claimName(const std::string& dir, const std::string& name,
                const std::function<int(const std::string&)>& make);

  UniqueFd fd_;
  std::string path_;
};

#endif  // SSLPULL_TEMP_FILE_H_
