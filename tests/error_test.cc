#include "error.h"

#include <errno.h>
#include <signal.h>

#include <gtest/gtest.h>

namespace {

TEST(ErrorTest, SystemErrors) {
  const struct {
    int errnum;
    const char* text;
  } cases[] = {
      {EPERM, "operation not permitted"},
      {ENOENT, "no such file or directory"},
      {EIO, "input/output error"},
      {E2BIG, "argument list too long"},
      {ENOEXEC, "exec format error"},
      {ENOMEM, "cannot allocate memory"},
      {EACCES, "permission denied"},
      {EEXIST, "file exists"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {ETXTBSY, "text file busy"},
      {EFBIG, "file too large"},
      {ENOSPC, "no space left on device"},
      {EROFS, "read-only file system"},
      {ENAMETOOLONG, "file name too long"},
      {ENOTEMPTY, "directory not empty"},
      {ELOOP, "too many levels of symbolic links"},
      {EDQUOT, "disk quota exceeded"},
      // Holes in the numbering and numbers past the last described one.
      {41, "errno 41"},
      {58, "errno 58"},
      {133, "errno 133"},
      {4000, "errno 4000"},
      {0, "errno 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemErrorText(c.errnum), c.text) << c.errnum;
}

TEST(ErrorTest, Signals) {
  const struct {
    int signo;
    const char* text;
  } cases[] = {
      {SIGHUP, "hangup"},       {SIGINT, "interrupt"},
      {SIGKILL, "killed"},      {SIGSEGV, "segmentation fault"},
      {SIGTERM, "terminated"},  {SIGABRT, "aborted"},
      {SIGPIPE, "broken pipe"}, {SIGXCPU, "CPU time limit exceeded"},
      {SIGIO, "I/O possible"},  {SIGSYS, "bad system call"},
      {34, "signal 34"},        {64, "signal 64"},
      {99, "signal 99"},
  };
  for (const auto& c : cases) EXPECT_EQ(signalText(c.signo), c.text) << c.signo;
}

}  // namespace
