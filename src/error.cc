#include "error.h"

#include <string.h>

#include <utility>

namespace {

std::string lowerFirst(const char* description) {
  std::string text(description);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

std::string escapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  auto hex = [](const char* prefix, unsigned char byte) {
    return std::string(prefix) + kHex[byte >> 4] + kHex[byte & 0xf];
  };
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = at(i);
    if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      shown += hex("\\x", byte);
    } else if (byte < 0x80) {
      shown += static_cast<char>(byte);
    } else {
      // A UTF-8 sequence: its lead byte tells its length.
      const size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
      size_t end = i + 1;
      while (end < text.size() && end < i + length && (at(end) & 0xc0) == 0x80) ++end;
      if (length > 1 && end == i + length) {
        if (byte == 0xc2 && at(i + 1) <= 0x9f)
          shown += hex("\\u00", at(i + 1));
        else
          shown.append(text.substr(i, length));
        i = end - 1;
      } else if (byte <= 0x9f) {
        shown += hex("\\x", byte);
      } else {
        shown += static_cast<char>(byte);
      }
    }
  }
  return shown;
}

std::string systemErrorText(int errnum) {
  // 41 and 58 are holes in the Linux numbering; above 132 the user is shown
  // the bare number, as for any code the system does not describe.
  const char* description = (errnum <= 0 || errnum == 41 || errnum == 58 || errnum > 132)
                                ? nullptr
                                : strerrordesc_np(errnum);
  if (description == nullptr) return "errno " + std::to_string(errnum);
  return lowerFirst(description);
}

std::string signalText(int signo) {
  // Only the classic signals 1 to 31 have descriptions; the real-time ones
  // would otherwise get a made-up "Real-time signal N".
  const char* description = (signo >= 1 && signo <= 31) ? sigdescr_np(signo) : nullptr;
  if (description == nullptr) return "signal " + std::to_string(signo);
  // An acronym at the start stays in capitals: "CPU ...", "I/O ...".
  if (description[0] != '\0' && (description[1] < 'a' || description[1] > 'z')) return description;
  return lowerFirst(description);
}

Error pathError(std::string_view op, std::string_view path, int errnum) {
  Error error = pathError(op, path, systemErrorText(errnum));
  error.errnum = errnum;
  return error;
}

Error pathError(std::string_view op, std::string_view path, std::string_view reason) {
  std::string text;
  text.reserve(op.size() + path.size() + reason.size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(reason);
  return {0, std::move(text)};
}

std::string Error::line() const { return own_line ? text : "Erro retornado " + text; }

Error ownLine(std::string text) { return {0, std::move(text), true}; }

Error withKind(Error error, ErrorKind kind) {
  error.kind = kind;
  return error;
}
