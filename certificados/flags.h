// The command line: the two text options and their exact syntax.
#ifndef SSLPULL_FLAGS_H_
#define SSLPULL_FLAGS_H_

#include <string>
#include <vector>

struct Options {
  std::string domain;  // -domain; empty when absent
  std::string path;    // -path; empty when absent
};

struct FlagParse {
  enum Outcome { kOk, kHelp, kError };
  Outcome outcome = kOk;
  // With kError, the message line to show before the usage text.
  std::string error;
  Options options;
};

// Parses the arguments that follow the program's name, left to right:
// one or two leading dashes; a value after the first "=" or else in the next
// argument, whatever that holds; "--" or an argument that is empty, a lone "-"
// or not dash-led ends parsing and the rest is ignored; the last occurrence of
// an option wins; -h and -help ask for help. Stops at the first bad argument.
FlagParse parseFlags(const std::vector<std::string>& args);

// The usage text, one entry a line (no line feeds); program is argv[0] as the
// process was invoked.
std::vector<std::string> usageLines(const std::string& program);

#endif  // SSLPULL_FLAGS_H_
