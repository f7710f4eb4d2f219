// The run's report under -json: filled as the run goes and written on
// standard output however the run ends, but on a usage error; and the
// document that takes its place should memory run out, made beforehand.
// Without -json each call here does what the run does without a report.
#ifndef SSLPULL_RUN_REPORT_H_
#define SSLPULL_RUN_REPORT_H_

#include <string>
#include <string_view>
#include <vector>

#include "domain_run.h"
#include "flags.h"
#include "report.h"

// Starts the report of a run under -json (-version's holds the version
// alone). Any other run keeps no report.
void startReport(const Options& options);

// Whether the run keeps a report (-json).
bool reporting();

// The directory the sets go to, once it is decided.
void reportOutputDirectory(const std::string& dir);

// The domains, once they are asked: the report tells each one's outcome from
// them as the run ends. Until then each domain of -domain failed with the run.
void reportDomains(const std::vector<Domain>* domains);

// The command's part of the report, with -json and -exec; null otherwise.
CommandReport* reportedCommand();

// The run's own warnings in the report, with -json; null otherwise.
std::vector<ReportWarning>* reportedRunWarnings();

// The document to write should memory run out: empty without -json, or
// before it is first made.
std::string_view outOfMemoryReport();

// Ends the run with this status; under -json, after writing the report.
[[noreturn]] void endRun(int status);

// A failure that ends the run as a whole: its line (several joined by line
// feeds) on standard output, or under -json in the report.
[[noreturn]] void failRun(ReportError error);

// The same for a failure whose line is a log line: on standard error, where
// a log line goes, and under -json in the report as well.
[[noreturn]] void failRunWithLog(ReportError error);

#endif  // SSLPULL_RUN_REPORT_H_
