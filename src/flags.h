// The command line: the options, their exact syntax and the usage text.
#ifndef SSLPULL_FLAGS_H_
#define SSLPULL_FLAGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Options {
  std::string domain;                 // -domain as given; empty when absent
  std::vector<std::string> domains;   // -domain's list, in its order; empty when absent
  std::string path;                   // -path; empty when absent
  std::string exec;                   // -exec; empty when absent
  bool fullchain = false;             // -fullchain
  bool pem = false;                   // -pem
  bool quiet = false;                 // -quiet
  bool dry_run = false;               // -dry-run
  bool json = false;                  // -json
  bool version = false;               // -version
  std::optional<unsigned> warn_days;  // -warn-days; empty when absent
  std::optional<unsigned> timeout;    // -timeout; empty when absent (kDefaultTimeout)
};

// Seconds each panel call, each wait for the output directory's lock and the
// -exec command may take when -timeout is not given.
inline constexpr unsigned kDefaultTimeout = 300;

struct FlagParse {
  enum Outcome { kOk, kHelp, kError };
  Outcome outcome = kOk;
  // With kError, the message line to show before the usage text; empty
  // otherwise.
  std::string error;
  Options options;
};

// Parses the arguments that follow the program's name, left to right:
// one or two leading dashes; "--" or an argument that is empty, a lone "-"
// or not dash-led ends parsing and the rest is ignored; the last occurrence of
// an option wins; -h and -help ask for help. Stops at the first bad argument.
//
// Each option takes its value in one of these ways:
//   text (-domain, -exec, -path)  after the first "=", or else the next
//       argument, whatever that holds; an empty value is the same as none.
//   list (-domain)  a text option whose value, when not empty, is split at
//       each comma: every element must be non-empty and given once (ASCII
//       letters compared without regard to case, as the domain name system
//       compares them). Checked at each occurrence, the last one kept.
//   switch (-dry-run, -fullchain, -json, -pem, -quiet, -version)  on when given
//       alone; a value only after "=", one of 1 0 t f T F true false TRUE
//       FALSE True False. The next argument is never its value: "-pem false"
//       turns -pem on and "false" ends parsing.
//   number (-timeout, -warn-days)  as a text option, but decimal digits only (no sign,
//       not empty), up to 4294967295.
// The messages of a bad argument:
//   "bad flag syntax: ARG"
//   "flag provided but not defined: -NAME"
//   "flag needs an argument: -NAME"                         (text, number)
//   "invalid boolean value VALUE for -NAME: parse error"    (switch)
//   "invalid value VALUE for flag -NAME: parse error"       (number)
//   "invalid value VALUE for flag -NAME: value out of range" (number)
//   "invalid value VALUE for flag -domain: empty domain in list"
//   "invalid value VALUE for flag -domain: repeated domain in list: DOMAIN"
//       (DOMAIN the second occurrence, quoted as VALUE is)
// where VALUE is the value as quotedValue shows it, and ARG and NAME are as
// escapeControls shows them.
FlagParse parseFlags(const std::vector<std::string>& args);

// A value between double quotes as a message shows it, so that where it ends
// and which bytes it holds are never in doubt: a backslash before each double
// quote or backslash; \a \b \f \n \r \t \v for those controls; \xHH for
// another control byte below U+0020, for U+007F and for each byte that is not
// part of well-formed UTF-8; \uHHHH or \UHHHHHHHH (lowercase hex) for a code
// point that is not printable; every other character as it is. Printable means
// a letter, mark, number, punctuation, symbol or U+0020: exactly so below
// U+0800; above it, spaces and separators, format characters (U+200B to
// U+200F, U+2060 to U+206F, U+FEFF and the like), private use, noncharacters
// and the planes with nothing assigned are escaped, and a code point not yet
// assigned among assigned ones is shown as it is.
std::string quotedValue(std::string_view value);

// The usage text, one entry a line (no line feeds); program is argv[0] as the
// process was invoked. First "Usage of PROGRAM:", then the options in
// ascending byte order of their names, each as "  -NAME string" (text),
// "  -NAME" (switch) or "  -NAME int" (number), then a line with its
// description after four spaces and a tab.
std::vector<std::string> usageLines(const std::string& program);

#endif  // SSLPULL_FLAGS_H_
