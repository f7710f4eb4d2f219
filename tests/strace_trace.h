// Reading strace's record of a run: one system call a line, as strace prints
// it with -qq and without -f (no process ids, no timestamps).
#ifndef SSLPULL_TESTS_STRACE_TRACE_H_
#define SSLPULL_TESTS_STRACE_TRACE_H_

#include <optional>
#include <string>
#include <vector>

// One system call as strace prints it: name(args) = result.
struct Call {
  std::string name;
  std::string first;               // the first argument as printed
  std::vector<std::string> paths;  // the quoted arguments, unescaped well enough for paths
  std::string args;
  long result = 0;
  bool injected = false;  // strace made it fail ("(INJECTED)" after the result)

  // The first argument as a descriptor, when it is a number.
  std::optional<long> descriptor() const;
};

// The calls of a trace in their order. Lines that are no call (signals,
// the exit) are left out.
std::vector<Call> parseTrace(const std::string& text);

// Whether the call takes a file by its name, or a descriptor first: where a
// fault at it lands on a file.
bool takesPath(const std::string& name);
bool takesDescriptor(const std::string& name);

// The strace on PATH, or "" when there is none.
std::string straceBin();

// Why strace cannot trace a child here, or "" when it can: not installed, or
// refused the tracing (a container without ptrace, say).
std::string straceUnusable();

// The spec run under strace with one -e expression (an "inject=..." fault),
// its trace thrown away; with follow_children, the program's children are
// traced too.
struct ChildSpec;
ChildSpec underStrace(ChildSpec spec, const std::string& expression, bool follow_children = false);

#endif  // SSLPULL_TESTS_STRACE_TRACE_H_
