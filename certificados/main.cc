// sslpull: fetches the best SSL certificate the hosting panel holds for a
// domain and writes it, with its private key, to DOMAIN.crt and DOMAIN.key.

#include <unistd.h>

#include <string>
#include <vector>

#include "console.h"
#include "file_path.h"
#include "files.h"
#include "flags.h"
#include "home.h"

namespace {

const char kRule[] = "-----------------------------------------------------";

}  // namespace

int main(int argc, char** argv) {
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

  if (options.domain.empty())
    failWithLines(
        {"Utilize a flag -domain obrigatoriamente, exemplo:", "sslpull -domain=exemplo.com.br"});

  const std::string home = getUserHomeDir();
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

  const FilePath dir{out_dir};
  const WrittenCrt crt = dir.generateCrt(options.domain);
  dir.generateKey(options.domain, crt);

  printLine(kRule);
  printLine("Arquivos .crt e .key criados em " + out_dir);
  printLine("Informações importantes:");
  printLine("1. Seu usuário fica em " + home + ".");
  printLine("2. Diretório personalizado é criado onde se encontra.");
  printLine(kRule);
  return 0;
}
