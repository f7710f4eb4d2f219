#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

template <typename Call>
auto retryOnEintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace

namespace sys {

int open(const char* path, int flags, mode_t mode) {
  return retryOnEintr([&] { return ::open(path, flags, mode); });
}

ssize_t read(int fd, void* buf, size_t count) {
  return retryOnEintr([&] { return ::read(fd, buf, count); });
}

ssize_t write(int fd, const void* buf, size_t count) {
  return retryOnEintr([&] { return ::write(fd, buf, count); });
}

int close(int fd) { return ::close(fd); }

int stat(const char* path, struct stat* st) {
  return retryOnEintr([&] { return ::stat(path, st); });
}

int lstat(const char* path, struct stat* st) {
  return retryOnEintr([&] { return ::lstat(path, st); });
}

int mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }

int pipe2(int fds[2], int flags) { return ::pipe2(fds, flags); }

int poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  return retryOnEintr([&] { return ::poll(fds, count, timeout_ms); });
}

pid_t waitpid(pid_t pid, int* status, int options) {
  return retryOnEintr([&] { return ::waitpid(pid, status, options); });
}

}  // namespace sys
