// Where one output file may land: the name followed through the user's own
// links to the file finally reached, and refused when another account could
// read what is written there or steer the write elsewhere.
#ifndef SSLPULL_OUTPUT_TARGET_H_
#define SSLPULL_OUTPUT_TARGET_H_

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "error.h"

// The file a write to an output name reaches, and what stands there.
struct OutputTarget {
  // The file reached, spelled from the name: the name itself, or each link's
  // target taken from the link's own directory ("out/x.key" -> "out/../keys/x.key").
  std::string path;
  bool exists = false;
  struct stat st {};  // what stands at path (not following a link), when it exists
  // Whether an account other than the user and root may write the directory
  // path stands in (othersMayWrite), as found when it was resolved.
  bool shared_dir = false;
  std::string dir;  // that directory, spelled as directoryOf(path)
};

// Whether an account other than the user (the effective user id) and root
// may change the entries of the directory whose status is st: it belongs to
// another account, or its group or others may write it, sticky or not (a
// sticky directory still lets them make new names in it). A directory's ACL
// shows in its group bits, which hold its mask.
bool othersMayWrite(const struct stat& st);

// Follows the links at name, where each one must belong to the user (the
// effective user id) or to root, to the file finally reached, which must be
// absent or a regular file of the user or of root. Where a name stands in a
// directory another account may write (othersMayWrite), it is trusted by
// where it stands too: a link there is followed only when it belongs to the
// user or to the directory's owner and has no second name, and a regular file
// there must have no second name (a hard link she made of a file of the
// user's, or of root's link, would be taken for the user's own). Root as the
// user is held to the same. Anything else is refused with a line of its own
// (own_line) that names the file and says why, then "; nenhum arquivo foi
// alterado" and what to do ("; veja quem o colocou ali antes de removê-lo"
// for what another account put there): a link of another account, a file of
// another account, a FIFO, a device, a socket, a link or a file with a second
// name or a root link not trusted where it stands. A directory at the name is
// the "open" error "is a directory", and any other trouble with the name is
// the "open" error an open of it would give (ELOOP past 40 links). Changes
// nothing.
std::optional<Error> resolveOutputTarget(const std::string& name, OutputTarget* target);

// Whether st, found at the target when it was resolved, and st_now, found on
// a descriptor opened on it since, are the same regular file of the user or
// of root: an open that finds another file there (swapped in after the check)
// is caught this way.
bool sameTarget(const struct stat& st, const struct stat& st_now);

// The refusal of a file found swapped for another between its check and its
// open (sameTarget false), naming it as the user gave it.
Error swappedTarget(const std::string& name);

// Everything of path up to and including its last slash: "a/b" -> "a/",
// "/b" -> "/", "b" -> "" (the working directory); and what follows it.
std::string directoryPart(const std::string& path);
std::string namePart(const std::string& path);

// The directory a file at path stands in, as the path spells it:
// "out/ex.crt" -> "out", "/ex.crt" -> "/", "ex.crt" -> ".".
std::string directoryOf(const std::string& path);

// The warning line for a private file (one created readable by its owner
// alone: the key, the .pem) that lands at target, whose directory, reached
// through the user's links as a write reaches it, another account owns (she
// may do anything to the file there), or other accounts may write: group or
// others may write it and the sticky bit is not set, so another account may
// remove or replace the file after the run (and a server reloaded then would
// use her pair), and may have read a key written there before. Nothing when
// the directory belongs to the user or root and only its owner may change
// it, or cannot be looked at.
std::optional<std::string> sharedKeyDirectoryWarning(const OutputTarget& target);

#endif  // SSLPULL_OUTPUT_TARGET_H_
