// What a run of ours that was killed may have left beside its outputs: the
// new files and the second names it makes there (TempFile's names), removed
// by the next run before it writes anything, since they may hold a private
// key and each kill would otherwise add more.
#ifndef SSLPULL_LEFTOVERS_H_
#define SSLPULL_LEFTOVERS_H_

#include <string>
#include <vector>

#include "file_set.h"
#include "temp_file.h"

// The file each output's write lands at (resolveOutputTarget: the user's own
// links followed), appended to *paths; an output it refuses is left out, the
// write refusing it in turn. Changes nothing.
void addOutputTargets(const std::vector<OutputFile>& files, std::vector<std::string>* paths);

// For each path, removes from the directory it stands in every entry named
// exactly as a TempFile made beside it is named (tempNameStem of its last
// part and 16 hexadecimal digits) that is a regular file of this process's
// effective user: never another name, never a link (looked at without
// following it), a directory or another account's file. Call it holding the
// output directory's lock, so that no run that is still going has such a
// file there. Returns the files that stayed because their removal failed. A
// directory that cannot be opened or read is passed over.
std::vector<NotRemoved> removeLeftovers(const std::vector<std::string>& paths);

// The warning for a file of ours that stays:
//   "Aviso: não foi possível remover o arquivo temporário PATH: REASON;
//   remova-o à mão"
std::string notRemovedWarning(const NotRemoved& file);

#endif  // SSLPULL_LEFTOVERS_H_
