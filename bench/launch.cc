// The yardstick for the program's own cost: starts a program COUNT times in a
// row, waiting for each, and does that REPS times.
//
//   launch [--client|--nested] [--status N] REPS COUNT PROGRAM [ARG...]
//
// Prints one line "rep_us N" per repetition (its wall time in microseconds),
// then "maxrss_kib N": the peak resident memory of the largest process among
// those started and the descendants they waited for. Each start must end with
// exit status N (default 0; always 0 with --client).
//
// Plainly, each start is one posix_spawn with the programs' standard output
// and standard error on /dev/null; their standard input, working directory
// and environment are the launcher's. With --client each start goes through
// the panel client's runProcess instead, so that the difference between the
// two is what runProcess itself costs. With --nested each repetition starts a
// fresh launcher that makes the COUNT starts through runProcess: starting
// children from a process that has just started itself costs more here than
// from a warm one, and this row shows how much of the program's figure that
// is.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <string>
#include <vector>

#include "process.h"

extern char** environ;

namespace {

long long nowUs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

// Returns the wait status, or -1 after a message.
int spawnAndWait(char** program, const posix_spawn_file_actions_t* actions) {
  pid_t pid;
  if (int err = posix_spawn(&pid, program[0], actions, nullptr, program, environ)) {
    fprintf(stderr, "launch: %s: %s\n", program[0], strerror(err));
    return -1;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool client = false;
  bool nested = false;
  int expected = 0;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    if (strcmp(argv[arg], "--client") == 0) {
      client = true;
    } else if (strcmp(argv[arg], "--nested") == 0) {
      nested = true;
    } else if (strcmp(argv[arg], "--status") == 0 && arg + 1 < argc) {
      expected = atoi(argv[++arg]);
    } else {
      break;
    }
  }
  if (argc - arg < 3) {
    fprintf(stderr, "usage: %s [--client|--nested] [--status N] REPS COUNT PROGRAM [ARG...]\n",
            argv[0]);
    return 2;
  }
  const int reps = atoi(argv[arg]);
  const int count = atoi(argv[arg + 1]);
  char** program = argv + arg + 2;
  const std::vector<std::string> program_args(program, argv + argc);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // With --nested each repetition is a fresh launcher that makes the COUNT
  // starts through runProcess and ends: a process as small as can be that
  // does the program's two panel runs and nothing else.
  std::string count_text = argv[arg + 1];
  std::vector<char*> nested_argv = {const_cast<char*>("/proc/self/exe"),
                                    const_cast<char*>("--client"), const_cast<char*>("1"),
                                    count_text.data()};
  for (char** p = program; *p != nullptr; ++p) nested_argv.push_back(*p);
  nested_argv.push_back(nullptr);

  std::string out;
  for (int rep = 0; rep < reps; ++rep) {
    const long long start = nowUs();
    if (nested) {
      const int status = spawnAndWait(nested_argv.data(), &actions);
      if (status != 0) {
        fprintf(stderr, "launch: the nested launcher ended with wait status %d\n", status);
        return 1;
      }
      printf("rep_us %lld\n", nowUs() - start);
      continue;
    }
    for (int i = 0; i < count; ++i) {
      if (client) {
        if (auto error = runProcess(program_args, &out)) {
          fprintf(stderr, "launch: %s\n", error->text.c_str());
          return 1;
        }
        continue;
      }
      const int status = spawnAndWait(program, &actions);
      if (status < 0) return 1;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
        fprintf(stderr, "launch: %s ended with wait status %d\n", program[0], status);
        return 1;
      }
    }
    printf("rep_us %lld\n", nowUs() - start);
  }
  rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  printf("maxrss_kib %ld\n", usage.ru_maxrss);
  posix_spawn_file_actions_destroy(&actions);
  return 0;
}
