#include "signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace {

volatile sig_atomic_t g_stop_signal = 0;
// The wake-up pipe's two ends, written by the handlers; -1 until made.
volatile sig_atomic_t g_wake_read = -1;
volatile sig_atomic_t g_wake_write = -1;
bool g_children_watched = false;

void wake() {
  const int fd = g_wake_write;
  if (fd < 0) return;
  const int saved = errno;
  const char byte = 0;
  // A full pipe already holds a wake-up; nothing more is needed.
  (void)!write(fd, &byte, 1);
  errno = saved;
}

void recordStop(int signo) {
  if (g_stop_signal == 0) g_stop_signal = signo;
  wake();
}

void childEnded(int) { wake(); }

int makeWakePipe() {
  if (g_wake_read >= 0) return 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  g_wake_read = fds[0];
  g_wake_write = fds[1];
  return 0;
}

int install(int signo, void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  // Interrupted calls go on by themselves: the waits that must notice a
  // signal poll the wake-up pipe instead.
  action.sa_flags = SA_RESTART | flags;
  sigfillset(&action.sa_mask);
  return sigaction(signo, &action, nullptr) == 0 ? 0 : errno;
}

}  // namespace

void watchStopSignals() {
  makeWakePipe();
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction inherited;
    if (sigaction(signo, nullptr, &inherited) != 0 || inherited.sa_handler == SIG_IGN) continue;
    install(signo, recordStop, 0);
  }
}

int stopSignal() { return g_stop_signal; }

int watchChildren() {
  if (g_children_watched) return 0;
  if (int err = makeWakePipe()) return err;
  // Stopped children wake nobody: only an end is waited for.
  if (int err = install(SIGCHLD, childEnded, SA_NOCLDSTOP)) return err;
  g_children_watched = true;
  return 0;
}

int wakeFd() { return g_wake_read; }

void drainWakeups() {
  const int fd = g_wake_read;
  if (fd < 0) return;
  char buffer[64];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

void endBySignal(int signo) {
  signal(signo, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signo);
  _exit(128 + signo);
}

void endIfStopped() {
  if (const int signo = g_stop_signal) endBySignal(signo);
}
