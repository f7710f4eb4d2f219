// Runs the -exec hook as the program does, for hook_test: initSignals first,
// then runHook, whose failure it reports as the program would.
//
//   hook_runner COMMAND [NAME=VALUE...]
//
// Each NAME=VALUE (split at its first "=") is a variable added to the
// command's environment. Exits 0 when the hook succeeded; otherwise prints
// the error's line on standard output, its errnum on standard error, and
// exits 1.
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "hook.h"

int main(int argc, char** argv) {
  initSignals();
  if (argc < 2) {
    writeLine(STDERR_FILENO, "usage: hook_runner COMMAND [NAME=VALUE...]");
    return 120;
  }
  EnvironmentAdditions env;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    if (equals == std::string::npos) {
      writeLine(STDERR_FILENO, "hook_runner: not NAME=VALUE: " + arg);
      return 120;
    }
    env.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
  }
  if (std::optional<Error> error = runHook(argv[1], env)) {
    printLine(error->line());
    writeLine(STDERR_FILENO, "errnum " + std::to_string(error->errnum));
    return 1;
  }
  return 0;
}
