#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "child_start.h"
#include "error.h"
#include "fd.h"
#include "sys.h"

namespace {

// Starts argv[0] with its standard output and standard error on out_fd and
// err_fd. Returns 0, or the error number of the failed start.
int start(const std::vector<std::string>& argv, int out_fd, int err_fd, pid_t* pid) {
  SpawnSettings settings;
  if (int err = settings.init()) return err;
  posix_spawn_file_actions_t* actions = settings.actions();
  // The pipes go into place before /dev/null is opened: a pipe end sits at 0
  // when this process was started with that descriptor closed. The standard
  // error pipe, made second, never sits below 3, so the first dup2 cannot
  // clobber it. Everything else is closed, whether or not it is close-on-exec.
  if (int err = posix_spawn_file_actions_adddup2(actions, out_fd, STDOUT_FILENO)) return err;
  if (int err = posix_spawn_file_actions_adddup2(actions, err_fd, STDERR_FILENO)) return err;
  if (int err = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
    return err;
  if (int err = posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1)) return err;

  return spawnChild(&settings, argv, {}, pid);
}

// The reply as it is read: grown by doubling with realloc, which moves the
// pages of a large block to their new place (mremap) instead of copying them,
// so that the reply is never held twice while it grows; nor do the smaller
// blocks it outgrew stay behind, as those of a growing std::string would in the
// allocator's heap. Only the pages the reply fills are ever touched.
class ReplyBuffer {
 public:
  ReplyBuffer() = default;
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;
  ~ReplyBuffer() { free(data_); }

  // Room for at least `want` more bytes at spare(); throws std::bad_alloc
  // when memory runs out.
  char* spare(size_t want) {
    if (capacity_ - size_ < want) {
      size_t capacity = capacity_ == 0 ? want : capacity_ * 2;
      while (capacity - size_ < want) capacity *= 2;
      char* data = static_cast<char*>(realloc(data_, capacity));
      if (data == nullptr) throw std::bad_alloc();
      data_ = data;
      capacity_ = capacity;
    }
    return data_ + size_;
  }
  size_t room() const { return capacity_ - size_; }
  void grow(size_t n) { size_ += n; }
  // The bytes read, released as they go into the string: the pages copied
  // are handed back to the system a step at a time, never read again, so
  // that the reply is not held twice at its largest either.
  std::string take() {
    std::string text;
    text.reserve(size_);
    constexpr size_t kStep = size_t{1} << 20;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t base = reinterpret_cast<uintptr_t>(data_);
    uintptr_t released = (base + page - 1) / page * page;
    for (size_t done = 0; done < size_;) {
      const size_t n = std::min(kStep, size_ - done);
      text.append(data_ + done, n);
      done += n;
      const uintptr_t copied = (base + done) / page * page;
      if (copied > released) {
        madvise(reinterpret_cast<void*>(released), copied - released, MADV_DONTNEED);
        released = copied;
      }
    }
    free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    return text;
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Reads both pipes as data arrives until each reaches end of file, standard
// output into *out. Standard error is read only so that the tool never blocks
// on a full pipe. Returns 0 or the error number of a failed poll or read.
int drain(int out_fd, int err_fd, std::string* out) {
  constexpr size_t kChunk = 65536;  // what a pipe holds by default
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  ReplyBuffer reply;
  char dropped[kChunk];
  int open_count = 2;
  while (open_count > 0) {
    if (sys::poll(fds, 2, -1) < 0) return errno;
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n;
      if (&p == &fds[0]) {
        char* into = reply.spare(kChunk);
        n = sys::read(p.fd, into, reply.room());
        if (n > 0) reply.grow(static_cast<size_t>(n));
      } else {
        n = sys::read(p.fd, dropped, sizeof dropped);
      }
      if (n < 0) return errno;
      if (n == 0) {
        p.fd = -1;  // poll skips it from now on
        --open_count;
      }
    }
  }
  *out = reply.take();
  return 0;
}

std::string endText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  std::string text = "signal: " + signalText(WTERMSIG(status));
  if (WCOREDUMP(status)) text += " (core dumped)";
  return text;
}

// Returns 0 or the errno of the failed pipe2.
int makePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  *read_end = UniqueFd(fds[0]);
  *write_end = UniqueFd(fds[1]);
  return 0;
}

}  // namespace

std::optional<Error> runProcess(const std::vector<std::string>& argv, std::string* out) {
  const std::string& path = argv.at(0);
  out->clear();
  keepChildStatuses();

  // A failure to make the pipes is a failure to start, reported as one.
  UniqueFd out_read, out_write, err_read, err_write;
  int pipe_err = makePipe(&out_read, &out_write);
  if (pipe_err == 0) pipe_err = makePipe(&err_read, &err_write);
  if (pipe_err != 0)
    return withKind(pathError("fork/exec", path, pipe_err), ErrorKind::kStartFailed);
  pid_t pid;
  if (int err = start(argv, out_write.get(), err_write.get(), &pid))
    return withKind(pathError("fork/exec", path, err), ErrorKind::kStartFailed);
  // Only the child may hold the writing ends, or end of file never comes.
  out_write.close();
  err_write.close();

  const int read_err = drain(out_read.get(), err_read.get(), out);
  // Should reading fail, closing the pipes lets a writing tool end (by
  // SIGPIPE) rather than block for ever, and it is still waited for.
  out_read.close();
  err_read.close();
  int status;
  if (sys::waitpid(pid, &status, 0) < 0)
    return withKind(pathError("wait", path, errno), ErrorKind::kIoFailed);
  if (read_err != 0) return withKind(pathError("read", path, read_err), ErrorKind::kIoFailed);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return withKind(Error{0, endText(status)},
                  WIFEXITED(status) ? ErrorKind::kExitStatus : ErrorKind::kSignal);
}
