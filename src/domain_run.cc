#include "domain_run.h"

#include <algorithm>
#include <utility>

#include "certificate_query.h"
#include "key_memory.h"
#include "output_files.h"
#include "panel_reply.h"
#include "signals.h"

namespace {

// The line shown is the error's own; the report's may leave out what it
// quotes of the reply.
void failDomain(const RunLines& lines, Domain& domain, const Error& error, ReportError report) {
  // A call cut short by a stop signal says nothing: the run ends by it.
  endIfStopped();
  lines.notice(domain.name, error.line());
  if (!error.panel_said.empty())
    lines.notice(domain.name, "Resposta do painel: " + error.panel_said);
  domain.failed = true;
  domain.failure = std::move(report);
}

}  // namespace

void askDomain(Domain* domain, const DomainAsk& ask, const RunLines& lines) {
  const std::string& name = domain->name;
  lines.progress(name, "Gerando CRT");
  // The answers' keys are wiped however this domain's turn ends.
  PanelReply first;
  const WipeOnExit wipe_first(&first.result.data.key);
  if (auto error = fetchBestForDomain(name, &first, {.child = ask.limits}))
    return failDomain(lines, *domain, *error, panelError(*error));
  lines.progress(name, "Gerando KEY");
  PanelReply second;
  const WipeOnExit wipe_second(&second.result.data.key);
  if (auto error = fetchBestForDomain(name, &second, {.child = ask.limits}))
    return failDomain(lines, *domain, *error, panelError(*error));
  CertificateSet set = chooseSet(first, second);
  const WipeOnExit wipe_set(&set.key);
  domain->check = checkCertificateSet(set, name, ask.now);
  if (domain->check.refusal)
    return failDomain(lines, *domain, *domain->check.refusal,
                      stepError(*domain->check.refusal, FailureCode::kCertificateUnreadable));
  domain->files = outputFiles(ask.out_dir, name, set, {.fullchain = ask.fullchain, .pem = ask.pem});
}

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

void failWrite(const RunLines& lines, Domain& domain, const Error& error) {
  lines.notice(domain.name, error.line());
  domain.failed = true;
  domain.failure = stepError(error, FailureCode::kWriteFailed);
}

bool anyFileChanged(const std::vector<Domain>& domains) {
  for (const Domain& domain : domains)
    if (std::find(domain.changed.begin(), domain.changed.end(), true) != domain.changed.end())
      return true;
  return false;
}

bool raiseAlarms(std::vector<Domain>& domains, time_t now, unsigned warn_days,
                 const RunLines& lines) {
  bool alarmed = false;
  for (Domain& domain : domains) {
    if (domain.failed || !domain.check.not_after) continue;
    // An ended certificate was said with the set's warnings, which a failed
    // command cannot lose; the alarm owes it only the status.
    if (now > *domain.check.not_after) {
      alarmed = true;
      continue;
    }
    if (auto alarm = expiryAlarm(*domain.check.not_after, now, warn_days)) {
      lines.notice(domain.name, *alarm);
      domain.alarm = alarm;
      alarmed = true;
    }
  }
  return alarmed;
}
