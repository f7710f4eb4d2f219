#include "error.h"

#include <string.h>

#include <algorithm>
#include <utility>

namespace {

std::string lowerFirst(const char* description) {
  std::string text(description);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

size_t utf8Sequence(std::string_view s, char32_t* code_point) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  size_t size;
  char32_t c;
  // The bounds of the second byte: they rule out the overlong forms (E0 and
  // F0 followed by too small a byte; C0 and C1 are never leads), the
  // surrogates (ED A0 to ED BF) and what lies past U+10FFFF (F4 90 on, F5 on).
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    size = 2, c = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    size = 3, c = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    size = 4, c = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < size || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 1; i < size; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
    c = (c << 6) | (byte(i) & 0x3f);
  }
  *code_point = c;
  return size;
}

bool isBidiControl(char32_t c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string escapeControls(std::string_view text, size_t bound) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(std::min(text.size(), bound) + kCutMark.size());
  // Each character of the text becomes one piece, itself or its escape; the
  // text is cut between pieces, so that neither a character nor an escape is
  // ever shown in part.
  std::string piece;
  while (!text.empty()) {
    char32_t c = 0;
    size_t length = utf8Sequence(text, &c);
    piece.clear();
    if (length == 0) {
      // Not UTF-8: written out byte by byte, since a terminal may take any
      // of them for a control (an 8-bit one reads 9B as CSI).
      const auto byte = static_cast<unsigned char>(text[0]);
      piece = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
      length = 1;
    } else if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      piece = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    } else if ((c >= 0x80 && c <= 0x9f) || isBidiControl(c)) {
      piece = "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) piece.push_back(kHex[(c >> shift) & 0xf]);
    } else {
      piece.assign(text.substr(0, length));
    }
    if (shown.size() + piece.size() > bound) {
      shown.append(kCutMark);
      break;
    }
    shown.append(piece);
    text.remove_prefix(length);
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
