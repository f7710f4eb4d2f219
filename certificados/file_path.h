// FilePath: the output directory as the user gave it, and the exports that
// fill it with the files of one panel answer each.
#ifndef SSLPULL_FILE_PATH_H_
#define SSLPULL_FILE_PATH_H_

#include <stddef.h>

#include <string>
#include <string_view>

// What generateKey needs to know of the certificate that generateCrt wrote:
// enough to tell another certificate from it without keeping a copy, which
// would double the memory a large certificate takes while the second answer is
// read.
struct WrittenCrt {
  size_t size = 0;
  size_t hash = 0;

  static WrittenCrt of(std::string_view crt);
  bool operator==(const WrittenCrt&) const = default;
};

// A directory path, used exactly as written: relative paths resolve against
// the working directory, nothing is normalised, a trailing slash stays.
struct FilePath {
  std::string value;

  // Prints "Gerando CRT", creates the directory if it is missing (ignoring
  // failure: the open that follows reports it), queries the panel and writes
  // the certificate to value + "/" + domain + ".crt", then, when the answer
  // carries a CA bundle (its cab is not empty), the bundle to value + "/" +
  // domain + ".ca-bundle"; without one, a bundle already there is left as it
  // is. Returns what generateKey needs to know of the certificate. Ends the
  // process on any failure.
  WrittenCrt generateCrt(const std::string& domain) const;

  // Prints "Gerando KEY", queries the panel afresh and writes the private key
  // to value + "/" + domain + ".key". The panel may have renewed the
  // certificate between the two queries: when this answer carries a
  // certificate that is not empty and differs from the one written, the .crt
  // (and the bundle, as generateCrt writes it) is written again from it, so
  // that the files come from one answer. Relies on the directory settled
  // before generateCrt ran. Ends the process on any failure.
  void generateKey(const std::string& domain, const WrittenCrt& crt_written) const;
};

#endif  // SSLPULL_FILE_PATH_H_
