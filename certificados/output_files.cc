#include "output_files.h"

namespace {

// PEM texts one after the other, each that lacks a final line feed given one
// before the next.
std::string joinPem(std::initializer_list<const std::string*> texts) {
  std::string joined;
  for (const std::string* text : texts) {
    if (text->empty()) continue;
    if (!joined.empty() && joined.back() != '\n') joined += '\n';
    joined += *text;
  }
  return joined;
}

}  // namespace

CertificateSet chooseSet(const PanelReply& first, const PanelReply& second) {
  const auto& renewed = second.Result.Data;
  const auto& from = renewed.Crt.empty() ? first.Result.Data : renewed;
  return {from.Crt, from.Cab, renewed.Key};
}

std::vector<OutputFile> outputFiles(const std::string& dir, const std::string& domain,
                                    const CertificateSet& set, const ExtraFiles& extra) {
  const std::string stem = dir + "/" + domain;
  std::vector<OutputFile> files;
  files.push_back({stem + ".crt", set.crt, kCrtMode});
  if (!set.cab.empty()) files.push_back({stem + ".ca-bundle", set.cab, kCrtMode});
  files.push_back({stem + ".key", set.key, kKeyMode});
  if (extra.fullchain)
    files.push_back({stem + ".fullchain.crt", joinPem({&set.crt, &set.cab}), kCrtMode});
  if (extra.pem)
    files.push_back({stem + ".pem", joinPem({&set.key, &set.crt, &set.cab}), kKeyMode});
  return files;
}
