// One domain of a run: its two answers from the panel, their check, the files
// they make, and what the run shows and reports of it. A domain that fails is
// left out while the others go on.
#ifndef SSLPULL_DOMAIN_RUN_H_
#define SSLPULL_DOMAIN_RUN_H_

#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "certificate_check.h"
#include "child_start.h"
#include "error.h"
#include "file_set.h"
#include "leftovers.h"
#include "report.h"
#include "run_lines.h"

// One domain of the run, from its answers to its files.
struct Domain {
  std::string name;
  bool failed = false;  // its line shown; its set stays as it was
  SetCheck check;
  std::vector<OutputFile> files;  // once the check passed
  std::optional<Error> write_error;
  std::vector<bool> changed;               // once its set was written
  std::vector<std::string> file_warnings;  // the writer's (or the preview's)
  // For the report (-json): why it failed, what its files undergo (as its
  // prepared set says before the commit, or as the dry run previews), what
  // it was warned of.
  std::optional<ReportError> failure;
  std::vector<FileChange> changes;
  std::vector<ReportWarning> warnings;
  std::optional<std::string> alarm;
  std::vector<NotRemoved> not_removed;  // files of ours its write could not remove
  bool ready() const { return !failed && !files.empty(); }
  bool written() const { return ready() && !write_error; }
};

// What a domain's turn needs to know of the run.
struct DomainAsk {
  std::string out_dir;
  bool fullchain = false;
  bool pem = false;
  ChildLimits limits;
  time_t now = 0;
};

// Asks the panel for domain->name's set twice, checks it, and fills in the
// domain: its check and its files, or, shown with its own line (and the
// panel's reason, when it gave one), its failure. A call cut short by a stop
// signal ends the run by it, showing nothing. The answers' keys are wiped
// before it returns, however it returns.
void askDomain(Domain* domain, const DomainAsk& ask, const RunLines& lines);

// Shows a written (or, in a dry run, previewed) set's warnings and keeps them
// for the report: the check's, the files', then the directory's.
void showWarnings(const RunLines& lines, Domain& domain);

// Marks a failed write: its line shown, its failure kept for the report.
void failWrite(const RunLines& lines, Domain& domain, const Error& error);

bool anyFileChanged(const std::vector<Domain>& domains);

// Shows the alarm of each domain whose certificate ends within warn_days and
// keeps it for the report. Returns whether any domain calls for the alarm's
// status: one shown now, or one whose certificate has already ended (that
// one was said with the set's warnings).
bool raiseAlarms(std::vector<Domain>& domains, time_t now, unsigned warn_days,
                 const RunLines& lines);

#endif  // SSLPULL_DOMAIN_RUN_H_
