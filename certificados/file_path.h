// The output directory and the two exports into it.
#ifndef SSLPULL_FILE_PATH_H_
#define SSLPULL_FILE_PATH_H_

#include <string>

// A directory path, used exactly as written: relative paths resolve against
// the working directory, nothing is normalised, a trailing slash stays.
struct FilePath {
  std::string value;

  // Prints "Gerando CRT", creates the directory if it is missing (ignoring
  // failure: the open that follows reports it), queries the panel and writes
  // the certificate to value + "/" + domain + ".crt". Returns the certificate
  // text written, for generateKey. Ends the process on any failure.
  std::string generateCrt(const std::string& domain) const;

  // Prints "Gerando KEY", queries the panel afresh and writes the private key
  // to value + "/" + domain + ".key". The panel may have renewed the
  // certificate between the two queries: when this answer carries a
  // certificate that is not empty and differs from crt_written, the .crt is
  // written again from it, so that both files come from one answer. Relies on
  // the directory settled before generateCrt ran. Ends the process on any
  // failure.
  void generateKey(const std::string& domain, const std::string& crt_written) const;
};

#endif  // SSLPULL_FILE_PATH_H_
