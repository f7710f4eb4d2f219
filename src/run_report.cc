#include "run_report.h"

#include <time.h>

#include <utility>

#include "console.h"
#include "output_files.h"
#include "owed_reload.h"
#include "signals.h"
#include "version.h"

namespace {

struct JsonRun {
  RunReport report;
  std::vector<std::string> names;                // -domain's
  std::string exec;                              // -exec's, whose reload may be owed
  const std::vector<Domain>* domains = nullptr;  // once they are asked
  std::string out_of_memory;
};
JsonRun g_json_run;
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

}  // namespace

void startReport(const Options& options) {
  if (!options.json) return;
  g_json = &g_json_run;
  g_json_run.report = {.program_version = programVersion(),
                       .started = time(nullptr),
                       .dry_run = options.dry_run,
                       .warn_days = options.warn_days};
  // -version asks nothing of a domain: its report holds the version alone.
  if (!options.version) g_json_run.names = options.domains;
  if (!options.exec.empty() && !options.version) g_json_run.report.command = CommandReport{};
  g_json_run.exec = options.exec;
  prepareOutOfMemoryReport();
}

bool reporting() { return g_json != nullptr; }

void reportOutputDirectory(const std::string& dir) {
  if (!g_json) return;
  g_json->report.output_directory = dir;
  prepareOutOfMemoryReport();
}

void reportDomains(const std::vector<Domain>* domains) { g_json_run.domains = domains; }

std::vector<ReportWarning>* reportedRunWarnings() {
  return g_json ? &g_json->report.warnings : nullptr;
}

CommandReport* reportedCommand() {
  return g_json && g_json->report.command ? &*g_json->report.command : nullptr;
}

std::string_view outOfMemoryReport() {
  return g_json ? std::string_view(g_json->out_of_memory) : std::string_view();
}

void endRun(int status) {
  if (g_json) {
    RunReport& report = g_json->report;
    report.exit_status = status;
    // exitNow ends the process by a stop signal recorded: the document says so.
    if (int signo = stopSignal()) report.signal = signo;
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

void failRun(ReportError error) {
  if (!g_json) failWithLines({error.line});
  g_json->report.error = std::move(error);
  endRun(1);
}

void failRunWithLog(ReportError error) {
  if (!g_json) failWithLog(error.line);
  logLine(error.line);
  failRun(std::move(error));
}
