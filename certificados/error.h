// The error an operation hands back to its caller, carrying the text shown to
// the user.
#ifndef SSLPULL_ERROR_H_
#define SSLPULL_ERROR_H_

#include <string>
#include <string_view>

// Operations whose failure the caller handles return std::optional<Error>:
// empty on success.
struct Error {
  // The system error number behind the failure, or 0 when it is no system
  // error (a reason of the program's own, a tool's exit status, a YAML
  // problem).
  int errnum = 0;
  // The whole text, as the user is shown it.
  std::string text;
};

// A failed operation on a named file or program: the operation word, a blank,
// the path exactly as it was handed to the operation, ": ", then the system
// error's text for errnum ("mkdir a/b: permission denied").
Error pathError(std::string_view op, std::string_view path, int errnum);

// The same with a reason that is no system error ("write x.crt: unexpected
// EOF"); errnum is 0.
Error pathError(std::string_view op, std::string_view path, std::string_view reason);

#endif  // SSLPULL_ERROR_H_
