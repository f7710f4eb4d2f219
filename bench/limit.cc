// The physical limit of a run, the yardstick that run_bench.sh times the
// program against: a program linked as the program is that does only what
// every run must do, and nothing the program could leave out. It makes the
// output directory when it is missing; starts the panel tool twice, as the
// program does, with standard input on /dev/null and standard output and
// standard error each on a pipe, and drains both; replaces each file a run
// writes whole, through a new file that is written, flushed to disk and
// renamed over it, the directory flushed after; and prints one line.
//
//   limit [--cab] DIR DOMAIN PANEL [ARG...]
//
// The first answer gives DIR/DOMAIN.crt, and with --cab (an answer that
// carries a CA bundle) DIR/DOMAIN.ca-bundle too; the second gives
// DIR/DOMAIN.key. Each file gets the whole answer: the limit decodes nothing,
// and what a file costs to write hardly depends on a few hundred bytes.
// Any failure ends it with status 1 and a line on standard error.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

// err 0: no system error to add.
[[noreturn]] void fail(const std::string& what, int err) {
  fprintf(stderr, "limit: %s%s%s\n", what.c_str(), err != 0 ? ": " : "",
          err != 0 ? strerror(err) : "");
  _exit(1);
}

// Starts the panel tool and returns all it wrote on standard output; what it
// writes on standard error is read and dropped.
std::string ask(char** panel) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) fail("pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  if (int error = posix_spawn(&pid, panel[0], &actions, nullptr, panel, environ))
    fail(std::string("spawn ") + panel[0], error);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);

  std::string answer;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  char buffer[65536];
  for (int open_pipes = 2; open_pipes > 0;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll", errno);
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("read", errno);
      if (n == 0) {
        close(p.fd);
        p.fd = -1;
        --open_pipes;
      } else if (p.fd == out[0]) {
        answer.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid", errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail(std::string(panel[0]) + " ended with wait status " + std::to_string(status), 0);
  return answer;
}

void replace(const std::string& dir, const std::string& name, const std::string& contents) {
  const std::string temp = dir + "/.limit-" + std::to_string(getpid()) + "-" + name;
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + temp, errno);
  for (size_t done = 0; done < contents.size();) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write " + temp, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) fail("fsync " + temp, errno);
  if (close(fd) != 0) fail("close " + temp, errno);
  const std::string path = dir + "/" + name;
  if (rename(temp.c_str(), path.c_str()) != 0) fail("rename " + path, errno);
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) fail("open " + dir, errno);
  if (fsync(dir_fd) != 0) fail("fsync " + dir, errno);
  close(dir_fd);
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool cab = arg < argc && strcmp(argv[arg], "--cab") == 0;
  if (cab) ++arg;
  if (argc - arg < 3) {
    fprintf(stderr, "usage: limit [--cab] DIR DOMAIN PANEL [ARG...]\n");
    return 2;
  }
  const std::string dir = argv[arg];
  const std::string domain = argv[arg + 1];
  char** panel = argv + arg + 2;

  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) fail("stat " + dir, errno);
    if (mkdir(dir.c_str(), 0740) != 0) fail("mkdir " + dir, errno);
  }
  const std::string first = ask(panel);
  replace(dir, domain + ".crt", first);
  if (cab) replace(dir, domain + ".ca-bundle", first);
  replace(dir, domain + ".key", ask(panel));
  printf("files written in %s\n", dir.c_str());
  return 0;
}
