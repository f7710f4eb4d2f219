// The reload owed to an -exec command: a marker file in the output directory
// that stands from before a run changes any file there until the command has
// once ended with status 0, so that a command that failed, was killed or never
// started (the run was killed, or its standard output broke) runs again on the
// next run with -exec, even when nothing changed then.
//
// Each command owes its own: the marker's name carries a hash of the
// command's text, so that two crontab lines sharing a directory with
// different commands never pay each other's reload. Each run that changes
// files puts a marker of its own in place (a new file, so a new identity)
// and, once its command succeeded, removes it only if it is still that very
// file: a run that renewed in the meantime put its own, and its reload stays
// owed until its own command succeeds.
//
// The single marker of earlier versions, ".sslpull-recarga-pendente", said
// that some reload was owed without saying which command's: it is still
// honoured, as owed to whatever command runs next, and removed when that
// command succeeds. A reload owed once too often is harmless; one lost is not.
#ifndef SSLPULL_OWED_RELOAD_H_
#define SSLPULL_OWED_RELOAD_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "error.h"

// What a marker holds: lines that tell whoever finds it what it is, the
// command it is owed to, and the run that made it (which makes each marker's
// bytes its own too).
inline constexpr char kOwedReloadText[] =
    "Recarga pendente do sslpull: os arquivos deste diretório mudaram e o comando de -exec "
    "ainda não terminou com status 0. A próxima execução com -exec roda o comando de novo, "
    "mesmo sem mudança, e apaga este arquivo quando ele der certo.\n";

// Command's marker: DIR/.sslpull-recarga-pendente- and the 64-bit FNV-1a
// hash of the command's bytes in 16 lower-case hexadecimal digits, spelled
// as the run spells its files. The hash only tells commands apart; nothing
// depends on its being hard to forge, since only the account's own file
// counts as a marker.
std::string owedReloadPath(const std::string& dir, const std::string& command);
// The marker of earlier versions: DIR/.sslpull-recarga-pendente.
std::string oldOwedReloadPath(const std::string& dir);

// What stands at a marker's name, as found without following a link or
// waiting on a FIFO.
struct Marker {
  enum Kind {
    kNone,     // nothing
    kOwed,     // the account's own regular file with one link: a reload is owed
    kForeign,  // anything else: owes nothing, and is never written or removed
  };
  std::string path;
  Kind kind = kNone;
  // kOwed: the very file and what it held, to tell it from a marker put in
  // its place since; kForeign: what it is and whose, for the refusal.
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  nlink_t links = 0;
  std::string contents;
};

// Looks at path. A name that cannot be looked at (a directory on the way
// that may not be searched) counts as nothing there, as it did before.
Marker findMarker(const std::string& path);

// The refusal for a kForeign marker, saying what it is and whose, and that
// the files are written and the command run all the same:
//   "A recarga pendente não pôde ser registrada: PATH WHAT; remova-o e rode
//   de novo; os arquivos são gravados e o comando de -exec roda mesmo assim,
//   mas uma falha dele não ficará registrada"
// where WHAT is "pertence a outra conta (uid N)", or, for the account's own,
// "é um link simbólico", "é um diretório", "não é um arquivo comum" or "é
// um arquivo com N nomes (links)".
Error foreignMarker(const Marker& marker);

// The warning of a run that could not make its marker (the directory takes
// no new file): the files are written all the same, but a failure of the
// command will not be remembered.
//   "Aviso: a recarga pendente não pôde ser registrada em DIR (REASON): se o
//   comando de -exec falhar, a próxima execução não saberá que deve rodá-lo
//   de novo"
std::string unrecordedWarning(const std::string& dir, int error);

// Whether an error of recordOwedReload means that no file can be made in
// the directory (EACCES, EPERM, EROFS): the run then goes on without a
// marker. Any other failure (a full disk, a failing device) ends the run
// before a file changes, as it always has.
bool markerCannotBeMade(const Error& error);

// Puts a fresh marker for command in dir: a new file beside the name (made
// exclusively, 0600, written, flushed), renamed over it, the directory
// flushed. *made then notes it. Call it only when findMarker found no
// kForeign there. Returns the error, naming the marker: "open", "write",
// "rename" or "fsync DIR".
std::optional<Error> recordOwedReload(const std::string& dir, const std::string& command,
                                      Marker* made);

// The command ended with status 0: the noted marker goes, with the
// directory's entry flushed, but only if it is still the very file noted
// (same device, inode and bytes). Nothing noted, nothing there or another
// file there is no error. Returns "remove PATH: REASON" or "fsync DIR:
// REASON".
std::optional<Error> clearOwedReload(const std::string& dir, const Marker& noted);

#endif  // SSLPULL_OWED_RELOAD_H_
