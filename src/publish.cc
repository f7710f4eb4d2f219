#include "publish.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "console.h"
#include "directory_lock.h"
#include "file_set.h"
#include "hook.h"
#include "key_memory.h"
#include "leftovers.h"
#include "output_files.h"
#include "signals.h"

namespace {

const char kRule[] = "-----------------------------------------------------";

// What a dry run says a file would undergo.
const char* wouldBe(FileChange change) {
  switch (change) {
    case FileChange::kCreate:
      return "seria criado";
    case FileChange::kReplace:
      return "seria substituído";
    case FileChange::kUnchanged:
      return "ficaria como está";
  }
  return "";
}

// Once a set is written (or previewed), what remains to do needs its files'
// names alone: their texts, the key's among them, are wiped before the
// -exec command runs for as long as it likes.
void wipeContents(std::vector<Domain>* domains) {
  for (Domain& domain : *domains)
    for (OutputFile& file : domain.files) wipe(&file.contents);
}

std::vector<DomainFiles> filesForTheCommand(const std::vector<Domain>& domains) {
  std::vector<DomainFiles> all;
  all.reserve(domains.size());
  for (const Domain& domain : domains) all.push_back({domain.name, domain.files, domain.changed});
  return all;
}

}  // namespace

void Publisher::findMarkers() {
  owed_ = findMarker(owedReloadPath(out_dir_, exec_));
  old_owed_ = findMarker(oldOwedReloadPath(out_dir_));
}

void Publisher::notice(const std::string& line, const char* code) {
  lines_.notice(line);
  if (run_warnings_) run_warnings_->push_back({code, line});
}

void Publisher::noticeNotRemoved(Domain* domain, const NotRemoved& file) {
  const std::string line = notRemovedWarning(file);
  if (!domain) {
    notice(line, "temp_file_not_removed");
    return;
  }
  lines_.notice(domain->name, line);
  if (json_) domain->warnings.push_back({"temp_file_not_removed", line});
}

bool Publisher::reloadOwed() const {
  return owed_.kind == Marker::kOwed || old_owed_.kind == Marker::kOwed;
}

