/*
 * Joins operation, path and reason into one error text, the errnum overload delegating to the text
 * one.
 */
#include "error.h"

#include <utility>

#include "error_text.h"

Error pathError(std::string_view op, std::string_view path, int errnum) {
  Error error = pathError(op, path, systemErrorText(errnum));
  error.errnum = errnum;
  return error;
}

Error pathError(std::string_view op, std::string_view path, std::string_view reason) {
  std::string text;
  // The 3 covers the blank and the ": " appended below.
  text.reserve(op.size() + path.size() + reason.size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(reason);
  return {0, std::move(text)};
}
