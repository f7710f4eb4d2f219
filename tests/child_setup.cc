/*
 * Changes the calling process itself through namespaces, mounts, a seccomp filter, credentials and
 * signal dispositions, and nothing here undoes a change. bindUserDatabase and mountTmpfs both go
 * through enterPrivateMounts first, so what they mount stays out of the parent's view. Each
 * function sets *step before the call it describes, which leaves the failed step's name there on
 * an early return.
 */
#include "child_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>

#include "sys.h"

namespace {

bool writeProcFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write is a failure and is not
  // continued.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace

bool enterPrivateMounts(const char** step) {
  if (geteuid() != 0) {
    // Read before unshare: in a new user namespace without maps both calls give the overflow id.
    const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
    *step = "unshare(CLONE_NEWUSER | CLONE_NEWNS)";
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    *step = "writing the namespace's id maps";
    // An unprivileged process may write gid_map only after setgroups says deny. For uid 1000 the
    // uid_map line is "1000 1000 1": id inside, id outside, a range of one.
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", uid + " " + uid + " 1\n") ||
        !writeProcFile("/proc/self/gid_map", gid + " " + gid + " 1\n"))
      return false;
  } else {
    *step = "unshare(CLONE_NEWNS)";
    if (unshare(CLONE_NEWNS) != 0) return false;
  }
  *step = "making the mounts private";
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool bindUserDatabase(const std::string& passwd, const char** step) {
  if (!enterPrivateMounts(step)) return false;
  *step = "bind-mounting the user database over /etc/passwd";
  return mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}

bool mountTmpfs(const std::string& dir, const std::string& options, const char** step) {
  if (!enterPrivateMounts(step)) return false;
  *step = "mounting a tmpfs";
  return mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

// The system calls of Linux 3.10 on x86-64 end at finit_module (313); every
// later one (getrandom, statx, rseq, clone3, close_range, ...) answers ENOSYS,
// as on such a kernel.
bool refuseCallsAfterLinux310(const char** step) {
  *step = "installing the seccomp filter";
#if defined(__x86_64__)
  constexpr unsigned kFirstAfter310 = 314;
  // Another architecture numbers its calls differently, so it is allowed before nr is looked at.
  // Then 314 falls through to ENOSYS, while 313 skips one instruction to the final ALLOW.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstAfter310, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                               filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}

bool becomeUser(uid_t uid, const char** step) {
  *step = "dropping to another user";
  // The uid goes last, since without root setgroups and setgid would be refused.
  return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(uid)) == 0 && setuid(uid) == 0;
}

bool ignoreSignal(int signo, const char** step) {
  *step = "ignoring a signal";
  return signal(signo, SIG_IGN) != SIG_ERR ||
         sys::kernelSignalHandler(signo, SIG_IGN, nullptr) == 0;
}
