// Writing the output files as one set: every file new, or every file as it
// was, so that a certificate never stands beside a key it does not match.
#ifndef SSLPULL_FILE_SET_H_
#define SSLPULL_FILE_SET_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "temp_file.h"

// One file of a set.
struct OutputFile {
  std::string name;  // as the user's directory spells it: "DIR/DOMAIN.crt"
  std::string contents;
  // For a file that does not exist yet, narrowed by the umask. A file made
  // with no bit for group or others is private (it holds a private key):
  // a replacement's permission is decided for it (writeFileSet); any other
  // replacement keeps the old file's mode.
  mode_t create_mode = 0600;
};

enum class FileChange { kCreate, kReplace, kUnchanged };

// How a set of files is written, in their order, all or nothing.
//
// Where each one may land is decided by resolveOutputTarget (output_target.h):
// the user's own links followed, and every file refused, with every file as
// it was, where another account could read the key or steer the write. A
// file whose bytes are already the new ones is left alone: not renamed, its
// times and inode kept. Any other file is replaced whole: a new file beside
// the file reached (".NAME.sslpull-" and 16 hexadecimal digits, made
// exclusively in that file's directory), written, flushed and renamed over
// it; the name itself is never created or opened for writing. Only an
// existing file whose replacement is refused for a reason writing in place
// does not share (no new file may be made in its directory, its owner or
// group cannot be given to a new one) is written in place, through a
// descriptor opened without following links and checked to be the very file
// that was judged. A new file gets create_mode narrowed by the umask. A
// replacement gets the old file's owner, group and extended attributes (its
// ACL, its label, user.* attributes), and, for a certificate or a chain, its
// mode. A private file's replacement gets a decided permission instead,
// since the old file may be one another account put at its name: read and
// write for its owner, nothing for others; read for its group (through the
// mode, or the ACL's mask with the ACL's named entries) only where the old
// file allowed it and the directory is one no account but the user's and
// root's may write (othersMayWrite, output_target.h); elsewhere 0600 and no
// ACL. A private file written in place gets that mode through its
// descriptor before its bytes; where only root could give it (root's file
// in the user's directory), it keeps its mode, and is refused with a line of
// its own when that mode would let others read the key. Existing
// files are only ever opened for reading, to be compared, unless one is
// written in place. An existing file the user may not write is refused with
// the "open" error.
//
// Everything that can be refused is done first, for every file: each target
// resolved and checked, its old bytes read, its new file written and flushed,
// every old file kept under a second name beside it to put back (a hard
// link of it, which needs no right to read it, or, where none can be made, a
// copy of its bytes), each file written in place opened, each directory
// opened. An old file that may not be read and can get no second name, or
// that would be written in place, could not be put back, and is refused
// with a line of its own naming it and ending "nenhum arquivo foi alterado". A failure there
// removes what was prepared and leaves every file as it was. A stop signal
// (signals.h) recorded before a file is prepared, or before the first rename,
// is such a failure too: "A gravação foi interrompida por um sinal". That is
// prepareFileSet; commit then does only renames, writes into descriptors
// already open and flushes, and allocates nothing: a
// failure among them puts back every file already placed (the old file
// renamed back, a file that was new removed again, old bytes written back in
// place) and reports the failure. Only a kill between two renames, or
// a fault that persists through the putting back, leaves the set mixed. What
// is reported as success is on disk: every file and every directory entry
// flushed. The new files and the second names not renamed are removed by
// discard, or when the prepared set goes (one whose removal fails stays, its
// name saying which output it was for, and is named to discard's caller).
//
// The errors name the file as given: a
// refusal of resolveOutputTarget, a file found swapped for
// another between its check and its open (a line of its own), or "open",
// "read" (an old file that may be read, whose bytes could not be), "write"
// (the new file, or the rename, or the write in place) or "close" with the
// system error of the failed call, or "fsync DIR" for a directory that could
// not be flushed.
//
// Prints nothing. The lines to show, "Aviso: " and the text, are the
// prepared set's warnings(): a private file's permission that now allows
// less than the old file did, and attributes of the old file that could not
// be read or given to the new one (the new file then goes without them, with
// the permission decided).
class PreparedSet {
 public:
  PreparedSet();
  PreparedSet(const PreparedSet&) = delete;
  PreparedSet& operator=(const PreparedSet&) = delete;
  // Whatever was not committed goes, as discard() does.
  ~PreparedSet();

  // Whether committing would change any file (nothing prepared: false).
  bool changesAnything() const;
  // What commit does to each file, in order (nothing prepared: none). A file
  // written in place counts as replaced.
  const std::vector<FileChange>& changes() const;
  // The warnings to show once the set is committed.
  const std::vector<std::string>& warnings() const;

  // Puts the prepared set in place: the renames, the writes in place, the
  // flush, and on a failure among them every file already placed put back.
  // Returns nothing on success, and *changed (when not null) then holds, for
  // each file, whether it was written; otherwise the error. Once only, on a
  // set prepareFileSet prepared.
  std::optional<Error> commit(std::vector<bool>* changed = nullptr);

  // Removes what the set holds that was not renamed into place; each file
  // whose removal fails is added to *not_removed when that is not null.
  // Afterwards the set holds nothing.
  void discard(std::vector<NotRemoved>* not_removed = nullptr);

 private:
  friend std::optional<Error> prepareFileSet(const std::vector<OutputFile>& files,
                                             PreparedSet* set);
  struct Plans;
  std::unique_ptr<Plans> plans_;
};

// Everything the write of files acquires before its first rename, for every
// file: each target resolved and checked, its old bytes read, its new file
// written and flushed, its old file's second name, each directory opened.
// Changes no output. On failure returns the error, set holds what it
// prepared until it goes (or discard). files must outlive the commit.
std::optional<Error> prepareFileSet(const std::vector<OutputFile>& files, PreparedSet* set);

// The warning line for the first private file of files whose directory
// another account owns or may write (sharedKeyDirectoryWarning,
// output_target.h); nothing when there is none.
std::optional<std::string> sharedDirectoryWarning(const std::vector<OutputFile>& files);

// prepareFileSet, commit and discard in one call; *warnings (when not null)
// gets the warnings on success.
std::optional<Error> writeFileSet(const std::vector<OutputFile>& files,
                                  std::vector<bool>* changed = nullptr,
                                  std::vector<std::string>* warnings = nullptr,
                                  std::vector<NotRemoved>* not_removed = nullptr);

// What writeFileSet would do to each file, decided exactly as it decides,
// refusing what it would refuse (same errors), creating, locking and changing
// nothing. A file written in place counts as replaced. Only a failure that
// strikes while writing (a full disk, say) is not foreseen, and nor are the
// warnings of attributes the new file could not get; the others are the
// write's own, in *warnings (when not null).
std::optional<Error> previewFileSet(const std::vector<OutputFile>& files,
                                    std::vector<FileChange>* changes,
                                    std::vector<std::string>* warnings = nullptr);

#endif  // SSLPULL_FILE_SET_H_
