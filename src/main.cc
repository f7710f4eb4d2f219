// sslpull: fetches the best SSL certificate the hosting panel holds for each
// domain asked for and writes it, with its private key and its chain, to
// DOMAIN.crt, DOMAIN.key and DOMAIN.ca-bundle: one set per domain, checked
// first, then all new or all as it was.
//
// The run, step by step: options, home, directory, each ending the run with
// its own line when it fails; then, for each domain, its first answer, its
// second answer and the check, a domain that fails there left out while the
// others go on; then the lock, what a killed run of ours left removed, the
// command's marker of an owed reload, each domain's set written, the report,
// the -exec command once for every domain, and the alarm. A dry run (-dry-run)
// shows what each set would do to its files in place of the lock, the files,
// the report and the command. With -json the run's lines give way to one
// document on standard output, written however the run ends but on a usage
// error.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "certificate_check.h"
#include "certificate_query.h"
#include "console.h"
#include "directories.h"
#include "directory_lock.h"
#include "domain_name.h"
#include "file_set.h"
#include "flags.h"
#include "home.h"
#include "hook.h"
#include "key_memory.h"
#include "leftovers.h"
#include "output_files.h"
#include "output_target.h"
#include "owed_reload.h"
#include "report.h"
#include "run_lines.h"
#include "signals.h"
#include "version.h"

