// sslpull: fetches the best SSL certificate the hosting panel holds for each
// domain asked for and writes it, with its private key and its chain, to
// DOMAIN.crt, DOMAIN.key and DOMAIN.ca-bundle: one set per domain, checked
// first, then all new or all as it was.
//
// The run, step by step: options, home, directory, each ending the run with
// its own line when it fails; then, for each domain, its first answer, its
// second answer and the check, a domain that fails there left out while the
// others go on; then the lock, each domain's set written, the report, the
// -exec command once for every domain, and the alarm. A dry run (-dry-run)
// shows what each set would do to its files in place of the lock, the files,
// the report and the command.

#include <errno.h>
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
#include "output_files.h"
#include "output_target.h"
#include "owed_reload.h"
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
  std::vector<bool> changed;  // once its set was written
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

// A written (or, in a dry run, previewed) set's warnings: the check's, then
// the directory's.
void showWarnings(const RunLines& lines, const Domain& domain) {
  for (const std::string& warning : domain.check.warnings) lines.notice(domain.name, warning);
  if (auto warning = sharedDirectoryWarning(domain.files)) lines.notice(domain.name, *warning);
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
  if (options.version) {
    printLine(versionLine());
    exitNow(0);
  }

  if (options.domains.empty())
    failWithLines(
        {"Utilize a flag -domain obrigatoriamente, exemplo:", "sslpull -domain=exemplo.com.br"});
  // A name that is no single file name would put files outside the
  // directory: the run ends before anything is made or asked.
  for (const std::string& name : options.domains)
    if (auto error = checkDomainName(name)) failWithError(*error);
  const RunLines lines(options.quiet, options.domains.size() > 1);
  const ChildLimits limits{.timeout_s = options.timeout.value_or(kDefaultTimeout)};

  std::string home;
  if (auto error = getUserHomeDir(&home)) failWithLog(error->text);
  const std::string default_dir = home + "/ssl/personal";

  // A dry run makes no directory: it says what would be created in it.
  std::string out_dir;
  if (!options.path.empty()) {
    if (!options.dry_run && makeDirectories(options.path))
      failWithLines({"A flag -path deve contar um caminho de diretório",
                     "O diretório será criado, caso não exista, dentro do local onde se encontrar",
                     "Coloque o caminho do diretório, ou diretórios. Por exemplo: pemstore"});
    out_dir = options.path;
  } else {
    out_dir = default_dir;
    if (!options.dry_run && makeDirectories(out_dir))
      failWithLines({"Houve um problema ao criar o diretório personal em " + default_dir});
  }

  // Each domain on its own: one that fails shows its line and the others go
  // on. The panel runs stay outside the lock, so that a panel that hangs never
  // holds up another run.
  const time_t now = time(nullptr);
  std::vector<Domain> domains;
  for (const std::string& name : options.domains) {
    Domain& domain = domains.emplace_back();
    domain.name = name;
    auto fail = [&](const Error& error) {
      // A call cut short by a stop signal says nothing: the run ends by it.
      endIfStopped();
      lines.notice(name, error.line());
      if (!error.panel_said.empty()) lines.notice(name, "Resposta do painel: " + error.panel_said);
      domain.failed = true;
    };
    lines.progress(name, "Gerando CRT");
    PanelReply first;
    if (auto error = fetchBestForDomain(name, &first, {.child = limits})) {
      fail(*error);
      continue;
    }
    lines.progress(name, "Gerando KEY");
    PanelReply second;
    if (auto error = fetchBestForDomain(name, &second, {.child = limits})) {
      fail(*error);
      continue;
    }
    const CertificateSet set = chooseSet(first, second);
    domain.check = checkCertificateSet(set, name, now);
    if (domain.check.refusal) {
      fail(*domain.check.refusal);
      continue;
    }
    domain.files =
        outputFiles(out_dir, name, set, {.fullchain = options.fullchain, .pem = options.pem});
  }
  const bool any_ready = std::any_of(domains.begin(), domains.end(),
                                     [](const Domain& domain) { return domain.ready(); });

  if (options.dry_run) {
    // What each set would do, decided as the write decides, changing nothing:
    // no lock, no file, no command. A directory the dry run did not make
    // holds nothing yet: every file would be created in it.
    const bool dir_missing = access(out_dir.c_str(), F_OK) != 0 && errno == ENOENT;
    bool would_change = false;
    for (Domain& domain : domains) {
      if (!domain.ready()) continue;
      std::vector<FileChange> changes(domain.files.size(), FileChange::kCreate);
      if (auto error = dir_missing ? std::nullopt : previewFileSet(domain.files, &changes)) {
        lines.notice(domain.name, error->line());
        domain.failed = true;
        continue;
      }
      for (size_t i = 0; i < changes.size(); ++i) {
        lines.progress(domain.name, domain.files[i].name + ": " + wouldBe(changes[i]));
        if (changes[i] != FileChange::kUnchanged) would_change = true;
      }
      showWarnings(lines, domain);
    }
    if (!options.exec.empty() && (would_change || reloadOwed(out_dir)))
      lines.progress("O comando de -exec seria executado");
  } else if (any_ready) {
    DirectoryLock lock;
    if (auto error = lockDirectory(out_dir, &lock, limits.timeout_s)) {
      endIfStopped();
      failWithError(*error);
    }
    // Files may change from here on: a standard output that breaks no longer
    // stops the run before the command owed for them.
    finishDespiteBrokenOutput();
    // The reload is owed before the first file changes, so that no end of the
    // run between a change and the command loses it.
    bool recorded = false;
    if (!options.exec.empty() && !reloadOwed(out_dir) && anyFileWouldChange(domains)) {
      if (auto error = recordOwedReload(out_dir)) failWithError(*error);
      recorded = true;
    }
    // A stop signal lets the set being written end whole; no other starts.
    for (Domain& domain : domains)
      if (domain.ready() && !stopSignal())
        domain.write_error = writeFileSet(domain.files, &domain.changed);
    // Every write failed, or found the files as they were after all. Should
    // the marker stay, it owes one reload too many, never one too few.
    if (recorded && !anyFileChanged(domains)) clearOwedReload(out_dir);
    lock.release();
    endIfStopped();

    for (Domain& domain : domains) {
      if (!domain.ready()) continue;
      if (domain.write_error) {
        lines.notice(domain.name, domain.write_error->line());
        domain.failed = true;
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
  }

  bool failed = std::any_of(domains.begin(), domains.end(),
                            [](const Domain& domain) { return domain.failed; });

  // One command for every domain, and only after a renewal or while a reload
  // is owed: a daily run that finds the same files reloads nothing.
  if (!options.dry_run && !options.exec.empty() &&
      (anyFileChanged(domains) || reloadOwed(out_dir))) {
    if (auto error =
            runHook(options.exec, commandEnvironment(out_dir, filesForTheCommand(domains)), limits))
      failWithError(*error);
    if (auto error = clearOwedReload(out_dir)) {
      lines.notice(error->line());
      failed = true;
    }
  }

  bool alarmed = false;
  if (options.warn_days) {
    for (const Domain& domain : domains) {
      if (domain.failed || !domain.check.not_after) continue;
      if (auto alarm = expiryAlarm(*domain.check.not_after, now, *options.warn_days)) {
        lines.notice(domain.name, *alarm);
        alarmed = true;
      }
    }
  }
  exitNow(failed ? 1 : alarmed ? 3 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(argc, argv);
  } catch (const std::bad_alloc&) {
    failOutOfMemory();
  }
}
