// A failed operation on a named file or program, carrying the text shown to
// the user.
#ifndef SSLPULL_PATH_ERROR_H_
#define SSLPULL_PATH_ERROR_H_

#include <string>

// Its text is the operation word, a blank, the path exactly as it was handed
// to the operation, ": ", then the reason: "mkdir a/b: permission denied".
class PathError {
 public:
  // The reason is the system error's text for errnum.
  PathError(std::string op, std::string path, int errnum);
  // A reason that is no system error ("unexpected EOF"); errnum() is then 0.
  PathError(std::string op, std::string path, std::string reason);

  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errnum() const { return errnum_; }
  std::string text() const;

 private:
  std::string op_;
  std::string path_;
  int errnum_;
  std::string reason_;
};

#endif  // SSLPULL_PATH_ERROR_H_
