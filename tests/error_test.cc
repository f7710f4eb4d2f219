#include "error.h"

#include <errno.h>
#include <signal.h>

#include <string>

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

TEST(ErrorTest, EscapedControls) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"example.com", "example.com"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"\t", "\\t"},
      {"\x1b[31mvermelho\x1b[0m", "\\x1b[31mvermelho\\x1b[0m"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f", "\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      // Backslashes and quotes stay: only controls are written out.
      {"a\\n \"b\" `c`", "a\\n \"b\" `c`"},
      // UTF-8 letters stay; the C1 controls are written out by code point.
      {"domínio çé ✓ \xf0\x9f\x94\x92", "domínio çé ✓ \xf0\x9f\x94\x92"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},
      {"\xc2\x85", "\\u0085"},
      {"\xc2\xa0", "\xc2\xa0"},
      // Bytes that are not UTF-8: those an 8-bit terminal takes for controls
      // are written out, the rest kept, a character cut short among them.
      {"\x9b"
       "31m",
       "\\x9b31m"},
      {"\xc3\xa9\xc3", "\xc3\xa9\xc3"},
      {"\xc3\x9b\x9b", "\xc3\x9b\\x9b"},
      {"\xff\xfe", "\xff\xfe"},
      {"\xe2\x9c", "\xe2\\x9c"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.text), c.shown) << c.text;
}

}  // namespace
