#include "file_path.h"

#include <functional>

#include "api.h"
#include "console.h"
#include "files.h"
#include "uapi.h"

WrittenCrt WrittenCrt::of(std::string_view crt) {
  return {crt.size(), std::hash<std::string_view>{}(crt)};
}

WrittenCrt FilePath::generateCrt(const std::string& domain) const {
  printLine("Gerando CRT");
  if (!Exists(value)) CreateDir(value);
  API reply = getUapiFetchBestForDomain(domain);
  writeFile(value + "/" + domain + ".crt", reply.Result.Data.Crt, kCrtMode);
  return WrittenCrt::of(reply.Result.Data.Crt);
}

void FilePath::generateKey(const std::string& domain, const WrittenCrt& crt_written) const {
  printLine("Gerando KEY");
  API reply = getUapiFetchBestForDomain(domain);
  writeFile(value + "/" + domain + ".key", reply.Result.Data.Key, kKeyMode);
  // A key matches one certificate only; a pair from two answers is one no
  // server will load.
  const std::string& crt = reply.Result.Data.Crt;
  if (!crt.empty() && WrittenCrt::of(crt) != crt_written) writeFile(value + "/" + domain + ".crt", crt, kCrtMode);
}
