// The physical limit of a run, the yardstick that run_bench.sh times the
// program against: a program linked as the program is that does only what
// every run must do, and nothing the program could leave out. It makes the
// output directory when it is missing; starts the panel tool twice, as the
// program does, with standard input on /dev/null and standard output and
// standard error each on a pipe, and drains both; takes the certificate, its
// key and its chain out of the second answer; reads the certificate and the
// key with the library the program checks them with (mbed TLS), and checks
// that the key is the certificate's; replaces each file a run writes whole,
// through a new file that is written and flushed to disk, all of them before
// the first is renamed over its file, the directory flushed once after the
// last; and prints one line.
//
//   limit [--cab] DIR DOMAIN PANEL [ARG...]
//
// The second answer gives DIR/DOMAIN.crt, DIR/DOMAIN.key and, with --cab (an
// answer that carries a CA bundle), DIR/DOMAIN.ca-bundle. It decodes no YAML:
// it finds each text as the literal block of its key ("    crt: |" and the
// lines indented by six blanks below it), the layout of bench/make_reply.cc,
// and drops the indentation, which any reader of the answer must do at the
// least. Any failure ends it with status 1 and a line on standard error.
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
#include <vector>

#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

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

// A new file beside DIR/NAME, written and flushed to disk; its path.
std::string prepare(const std::string& dir, const std::string& name, const std::string& contents,
                    mode_t mode) {
  const std::string temp = dir + "/.limit-" + std::to_string(getpid()) + "-" + name;
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + temp, errno);
  for (size_t done = 0; done < contents.size();) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write " + temp, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) fail("fsync " + temp, errno);
  if (close(fd) != 0) fail("close " + temp, errno);
  return temp;
}

// The text of the literal block that is the value of `key` in result.data:
// its lines without their six blanks, with the one final line feed that "|"
// keeps ("|-" keeps none).
std::string blockValue(const std::string& answer, const std::string& key) {
  const std::string start = "\n    " + key + ": |";
  size_t at = answer.find(start);
  if (at == std::string::npos) fail("no block for " + key + " in the answer", 0);
  at += start.size();
  const bool strip = at < answer.size() && answer[at] == '-';
  at = answer.find('\n', at);
  std::string text;
  while (at != std::string::npos && answer.compare(at + 1, 6, "      ") == 0) {
    const size_t line = at + 7;
    at = answer.find('\n', line);
    text.append(answer, line, (at == std::string::npos ? answer.size() : at) - line);
    text += '\n';
  }
  if (text.empty()) fail("an empty block for " + key + " in the answer", 0);
  if (strip) text.pop_back();
  return text;
}

// What the program's check cannot do without: the certificate and the key
// read, and the key found to be the certificate's.
void checkPair(const std::string& crt, const std::string& key) {
  mbedtls_x509_crt certificate;
  mbedtls_x509_crt_init(&certificate);
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  // The terminating NUL is part of what the library is given: it tells a PEM
  // text from DER.
  if (int ret = mbedtls_x509_crt_parse(
          &certificate, reinterpret_cast<const unsigned char*>(crt.c_str()), crt.size() + 1))
    fail("the certificate does not parse: mbed TLS error " + std::to_string(ret), 0);
  if (int ret = mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char*>(key.c_str()),
                                     key.size() + 1, nullptr, 0))
    fail("the key does not parse: mbed TLS error " + std::to_string(ret), 0);
  if (int ret = mbedtls_pk_check_pair(&certificate.pk, &pk))
    fail("the key is not the certificate's: mbed TLS error " + std::to_string(ret), 0);
  mbedtls_pk_free(&pk);
  mbedtls_x509_crt_free(&certificate);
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
  // The first answer is drained and left: the second, the key's, carries the
  // certificate too.
  ask(panel);
  const std::string second = ask(panel);
  const std::string crt = blockValue(second, "crt"), key = blockValue(second, "key");
  checkPair(crt, key);
  // Every file is ready before the first is put in place, and the directory
  // is flushed once, after the last rename.
  struct File {
    std::string name, contents;
    mode_t mode;
  };
  std::vector<File> files = {{domain + ".crt", crt, 0644}};
  if (cab) files.push_back({domain + ".ca-bundle", blockValue(second, "cab"), 0644});
  files.push_back({domain + ".key", key, 0600});
  std::vector<std::string> temps;
  for (const File& file : files) temps.push_back(prepare(dir, file.name, file.contents, file.mode));
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string path = dir + "/" + files[i].name;
    if (rename(temps[i].c_str(), path.c_str()) != 0) fail("rename " + path, errno);
  }
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) fail("open " + dir, errno);
  if (fsync(dir_fd) != 0) fail("fsync " + dir, errno);
  close(dir_fd);
  printf("files written in %s\n", dir.c_str());
  return 0;
}
