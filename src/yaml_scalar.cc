#include "yaml_scalar.h"

#include <stdint.h>

namespace {

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isAnyOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    if (text == word) return true;
  return false;
}

bool isBoolWord(std::string_view text) {
  return isAnyOf(
      text, {"y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
             "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"});
}

bool isNullWord(std::string_view text) { return isAnyOf(text, {"~", "null", "Null", "NULL"}); }

bool isSpecialFloat(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return isAnyOf(text, {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF"});
}

// Numbers may be written with underscores between digits ("1_000"), and the
// convention is to drop every underscore before reading the number at all,
// wherever it stands ("0_x1F" reads 0x1F). Scanning through them in place
// spares a copy of what can be a very long text.
class NumberText {
 public:
  explicit NumberText(std::string_view text) : text_(text) { skip(); }

  bool done() const { return pos_ == text_.size(); }
  // The character `ahead` places on, '\0' past the end.
  char peek(size_t ahead = 0) const {
    size_t pos = pos_;
    for (;;) {
      if (pos == text_.size()) return '\0';
      if (ahead == 0) return text_[pos];
      --ahead;
      ++pos;
      while (pos < text_.size() && text_[pos] == '_') ++pos;
    }
  }
  // Whether at least `count` characters are left.
  bool has(size_t count) const {
    size_t pos = pos_;
    for (; count > 0; --count) {
      if (pos == text_.size()) return false;
      ++pos;
      while (pos < text_.size() && text_[pos] == '_') ++pos;
    }
    return true;
  }
  void next() {
    ++pos_;
    skip();
  }
  // Takes digits while there are any; returns how many.
  size_t digits() {
    size_t count = 0;
    while (!done() && isDigit(peek())) {
      next();
      ++count;
    }
    return count;
  }

 private:
  void skip() {
    while (pos_ < text_.size() && text_[pos_] == '_') ++pos_;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// An integer that fits in 64 bits, signed or unsigned: an optional sign, then
// decimal digits, or 0x, 0o, 0b (either case) and digits of that base, or a
// leading zero and octal digits. A plus sign rules out the unsigned range.
bool isInt(std::string_view text) {
  NumberText s(text);
  char sign = '\0';
  if (s.peek() == '+' || s.peek() == '-') {
    sign = s.peek();
    s.next();
  }
  if (s.done()) return false;
  int base = 10;
  if (s.peek() == '0') {
    // A bare "0x" is not a prefix with nothing after it but a zero followed
    // by a stray letter, and so no number.
    char letter = s.has(3) ? lower(s.peek(1)) : '\0';
    if (letter == 'b' || letter == 'o' || letter == 'x') {
      base = letter == 'b' ? 2 : letter == 'o' ? 8 : 16;
      s.next();
    } else {
      base = 8;
    }
    s.next();
  }
  uint64_t value = 0;
  while (!s.done()) {
    int digit = digitValue(s.peek());
    if (digit >= base) return false;
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
      return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    s.next();
  }
  if (sign == '-') return value <= static_cast<uint64_t>(INT64_MAX) + 1;
  if (sign == '+') return value <= static_cast<uint64_t>(INT64_MAX);
  return true;
}

// A decimal number with optional sign, fraction and exponent: "1", "-2.5",
// "3.", ".5", "1e3", "6.02E+23". Underscores are dropped first, as for
// integers.
bool isFloat(std::string_view text) {
  NumberText s(text);
  if (s.peek() == '+' || s.peek() == '-') s.next();
  if (s.peek() == '.') {
    s.next();
    if (s.digits() == 0) return false;
  } else {
    if (s.digits() == 0) return false;
    if (s.peek() == '.') {
      s.next();
      s.digits();
    }
  }
  if (s.peek() == 'e' || s.peek() == 'E') {
    s.next();
    if (s.peek() == '+' || s.peek() == '-') s.next();
    if (s.digits() == 0) return false;
  }
  return s.done();
}

// Text that starts with a dot reads as a number only when it is a fraction
// with an optional exponent, and here underscores are not dropped.
bool isDotFloat(std::string_view text) {
  size_t i = 1;
  size_t start = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i == start) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    if (i == start) return false;
  }
  return i == text.size();
}

// Reads one or two digits (exactly `width` when it is given) at *pos.
bool readField(std::string_view s, size_t* pos, int* value, size_t width = 0) {
  size_t i = *pos;
  size_t max = width ? width : 2;
  int number = 0;
  while (i < s.size() && i - *pos < max && isDigit(s[i])) number = number * 10 + (s[i++] - '0');
  if (i == *pos || (width && i - *pos != width)) return false;
  *pos = i;
  *value = number;
  return true;
}

bool expect(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

int daysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A date "YYYY-M-D", alone, or followed by "T" (or "t") and a time
// "H:M:S[.fraction]" with a zone ("Z" or "+HH:MM"), or by a blank and such a
// time without a zone. The calendar must allow it: 2023-02-30 is text.
bool isTimestamp(std::string_view s) {
  size_t pos = 0;
  int year, month, day;
  if (!readField(s, &pos, &year, 4) || !expect(s, &pos, '-')) return false;
  if (!readField(s, &pos, &month) || !expect(s, &pos, '-') || !readField(s, &pos, &day))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year)) return false;
  if (pos == s.size()) return true;
  char separator = s[pos++];
  if (separator != 'T' && separator != 't' && separator != ' ') return false;
  int hour, minute, second;
  if (!readField(s, &pos, &hour) || !expect(s, &pos, ':') || !readField(s, &pos, &minute) ||
      !expect(s, &pos, ':') || !readField(s, &pos, &second))
    return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (pos + 1 < s.size() && s[pos] == '.' && isDigit(s[pos + 1])) {
    size_t start = ++pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
    if (pos - start > 9) return false;
  }
  if (separator == ' ') return pos == s.size();
  if (pos < s.size() && s[pos] == 'Z') return pos + 1 == s.size();
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  ++pos;
  int zoneHours, zoneMinutes;
  if (!readField(s, &pos, &zoneHours, 2) || !expect(s, &pos, ':') ||
      !readField(s, &pos, &zoneMinutes, 2))
    return false;
  // Offsets of a full 24 hours or 60 minutes are written by some; let them be.
  return zoneHours <= 24 && zoneMinutes <= 60 && pos == s.size();
}

bool isKindTag(std::string_view tag) {
  return tag == kNullTag || tag == kBoolTag || tag == kIntTag || tag == kFloatTag ||
         tag == kTimestampTag;
}

}  // namespace