namespace {

const char kRule[] = "-----------------------------------------------------";

// One domain of the run, from its answers to its files.
struct Domain {
  std::string name;
  bool failed = false;  // its line shown; its set stays as it was
  SetCheck check;
  std::vector<OutputFile> files;  // once the check passed
  std::optional<Error> write_error;
  std::vector<bool> changed;               // once its set was written
  std::vector<std::string> file_warnings;  // the writer's (or the preview's)
  // For the report (-json): why it failed, what its files would undergo
  // (previewed before the write, or by the dry run), what it was warned of.
  std::optional<ReportError> failure;
  std::vector<FileChange> changes;
  std::vector<ReportWarning> warnings;
  std::optional<std::string> alarm;
  std::vector<NotRemoved> not_removed;  // files of ours its write could not remove
  bool ready() const { return !failed && !files.empty(); }
  bool written() const { return ready() && !write_error; }
};

bool anyFileChanged(const std::vector<Domain>& domains) {
  for (const Domain& domain : domains)
    if (std::find(domain.changed.begin(), domain.changed.end(), true) != domain.changed.end())
      return true;
  return false;
}

// Whether writing the sets would change a file: what a preview says, or a
// preview that fails (the write will fail alike, but may do so part way).
bool anyFileWouldChange(const std::vector<Domain>& domains) {
  for (const Domain& domain : domains) {
    if (!domain.ready()) continue;
    std::vector<FileChange> changes;
    if (previewFileSet(domain.files, &changes)) return true;
    for (FileChange change : changes)
      if (change != FileChange::kUnchanged) return true;
  }
  return false;
}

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

// A written (or, in a dry run, previewed) set's warnings: the check's, the
// files', then the directory's.
void showWarnings(const RunLines& lines, Domain& domain) {
  for (size_t i = 0; i < domain.check.warnings.size(); ++i) {
    lines.notice(domain.name, domain.check.warnings[i]);
    domain.warnings.push_back({domain.check.warning_codes[i], domain.check.warnings[i]});
  }
  for (const std::string& warning : domain.file_warnings) {
    lines.notice(domain.name, warning);
    domain.warnings.push_back({"output_file", warning});
  }
  if (auto warning = sharedDirectoryWarning(domain.files)) {
    lines.notice(domain.name, *warning);
    domain.warnings.push_back({"shared_key_directory", *warning});
  }
}

// With -json: the report, filled as the run goes and written as it ends, and
// the document that takes its place should memory run out, made beforehand.
struct JsonRun {
  RunReport report;
  std::vector<std::string> names;                // -domain's
  std::string exec;                              // -exec's, whose reload may be owed
  const std::vector<Domain>* domains = nullptr;  // once they are asked
  std::string out_of_memory;
};
JsonRun* g_json = nullptr;

// What a domain came to, for the report. One that has no outcome of its own
// (the run ended before it had one) failed with the run.
DomainReport domainReport(const Domain& domain, const RunReport& run) {
  DomainReport report;
  report.domain = domain.name;
  report.certificate = domain.check.facts;
  if (domain.check.facts) {
    const long long left = static_cast<long long>(domain.check.facts->not_after) - run.started;
    // Whole days, toward zero either side of the end: -3 once it ended three
    // whole days ago, as the alarm counts the days past.
    report.days_left = left / 86400;
  }
  report.warnings = domain.warnings;
  report.alarm = domain.alarm;
  const bool previewed = domain.changes.size() == domain.files.size();
  bool any_change = false;
  for (size_t i = 0; i < domain.files.size(); ++i) {
    FileChange change = FileChange::kUnchanged;
    if (run.dry_run && previewed)
      change = domain.changes[i];
    else if (i < domain.changed.size() && domain.changed[i])
      change = previewed && domain.changes[i] == FileChange::kCreate ? FileChange::kCreate
                                                                     : FileChange::kReplace;
    any_change = any_change || change != FileChange::kUnchanged;
    report.files.push_back(
        {fileKind(domain.name, domain.files[i].name), domain.files[i].name, change});
  }
  if (domain.failure) {
    report.result = DomainResult::kFailed;
    report.error = domain.failure;
  } else if (run.dry_run && domain.ready() && previewed) {
    report.result = any_change ? DomainResult::kWouldWrite : DomainResult::kWouldLeaveUnchanged;
  } else if (!run.dry_run && domain.written() && !domain.changed.empty()) {
    report.result = any_change ? DomainResult::kWritten : DomainResult::kUnchanged;
  } else {
    report.result = DomainResult::kFailed;
    report.error = run.error;
  }
  return report;
}

// Ends the run with this status; under -json, after writing the report.
[[noreturn]] void endRun(int status) {
  if (g_json) {
    RunReport& report = g_json->report;
    report.exit_status = status;
    if (g_json->domains) {
      for (const Domain& domain : *g_json->domains)
        report.domains.push_back(domainReport(domain, report));
    } else {
      for (const std::string& name : g_json->names)
        report.domains.push_back({.domain = name, .error = report.error});
    }
    if (report.command && report.output_directory)
      report.command->reload_owed_after =
          findMarker(owedReloadPath(*report.output_directory, g_json->exec)).kind ==
              Marker::kOwed ||
          findMarker(oldOwedReloadPath(*report.output_directory)).kind == Marker::kOwed;
    printLine(reportJson(report));
  }
  exitNow(status);
}

// A failure that ends the run as a whole: its line (several joined by line
// feeds) on standard output, or under -json in the report.
[[noreturn]] void failRun(ReportError error) {
  if (!g_json) failWithLines({error.line});
  g_json->report.error = std::move(error);
  endRun(1);
}

// The report's stand-in should memory run out: the run as far as it is known
// now, and no domain, for nothing may be allocated by then. Made anew as the
// run learns more. Memory that runs out before the first one is made ends the
// run with the line alone, as without -json.
void prepareOutOfMemoryReport() {
  RunReport report = g_json->report;
  report.exit_status = 1;
  report.error =
      ReportError{FailureCode::kOutOfMemory,
                  "Memória insuficiente: a execução foi interrompida antes de terminar; nenhum "
                  "arquivo ficou gravado pela metade"};
  std::string document = reportJson(report) + "\n";
  g_json->out_of_memory.swap(document);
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
  for (const Domain& domain : domains) all.push_back({domain.name, domain.files, domain.changed});
  return all;
}

// The whole run. It ends the process itself, every way it ends going through
// exitNow (console.h); main only adds the end of a run that runs out of
// memory.
[[noreturn]] void run(int argc, char** argv) {
  // Before any key is read: a core file of this process would hold it.
  disableCoreDumps();
  initSignals();
  watchStopSignals();

  // A process started without even a program name still gets a usable name
  // for the usage text.
  const std::string program = argc > 0 ? argv[0] : "sslpull";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  FlagParse parse = parseFlags(args);
  if (parse.outcome != FlagParse::kOk) failWithUsage(parse.error, usageLines(program));
  const Options& options = parse.options;
  // Which files a domain writes depends on -fullchain and -pem, wherever they
  // stand on the line: the list is held to one name a file only now.
  if (auto clash =
          outputNameClash(options.domains, {.fullchain = options.fullchain, .pem = options.pem}))
    failWithUsage("invalid value " + quotedValue(options.domain) + " for flag -domain: " + *clash,
                  usageLines(program));
  if (options.version && !options.json) {
    printLine(versionLine());
    exitNow(0);
  }
  static JsonRun json_run;
  if (options.json) {
    g_json = &json_run;
    json_run.report = {.program_version = programVersion(),
                       .started = time(nullptr),
                       .dry_run = options.dry_run,
                       .warn_days = options.warn_days};
    // -version asks nothing of a domain: its report holds the version alone.
    if (!options.version) json_run.names = options.domains;
    if (!options.exec.empty() && !options.version) json_run.report.command = CommandReport{};
    json_run.exec = options.exec;
    prepareOutOfMemoryReport();
    if (options.version) endRun(0);
  }

  if (options.domains.empty())
    failRun({FailureCode::kDomainMissing,
             "Utilize a flag -domain obrigatoriamente, exemplo:\nsslpull -domain=exemplo.com.br"});
  // A name that is no single file name would put files outside the
  // directory: the run ends before anything is made or asked.
  for (const std::string& name : options.domains)
    if (auto error = checkDomainName(name))
      failRun(stepError(*error, FailureCode::kDomainNameInvalid));
  const RunLines lines(options.quiet, options.domains.size() > 1, options.json);
  const ChildLimits limits{.timeout_s = options.timeout.value_or(kDefaultTimeout)};

  std::string home;
  if (auto error = getUserHomeDir(&home)) {
    if (!g_json) failWithLog(error->text);
    // The line stays on standard error, where a log line goes.
    logLine(error->text);
    failRun({FailureCode::kHomeUnreadable, error->text});
  }
  const std::string default_dir = home + "/ssl/personal";

  // A dry run makes no directory: it says what would be created in it.
  std::string out_dir;
  if (!options.path.empty()) {
    if (!options.dry_run && makeDirectories(options.path))
      failRun({FailureCode::kDirectoryFailed,
               "A flag -path deve contar um caminho de diretório\n"
               "O diretório será criado, caso não exista, dentro do local onde se encontrar\n"
               "Coloque o caminho do diretório, ou diretórios. Por exemplo: pemstore"});
    out_dir = options.path;
  } else {
    out_dir = default_dir;
    if (!options.dry_run && makeDirectories(out_dir))
      failRun({FailureCode::kDirectoryFailed,
               "Houve um problema ao criar o diretório personal em " + default_dir});
  }
  if (g_json) {
    json_run.report.output_directory = out_dir;
    prepareOutOfMemoryReport();
  }

  // Each domain on its own: one that fails shows its line and the others go
  // on. The panel runs stay outside the lock, so that a panel that hangs never
  // holds up another run.
  const time_t now = time(nullptr);
  std::vector<Domain> domains;
  json_run.domains = &domains;
  for (const std::string& name : options.domains) {
    Domain& domain = domains.emplace_back();
    domain.name = name;
    // The line shown is the error's own; the report's may leave out what it
    // quotes of the reply.
    auto fail = [&](const Error& error, ReportError report) {
      // A call cut short by a stop signal says nothing: the run ends by it.
      endIfStopped();
      lines.notice(name, error.line());
      if (!error.panel_said.empty()) lines.notice(name, "Resposta do painel: " + error.panel_said);
      domain.failed = true;
      domain.failure = std::move(report);
    };
    lines.progress(name, "Gerando CRT");
    // The answers' keys are wiped however this domain's turn ends.
    PanelReply first;
    const WipeOnExit wipe_first(&first.result.data.key);
    if (auto error = fetchBestForDomain(name, &first, {.child = limits})) {
      fail(*error, panelError(*error));
      continue;
    }
    lines.progress(name, "Gerando KEY");
    PanelReply second;
    const WipeOnExit wipe_second(&second.result.data.key);
    if (auto error = fetchBestForDomain(name, &second, {.child = limits})) {
      fail(*error, panelError(*error));
      continue;
    }
    CertificateSet set = chooseSet(first, second);
    const WipeOnExit wipe_set(&set.key);
    domain.check = checkCertificateSet(set, name, now);
    if (domain.check.refusal) {
      fail(*domain.check.refusal,
           stepError(*domain.check.refusal, FailureCode::kCertificateUnreadable));
      continue;
    }
    domain.files =
        outputFiles(out_dir, name, set, {.fullchain = options.fullchain, .pem = options.pem});
  }
  const bool any_ready = std::any_of(domains.begin(), domains.end(),
                                     [](const Domain& domain) { return domain.ready(); });

  // The reload owed to this run's command: its own marker, and the single
  // one of earlier versions, which whatever command runs pays.
  const bool with_exec = !options.exec.empty();
  Marker owed, old_owed;
  auto findMarkers = [&] {
    owed = findMarker(owedReloadPath(out_dir, options.exec));
    old_owed = findMarker(oldOwedReloadPath(out_dir));
  };
  auto reloadOwed = [&] { return owed.kind == Marker::kOwed || old_owed.kind == Marker::kOwed; };
  bool failed = false;

  if (options.dry_run) {
    // What each set would do, decided as the write decides, changing nothing:
    // no lock, no file, no command. A directory the dry run did not make
    // holds nothing yet: every file would be created in it.
    const bool dir_missing = access(out_dir.c_str(), F_OK) != 0 && errno == ENOENT;
    bool would_change = false;
    for (Domain& domain : domains) {
      if (!domain.ready()) continue;
      std::vector<FileChange> changes(domain.files.size(), FileChange::kCreate);
      if (auto error = dir_missing
                           ? std::nullopt
                           : previewFileSet(domain.files, &changes, &domain.file_warnings)) {
        lines.notice(domain.name, error->line());
        domain.failed = true;
        domain.failure = stepError(*error, FailureCode::kWriteFailed);
        continue;
      }
      for (size_t i = 0; i < changes.size(); ++i) {
        lines.progress(domain.name, domain.files[i].name + ": " + wouldBe(changes[i]));
        if (changes[i] != FileChange::kUnchanged) would_change = true;
      }
      domain.changes = changes;
      showWarnings(lines, domain);
    }
    if (with_exec && !dir_missing) {
      findMarkers();
      if (would_change && owed.kind == Marker::kForeign) {
        lines.notice(foreignMarker(owed).line());
        failed = true;
      } else if (would_change &&
                 faccessat(AT_FDCWD, out_dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        lines.notice(unrecordedWarning(out_dir, errno));
      }
    }
    wipeContents(&domains);
    if (with_exec && (would_change || reloadOwed())) {
      lines.progress("O comando de -exec seria executado");
      if (g_json) json_run.report.command->would_run = true;
    }
    if (g_json && json_run.report.command) json_run.report.command->reason = CommandReason::kDryRun;
  } else if (any_ready) {
    DirectoryLock lock;
    if (auto error = lockDirectory(out_dir, &lock, limits.timeout_s)) {
      endIfStopped();
      failRun(stepError(*error, FailureCode::kLockFailed));
    }
    // Files may change from here on: a standard output that breaks no longer
    // stops the run before the command owed for them.
    finishDespiteBrokenOutput();
    // What a killed run of ours left goes first: no run that is still going
    // has such a file here while this one holds the lock.
    std::vector<std::string> ours;
    for (const Domain& domain : domains)
      if (domain.ready()) addOutputTargets(domain.files, &ours);
    if (with_exec) ours.push_back(owedReloadPath(out_dir, options.exec));
    for (const NotRemoved& file : removeLeftovers(ours)) lines.notice(notRemovedWarning(file));
    // The reload is owed before the first file changes, so that no end of the
    // run between a change and the command loses it; a marker of this run's
    // own, so that another run's success cannot take it away.
    bool made_fresh = false, was_owed = false;
    if (with_exec) {
      findMarkers();
      was_owed = reloadOwed();
      if (anyFileWouldChange(domains)) {
        Marker made;
        if (owed.kind == Marker::kForeign) {
          lines.notice(foreignMarker(owed).line());
          failed = true;
        } else if (auto error = recordOwedReload(out_dir, options.exec, &made)) {
          if (!markerCannotBeMade(*error))
            failRun({FailureCode::kReloadMarkerFailed, error->line()});
          lines.notice(unrecordedWarning(out_dir, error->errnum));
        } else {
          owed = std::move(made);
          made_fresh = true;
        }
      }
    }
    // What each file will undergo, created or replaced, which the write does
    // not tell: for the report alone.
    if (g_json)
      for (Domain& domain : domains)
        if (domain.ready() && previewFileSet(domain.files, &domain.changes)) domain.changes.clear();
    for (Domain& domain : domains)
      // A stop signal lets the set being written end whole; no other starts.
      if (domain.ready() && !stopSignal())
        domain.write_error =
            writeFileSet(domain.files, &domain.changed, &domain.file_warnings, &domain.not_removed);
    // Every write failed, or found the files as they were after all. Should
    // the marker stay, it owes one reload too many, never one too few.
    if (made_fresh && !was_owed && !anyFileChanged(domains) && !clearOwedReload(out_dir, owed))
      owed = Marker{};
    lock.release();
    wipeContents(&domains);
    endIfStopped();

    for (Domain& domain : domains) {
      if (!domain.ready()) continue;
      for (const NotRemoved& file : domain.not_removed)
        lines.notice(domain.name, notRemovedWarning(file));
      if (domain.write_error) {
        lines.notice(domain.name, domain.write_error->line());
        domain.failed = true;
        domain.failure = stepError(*domain.write_error, FailureCode::kWriteFailed);
        continue;
      }
      showWarnings(lines, domain);
    }
    if (std::any_of(domains.begin(), domains.end(),
                    [](const Domain& domain) { return domain.written(); })) {
      lines.progress(kRule);
      lines.progress("Arquivos .crt e .key criados em " + out_dir);
      lines.progress("Informações importantes:");
      lines.progress("1. Seu usuário fica em " + home + ".");
      lines.progress("2. Diretório personalizado é criado onde se encontra.");
      lines.progress(kRule);
    }
  } else if (with_exec) {
    // No set to write, so no lock taken: the markers as they stand.
    findMarkers();
  }

  if (std::any_of(domains.begin(), domains.end(),
                  [](const Domain& domain) { return domain.failed; }))
    failed = true;

  // One command for every domain, and only after a renewal or while a reload
  // is owed: a daily run that finds the same files reloads nothing.
  // The command's part of the report, with -json and -exec.
  CommandReport* command = g_json && json_run.report.command ? &*json_run.report.command : nullptr;
  if (command && !options.dry_run) command->reason = CommandReason::kNothingChanged;
  if (!options.dry_run && with_exec && (anyFileChanged(domains) || reloadOwed())) {
    if (command) {
      command->ran = true;
      command->reason =
          anyFileChanged(domains) ? CommandReason::kFilesChanged : CommandReason::kReloadOwed;
    }
    // The changed paths in a file too, for a list too long for a variable;
    // gone with the block, once the command has ended.
    const std::vector<DomainFiles> for_command = filesForTheCommand(domains);
    ChangedList changed_list;
    changed_list.write(for_command);
    CommandEnd end;
    auto error =
        runHook(options.exec, commandEnvironment(out_dir, for_command, changed_list.path()), limits,
                &end, options.json);
    if (command) {
      command->exit_status = end.exit_status;
      command->signal = end.signal;
      command->core_dumped = end.core_dumped;
      command->timed_out = error && error->timed_out;
    }
    if (error) {
      lines.notice(error->line());
      failed = true;
      if (command) command->error = commandError(*error);
    } else {
      // Paid under the lock, and only while each marker is still the one
      // noted: a run that renewed since put its own, whose files this
      // command may have started too early to reload, and that one stays.
      DirectoryLock lock;
      if (auto error = lockDirectory(out_dir, &lock, limits.timeout_s)) {
        lines.notice(error->line());
        failed = true;
        if (command) command->error = ReportError{FailureCode::kLockFailed, error->line()};
      } else {
        for (const Marker* marker : {&owed, &old_owed}) {
          if (auto error = clearOwedReload(out_dir, *marker)) {
            lines.notice(error->line());
            failed = true;
            if (command)
              command->error = ReportError{FailureCode::kReloadMarkerFailed, error->line()};
          }
        }
      }
    }
  }

  bool alarmed = false;
  if (options.warn_days) {
    for (Domain& domain : domains) {
      if (domain.failed || !domain.check.not_after) continue;
      // An ended certificate was said with the set's warnings, which a failed
      // command cannot lose; the alarm owes it only the status.
      if (now > *domain.check.not_after) {
        alarmed = true;
        continue;
      }
      if (auto alarm = expiryAlarm(*domain.check.not_after, now, *options.warn_days)) {
        lines.notice(domain.name, *alarm);
        domain.alarm = alarm;
        alarmed = true;
      }
    }
  }
  endRun(failed ? 1 : alarmed ? 3 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(argc, argv);
  } catch (const std::bad_alloc&) {
    failOutOfMemory(g_json ? g_json->out_of_memory : std::string_view());
  }
}
