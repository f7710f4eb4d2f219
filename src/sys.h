// The system calls that need more than a plain call: those that a signal can
// interrupt, retried on EINTR, and one the C library will not make. Every
// other call (close, stat, mkdir, pipe2, sigaction, posix_spawn, ...) is made
// directly where it is needed: none of those can fail with EINTR here, and
// close must never be retried, since the descriptor is gone whatever it
// answers. Each returns what the system call returns, with errno set as it
// left it.
#ifndef SSLPULL_SYS_H_
#define SSLPULL_SYS_H_

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

namespace sys {

int open(const char* path, int flags, mode_t mode = 0);
ssize_t read(int fd, void* buf, size_t count);
ssize_t pread(int fd, void* buf, size_t count, off_t offset);
ssize_t write(int fd, const void* buf, size_t count);
int poll(struct pollfd* fds, nfds_t count, int timeout_ms);
pid_t waitpid(pid_t pid, int* status, int options);
int flock(int fd, int operation);
// Sleeps for ms milliseconds, the rest of the time slept again after a
// signal, so that the whole time passes.
void sleepMs(int ms);
// rt_sigaction straight to the kernel, which the C library will not do for
// the two real-time signals it reserves for its own use (32 and 33). Reports
// the current handler in *old when old is not null, then sets handler (with
// no flags and an empty mask) when it is not null. Returns 0, or -1 with
// errno set (ENOSYS where the kernel's layout of the action is not known).
int kernelSignalHandler(int signo, sighandler_t handler, sighandler_t* old);

}  // namespace sys

#endif  // SSLPULL_SYS_H_