std::string_view plainScalarKind(std::string_view text, bool dates) {
  if (text.empty()) return "!!null";
  // The first character tells which kinds are possible at all; most texts
  // (hostnames, PEM blocks) are settled by it alone.
  char first = text[0];
  bool sign = first == '+' || first == '-';
  bool digit = isDigit(first);
  bool dot = first == '.';
  bool word = std::string_view("yYnNtTfFoO~").find(first) != std::string_view::npos;
  if (!sign && !digit && !dot && !word) return "!!str";
  if (isBoolWord(text)) return "!!bool";
  if (isNullWord(text)) return "!!null";
  if (isSpecialFloat(text)) return "!!float";
  if (word) return "!!str";
  if (dot) return isDotFloat(text) ? "!!float" : "!!str";
  if (dates && isTimestamp(text)) return "!!timestamp";
  if (isInt(text)) return "!!int";
  if (isFloat(text)) return "!!float";
  return "!!str";
}

std::string shortTag(std::string_view tag) {
  if (tag.starts_with(kLongTagPrefix)) return "!!" + std::string(tag.substr(kLongTagPrefix.size()));
  return std::string(tag);
}

std::optional<Error> resolveScalar(std::string_view tag, bool implicit, std::string_view text,
                                   ScalarUse* use) {
  *use = ScalarUse::kText;
  if (tag.empty()) {
    // Only the null words matter here, and checking for them alone keeps
    // this cheap for a long text that would otherwise be read as a number.
    if (implicit && (text.empty() || isNullWord(text))) *use = ScalarUse::kNull;
    return std::nullopt;
  }
  if (tag == kBinaryTag) {
    *use = ScalarUse::kBinary;
    return std::nullopt;
  }
  // !!str, the bare "!" and tags of anyone's own invention take any text.
  if (!isKindTag(tag)) return std::nullopt;
  std::string_view kind = plainScalarKind(text, tag == kTimestampTag);
  std::string wanted = shortTag(tag);
  if (kind == wanted || (tag == kFloatTag && kind == "!!int")) {
    if (tag == kNullTag) *use = ScalarUse::kNull;
    return std::nullopt;
  }
  Error error;
  error.text.append("cannot decode ")
      .append(kind)
      .append(" `")
      .append(escapeControls(text))
      .append("` as a ")
      .append(wanted);
  return error;
}

std::string scalarKindName(std::string_view tag) {
  if (!tag.empty()) return shortTag(tag);
  return "!!str";
}

bool decodeBase64(std::string_view text, std::string* out) {
  static const auto kValues = [] {
    struct Table {
      signed char value[256];
    } table;
    for (int i = 0; i < 256; ++i) table.value[i] = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      table.value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
  }();
  auto isBreak = [](char c) { return c == '\n' || c == '\r'; };

  out->clear();
  out->reserve(text.size() / 4 * 3);
  size_t i = 0;
  for (;;) {
    // One group of four characters, line breaks not counted.
    uint32_t group = 0;
    int have = 0;
    bool padded = false;
    while (have < 4) {
      if (i == text.size()) {
        if (have == 0) return true;
        return false;  // a last group without its padding
      }
      char c = text[i++];
      if (isBreak(c)) continue;
      // -1 marks a byte outside the alphabet: the sign is the point.
      int value =
          kValues.value[static_cast<unsigned char>(c)];  // NOLINT(bugprone-signed-char-misuse)
      if (value >= 0) {
        group = group << 6 | static_cast<uint32_t>(value);
        ++have;
        continue;
      }
      if (c != '=' || have < 2) return false;
      if (have == 2) {
        // Two data characters need "==": the second "=" may follow a break.
        while (i < text.size() && isBreak(text[i])) ++i;
        if (i == text.size() || text[i] != '=') return false;
        ++i;
      }
      padded = true;
      break;
    }
    if (!padded) {
      out->push_back(static_cast<char>(group >> 16));
      out->push_back(static_cast<char>(group >> 8 & 0xff));
      out->push_back(static_cast<char>(group & 0xff));
      continue;
    }
    // Padding ends the data; nothing but line breaks may follow it.
    while (i < text.size() && isBreak(text[i])) ++i;
    if (i != text.size()) return false;
    group <<= 6 * (4 - have);
    out->push_back(static_cast<char>(group >> 16));
    if (have == 3) out->push_back(static_cast<char>(group >> 8 & 0xff));
    return true;
  }
}
