// The reload owed to the -exec command: a marker file in the output directory
// that stands from before a run changes any file there until the command has
// once ended with status 0, so that a command that failed, was killed or never
// started (the run was killed, or its standard output broke) runs again on the
// next run with -exec, even when nothing changed then.
#ifndef SSLPULL_OWED_RELOAD_H_
#define SSLPULL_OWED_RELOAD_H_

#include <optional>
#include <string>

#include "error.h"

// The marker's name in the output directory, and what it holds: a line that
// tells whoever finds it what it is.
inline constexpr char kOwedReloadName[] = ".sslpull-recarga-pendente";
inline constexpr char kOwedReloadText[] =
    "Recarga pendente do sslpull: os arquivos deste diretório mudaram e o comando de -exec "
    "ainda não terminou com status 0. A próxima execução com -exec roda o comando de novo, "
    "mesmo sem mudança, e apaga este arquivo quando ele der certo.\n";

// DIR/.sslpull-recarga-pendente, spelled as the run spells its files.
std::string owedReloadPath(const std::string& dir);

// Whether a reload is owed in dir: the marker is a regular file owned by this
// process's user (or by root), opened without following a link. Anything else
// at its name (nothing, a link, another account's file, a file that cannot be
// opened) owes nothing: another account cannot make this one's command run.
bool reloadOwed(const std::string& dir);

// Records that a reload is owed: the marker written through writeFileSet
// (created 0600, all or nothing, flushed; left alone when it is there already).
// What stands at its name and reloadOwed would not trust is removed first, so
// that the marker is a file of this account's own and no write goes through a
// link. Returns the error, naming the marker: "remove" for what could not be
// taken away, or writeFileSet's.
std::optional<Error> recordOwedReload(const std::string& dir);

// The command ended with status 0: the marker goes, and the directory's entry
// is flushed. No marker is no error. Returns "remove PATH: REASON" or
// "fsync DIR: REASON".
std::optional<Error> clearOwedReload(const std::string& dir);

#endif  // SSLPULL_OWED_RELOAD_H_
