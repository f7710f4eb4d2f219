// The error an operation hands back to its caller, carrying the text shown to
// the user, and the texts of system errors and signals as the user is shown
// them.
#ifndef SSLPULL_ERROR_H_
#define SSLPULL_ERROR_H_

#include <string>
#include <string_view>

// How a failure travels, one rule for the whole program:
//   - an operation whose failure reaches the user returns
//     std::optional<Error>, empty on success, the error carrying its text;
//   - a helper below it that meets a system error returns an int: 0, or the
//     error number (never a bool with errno left set, nor a value whose
//     failure is read from errno afterwards), and its caller makes the Error;
//   - the wrappers of sys.h alone return as the system calls they wrap.
struct Error {
  // The system error number behind the failure, or 0 when it is no system
  // error (a reason of the program's own, a tool's exit status, a YAML
  // problem).
  int errnum = 0;
  // The whole text, as the user is shown it.
  std::string text;
  // Whether the text is a line of its own ("Não há certificado neste
  // domínio") rather than one shown after "Erro retornado ".
  bool own_line = false;
  // Whether a time limit was reached (a panel call, the -exec command).
  bool timed_out = false;
  // What the panel said of the failure in its own words (the reply's first
  // result.errors entry, or the last line of the tool's standard error),
  // shown on a line of its own after line(); empty when it said nothing.
  // Never part of text.
  std::string panel_said = {};

  // The line that reports it: "Erro retornado " and the text, or the text
  // alone for an error made with ownLine.
  std::string line() const;
};

// A failure reported by a line of the program's own, whole.
Error ownLine(std::string text);

// A failed operation on a named file or program: the operation word, a blank,
// the path exactly as it was handed to the operation, ": ", then the system
// error's text for errnum ("mkdir a/b: permission denied").
Error pathError(std::string_view op, std::string_view path, int errnum);

// The same with a reason that is no system error ("write x.crt: unexpected
// EOF"); errnum is 0.
Error pathError(std::string_view op, std::string_view path, std::string_view reason);

// Text from outside (the panel's reply, a command-line value) as a message
// shows it: every control character written out, so that it can neither
// break the line nor reach the terminal as a command. Line feed, carriage
// return and tab read "\n", "\r", "\t"; the other C0 controls and DEL
// "\xHH", and so does a byte 0x80 to 0x9F that stands in no UTF-8 sequence
// (an 8-bit terminal takes it for a control); the C1 controls (U+0080 to
// U+009F) "\u00HH". Everything else is kept as it is: backslashes, quotes,
// and the bytes of a character cut short.
std::string escapeControls(std::string_view text);

// The system's standard description of an error number, first letter in lower
// case ("no such file or directory"). Numbers without a description of their
// own here (41, 58, anything above 132, and anything unknown) read "errno N".
std::string systemErrorText(int errnum);

// The system's standard description of a signal, first letter in lower case
// ("segmentation fault"), except that descriptions opening with an acronym
// keep it ("CPU time limit exceeded", "I/O possible"). A signal without a
// description (the real-time ones, or an unknown number) reads "signal N".
std::string signalText(int signo);

#endif  // SSLPULL_ERROR_H_
