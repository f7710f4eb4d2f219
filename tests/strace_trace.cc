#include "strace_trace.h"

#include <ctype.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "test_support.h"

namespace {

const std::set<std::string> kPathCalls = {
    "open",     "openat",     "creat",    "stat",      "lstat",      "newfstatat", "statx",
    "mkdir",    "mkdirat",    "rename",   "renameat",  "renameat2",  "unlink",     "unlinkat",
    "readlink", "readlinkat", "access",   "faccessat", "faccessat2", "chmod",      "fchmodat",
    "chown",    "lchown",     "fchownat", "truncate"};
// newfstatat and statx stand in both sets, as they can work on a path or on the descriptor alone.
const std::set<std::string> kFdCalls = {
    "write", "pwrite64", "read",   "pread64",   "fsync", "fdatasync", "fstat",      "newfstatat",
    "statx", "fchown",   "fchmod", "ftruncate", "lseek", "close",     "getdents64", "fallocate"};

}  // namespace

std::optional<long> Call::descriptor() const {
  // AT_FDCWD, a quoted path or a negative number does not start with a digit, so none of them
  // counts as a descriptor.
  if (first.empty() || !isdigit(static_cast<unsigned char>(first[0]))) return std::nullopt;
  return strtol(first.c_str(), nullptr, 10);
}

std::vector<Call> parseTrace(const std::string& text) {
  std::vector<Call> calls;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) continue;
    // The result stands after " = ", which strace pads to a column.
    const size_t open = line.find('(');
    // Searched from the end, so that an " = " inside a quoted argument does not split the line.
    // "close(3)   = 0" gives name "close", args "3" and result 0.
    const size_t equals = line.rfind(" = ");
    const size_t close = equals == std::string::npos ? equals : line.rfind(')', equals);
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    Call call;
    call.name = line.substr(0, open);
    call.args = line.substr(open + 1, close - open - 1);
    call.first = call.args.substr(0, call.args.find_first_of(", "));
    // strtol stops at the first non-digit, so "-1 ENOENT (...)" gives -1.
    call.result = strtol(line.c_str() + equals + 3, nullptr, 10);
    call.injected = line.find("(INJECTED)", equals) != std::string::npos;
    for (size_t at = 0; (at = call.args.find('"', at)) != std::string::npos;) {
      std::string path;
      size_t i = at + 1;
      for (; i < call.args.size() && call.args[i] != '"'; ++i) {
        // An escaped quote must not end the path; the backslash is dropped and the character after
        // it kept.
        if (call.args[i] == '\\' && i + 1 < call.args.size()) ++i;
        path += call.args[i];
      }
      call.paths.push_back(path);
      at = i + 1;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

bool takesPath(const std::string& name) { return kPathCalls.count(name) != 0; }
bool takesDescriptor(const std::string& name) { return kFdCalls.count(name) != 0; }

std::string straceBin() {
  const char* path_env = getenv("PATH");
  std::istringstream dirs(path_env ? path_env : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/strace").c_str(), X_OK) == 0) return dir + "/strace";
  return "";
}

std::string straceUnusable() {
  const std::string strace = straceBin();
  if (strace.empty()) return "strace is not installed (scripts/install-deps installs it)";
  ChildSpec probe;
  // With no calls selected, a failure here comes from the tracing itself.
  probe.argv = {strace, "-qq", "-o", "/dev/null", "-e", "trace=none", "--", "/bin/true"};
  const ChildResult run = runChild(probe);
  if (run.exitCode() != 0) return "strace cannot trace a child here: " + run.err;
  return "";
}

ChildSpec underStrace(ChildSpec spec, const std::string& expression, bool follow_children) {
  std::vector<std::string> argv = {"strace"};
  if (follow_children) argv.push_back("-f");
  argv.insert(argv.end(), {"-qq", "-o", "/dev/null", "-e", expression, "--",
                           spec.file.empty() ? spec.argv[0] : spec.file});
  argv.insert(argv.end(), spec.argv.begin() + 1, spec.argv.end());
  spec.argv = std::move(argv);
  spec.file = straceBin();
  return spec;
}
