/*
 * Wraps system calls so that a signal arriving in the middle of one does not surface as a failure.
 * The plain wrappers hand a lambda to retryOnEintr, which repeats it; sleepMs has its own loop,
 * because it must go on with the time left, and kernelSignalHandler makes one raw call.
 */
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Only -1 with EINTR repeats the call; any other result returns at once, with errno untouched for
// the caller.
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

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  return retryOnEintr([&] { return ::pread(fd, buf, count, offset); });
}

ssize_t write(int fd, const void* buf, size_t count) {
  return retryOnEintr([&] { return ::write(fd, buf, count); });
}

int flock(int fd, int operation) {
  return retryOnEintr([&] { return ::flock(fd, operation); });
}

int poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  return retryOnEintr([&] { return ::poll(fds, count, timeout_ms); });
}

pid_t waitpid(pid_t pid, int* status, int options) {
  return retryOnEintr([&] { return ::waitpid(pid, status, options); });
}

int kernelSignalHandler(int signo, sighandler_t handler, sighandler_t* old) {
#if defined(__x86_64__) || defined(__aarch64__)
  // The kernel's own layout of the action, which differs from the C
  // library's; the handler comes first on the machines listed.
  struct KernelAction {
    sighandler_t handler;
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  };
  KernelAction previous{};
  KernelAction wanted{handler, 0, nullptr, 0};
  // A null handler passes no new action, so the call only reads the current one; SIG_DFL, which is
  // null, therefore cannot be set here. The last argument is the size of the kernel's signal set,
  // 8 bytes, and the kernel refuses any other.
  if (::syscall(SYS_rt_sigaction, signo, handler != nullptr ? &wanted : nullptr, &previous,
                sizeof previous.mask) != 0)
    return -1;
  if (old != nullptr) *old = previous.handler;
  return 0;
#else
  (void)signo;
  (void)handler;
  (void)old;
  errno = ENOSYS;
  return -1;
#endif
}

void sleepMs(int ms) {
  timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep writes the unslept time back into left, so each round sleeps only the remainder:
  // 2500 ms starts as 2 s and 500000000 ns.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace sys
