/*
 * Chooses what one domain writes to disk from the panel's two answers, and builds what the -exec
 * command is told afterwards. chooseSet picks the texts and outputFiles gives each a path,
 * contents and mode; the output files themselves are not written here. The resulting DomainFiles
 * feed both ChangedList::write and commandEnvironment, which list the same paths through
 * changedPaths. The list is written first, since its path is an argument of commandEnvironment,
 * and its object must outlive the command, because the destructor removes the file.
 */
#include "output_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include "fd.h"
#include "sys.h"

namespace {

// PEM texts one after the other, each that lacks a final line feed given one
// before the next.
std::string joinPem(std::initializer_list<const std::string*> texts) {
  // Sized at once: a buffer outgrown would be freed with the key in it.
  size_t size = 0;
  for (const std::string* text : texts) size += text->size() + 1;
  std::string joined;
  joined.reserve(size);
  for (const std::string* text : texts) {
    // Without this skip, an empty chain would still add a line feed after a certificate that lacks
    // one.
    if (text->empty()) continue;
    if (!joined.empty() && joined.back() != '\n') joined += '\n';
    joined += *text;
  }
  return joined;
}

// The files a set can give, in the order they are put in place.
struct OutputKind {
  const char* extension;
  const char* variable;  // names the file's path for the -exec command
  mode_t create_mode;
};
const OutputKind kCrt{".crt", "SSLPULL_CRT", kCrtMode};
const OutputKind kChain{".ca-bundle", "SSLPULL_CA_BUNDLE", kCrtMode};
const OutputKind kKey{".key", "SSLPULL_KEY", kKeyMode};
const OutputKind kFullchain{".fullchain.crt", "SSLPULL_FULLCHAIN", kCrtMode};
const OutputKind kPem{".pem", "SSLPULL_PEM", kKeyMode};
// outputFileNames and commandEnvironment walk this table, while outputFiles adds its files by hand
// in the same order: a new kind needs both.
const OutputKind* const kOutputKinds[] = {&kCrt, &kChain, &kKey, &kFullchain, &kPem};

// "DIR/DOMAIN.EXT": the name of one output, as the files and the command's
// variables both spell it.
std::string outputName(const std::string& dir, const std::string& domain, const OutputKind& kind) {
  return dir + "/" + domain + kind.extension;
}

// The changed paths of the run, in the order of -domain and of each set.
std::vector<std::string> changedPaths(const std::vector<DomainFiles>& domains) {
  // Going no further than the shorter vector leaves out a domain whose set was not written, as its
  // changed is empty.
  std::vector<std::string> paths;
  for (const DomainFiles& domain : domains)
    for (size_t i = 0; i < domain.files.size() && i < domain.changed.size(); ++i)
      if (domain.changed[i]) paths.push_back(domain.files[i].name);
  return paths;
}

}  // namespace

CertificateSet chooseSet(const PanelReply& first, const PanelReply& second) {
  const auto& renewed = second.result.data;
  const auto& from = renewed.crt.empty() ? first.result.data : renewed;
  // The key comes from the second answer even when the certificate does not: a second answer with
  // key K2 and no certificate, after a first with C1 and B1, gives C1, B1, K2. Whether they match
  // is not checked here.
  return {from.crt, from.chain, renewed.key};
}

std::vector<OutputFile> outputFiles(const std::string& dir, const std::string& domain,
                                    const CertificateSet& set, const ExtraFiles& extra) {
  std::vector<OutputFile> files;
  auto add = [&](const OutputKind& kind, std::string contents) {
    files.push_back({outputName(dir, domain, kind), std::move(contents), kind.create_mode});
  };
  add(kCrt, set.crt);
  if (!set.chain.empty()) add(kChain, set.chain);
  add(kKey, set.key);
  if (extra.fullchain) add(kFullchain, joinPem({&set.crt, &set.chain}));
  if (extra.pem) add(kPem, joinPem({&set.key, &set.crt, &set.chain}));
  return files;
}

