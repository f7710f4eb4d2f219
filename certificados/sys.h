// The system calls the program makes, each wrapped once. A call that a signal
// can interrupt is retried on EINTR; close never is, since the descriptor is
// gone whatever it answers. Each returns what the system call returns, with
// errno set as it left it.
#ifndef SSLPULL_SYS_H_
#define SSLPULL_SYS_H_

#include <poll.h>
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

}  // namespace sys

#endif  // SSLPULL_SYS_H_
