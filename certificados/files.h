// The file-system rules beneath the exports: making a directory with its
// parents, the existence test, and writing one output file whole.
#ifndef SSLPULL_FILES_H_
#define SSLPULL_FILES_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "error.h"

// Every directory the program creates is requested with this mode; the umask
// narrows it and no chmod follows.
constexpr mode_t kDirMode = 0740;
// Modes requested when an output file is created; an existing file keeps its
// mode and owner. The certificate and the CA bundle are public; the key file
// holds a private key, so only its owner may read it.
constexpr mode_t kCrtMode = 0644;
constexpr mode_t kKeyMode = 0600;

// Makes sure path exists as a directory, creating missing ancestors outermost
// first (spelled exactly as given, trailing slashes included). "Already
// exists" (EEXIST or ENOTEMPTY from mkdir) counts as success even when what
// exists is no directory, such as a dangling link. Returns the "mkdir" error
// of the level that failed otherwise; directories made before it stay.
// Prints nothing. Any depth is handled, in memory proportional to the path.
std::optional<Error> CreateDir(const std::string& path);

// False only when a status request on path (following links) fails with
// ENOENT; true otherwise, including every other failure.
bool Exists(const std::string& path);

// Writes contents to the file name and replaces that file whole or not at
// all: the contents go to a new file in the same directory as the file finally
// written (".NAME.sslpull-" and 16 hexadecimal digits, which only a kill can
// leave behind), are flushed to disk and renamed over it. Links at the name
// are followed as the system's open would follow them, and refused where it
// would refuse them. A new file gets create_mode narrowed by the umask; an
// existing one keeps its mode, owner and group, and is refused with the
// "open" error when it may not be written. Written in place instead only where
// replacing is refused for a reason writing in place does not share: a name
// that is no regular file (a device, a FIFO), a directory in which the user
// may not make the new file, an owner or group that cannot be given to it, a
// rename the system refuses. An existing file written in place gets its old
// contents back when the write fails. Returns only on success; otherwise
// prints "Erro retornado " and the "open", "write" or "close" error, always
// naming the file as given, and ends the process with status 1. After a
// failure the old file is as it was and no new file is left behind.
void writeFile(const std::string& name, const std::string& contents, mode_t create_mode);

// writeFile's work without the ending: the error, if any.
std::optional<Error> tryWriteFile(const std::string& name, const std::string& contents,
                                  mode_t create_mode);

#endif  // SSLPULL_FILES_H_
