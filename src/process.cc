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
#include <string_view>
#include <vector>

#include "child_start.h"
#include "error.h"
#include "fd.h"
#include "signals.h"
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
        // Page addresses are rounded as integers; the pointer only goes to madvise.
        madvise(reinterpret_cast<void*>(released),  // NOLINT(performance-no-int-to-ptr)
                copied - released, MADV_DONTNEED);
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

// What the tool wrote on standard error: only its last few KiB, which hold
// the last line, the one that says why it failed.
class ErrorTail {
 public:
  void add(const char* data, size_t n) {
    text_.append(data, n);
    if (text_.size() > 2 * kKeep) text_.erase(0, text_.size() - kKeep);
  }
  // The last line that holds something but blanks, without its line end.
  std::string lastLine() const {
    std::string_view text(text_);
    if (text.size() > kKeep) text.remove_prefix(text.size() - kKeep);
    while (!text.empty()) {
      const size_t end = text.find_last_not_of(" \t\r\n\v\f");
      if (end == std::string_view::npos) return "";
      text = text.substr(0, end + 1);
      const size_t newline = text.rfind('\n');
      const std::string_view line =
          newline == std::string_view::npos ? text : text.substr(newline + 1);
      if (line.find_first_not_of(" \t\r\v\f") != std::string_view::npos) return std::string(line);
      text = text.substr(0, newline == std::string_view::npos ? 0 : newline);
    }
    return "";
  }

 private:
  static constexpr size_t kKeep = 4096;
  std::string text_;
};

// The reading side of a run: both pipes read as data arrives, standard output
// kept whole up to the limit, standard error's tail kept.
struct Reader {
  static constexpr size_t kChunk = 65536;  // what a pipe holds by default
  ReplyBuffer reply;
  size_t reply_size = 0;
  size_t max_output;
  bool too_large = false;
  ErrorTail err_tail;

  // Reads once from fd; sets *at_end at end of file, and adds to *got what
  // was read. Returns 0 or the errno of the failed read (EAGAIN: nothing
  // there now).
  int readOnce(int fd, bool is_out, bool* at_end, size_t* got) {
    char dropped[kChunk];
    ssize_t n;
    if (is_out) {
      char* into = reply.spare(kChunk);
      n = sys::read(fd, into, reply.room());
      if (n > 0) {
        reply.grow(static_cast<size_t>(n));
        reply_size += static_cast<size_t>(n);
        if (reply_size > max_output) too_large = true;
      }
    } else {
      n = sys::read(fd, dropped, sizeof dropped);
      if (n > 0) err_tail.add(dropped, static_cast<size_t>(n));
    }
    if (n < 0) return errno;
    *at_end = n == 0;
    *got += static_cast<size_t>(n);
    return 0;
  }
};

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

std::optional<Error> runProcess(const std::vector<std::string>& argv, std::string* out,
                                const ProcessLimits& limits, ProcessEnd* end) {
  const std::string& path = argv.at(0);
  out->clear();
  ProcessEnd ignored;
  if (end == nullptr) end = &ignored;
  *end = ProcessEnd();
  if (int err = watchChildren()) return pathError("fork/exec", path, err);
  if (stopSignal()) {
    end->stopped_by = stopSignal();
    return Error{0, "signal: " + signalText(end->stopped_by)};
  }

  // A failure to make the pipes is a failure to start, reported as one.
  UniqueFd out_read, out_write, err_read, err_write;
  int pipe_err = makePipe(&out_read, &out_write);
  if (pipe_err == 0) pipe_err = makePipe(&err_read, &err_write);
  if (pipe_err != 0)
    return withKind(pathError("fork/exec", path, pipe_err), ErrorKind::kStartFailed);
  // This side never blocks on a read: once the tool has ended, what the
  // pipes hold is taken and a descendant still holding them is not waited
  // for.
  fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  // What each pipe can hold: all that is left in it once the tool has ended,
  // unless a child of the tool goes on writing.
  size_t holds[2];
  for (int i = 0; i < 2; ++i) {
    const int size = fcntl(i == 0 ? out_read.get() : err_read.get(), F_GETPIPE_SZ);
    holds[i] = size > 0 ? static_cast<size_t>(size) : size_t{1} << 20;
  }
  pid_t pid;
  if (int err = start(argv, out_write.get(), err_write.get(), &pid))
    return withKind(pathError("fork/exec", path, err), ErrorKind::kStartFailed);
  // Only the child may hold the writing ends, or end of file never comes.
  out_write.close();
  err_write.close();

  ChildGroup group(pid, limits.child);
  Reader reader;
  reader.max_output = limits.max_output;
  int read_err = 0;
  bool given_up = false;
  pollfd fds[3] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}, {wakeFd(), POLLIN, 0}};
  // Reads what is there, once, or up to `budget` bytes in as many reads as
  // it takes.
  auto readReady = [&](pollfd& p, bool is_out, size_t budget) {
    size_t got = 0;
    while (p.fd >= 0 && read_err == 0 && !(is_out && reader.too_large)) {
      bool at_end = false;
      const int err = reader.readOnce(p.fd, is_out, &at_end, &got);
      if (err == EAGAIN) return;
      if (err != 0) read_err = err;
      if (at_end || err != 0) p.fd = -1;  // poll skips it from now on
      if (got >= budget) return;
    }
  };
  for (;;) {
    group.step();
    if (group.ended()) break;
    const int timeout = group.pollTimeoutMs();
    const int ready = poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_err = errno;
      fds[0].fd = fds[1].fd = -1;
      given_up = true;
      group.kill();
      continue;
    }
    if (fds[0].revents != 0) readReady(fds[0], true, 0);
    if (fds[1].revents != 0) readReady(fds[1], false, 0);
    if (fds[2].revents != 0) drainWakeups();
    // An answer past the limit is not read on, nor one that cannot be read:
    // the tool goes at once, rather than block on a pipe nobody reads.
    if ((reader.too_large || read_err != 0) && !given_up) {
      fds[0].fd = fds[1].fd = -1;
      given_up = true;
      group.kill();
    }
  }
  // The tool has ended: whatever it wrote is in the pipes by now, no more
  // than each can hold. A child it left behind may still be writing, so no
  // more than that is taken.
  if (read_err == 0 && !reader.too_large) {
    readReady(fds[0], true, holds[0]);
    readReady(fds[1], false, holds[1]);
  }
  out_read.close();
  err_read.close();
  // Nothing of the call outlives it: what the tool left in its group goes
  // with it, before the leader is reaped and the group's number set free.
  group.kill();
  int status;
  if (int err = group.reap(&status))
    return withKind(pathError("wait", path, err), ErrorKind::kIoFailed);
  end->timed_out = group.timedOut();
  end->too_large = reader.too_large;
  end->stopped_by = group.passedSignal();
  const std::string said = reader.err_tail.lastLine();
  if (group.timedOut()) {
    Error error{0, "timeout"};
    error.timed_out = true;
    error.panel_said = said;
    return error;
  }
  if (reader.too_large) return Error{0, "output too large"};
  if (read_err != 0) return withKind(pathError("read", path, read_err), ErrorKind::kIoFailed);
  *out = reader.reply.take();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  Error error = withKind(Error{0, endText(status)},
                         WIFEXITED(status) ? ErrorKind::kExitStatus : ErrorKind::kSignal);
  error.panel_said = said;
  return error;
}
