// Writing the output files as one set: every file new, or every file as it
// was, so that a certificate never stands beside a key it does not match.
#ifndef SSLPULL_FILE_SET_H_
#define SSLPULL_FILE_SET_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "error.h"

// Modes requested when an output file is created; an existing file keeps its
// mode and owner. The certificate and the CA bundle are public; the key file
// holds a private key, so only its owner may read it.
constexpr mode_t kCrtMode = 0644;
constexpr mode_t kKeyMode = 0600;

// One file of a set.
struct OutputFile {
  std::string name;  // as the user's directory spells it: "DIR/DOMAIN.crt"
  std::string contents;
  mode_t create_mode = kCrtMode;  // for a file that does not exist yet
};

// Writes the files, in their order, all or nothing.
//
// Where each one lands is decided in one place (planFile): links at the name
// are followed as the system's open would follow them, and refused where it
// would refuse them; a name that is no regular file (a device, a FIFO) is
// written through; a regular file is replaced whole (a new file beside it,
// ".NAME.sslpull-" and 16 hexadecimal digits, written, flushed and renamed
// over it); and only where replacing is refused for a reason writing in place
// does not share (no new file may be made in the directory, the owner or
// group cannot be given to it, the rename is refused) is it written in place.
// A new file gets create_mode narrowed by the umask; an existing one keeps its
// mode, owner and group, and is refused with the "open" error when it may not
// be written. A file whose bytes are already the new ones is left alone: not
// renamed, its times and inode kept.
//
// Every new file is prepared first; only when all of them are ready are they
// put in place, one after the other, and the directories that changed are
// flushed once. A failure while preparing removes what was prepared and
// leaves every file as it was. A failure once the first file is in place puts
// back, from the old bytes read before, every file already replaced or
// written (a file that was new is removed again), and reports the failure.
// Only a kill between two renames, or a second failure while putting back,
// leaves the set mixed. What is reported as success is on disk: every file and
// every directory entry flushed.
//
// Returns nothing on success, and *changed (when not null) then holds, for
// each file, whether it was written. Otherwise returns the error, naming the
// file as given: "open", "read" (an old file that may be read, whose bytes
// could not be), "write" or "close" with the system error of the failed
// call, or "fsync DIR" for a directory that could not be flushed.
// Prints nothing.
std::optional<Error> writeFileSet(const std::vector<OutputFile>& files,
                                  std::vector<bool>* changed = nullptr);

enum class FileChange { kCreate, kReplace, kUnchanged };
// What writeFileSet would do to each file, decided exactly as it decides, refusing what it
// would refuse (same errors), creating, locking and changing nothing.
std::optional<Error> previewFileSet(const std::vector<OutputFile>& files,
                                    std::vector<FileChange>* changes);

// A set of one.
std::optional<Error> tryWriteFile(const std::string& name, const std::string& contents,
                                  mode_t create_mode);

#endif  // SSLPULL_FILE_SET_H_
