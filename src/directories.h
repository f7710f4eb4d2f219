// Directories: making the output directory with its parents, and flushing a
// directory's entries to disk.
#ifndef SSLPULL_DIRECTORIES_H_
#define SSLPULL_DIRECTORIES_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "error.h"

// Every directory the program creates is requested with this mode; the umask
// narrows it and no chmod follows.
constexpr mode_t kDirMode = 0740;
// Makes sure path exists as a directory, creating the missing ones outermost
// first (spelled exactly as given, trailing slashes included). A level that
// exists is passed through when it is a directory (or a link to one); one
// that exists as anything else gives the "mkdir" error "not a directory".
// Only a level mkdir says exists (EEXIST or ENOTEMPTY) but that cannot be
// looked at through it, such as a dangling link, counts as success as it
// stands, and ends the making there. Returns the "mkdir" error of the level
// that failed otherwise; directories made before it stay. Each directory
// made is flushed, and so is the one that holds it (best effort: a failed
// flush is no error), so that a power loss does not take it away.
// Prints nothing. Any depth is handled, in memory proportional to the path.
std::optional<Error> makeDirectories(const std::string& path);

// Asks the system to write a directory's entries to disk ("" is the working
// directory). Returns 0, or the errno of the failed open or fsync.
int flushDirectory(const std::string& dir);

#endif  // SSLPULL_DIRECTORIES_H_
