#include "file_path.h"

#include "api.h"
#include "console.h"
#include "files.h"
#include "uapi.h"

void FilePath::generateCrt(const std::string& domain) const {
  printLine("Gerando CRT");
  if (!Exists(value)) CreateDir(value);
  API reply = getUapiFetchBestForDomain(domain);
  writeFile(value + "/" + domain + ".crt", reply.Result.Data.Crt, kCrtMode);
}

void FilePath::generateKey(const std::string& domain) const {
  printLine("Gerando KEY");
  API reply = getUapiFetchBestForDomain(domain);
  writeFile(value + "/" + domain + ".key", reply.Result.Data.Key, kKeyMode);
}
