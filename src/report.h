// The report of a run for a program to read (-json): what the run found and
// did, domain by domain, as one JSON document. docs/report.schema.json
// describes it; its codes are stable, for scripts to test, where the lines
// beside them are the Portuguese ones a person reads and may change wording.
//
// It never holds key material, nor any of the panel's reply but the reason
// the panel gave for a failure.
#ifndef SSLPULL_REPORT_H_
#define SSLPULL_REPORT_H_

#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "certificate_check.h"
#include "error.h"
#include "file_set.h"

// The document's own version: raised only when a field changes meaning or
// goes away; new fields keep it.
inline constexpr int kReportFormat = 1;

// Every kind of failure the report tells, one code each.
enum class FailureCode {
  // The run as a whole, before any domain was asked.
  kDomainMissing,      // no -domain
  kDomainNameInvalid,  // a -domain value that names no file
  kHomeUnreadable,     // the home directory could not be learnt
  kDirectoryFailed,    // the output directory could not be made
  // A domain's answer from the panel.
  kPanelStartFailed,
  kPanelExitStatus,
  kPanelSignal,
  kPanelTimedOut,  // the panel's time limit ran out
  kPanelIoFailed,  // its output could not be read, or its end learnt
  kPanelReplyInvalid,
  kPanelReplyTooLarge,  // longer than any real reply, refused before decoding
  kNoKey,
  // The check of a domain's answer.
  kNoCertificate,
  kCertificateUnreadable,
  kPrivateKeyInText,
  kKeyUnreadable,
  kKeyMismatch,
  kChainUnreadable,
  kChainTooLong,
  // A domain's files.
  kOutputRefused,
  kOutputSwapped,
  kWriteFailed,
  kLockFailed,
  // The -exec command and its owed reload.
  kReloadMarkerFailed,
  kCommandStartFailed,
  kCommandExitStatus,
  kCommandSignal,
  kCommandTimedOut,  // the command's time limit ran out
  kCommandWaitFailed,
  kOutOfMemory,
};

// The code as the document spells it: "panel_exit_status".
const char* failureCodeName(FailureCode code);

struct ReportError {
  FailureCode code;
  std::string line;  // the line the run shows without -json, several joined by line feeds
  // The panel's own reason for its failure, when it gave one: the reply's
  // first result.errors entry, or the last line its tool wrote on standard
  // error (Error::panel_said), escaped and cut as the terminal is shown it.
  std::optional<std::string> panel_reason{};
};

// An error met at a step, as the report tells it: the code of the error's own
// kind where the error says it, else `step`, the code of the step's failure.
// The line is the error's, but for a reply that did not decode: the texts of
// the reply it quotes between backticks are left out, "`...`".
ReportError stepError(const Error& error, FailureCode step);
// An error of the panel's query (the program's end in panel_* codes).
ReportError panelError(const Error& error);
// An error of the -exec command (its end in command_* codes).
ReportError commandError(const Error& error);

enum class DomainResult { kWritten, kUnchanged, kFailed, kWouldWrite, kWouldLeaveUnchanged };

struct ReportFile {
  std::string kind;  // "crt", "ca-bundle", "key", "fullchain", "pem"
  std::string path;  // as the run spells it: "DIR/DOMAIN.crt"
  FileChange change;
};

struct ReportWarning {
  std::string code;
  std::string line;
};

struct DomainReport {
  std::string domain{};
  DomainResult result = DomainResult::kFailed;
  std::optional<ReportError> error{};  // with kFailed
  std::vector<ReportFile> files{};
  std::optional<CertificateFacts> certificate{};
  // Whole days from the run's start to not_after, toward zero: negative once
  // it has ended (-3: three whole days ago), 0 within a day either side.
  std::optional<long long> days_left{};
  std::vector<ReportWarning> warnings{};
  std::optional<std::string> alarm{};  // the -warn-days alarm's line, when it fired
};

// Why the -exec command ran, or did not.
enum class CommandReason {
  kFilesChanged,    // it ran: a file changed
  kReloadOwed,      // it ran: nothing changed, but an earlier run's reload was owed
  kNothingChanged,  // it did not run: nothing changed, nothing owed
  kDryRun,          // it did not run: a dry run runs nothing
  kRunEnded,        // it did not run: the run ended before its turn
};

struct CommandReport {
  bool ran = false;
  bool would_run = false;  // a dry run: whether a run would run it
  CommandReason reason = CommandReason::kRunEnded;
  std::optional<int> exit_status;
  std::optional<int> signal;
  bool core_dumped = false;
  // Whether its time limit (-timeout, as for the panel's calls) ran out and
  // the run ended it.
  bool timed_out = false;
  std::optional<ReportError> error;
  bool reload_owed_after = false;  // the owed-reload marker stands after the run
};

struct RunReport {
  std::string program_version{};
  time_t started = 0;
  std::optional<std::string> output_directory{};  // once the run settled it
  bool dry_run = false;
  std::optional<unsigned> warn_days{};
  int exit_status = 0;
  // The stop signal (INT, TERM, HUP) the run ends by, once its files are as a
  // failed run leaves them: the process then ends by it, not with exit_status.
  std::optional<int> signal{};
  std::optional<ReportError> error{};  // a failure that ended the run as a whole
  // The run's own warnings, of no one domain: what stands at the marker's
  // name, a marker that cannot be made, a file of ours left behind.
  std::vector<ReportWarning> warnings{};
  std::vector<DomainReport> domains{};     // in the order of -domain
  std::optional<CommandReport> command{};  // with -exec
};

// The kind of a file of the domain's set, told by its name.
std::string fileKind(const std::string& domain, const std::string& path);

// The document, on one line, without a final line feed. Control characters are
// escaped as JSON requires, and each sequence of bytes that is no UTF-8 (in
// a domain's name, a certificate's names) is given as U+FFFD, so that the
// document always is valid JSON.
std::string reportJson(const RunReport& report);

#endif  // SSLPULL_REPORT_H_
