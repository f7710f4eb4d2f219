// Keeping the private keys this program handles out of core files and out of
// the memory it hands back.
#ifndef SSLPULL_KEY_MEMORY_H_
#define SSLPULL_KEY_MEMORY_H_

#include <signal.h>

#include <string>

// Call first thing in the run, before any key is read. A core file of this
// process would hold the key it was handling, readable wherever the user's
// core files or the system's crash collector keep them. So:
//   - the process is marked not dumpable (prctl PR_SET_DUMPABLE 0): the
//     kernel writes no core file of it under the default fs.suid_dumpable,
//     no process of the same user may ptrace it, and its /proc/PID files
//     belong to root;
//   - its soft RLIMIT_CORE is set to 0, for a system that dumps processes
//     that are not dumpable all the same (fs.suid_dumpable=2, as root): the
//     crash collectors honour the limit.
// The hard limit is left as it was, and the soft limit the process was
// started with is kept for its children (ChildCoreLimit). A failure of
// either call changes nothing else: the run goes on with what it got.
void disableCoreDumps();

// While an object of this class lives, the process's soft RLIMIT_CORE is the
// one it was started with, so that a child started meanwhile inherits it: the
// panel tool and the -exec command hold no key of this process's, and dump
// core as the user arranged. posix_spawn cannot set a child's limits, hence
// the limit is raised around the start. It is safe for this process: it
// stays not dumpable, and every signal is blocked for as long as the object
// lives, so that none can end the process while the limit is up (a signal
// that arrives meanwhile is delivered once the limit is back at 0). The
// child's signal mask is set apart (spawnChild passes it to posix_spawn).
// Without disableCoreDumps first, it does nothing.
class ChildCoreLimit {
 public:
  ChildCoreLimit();
  ~ChildCoreLimit();
  ChildCoreLimit(const ChildCoreLimit&) = delete;
  ChildCoreLimit& operator=(const ChildCoreLimit&) = delete;

 private:
  sigset_t saved_mask_;
  bool raised_ = false;
};

// Overwrites the whole of the text's buffer, what lies past its end up to its
// capacity included, with zeros in a way the compiler cannot leave out
// (explicit_bzero), then empties it and hands the buffer back. For a buffer
// that held a key, before it is freed.
void wipe(std::string* text);

// Wipes the text when it goes out of scope, however the scope is left.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string* text) : text_(text) {}
  ~WipeOnExit() { wipe(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string* text_;
};

#endif  // SSLPULL_KEY_MEMORY_H_
