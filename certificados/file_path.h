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
  // the certificate to value + "/" + domain + ".crt". Ends the process on any
  // failure.
  void generateCrt(const std::string& domain) const;

  // Prints "Gerando KEY", queries the panel afresh and writes the private key
  // to value + "/" + domain + ".key". Relies on the directory settled before
  // generateCrt ran. Ends the process on any failure.
  void generateKey(const std::string& domain) const;
};

#endif  // SSLPULL_FILE_PATH_H_
