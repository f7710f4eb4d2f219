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
// What kind of failure an error is, for the report a program reads (-json),
// where one step can fail in several ways: set where the error is made, when
// only its maker knows. kUnset where the step that meets the error tells its
// kind by itself (a write, the lock, the directory).
enum class ErrorKind : unsigned char {
  kUnset,
  kStartFailed,    // a program could not be started
  kExitStatus,     // it exited with a status other than 0
  kSignal,         // it was killed by a signal
  kIoFailed,       // its output could not be read, or its end learnt
  kReplyInvalid,   // the panel's reply did not decode
  kReplyTooLarge,  // the panel's reply was longer than any real one
  kNoKey,          // the reply holds no key
  kNoCertificate,
  kCertificateUnreadable,
  kPrivateKeyInText,  // a private key in the certificate or the chain
  kKeyUnreadable,
  kKeyMismatch,
  kChainUnreadable,
  kChainTooLong,   // more certificates in the chain than any real one holds
  kOutputRefused,  // where an output stands, it may not be written
  kOutputSwapped,  // an output was swapped for another while being written
};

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

  // What kind of failure it is, for the report (ErrorKind above); kUnset
  // where the step that meets it tells its kind by itself.
  ErrorKind kind = ErrorKind::kUnset;
};

// The error, of the given kind.
Error withKind(Error error, ErrorKind kind);

// A failure reported by a line of the program's own, whole.
Error ownLine(std::string text);

// A failed operation on a named file or program: the operation word, a blank,
// the path exactly as it was handed to the operation, ": ", then the system
// error's text for errnum ("mkdir a/b: permission denied").
Error pathError(std::string_view op, std::string_view path, int errnum);

// The same with a reason that is no system error ("write x.crt: unexpected
// EOF"); errnum is 0.
Error pathError(std::string_view op, std::string_view path, std::string_view reason);

// The length of the well-formed UTF-8 sequence that starts s, with its code
// point in *code_point; 0 when s is empty or does not start with one (an
// overlong form, a surrogate, a code point past U+10FFFF, a stray or missing
// continuation byte).
size_t utf8Sequence(std::string_view s, char32_t* code_point);

// The bidirectional controls, which reorder what a terminal shows around them
// (U+202E makes "exe.txt" of "txt.exe"): U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069.
bool isBidiControl(char32_t c);

// How long a text from outside may be shown: a hostile reply may hold a
// megabyte in a tag or a name, and a line that long is no message. Real ones
// are a few dozen bytes.
inline constexpr size_t kShownTextBound = 300;
// What stands where a text was cut.
inline constexpr std::string_view kCutMark = "…";

// Text from outside (the panel's reply, a command-line value) as a message
// shows it: only well-formed UTF-8 and no character that could break the line,
// reach the terminal as a command or turn what it shows around. Line feed,
// carriage return and tab read "\n", "\r", "\t"; the other C0 controls and
// DEL "\xHH"; each byte that is not part of well-formed UTF-8 "\xHH" (an
// 8-bit terminal takes 9B for a control, and an overlong C0 9B is the same
// control to a lax decoder); the C1 controls (U+0080 to U+009F) and the
// bidirectional controls (isBidiControl) "\uHHHH", lowercase hex.
// Everything else is kept as it is: backslashes, quotes, letters of any
// script.
//
// At most `bound` bytes of what is shown are kept: a longer text is cut before
// the first character (or escape) that would pass the bound, and kCutMark
// follows it.
std::string escapeControls(std::string_view text, size_t bound = kShownTextBound);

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
