/*
 * Turns a RunReport into a single line of JSON, and turns an Error met during a run into the
 * ReportError that such a line carries. reportJson builds the tree from the leaves up: small
 * helpers make the fragments for times, errors, certificates, warnings, domains and the command,
 * and an absent optional becomes null, so that its key stays in the document. On the error side,
 * panelError and commandError settle how a process ended and hand what remains to stepError, which
 * maps an error's kind to a code. No state is shared: a result depends on the arguments alone.
 */
#include "report.h"

#include <nlohmann/json.hpp>

#include "output_target.h"

namespace {

// In the order the fields are written, which is the order they are read in.
using json = nlohmann::ordered_json;

// "YYYY-MM-DDTHH:MM:SSZ".
std::string rfc3339(time_t when) {
  struct tm tm = {};
  // UTC, not local time, which is what makes the literal Z in the format true. The _r form fills
  // the caller's struct instead of a static one shared by the process.
  gmtime_r(&when, &tm);
  // A four-digit year needs 20 characters and the terminating null; the rest is slack.
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// One instant in two spellings: 0 gives {"time":"1970-01-01T00:00:00Z","unix":0}. The library
// reads a braced list of pairs that start with a string as an object.
json moment(time_t when) {
  return {{"time", rfc3339(when)}, {"unix", static_cast<long long>(when)}};
}

// Presence decides, not the value: an exit status of 0 is written as 0 and an empty string as "",
// while an unset optional gives null.
template <typename T>
json orNull(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// A decoding error's line quotes the reply's texts between backticks, and a
// text of the reply may be its key: the report leaves each out ("`...`").
std::string withoutQuotedReply(const std::string& line) {
  // Backticks are paired from left to right, and `at` is the first byte not yet copied. "cannot
  // unmarshal !!seq `abc` into string" becomes "cannot unmarshal !!seq `...` into string".
  std::string kept;
  size_t at = 0;
  for (size_t open; (open = line.find('`', at)) != std::string::npos;) {
    const size_t close = line.find('`', open + 1);
    // Without this break, npos + 1 would wrap to 0 and the scan would start over without end.
    if (close == std::string::npos) break;
    kept.append(line, at, open - at).append("`...`");
    at = close + 1;
  }
  // `at` is at most line.size(), where append accepts an empty tail; a line without backticks is
  // copied whole here.
  return kept.append(line, at);
}

// No error is null as a whole; an error without a reason from the panel is still an object, with
// panel_reason null.
json errorJson(const std::optional<ReportError>& error) {
  if (!error) return nullptr;
  return {{"code", failureCodeName(error->code)},
          {"line", error->line},
          {"panel_reason", orNull(error->panel_reason)}};
}

const char* resultName(DomainResult result) {
  // No default here or in the other name switches, so that a compiler warning on unhandled
  // enumerators can point at a new one. A value outside the enumeration falls through to the empty
  // string.
  switch (result) {
    case DomainResult::kWritten:
      return "written";
    case DomainResult::kUnchanged:
      return "unchanged";
    case DomainResult::kFailed:
      return "failed";
    case DomainResult::kWouldWrite:
      return "would_write";
    case DomainResult::kWouldLeaveUnchanged:
      return "would_leave_unchanged";
  }
  return "";
}

// A dry run uses these same past-tense words for what would happen; the domain's result,
// would_write, tells the two apart.
const char* changeName(FileChange change) {
  switch (change) {
    case FileChange::kCreate:
      return "created";
    case FileChange::kReplace:
      return "replaced";
    case FileChange::kUnchanged:
      return "unchanged";
  }
  return "";
}

const char* reasonName(CommandReason reason) {
  switch (reason) {
    case CommandReason::kFilesChanged:
      return "files_changed";
    case CommandReason::kReloadOwed:
      return "reload_owed";
    case CommandReason::kNothingChanged:
      return "nothing_changed";
    case CommandReason::kDryRun:
      return "dry_run";
    case CommandReason::kRunEnded:
      return "run_ended";
  }
  return "";
}

// days_left comes separately because it depends on when the run started, not on the certificate.
// An empty common name or curve is written as null; the other texts go out as they stand, even
// when empty.
json certificateJson(const CertificateFacts& facts, const std::optional<long long>& days_left) {
  return {
      {"common_name", facts.common_name.empty() ? json(nullptr) : json(facts.common_name)},
      {"dns_names", facts.dns_names},
      {"issuer", facts.issuer},
      {"serial", facts.serial},
      {"not_before", moment(facts.not_before)},
      {"not_after", moment(facts.not_after)},
      {"days_left", orNull(days_left)},
      {"sha256", facts.sha256},
      {"key_type", facts.key_type},
      {"key_bits", facts.key_bits},
      {"key_curve", facts.key_curve.empty() ? json(nullptr) : json(facts.key_curve)},
  };
}

json warningsJson(const std::vector<ReportWarning>& warnings) {
  // Made an array from the start: a default json is null, and no warnings must give [].
  json all = json::array();
  for (const ReportWarning& warning : warnings)
    all.push_back({{"code", warning.code}, {"line", warning.line}});
  return all;
}

json domainJson(const DomainReport& domain) {
  json files = json::array();
  for (const ReportFile& file : domain.files)
    files.push_back(
        {{"kind", file.kind}, {"path", file.path}, {"change", changeName(file.change)}});
  // Without certificate facts the whole certificate is null, and days_left, which is written
  // inside it, does not appear.
  return {
      {"domain", domain.domain},
      {"result", resultName(domain.result)},
      {"error", errorJson(domain.error)},
      {"files", std::move(files)},
      {"certificate",
       domain.certificate ? certificateJson(*domain.certificate, domain.days_left) : json(nullptr)},
      {"warnings", warningsJson(domain.warnings)},
      {"alarm", domain.alarm ? json({{"line", *domain.alarm}}) : json(nullptr)},
  };
}

// A command that never ran keeps the same keys: a default CommandReport gives ran false, reason
// "run_ended", and null for exit_status, signal and error.
json commandJson(const CommandReport& command) {
  return {
      {"ran", command.ran},
      {"would_run", command.would_run},
      {"reason", reasonName(command.reason)},
      {"exit_status", orNull(command.exit_status)},
      {"signal", orNull(command.signal)},
      {"core_dumped", command.core_dumped},
      {"timed_out", command.timed_out},
      {"error", errorJson(command.error)},
      {"reload_owed_after", command.reload_owed_after},
  };
}

}  // namespace

const char* failureCodeName(FailureCode code) {
  switch (code) {
    case FailureCode::kDomainMissing:
      return "domain_missing";
    case FailureCode::kDomainNameInvalid:
      return "domain_name_invalid";
    case FailureCode::kHomeUnreadable:
      return "home_unreadable";
    case FailureCode::kDirectoryFailed:
      return "directory_failed";
    case FailureCode::kPanelStartFailed:
      return "panel_start_failed";
    case FailureCode::kPanelExitStatus:
      return "panel_exit_status";
    case FailureCode::kPanelSignal:
      return "panel_signal";
    case FailureCode::kPanelTimedOut:
      return "panel_timed_out";
    case FailureCode::kPanelIoFailed:
      return "panel_io_failed";
    case FailureCode::kPanelReplyInvalid:
      return "panel_reply_invalid";
    case FailureCode::kPanelReplyTooLarge:
      return "panel_reply_too_large";
    case FailureCode::kNoKey:
      return "no_key";
    case FailureCode::kNoCertificate:
      return "no_certificate";
    case FailureCode::kCertificateUnreadable:
      return "certificate_unreadable";
    case FailureCode::kPrivateKeyInText:
      return "private_key_in_text";
    case FailureCode::kKeyUnreadable:
      return "key_unreadable";
    case FailureCode::kKeyMismatch:
      return "key_mismatch";
    case FailureCode::kChainUnreadable:
      return "chain_unreadable";
    case FailureCode::kChainTooLong:
      return "chain_too_long";
    case FailureCode::kOutputRefused:
      return "output_refused";
    case FailureCode::kOutputSwapped:
      return "output_swapped";
    case FailureCode::kWriteFailed:
      return "write_failed";
    case FailureCode::kLockFailed:
      return "lock_failed";
    case FailureCode::kReloadMarkerFailed:
      return "reload_marker_failed";
    case FailureCode::kCommandStartFailed:
      return "command_start_failed";
    case FailureCode::kCommandExitStatus:
      return "command_exit_status";
    case FailureCode::kCommandSignal:
      return "command_signal";
    case FailureCode::kCommandTimedOut:
      return "command_timed_out";
    case FailureCode::kCommandWaitFailed:
      return "command_wait_failed";
    case FailureCode::kOutOfMemory:
      return "out_of_memory";
  }
  return "";
}

// `step` is the fallback, used when the error's kind says nothing more exact: kIoFailed with
// kWriteFailed stays kWriteFailed, but kOutputSwapped with the same step becomes kOutputSwapped.
ReportError stepError(const Error& error, FailureCode step) {
  FailureCode code = step;
  switch (error.kind) {
    case ErrorKind::kNoKey:
      code = FailureCode::kNoKey;
      break;
    // Returns at once because this is the one kind whose line is filtered before it enters the
    // report.
    case ErrorKind::kReplyInvalid:
      return {FailureCode::kPanelReplyInvalid, withoutQuotedReply(error.line()), std::nullopt};
    case ErrorKind::kReplyTooLarge:
      code = FailureCode::kPanelReplyTooLarge;
      break;
    case ErrorKind::kNoCertificate:
      code = FailureCode::kNoCertificate;
      break;
    case ErrorKind::kCertificateUnreadable:
      code = FailureCode::kCertificateUnreadable;
      break;
    case ErrorKind::kPrivateKeyInText:
      code = FailureCode::kPrivateKeyInText;
      break;
    case ErrorKind::kKeyUnreadable:
      code = FailureCode::kKeyUnreadable;
      break;
    case ErrorKind::kKeyMismatch:
      code = FailureCode::kKeyMismatch;
      break;
    case ErrorKind::kChainUnreadable:
      code = FailureCode::kChainUnreadable;
      break;
    case ErrorKind::kChainTooLong:
      code = FailureCode::kChainTooLong;
      break;
    case ErrorKind::kOutputRefused:
      code = FailureCode::kOutputRefused;
      break;
    case ErrorKind::kOutputSwapped:
      code = FailureCode::kOutputSwapped;
      break;
    // These kinds tell how something failed but not at which step, so the caller's code stands.
    // panelError and commandError handle the start, exit and signal kinds before coming here.
    case ErrorKind::kUnset:
    case ErrorKind::kStartFailed:
    case ErrorKind::kExitStatus:
    case ErrorKind::kSignal:
    case ErrorKind::kIoFailed:
      break;
  }
  return {code, error.line(), std::nullopt};
}

// The kind picks a code first, then the time limit and the panel's own words are laid over it,
// whichever branch was taken.
ReportError panelError(const Error& error) {
  ReportError report;
  switch (error.kind) {
    case ErrorKind::kStartFailed:
      report = {FailureCode::kPanelStartFailed, error.line(), std::nullopt};
      break;
    case ErrorKind::kExitStatus:
      report = {FailureCode::kPanelExitStatus, error.line(), std::nullopt};
      break;
    case ErrorKind::kSignal:
      report = {FailureCode::kPanelSignal, error.line(), std::nullopt};
      break;
    default:
      report = stepError(error, FailureCode::kPanelIoFailed);
  }
  // Must follow the switch to win over it: an error of kind kSignal with timed_out set is reported
  // as panel_timed_out, with its line unchanged.
  if (error.timed_out) report.code = FailureCode::kPanelTimedOut;
  if (!error.panel_said.empty()) report.panel_reason = error.panel_said;
  return report;
}

// The time limit is tested first, so it outranks the way the command ended, as in panelError.
// panel_said is not consulted, and panel_reason stays null.
ReportError commandError(const Error& error) {
  if (error.timed_out) return {FailureCode::kCommandTimedOut, error.line(), std::nullopt};
  switch (error.kind) {
    case ErrorKind::kStartFailed:
      return {FailureCode::kCommandStartFailed, error.line(), std::nullopt};
    case ErrorKind::kExitStatus:
      return {FailureCode::kCommandExitStatus, error.line(), std::nullopt};
    case ErrorKind::kSignal:
      return {FailureCode::kCommandSignal, error.line(), std::nullopt};
    default:
      return stepError(error, FailureCode::kCommandWaitFailed);
  }
}

std::string fileKind(const std::string& domain, const std::string& path) {
  // The whole name matched: "a.fullchain.crt" is domain a's full chain, but
  // domain a.fullchain's certificate.
  const std::string name = namePart(path);
  // Whole names are compared and the extensions differ, so at most one entry matches and their
  // order does not matter.
  for (const auto& [extension, kind] : {std::pair{".fullchain.crt", "fullchain"},
                                        {".crt", "crt"},
                                        {".ca-bundle", "ca-bundle"},
                                        {".key", "key"},
                                        {".pem", "pem"}})
    if (name == domain + extension) return kind;
  // A name outside the domain's set has an empty kind.
  return "";
}

// The -1 given to dump asks for no line breaks between fields, and a line feed inside a string is
// written as \n, so a report of any size stays on one line.
std::string reportJson(const RunReport& report) {
  json domains = json::array();
  for (const DomainReport& domain : report.domains) domains.push_back(domainJson(domain));
  // Keys come out in the order listed here, since json is the ordered variant; moving an entry
  // changes the output's layout.
  const json document = {
      {"format", kReportFormat},
      {"program_version", report.program_version},
      {"started", moment(report.started)},
      {"output_directory", orNull(report.output_directory)},
      {"dry_run", report.dry_run},
      {"warn_days", orNull(report.warn_days)},
      {"exit_status", report.exit_status},
      {"signal", orNull(report.signal)},
      {"error", errorJson(report.error)},
      {"warnings", warningsJson(report.warnings)},
      {"domains", std::move(domains)},
      {"command", report.command ? commandJson(*report.command) : json(nullptr)},
  };
  // Not ASCII only: the Portuguese lines read as they are. Bytes that are no
  // UTF-8 become U+FFFD rather than an exception.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}