bool Publisher::preview(std::vector<Domain>& domains) {
  const bool with_exec = !exec_.empty();
  bool ok = true;
  const bool dir_missing = access(out_dir_.c_str(), F_OK) != 0 && errno == ENOENT;
  bool would_change = false;
  for (Domain& domain : domains) {
    if (!domain.ready()) continue;
    std::vector<FileChange> changes(domain.files.size(), FileChange::kCreate);
    if (auto error = dir_missing ? std::nullopt
                                 : previewFileSet(domain.files, &changes, &domain.file_warnings)) {
      failWrite(lines_, domain, *error);
      continue;
    }
    for (size_t i = 0; i < changes.size(); ++i) {
      lines_.progress(domain.name, domain.files[i].name + ": " + wouldBe(changes[i]));
      if (changes[i] != FileChange::kUnchanged) would_change = true;
    }
    domain.changes = changes;
    showWarnings(lines_, domain);
  }
  if (with_exec && !dir_missing) {
    findMarkers();
    if (would_change && owed_.kind == Marker::kForeign) {
      notice(foreignMarker(owed_).line(), "reload_marker_refused");
      ok = false;
    } else if (would_change &&
               faccessat(AT_FDCWD, out_dir_.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      notice(unrecordedWarning(out_dir_, errno), "reload_marker_not_recorded");
    }
  }
  wipeContents(&domains);
  if (with_exec && (would_change || reloadOwed())) {
    lines_.progress("O comando de -exec seria executado");
    if (command_) command_->would_run = true;
  }
  if (command_) command_->reason = CommandReason::kDryRun;
  return ok;
}

std::optional<ReportError> Publisher::publish(std::vector<Domain>& domains, bool* ok) {
  const bool with_exec = !exec_.empty();
  DirectoryLock lock;
  if (auto error = lockDirectory(out_dir_, &lock, limits_.timeout_s)) {
    wipeContents(&domains);
    endIfStopped();
    return stepError(*error, FailureCode::kLockFailed);
  }
  // Files may change from here on: a standard output that breaks no longer
  // stops the run before the command owed for them.
  finishDespiteBrokenOutput();
  // What a killed run of ours left goes first: no run that is still going
  // has such a file here while this one holds the lock.
  std::vector<std::string> ours;
  for (const Domain& domain : domains)
    if (domain.ready()) addOutputTargets(domain.files, &ours);
  if (with_exec) ours.push_back(owedReloadPath(out_dir_, exec_));
  for (const NotRemoved& file : removeLeftovers(ours)) noticeNotRemoved(nullptr, file);
  // The reload is owed before the first file changes, so that no end of the
  // run between a change and the command loses it; a marker of this run's
  // own, so that another run's success cannot take it away. It is made once,
  // before the first set that changes a file is committed.
  bool made_fresh = false, was_owed = false, marker_asked = !with_exec;
  if (with_exec) {
    findMarkers();
    was_owed = reloadOwed();
  }
  // Asked once: the refusal of another's marker, or the warning of one that
  // cannot be made, is shown once for the run.
  auto owe = [&]() -> std::optional<ReportError> {
    marker_asked = true;
    Marker made;
    if (owed_.kind == Marker::kForeign) {
      notice(foreignMarker(owed_).line(), "reload_marker_refused");
      *ok = false;
    } else if (auto error = recordOwedReload(out_dir_, exec_, &made)) {
      if (!markerCannotBeMade(*error))
        return ReportError{FailureCode::kReloadMarkerFailed, error->line()};
      notice(unrecordedWarning(out_dir_, error->errnum), "reload_marker_not_recorded");
    } else {
      owed_ = std::move(made);
      made_fresh = true;
    }
    return std::nullopt;
  };
  for (Domain& domain : domains) {
    // A stop signal lets the set being written end whole; no other starts.
    if (!domain.ready() || stopSignal()) continue;
    PreparedSet set;
    if ((domain.write_error = prepareFileSet(domain.files, &set))) {
      set.discard(&domain.not_removed);
      // A set that could not be prepared counts as one that would change
      // files, as it always has for the marker: the run says alike what
      // stands at the marker's name. Nothing changed, the marker goes again
      // below.
      if (!marker_asked) {
        if (auto fatal = owe()) {
          for (const NotRemoved& file : domain.not_removed) noticeNotRemoved(&domain, file);
          wipeContents(&domains);
          return fatal;
        }
      }
      continue;
    }
    // What each file will undergo, created or replaced, which the commit's
    // own list does not tell: for the report alone.
    if (json_) domain.changes = set.changes();
    if (!marker_asked && set.changesAnything()) {
      if (auto fatal = owe()) {
        // Nothing was committed: the prepared set goes, every file as it was.
        set.discard(&domain.not_removed);
        for (const NotRemoved& file : domain.not_removed) noticeNotRemoved(&domain, file);
        wipeContents(&domains);
        return fatal;
      }
    }
    domain.write_error = set.commit(&domain.changed);
    if (!domain.write_error) domain.file_warnings = set.warnings();
    set.discard(&domain.not_removed);
  }
  // Every write failed, or found the files as they were after all. Should
  // the marker stay, it owes one reload too many, never one too few.
  if (made_fresh && !was_owed && !anyFileChanged(domains) && !clearOwedReload(out_dir_, owed_))
    owed_ = Marker{};
  lock.release();
  wipeContents(&domains);
  endIfStopped();

  for (Domain& domain : domains) {
    if (!domain.ready()) continue;
    for (const NotRemoved& file : domain.not_removed) noticeNotRemoved(&domain, file);
    if (domain.write_error) {
      failWrite(lines_, domain, *domain.write_error);
      continue;
    }
    showWarnings(lines_, domain);
  }
  return std::nullopt;
}

void Publisher::noteMarkers() {
  if (!exec_.empty()) findMarkers();
}

bool Publisher::runOwedCommand(const std::vector<Domain>& domains) {
  // One command for every domain, and only after a renewal or while a reload
  // is owed: a daily run that finds the same files reloads nothing.
  if (command_) command_->reason = CommandReason::kNothingChanged;
  if (exec_.empty() || !(anyFileChanged(domains) || reloadOwed())) return true;
  if (command_) {
    command_->ran = true;
    command_->reason =
        anyFileChanged(domains) ? CommandReason::kFilesChanged : CommandReason::kReloadOwed;
  }
  // The changed paths in a file too, for a list too long for a variable;
  // gone with the block, once the command has ended.
  const std::vector<DomainFiles> for_command = filesForTheCommand(domains);
  ChangedList changed_list;
  changed_list.write(for_command);
  CommandEnd end;
  auto error = runHook(exec_, commandEnvironment(out_dir_, for_command, changed_list.path()),
                       limits_, &end, json_);
  if (command_) {
    command_->exit_status = end.exit_status;
    command_->signal = end.signal;
    command_->core_dumped = end.core_dumped;
    command_->timed_out = error && error->timed_out;
  }
  if (error) {
    lines_.notice(error->line());
    if (command_) command_->error = commandError(*error);
    return false;
  }
  // Paid under the lock, and only while each marker is still the one noted:
  // a run that renewed since put its own, whose files this command may have
  // started too early to reload, and that one stays.
  DirectoryLock lock;
  if (auto error = lockDirectory(out_dir_, &lock, limits_.timeout_s)) {
    lines_.notice(error->line());
    if (command_) command_->error = ReportError{FailureCode::kLockFailed, error->line()};
    return false;
  }
  bool ok = true;
  for (const Marker* marker : {&owed_, &old_owed_}) {
    if (auto error = clearOwedReload(out_dir_, *marker)) {
      lines_.notice(error->line());
      ok = false;
      if (command_) command_->error = ReportError{FailureCode::kReloadMarkerFailed, error->line()};
    }
  }
  return ok;
}

void showWritten(const RunLines& lines, const std::vector<Domain>& domains,
                 const std::string& out_dir, const std::string& home) {
  if (std::none_of(domains.begin(), domains.end(),
                   [](const Domain& domain) { return domain.written(); }))
    return;
  lines.progress(kRule);
  lines.progress("Arquivos .crt e .key criados em " + out_dir);
  lines.progress("Informações importantes:");
  lines.progress("1. Seu usuário fica em " + home + ".");
  lines.progress("2. Diretório personalizado é criado onde se encontra.");
  lines.progress(kRule);
}
