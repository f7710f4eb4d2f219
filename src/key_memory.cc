#include "key_memory.h"

#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <optional>

namespace {

// The soft RLIMIT_CORE the process was started with, once disableCoreDumps
// lowered it.
std::optional<rlim_t> g_start_soft_limit;

bool setSoftCoreLimit(rlim_t soft) {
  rlimit limit;
  if (getrlimit(RLIMIT_CORE, &limit) != 0) return false;
  limit.rlim_cur = soft;
  return setrlimit(RLIMIT_CORE, &limit) == 0;
}

}  // namespace

void disableCoreDumps() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  rlimit limit;
  if (getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur == 0) return;
  const rlim_t start = limit.rlim_cur;
  if (setSoftCoreLimit(0)) g_start_soft_limit = start;
}

ChildCoreLimit::ChildCoreLimit() {
  if (!g_start_soft_limit) return;
  sigset_t all;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &saved_mask_) != 0) return;
  raised_ = setSoftCoreLimit(*g_start_soft_limit);
  if (!raised_) pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

ChildCoreLimit::~ChildCoreLimit() {
  if (!raised_) return;
  // Lowering a soft limit never fails for want of a privilege. Should it fail
  // all the same, the process is still not dumpable.
  setSoftCoreLimit(0);
  pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

void wipe(std::string* text) {
  text->resize(text->capacity());
  explicit_bzero(text->data(), text->size());
  text->clear();
  text->shrink_to_fit();
}
