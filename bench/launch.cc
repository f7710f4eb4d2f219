// The timer of run_bench.sh: starts a program COUNT times in a row, waiting
// for each, and does that REPS times.
//
//   launch [--status N] [--alternate NAME VALUE1 VALUE2] REPS COUNT PROGRAM [ARG...]
//
// Prints one line "rep_us N" per repetition (its wall time in microseconds),
// then "maxrss_kib N": the peak resident memory of the largest process among
// those started and the descendants they waited for. Each start must end with
// exit status N (default 0). With --alternate, the environment variable NAME
// is VALUE1 for the starts of the first repetition, VALUE2 for the second's,
// and so on in turn: the stand-in's answer (FAKE_UAPI_REPLY) can so change
// from one run to the next, as it does when a certificate is renewed.
//
// Each start is one posix_spawn with the program's standard output and
// standard error on /dev/null; its standard input, working directory and
// environment are the launcher's. The program and its yardstick
// (bench/limit.cc) are started alike, so that the launcher's own share is the
// same in both figures.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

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
  int expected = 0;
  int arg = 1;
  if (arg + 1 < argc && strcmp(argv[arg], "--status") == 0) {
    expected = atoi(argv[arg + 1]);
    arg += 2;
  }
  const char* alternate = nullptr;
  const char* values[2] = {};
  if (arg + 3 < argc && strcmp(argv[arg], "--alternate") == 0) {
    alternate = argv[arg + 1];
    values[0] = argv[arg + 2];
    values[1] = argv[arg + 3];
    arg += 4;
  }
  if (argc - arg < 3) {
    fprintf(stderr,
            "usage: %s [--status N] [--alternate NAME VALUE1 VALUE2] REPS COUNT PROGRAM "
            "[ARG...]\n",
            argv[0]);
    return 2;
  }
  const int reps = atoi(argv[arg]);
  const int count = atoi(argv[arg + 1]);
  char** program = argv + arg + 2;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  for (int rep = 0; rep < reps; ++rep) {
    // Outside the timed part: posix_spawn hands the new environment on.
    if (alternate && setenv(alternate, values[rep % 2], 1) != 0) {
      fprintf(stderr, "launch: setenv %s: %s\n", alternate, strerror(errno));
      return 1;
    }
    const long long start = nowUs();
    for (int i = 0; i < count; ++i) {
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
