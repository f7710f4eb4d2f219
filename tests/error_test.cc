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
      // Bytes that are not part of well-formed UTF-8 are written out one by
      // one, whatever they are: a character cut short, a stray continuation.
      {"\x9b"
       "31m",
       "\\x9b31m"},
      {"\xc3\xa9\xc3", "\xc3\xa9\\xc3"},
      {"\xc3\x9b\x9b", "\xc3\x9b\\x9b"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xe2\x9c", "\\xe2\\x9c"},
      // Overlong forms: C0 9B is CSI to a lax decoder, E0 80 AF a slash.
      {"\xc0\x9b"
       "2J",
       "\\xc0\\x9b2J"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
      // An encoded surrogate, and past U+10FFFF; the last code points
      // before each are kept.
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      // The bidirectional controls by code point, their neighbours kept.
      {"exe\u202etxt", "exe\\u202etxt"},
      {"\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069",
       "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
      {"\u200d\u2029\u202f\u2065\u206a\u061b", "\u200d\u2029\u202f\u2065\u206a\u061b"},
      {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.text), c.shown) << c.text;
}

// A long text is cut where the next character or escape would pass the
// bound, never inside one, and the mark says so.
TEST(ErrorTest, LongTextsAreCut) {
  const std::string a299(299, 'a');
  const std::string a300(300, 'a');
  const struct {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"at the bound, whole", a300, a300},
      {"one byte past it", a300 + "b", a300 + "…"},
      {"a two-byte letter that would straddle it", a299 + "é", a299 + "…"},
      {"a two-byte letter that ends at it", std::string(298, 'a') + "é",
       std::string(298, 'a') + "é"},
      {"a four-byte character that would straddle it", std::string(297, 'a') + "\U0001F512",
       std::string(297, 'a') + "…"},
      {"an escape that would straddle it", std::string(297, 'a') + "\u202e",
       std::string(297, 'a') + "…"},
      {"an escape that ends at it", std::string(294, 'a') + "\u202e",
       std::string(294, 'a') + "\\u202e"},
      {"a byte escape that would straddle it", a299 + "\x1b", a299 + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escapeControls(c.text), c.shown);
  }
  // A megabyte of controls comes out at the bound.
  EXPECT_EQ(escapeControls(std::string(1 << 20, '\x1b')).size(), 300 + std::string("…").size());
  EXPECT_EQ(escapeControls("abcdef", 4), "abcd…");
}

}  // namespace
