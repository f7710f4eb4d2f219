// sslpull: fetches the best SSL certificate the hosting panel holds for a
// domain and writes it, with its private key and its chain, to DOMAIN.crt,
// DOMAIN.key and DOMAIN.ca-bundle, as one set: checked first, then all new
// or all as it was.
//
// The run, step by step, each ending the run with its own line when it
// fails: options, home, directory, first answer, second answer, check, lock,
// write the set, report.

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "certificate_check.h"
#include "certificate_query.h"
#include "console.h"
#include "directory_lock.h"
#include "domain_name.h"
#include "file_set.h"
#include "files.h"
#include "flags.h"
#include "home.h"
#include "hook.h"
#include "output_files.h"
#include "version.h"

namespace {

const char kRule[] = "-----------------------------------------------------";

// One answer of the panel, or the end of the run with its line.
PanelReply fetchOrFail(const std::string& domain) {
  PanelReply reply;
  if (auto error = fetchBestForDomain(domain, &reply)) failWithError(*error);
  return reply;
}

// The run itself; main only adds the end of a run that runs out of memory.
int run(int argc, char** argv) {
  initSignals();

  // A process started without even a program name still gets a usable name
  // for the usage text.
  const std::string program = argc > 0 ? argv[0] : "sslpull";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  FlagParse parse = parseFlags(args);
  if (parse.outcome != FlagParse::kOk) {
    if (parse.outcome == FlagParse::kError) writeLine(STDERR_FILENO, parse.error);
    for (const std::string& line : usageLines(program)) writeLine(STDERR_FILENO, line);
    exitNow(2);
  }
  const Options& options = parse.options;
  if (options.version) {
    printLine(versionLine());
    exitNow(0);
  }

  if (options.domain.empty())
    failWithLines(
        {"Utilize a flag -domain obrigatoriamente, exemplo:", "sslpull -domain=exemplo.com.br"});
  if (auto error = checkDomainName(options.domain)) failWithError(*error);

  std::string home;
  if (auto error = getUserHomeDir(&home)) failWithLog(error->text);
  const std::string default_dir = home + "/ssl/personal";

  std::string out_dir;
  if (!options.path.empty()) {
    if (CreateDir(options.path))
      failWithLines({"A flag -path deve contar um caminho de diretório",
                     "O diretório será criado, caso não exista, dentro do local onde se encontrar",
                     "Coloque o caminho do diretório, ou diretórios. Por exemplo: pemstore"});
    out_dir = options.path;
  } else {
    out_dir = default_dir;
    if (CreateDir(out_dir))
      failWithLines({"Houve um problema ao criar o diretório personal em " + default_dir});
  }

  printLine("Gerando CRT");
  const PanelReply first = fetchOrFail(options.domain);
  printLine("Gerando KEY");
  const PanelReply second = fetchOrFail(options.domain);
  const CertificateSet set = chooseSet(first, second);
  const time_t now = time(nullptr);
  const SetCheck check = checkCertificateSet(set, options.domain, now);
  if (check.refusal) failWithError(*check.refusal);

  // The panel runs stay outside the lock, so that a panel that hangs never
  // holds up another run.
  const std::vector<OutputFile> files = outputFiles(
      out_dir, options.domain, set, {.fullchain = options.fullchain, .pem = options.pem});
  DirectoryLock lock;
  if (auto error = lockDirectory(out_dir, &lock)) failWithError(*error);
  std::vector<bool> changed;
  if (auto error = writeFileSet(files, &changed)) failWithError(*error);
  lock.release();

  for (const std::string& warning : check.warnings) printLine(warning);
  printLine(kRule);
  printLine("Arquivos .crt e .key criados em " + out_dir);
  printLine("Informações importantes:");
  printLine("1. Seu usuário fica em " + home + ".");
  printLine("2. Diretório personalizado é criado onde se encontra.");
  printLine(kRule);

  // Only a renewal runs the command: a daily run that finds the same files
  // reloads nothing.
  if (!options.exec.empty() && std::find(changed.begin(), changed.end(), true) != changed.end()) {
    if (auto error =
            runHook(options.exec, commandEnvironment(out_dir, options.domain, files, changed)))
      failWithError(*error);
  }
  if (options.warn_days && check.not_after) {
    if (auto alarm = expiryAlarm(*check.not_after, now, *options.warn_days)) {
      printLine(*alarm);
      exitNow(3);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    failOutOfMemory();
  }
}
