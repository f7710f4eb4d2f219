/*
 * Forwards each wrapper to the global function of the same name, except for one that goes around
 * the C library to the kernel. Calls that may stop on a signal pass through a shared retry loop;
 * the others run once. No state is kept between calls. The leading :: matters: without it, a body
 * would find its own wrapper in sys and recurse.
 */
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

template <typename Call>
auto retryOnEintr(Call call) {
  for (;;) {
    auto result = call();
    // errno means something only after -1, so it is tested second. A short count from read or
    // write is returned as it is, not completed here.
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
  // Each retry starts the full timeout again: 1000 ms interrupted at 900 may wait 1900 in all.
  return retryOnEintr([&] { return ::poll(fds, count, timeout_ms); });
}

pid_t waitpid(pid_t pid, int* status, int options) {
  return retryOnEintr([&] { return ::waitpid(pid, status, options); });
}

int sigaction(int signo, const struct sigaction* action, struct sigaction* old) {
  return ::sigaction(signo, action, old);
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  return ::pthread_sigmask(how, set, old);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  return ::posix_spawn(pid, path, actions, attr, argv, envp);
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
  // SIG_DFL is the null value, so passing it only queries. The last argument is the mask's size in
  // bytes, which the kernel checks against its own.
  if (::syscall(SYS_rt_sigaction, signo, handler != nullptr ? &wanted : nullptr, &previous,
                sizeof previous.mask) != 0)
    return -1;
  // Reached only on success, so a failed call leaves *old untouched.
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

}  // namespace sys
