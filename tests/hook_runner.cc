// Runs the -exec hook as the program does, for hook_test: initSignals first,
// then runHook, whose failure it reports as the program would.
//
//   hook_runner [-limit SECONDS GRACE_MS] COMMAND [NAME=VALUE...]
//
// With -limit, the command runs under that time limit and grace (a grace
// the program itself never takes: short, so that a test need not wait ten
// seconds for a command that ignores TERM).
// Each NAME=VALUE (split at its first "=") is a variable added to the
// command's environment. Exits 0 when the hook succeeded; otherwise prints
// the error's line on standard output, its errnum on standard error, and
// exits 1.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "hook.h"

int main(int argc, char** argv) {
  initSignals();
  ChildLimits limits;
  if (argc >= 4 && strcmp(argv[1], "-limit") == 0) {
    limits.timeout_s = static_cast<unsigned>(atoi(argv[2]));
    limits.grace_ms = atoi(argv[3]);
    argv += 3;
    argc -= 3;
  }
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
  if (std::optional<Error> error = runHook(argv[1], env, limits)) {
    printLine(error->line());
    writeLine(STDERR_FILENO, "errnum " + std::to_string(error->errnum));
    return 1;
  }
  return 0;
}
