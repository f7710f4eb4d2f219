// The system calls the program makes, each wrapped once. A call that a signal
// can interrupt is retried on EINTR; close never is, since the descriptor is
// gone whatever it answers. Each returns what the system call returns, with
// errno set as it left it, except where a note says it returns an error
// number instead, as the underlying call does.
#ifndef SSLPULL_SYS_H_
#define SSLPULL_SYS_H_

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace sys {

int open(const char* path, int flags, mode_t mode = 0);
ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
int close(int fd);
int stat(const char* path, struct stat* st);
int lstat(const char* path, struct stat* st);
int mkdir(const char* path, mode_t mode);
int pipe2(int fds[2], int flags);
int poll(struct pollfd* fds, nfds_t count, int timeout_ms);
pid_t waitpid(pid_t pid, int* status, int options);
int sigaction(int signo, const struct sigaction* action, struct sigaction* old);
// Returns an error number (0 on success).
int pthread_sigmask(int how, const sigset_t* set, sigset_t* old);
// Returns an error number (0 on success). A program that cannot be executed
// is reported here too (ENOENT, EACCES, ENOEXEC, ...): the C library waits for
// the child's exec before it returns.
int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
// rt_sigaction straight to the kernel, which the C library will not do for
// the two real-time signals it reserves for its own use (32 and 33). Reports
// the current handler in *old when old is not null, then sets handler (with
// no flags and an empty mask) when it is not null. Returns 0, or -1 with
// errno set (ENOSYS where the kernel's layout of the action is not known).
int kernelSignalHandler(int signo, sighandler_t handler, sighandler_t* old);

}  // namespace sys

#endif  // SSLPULL_SYS_H_
