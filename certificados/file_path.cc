#include "file_path.h"

#include <functional>

#include "api.h"
#include "console.h"
#include "files.h"
#include "uapi.h"

namespace {

// The certificate, and its chain beside it, from one answer. An answer
// without a chain (a self-signed certificate has none) leaves an old bundle as
// it stands: a chain file that vanished or was emptied makes some servers
// refuse to start on their next reload.
void writeCertificate(const std::string& dir, const std::string& domain, const API& reply) {
  writeFile(dir + "/" + domain + ".crt", reply.Result.Data.Crt, kCrtMode);
  const std::string& cab = reply.Result.Data.Cab;
  if (!cab.empty()) writeFile(dir + "/" + domain + ".ca-bundle", cab, kCrtMode);
}

}  // namespace

WrittenCrt WrittenCrt::of(std::string_view crt) {
  return {crt.size(), std::hash<std::string_view>{}(crt)};
}

WrittenCrt FilePath::generateCrt(const std::string& domain) const {
  printLine("Gerando CRT");
  if (!Exists(value)) CreateDir(value);
  API reply = getUapiFetchBestForDomain(domain);
  writeCertificate(value, domain, reply);
  return WrittenCrt::of(reply.Result.Data.Crt);
}

void FilePath::generateKey(const std::string& domain, const WrittenCrt& crt_written) const {
  printLine("Gerando KEY");
  API reply = getUapiFetchBestForDomain(domain);
  writeFile(value + "/" + domain + ".key", reply.Result.Data.Key, kKeyMode);
  // A key matches one certificate only; a pair from two answers is one no
  // server will load.
  const std::string& crt = reply.Result.Data.Crt;
  if (!crt.empty() && WrittenCrt::of(crt) != crt_written) writeCertificate(value, domain, reply);
}
