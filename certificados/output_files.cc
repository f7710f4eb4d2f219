/*
 * Turns two panel replies into the list of files to write, then describes that list to the command
 * run afterwards. The set from chooseSet goes to outputFiles, whose list commandEnvironment later
 * matches with the change flags by index, so both must keep one order.
 */
#include "output_files.h"

#include <initializer_list>

namespace {

// PEM texts one after the other, each that lacks a final line feed given one
// before the next.
std::string joinPem(std::initializer_list<const std::string*> texts) {
  std::string joined;
  for (const std::string* text : texts) {
    if (text->empty()) continue;
    // Without this, one text's END line would run into the next BEGIN line. "A" and "B" give "A",
    // a line feed, "B"; the last text gets none added.
    if (!joined.empty() && joined.back() != '\n') joined += '\n';
    joined += *text;
  }
  return joined;
}

// The files a set can give, in the order they are put in place.
struct Kind {
  const char* extension;
  const char* variable;  // names the file's path for the -exec command
  mode_t create_mode;
};
const Kind kCrt{".crt", "SSLPULL_CRT", kCrtMode};
const Kind kBundle{".ca-bundle", "SSLPULL_CA_BUNDLE", kCrtMode};
const Kind kKey{".key", "SSLPULL_KEY", kKeyMode};
const Kind kFullchain{".fullchain.crt", "SSLPULL_FULLCHAIN", kCrtMode};
// Contains the private key, hence the key's mode.
const Kind kPem{".pem", "SSLPULL_PEM", kKeyMode};

}  // namespace

CertificateSet chooseSet(const PanelReply& first, const PanelReply& second) {
  const auto& renewed = second.Result.Data;
  // Certificate and chain come from the same reply, never mixed: without a certificate in the
  // second, its chain is ignored too. The key is still the second's.
  const auto& from = renewed.Crt.empty() ? first.Result.Data : renewed;
  return {from.Crt, from.Cab, renewed.Key};
}

std::vector<OutputFile> outputFiles(const std::string& dir, const std::string& domain,
                                    const CertificateSet& set, const ExtraFiles& extra) {
  std::vector<OutputFile> files;
  auto add = [&](const Kind& kind, std::string contents) {
    files.push_back({dir + "/" + domain + kind.extension, std::move(contents), kind.create_mode,
                     kind.variable});
  };
  add(kCrt, set.crt);
  // Without a chain, the bundle's variable is also absent from commandEnvironment.
  if (!set.cab.empty()) add(kBundle, set.cab);
  add(kKey, set.key);
  if (extra.fullchain) add(kFullchain, joinPem({&set.crt, &set.cab}));
  if (extra.pem) add(kPem, joinPem({&set.key, &set.crt, &set.cab}));
  return files;
}

std::vector<std::pair<std::string, std::string>> commandEnvironment(
    const std::string& dir, const std::string& domain, const std::vector<OutputFile>& files,
    const std::vector<bool>& changed) {
  std::vector<std::pair<std::string, std::string>> env = {{"SSLPULL_DOMAIN", domain},
                                                          {"SSLPULL_DIR", dir}};
  std::string changed_paths;
  for (size_t i = 0; i < files.size(); ++i) {
    env.emplace_back(files[i].variable, files[i].name);
    // Files beyond the end of changed count as unchanged.
    if (i < changed.size() && changed[i])
      changed_paths += (changed_paths.empty() ? "" : "\n") + files[i].name;
  }
  // Set even when nothing changed, then empty.
  env.emplace_back("SSLPULL_CHANGED", changed_paths);
  return env;
}

std::vector<const char*> fileVariables() {
  std::vector<const char*> names;
  // Lists every kind, including those a run leaves out.
  for (const Kind* kind : {&kCrt, &kBundle, &kKey, &kFullchain, &kPem})
    names.push_back(kind->variable);
  return names;
}