std::vector<std::string> outputFileNames(const std::string& domain, const ExtraFiles& extra) {
  std::vector<std::string> names;
  for (const OutputKind* kind : kOutputKinds) {
    // Kinds are told apart by address, so the table must point at these very constants, not at
    // copies.
    if ((kind == &kFullchain && !extra.fullchain) || (kind == &kPem && !extra.pem)) continue;
    names.push_back(domain + kind->extension);
  }
  return names;
}

EnvironmentAdditions commandEnvironment(const std::string& dir,
                                        const std::vector<DomainFiles>& domains,
                                        const std::string& changed_list) {
  const bool one = domains.size() == 1;
  EnvironmentAdditions env = {
      {"SSLPULL_DOMAIN", one ? std::optional<std::string>(domains[0].domain) : std::nullopt},
      {"SSLPULL_DIR", dir}};
  for (const OutputKind* kind : kOutputKinds) {
    std::optional<std::string> value;
    if (one) {
      // Files are found by exact path, so dir must be spelled as it was for outputFiles: "certs/"
      // against "certs" would match none.
      const std::string path = outputName(dir, domains[0].domain, *kind);
      const auto& files = domains[0].files;
      if (std::any_of(files.begin(), files.end(),
                      [&](const OutputFile& file) { return file.name == path; }))
        value = path;
    }
    env.emplace_back(kind->variable, value);
  }
  auto append = [](std::string* list, const std::string& item) {
    if (!list->empty()) *list += '\n';
    *list += item;
  };
  std::string changed_paths, all_domains, changed_domains;
  for (const std::string& path : changedPaths(domains)) append(&changed_paths, path);
  for (const DomainFiles& domain : domains) {
    append(&all_domains, domain.domain);
    // The same bound as in changedPaths, so a domain is listed here exactly when it has a path
    // there.
    const size_t known = std::min(domain.files.size(), domain.changed.size());
    if (std::find(domain.changed.begin(), domain.changed.begin() + known, true) !=
        domain.changed.begin() + known)
      append(&changed_domains, domain.domain);
  }
  // With nothing changed this is an empty string, not a missing value. The 15-character name
  // leaves 131055 bytes for the paths before the loop below drops the value.
  env.emplace_back("SSLPULL_CHANGED", changed_paths);
  env.emplace_back("SSLPULL_CHANGED_FILE",
                   changed_list.empty() ? std::nullopt : std::optional<std::string>(changed_list));
  env.emplace_back("SSLPULL_DOMAINS", all_domains);
  env.emplace_back("SSLPULL_CHANGED_DOMAINS", changed_domains);
  // A string past the kernel's limit would keep the command from starting
  // at all (E2BIG); without it, the command starts and learns the rest.
  for (auto& [name, value] : env)
    if (value && name.size() + 1 + value->size() + 1 > kMaxVariable) value.reset();
  return env;
}

ChangedList::~ChangedList() {
  // The file goes first, since rmdir takes only an empty directory.
  if (!path_.empty()) unlink(path_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
}

int ChangedList::write(const std::vector<DomainFiles>& domains) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/sslpull-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return errno;
  // Kept at once, so that the destructor removes the directory even if a later step fails.
  dir_ = dir;
  const std::string path = dir + "/alterados";
  UniqueFd fd(sys::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno;
  path_ = path;
  std::string text;
  for (const std::string& changed : changedPaths(domains)) text += changed + "\n";
  for (size_t done = 0; done < text.size();) {
    ssize_t n = sys::write(fd.get(), text.data() + done, text.size() - done);
    if (n <= 0) {
      // A write of zero bytes sets no errno; EIO ends the loop with a real error. The value is
      // saved before unlink can change errno.
      const int error = n < 0 ? errno : EIO;
      unlink(path_.c_str());
      // Cleared so that path() gives "" and the destructor does not unlink again.
      path_.clear();
      return error;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the list counts as written only
  // after it.
  if (int error = fd.close(); error != 0) {
    unlink(path_.c_str());
    path_.clear();
    return error;
  }
  return 0;
}
