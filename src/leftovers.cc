/*
 * Deletes temporary files lying next to the output files. addOutputTargets turns output names into
 * the paths they resolve to; removeLeftovers groups such paths by directory, so that a directory
 * spelled the same way is listed once for all its name stems, and clean does the listing and
 * unlinking. Files that could not be unlinked come back with their error numbers, ready for
 * notRemovedWarning.
 */
#include "leftovers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "error.h"
#include "fd.h"
#include "output_target.h"
#include "sys.h"

namespace {

// The names looked for in one directory.
struct Directory {
  std::string spelled;  // as directoryPart gives it: "" or ending in "/"
  std::vector<std::string> stems;
};

void clean(const Directory& dir, std::vector<NotRemoved>* stayed) {
  const std::string open_as = dir.spelled.empty() ? "." : dir.spelled;
  UniqueFd fd(sys::open(open_as.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory that cannot be opened is skipped without a report.
  if (!fd.valid()) return;
  // The listing from its own descriptor, so that fd stays for the calls
  // below, which all go through it: the directory judged is the one cleaned.
  const int listed = fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return;
  DIR* entries = fdopendir(listed);
  // Once fdopendir succeeds, closedir closes listed; until then it must be closed here.
  if (entries == nullptr) {
    close(listed);
    return;
  }
  // Names are gathered first, so that nothing is unlinked while readdir is still going through the
  // directory.
  std::vector<std::string> ours;
  while (const dirent* entry = readdir(entries)) {
    const std::string name = entry->d_name;
    if (std::any_of(dir.stems.begin(), dir.stems.end(),
                    [&](const std::string& stem) { return isTempName(name, stem); }))
      ours.push_back(name);
  }
  closedir(entries);
  for (const std::string& name : ours) {
    struct stat st;
    if (fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A symbolic link is judged itself, not its target, so it is left in place, as is another
    // user's file.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    // A file already gone (ENOENT) counts as removed.
    if (unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT)
      stayed->push_back({dir.spelled + name, errno});
  }
}

}  // namespace

void addOutputTargets(const std::vector<OutputFile>& files, std::vector<std::string>* paths) {
  for (const OutputFile& file : files) {
    OutputTarget target;
    if (!resolveOutputTarget(file.name, &target)) paths->push_back(target.path);
  }
}

std::vector<NotRemoved> removeLeftovers(const std::vector<std::string>& paths) {
  std::vector<Directory> dirs;
  for (const std::string& path : paths) {
    const std::string spelled = directoryPart(path);
    auto dir = std::find_if(dirs.begin(), dirs.end(),
                            [&](const Directory& d) { return d.spelled == spelled; });
    // push_back may invalidate the iterator, hence the new one.
    if (dir == dirs.end()) {
      dirs.push_back({spelled, {}});
      dir = dirs.end() - 1;
    }
    dir->stems.push_back(tempNameStem(namePart(path)));
  }
  std::vector<NotRemoved> stayed;
  for (const Directory& dir : dirs) clean(dir, &stayed);
  return stayed;
}

std::string notRemovedWarning(const NotRemoved& file) {
  return "Aviso: não foi possível remover o arquivo temporário " + file.path + ": " +
         systemErrorText(file.error) + "; remova-o à mão";
}
