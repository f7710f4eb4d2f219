// The set-up a test gives a forked child before the child runs its part or
// executes a program: private mounts with their id maps, a user database or a
// tmpfs mounted in them, the system calls of an old kernel, another user,
// signals ignored. Each step is made in the child alone, returns false with
// errno set on failure, and names what failed in *step.
#ifndef SSLPULL_CHILD_SETUP_H_
#define SSLPULL_CHILD_SETUP_H_

#include <sys/types.h>

#include <string>

// A mount namespace of the process's own, its mounts private; for a user
// other than root inside a user namespace that maps only the user's own ids,
// which keeps getuid() as it was and allows the mounts.
bool enterPrivateMounts(const char** step);

// Private mounts, with passwd bound over /etc/passwd.
bool bindUserDatabase(const std::string& passwd, const char** step);

// Private mounts, with a tmpfs of the given options mounted at dir.
bool mountTmpfs(const std::string& dir, const std::string& options, const char** step);

// Every system call that Linux 3.10 lacks answers ENOSYS from now on.
bool refuseCallsAfterLinux310(const char** step);

// The process becomes uid, with the group of the same number and no
// supplementary groups (root only).
bool becomeUser(uid_t uid, const char** step);

// The signal is ignored, 32 and 33 (which the C library reserves) included.
bool ignoreSignal(int signo, const char** step);

#endif  // SSLPULL_CHILD_SETUP_H_
