// sslpull: fetches the best SSL certificate the hosting panel holds for each
// domain asked for and writes it, with its private key and its chain, to
// DOMAIN.crt, DOMAIN.key and DOMAIN.ca-bundle: one set per domain, checked
// first, then all new or all as it was.
//
// The run, step by step: options, home, directory, each ending the run with
// its own line when it fails; then, for each domain, its first answer, its
// second answer and the check, a domain that fails there left out while the
// others go on; then the lock, what a killed run of ours left removed, each
// domain's set prepared and committed in turn (the command's marker of an
// owed reload recorded before the first commit that changes a file), the
// report, the -exec command once for all the domains, and the alarm. Each
// step's file: domain_run.h, publish.h, run_report.h. A dry run (-dry-run)
// shows what each set would do to its files in place of the lock, the files,
// the report and the command. With -json the run's lines give way to one
// document on standard output, written however the run ends but on a usage
// error.

#include <time.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "directories.h"
#include "domain_name.h"
#include "domain_run.h"
#include "flags.h"
#include "home.h"
#include "key_memory.h"
#include "publish.h"
#include "run_lines.h"
#include "run_report.h"
#include "signals.h"
#include "version.h"

namespace {

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

// A name that is no single file name would put files outside the
// directory: the run ends before anything is made or asked.
std::optional<ReportError> domainsError(const Options& options) {
  if (options.domains.empty())
    return ReportError{
        FailureCode::kDomainMissing,
        "Utilize a flag -domain obrigatoriamente, exemplo:\nsslpull -domain=exemplo.com.br"};
  for (const std::string& name : options.domains)
    if (auto error = checkDomainName(name))
      return stepError(*error, FailureCode::kDomainNameInvalid);
  return std::nullopt;
}

// The directory the sets go to, -path's or DEFAULT_DIR, made as needed. A
// dry run makes no directory: it says what would be created in it.
std::optional<ReportError> makeOutputDirectory(const Options& options,
                                               const std::string& default_dir) {
  if (!options.path.empty()) {
    if (!options.dry_run && makeDirectories(options.path))
      return ReportError{
          FailureCode::kDirectoryFailed,
          "A flag -path deve contar um caminho de diretório\n"
          "O diretório será criado, caso não exista, dentro do local onde se encontrar\n"
          "Coloque o caminho do diretório, ou diretórios. Por exemplo: pemstore"};
  } else if (!options.dry_run && makeDirectories(default_dir)) {
    return ReportError{FailureCode::kDirectoryFailed,
                       "Houve um problema ao criar o diretório personal em " + default_dir};
  }
  return std::nullopt;
}

bool anyDomain(const std::vector<Domain>& domains, bool (*test)(const Domain&)) {
  return std::any_of(domains.begin(), domains.end(), test);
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
  FlagParse parse = parseFlags(arguments(argc, argv));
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
  startReport(options);
  if (options.version) endRun(0);
  if (auto error = domainsError(options)) failRun(*error);
  const RunLines lines(options.quiet, options.domains.size() > 1, options.json);
  const ChildLimits limits{.timeout_s = options.timeout.value_or(kDefaultTimeout)};

  std::string home;
  if (auto error = getUserHomeDir(&home))
    failRunWithLog({FailureCode::kHomeUnreadable, error->text});
  const std::string default_dir = home + "/ssl/personal";
  if (auto error = makeOutputDirectory(options, default_dir)) failRun(*error);
  const std::string out_dir = options.path.empty() ? default_dir : options.path;
  reportOutputDirectory(out_dir);

  // Each domain on its own. The panel runs stay outside the lock, so that a
  // panel that hangs never holds up another run.
  const time_t now = time(nullptr);
  std::vector<Domain> domains;
  reportDomains(&domains);
  const DomainAsk ask{.out_dir = out_dir,
                      .fullchain = options.fullchain,
                      .pem = options.pem,
                      .limits = limits,
                      .now = now};
  for (const std::string& name : options.domains) {
    domains.emplace_back().name = name;
    askDomain(&domains.back(), ask, lines);
  }

  Publisher publisher(out_dir, options.exec, limits, lines, options.json, reportedCommand(),
                      reportedRunWarnings());
  bool ok = true;
  if (options.dry_run) {
    ok = publisher.preview(domains);
  } else if (anyDomain(domains, [](const Domain& domain) { return domain.ready(); })) {
    if (auto error = publisher.publish(domains, &ok)) failRun(*error);
    showWritten(lines, domains, out_dir, home);
  } else {
    publisher.noteMarkers();
  }
  if (anyDomain(domains, [](const Domain& domain) { return domain.failed; })) ok = false;
  if (!options.dry_run && !publisher.runOwedCommand(domains)) ok = false;

  const bool alarmed = options.warn_days && raiseAlarms(domains, now, *options.warn_days, lines);
  endRun(!ok ? 1 : alarmed ? 3 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(argc, argv);
  } catch (const std::bad_alloc&) {
    failOutOfMemory(outOfMemoryReport());
  }
}
