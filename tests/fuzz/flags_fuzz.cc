// Any argument vector ends in one of the parser's three outcomes, with a
// message of one of the known forms and values taken from the arguments.
#include <stdint.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool isNeedsArgument(std::string_view error) {
  for (std::string_view name : {"domain", "exec", "path", "timeout", "warn-days"})
    if (error == "flag needs an argument: -" + std::string(name)) return true;
  return false;
}

// A text quoted as the messages quote a value: up to its closing double
// quote, every double quote and backslash in it escaped, no control byte left
// raw. Returns what follows it, or nothing when it is not closed or holds a
// raw control byte.
std::optional<std::string_view> afterQuoted(std::string_view rest) {
  size_t i = 0;
  for (; i < rest.size() && rest[i] != '"'; ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '\\' && ++i == rest.size()) return std::nullopt;
  }
  if (i == rest.size()) return std::nullopt;
  return rest.substr(i + 1);
}

// A bad value of a switch, of -warn-days, of -timeout or of -domain's list: the value
// quoted as above.
bool isBadValue(std::string_view error) {
  std::string_view prefix, rest;
  if (startsWith(error, "invalid boolean value \"")) {
    prefix = "invalid boolean value \"";
  } else if (startsWith(error, "invalid value \"")) {
    prefix = "invalid value \"";
  } else {
    return false;
  }
  rest = error.substr(prefix.size());
  const std::optional<std::string_view> after = afterQuoted(rest);
  if (!after) return false;
  const std::string_view tail = *after;
  if (prefix == "invalid value \"") {
    constexpr std::string_view kRepeated = " for flag -domain: repeated domain in list: \"";
    if (startsWith(tail, kRepeated)) {
      const std::optional<std::string_view> end = afterQuoted(tail.substr(kRepeated.size()));
      return end && end->empty();
    }
    return tail == " for flag -warn-days: parse error" ||
           tail == " for flag -warn-days: value out of range" ||
           tail == " for flag -timeout: parse error" ||
           tail == " for flag -timeout: value out of range" ||
           tail == " for flag -domain: empty domain in list";
  }
  for (std::string_view name : {"dry-run", "fullchain", "json", "pem", "quiet", "version"})
    if (tail == " for -" + std::string(name) + ": parse error") return true;
  return false;
}

// A value comes whole from one argument, or from after an argument's first "=".
bool comesFrom(const std::string& value, const std::vector<std::string>& args) {
  if (value.empty()) return true;
  for (const std::string& arg : args) {
    if (arg == value) return true;
    size_t equals = arg.find('=');
    if (equals != std::string::npos && arg.compare(equals + 1, std::string::npos, value) == 0)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments are separated by NUL bytes, as they are in memory.
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(current);

  FlagParse parse = parseFlags(args);
  switch (parse.outcome) {
    case FlagParse::kOk:
      if (!parse.error.empty()) abort();
      if (!comesFrom(parse.options.domain, args) || !comesFrom(parse.options.path, args) ||
          !comesFrom(parse.options.exec, args))
        abort();
      {
        // The list is -domain's value split at its commas, each element
        // non-empty.
        std::string joined;
        for (const std::string& domain : parse.options.domains) {
          if (domain.empty()) abort();
          joined += (joined.empty() ? "" : ",") + domain;
        }
        if (joined != parse.options.domain) abort();
      }
      break;
    case FlagParse::kHelp:
      if (!parse.error.empty()) abort();
      break;
    case FlagParse::kError:
      if (!startsWith(parse.error, "bad flag syntax: -") &&
          !startsWith(parse.error, "flag provided but not defined: -") &&
          !isNeedsArgument(parse.error) && !isBadValue(parse.error))
        abort();
      break;
  }
  return 0;
}
