#include "file_path.h"

#include <functional>

#include "api.h"
#include "console.h"
#include "files.h"
#include "uapi.h"

namespace {

// The chain goes beside the certificate, from the same answer. An answer
// without one (a self-signed certificate has none) leaves an old bundle as it
// stands: a chain file that vanished or was emptied makes some servers refuse
// to start on their next reload.
void writeBundle(const FilePath& dir, const std::string& domain, const API& reply) {
  const std::string& cab = reply.Result.Data.Cab;
  if (!cab.empty()) writeFile(dir.value + "/" + domain + ".ca-bundle", cab, kCrtMode);
}

}  // namespace

WrittenCrt WrittenCrt::of(std::string_view crt) {
  return {crt.size(), std::hash<std::string_view>{}(crt)};
}

WrittenCrt FilePath::generateCrt(const std::string& domain) const {
  printLine("Gerando CRT");
  if (!Exists(value)) CreateDir(value);
  API reply = getUapiFetchBestForDomain(domain);
  writeFile(value + "/" + domain + ".crt", reply.Result.Data.Crt, kCrtMode);
  writeBundle(*this, domain, reply);
  return WrittenCrt::of(reply.Result.Data.Crt);
}

void FilePath::generateKey(const std::string& domain, const WrittenCrt& crt_written) const {
  printLine("Gerando KEY");
  API reply = getUapiFetchBestForDomain(domain);
  writeFile(value + "/" + domain + ".key", reply.Result.Data.Key, kKeyMode);
  // A key matches one certificate only; a pair from two answers is one no
  // server will load. The chain then follows its certificate.
  const std::string& crt = reply.Result.Data.Crt;
  if (crt.empty() || WrittenCrt::of(crt) == crt_written) return;
  writeFile(value + "/" + domain + ".crt", crt, kCrtMode);
  writeBundle(*this, domain, reply);
}
