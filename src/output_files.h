// What goes to disk from the two answers of a run: the set of texts, and the
// files made of it.
#ifndef SSLPULL_OUTPUT_FILES_H_
#define SSLPULL_OUTPUT_FILES_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "certificate_check.h"
#include "child_start.h"
#include "file_set.h"
#include "panel_reply.h"

// Modes asked for an output file when it is created: the certificate, the
// chain and the full chain are public; the key and the single PEM file hold
// the private key, so only their owner may read them. A public file that
// exists keeps its mode; a private one's mode is decided by the writer
// (file_set.h), never copied from the file it replaces.
constexpr mode_t kCrtMode = 0644;
constexpr mode_t kKeyMode = 0600;

// The set comes from the key's answer, the second: its key, and its
// certificate and chain when it has a certificate (the panel may have renewed
// it between the two queries), else the first answer's certificate and chain.
// A certificate always goes with the chain that came with it.
CertificateSet chooseSet(const PanelReply& first, const PanelReply& second);

// Which files beyond the three.
struct ExtraFiles {
  bool fullchain = false;  // DOMAIN.fullchain.crt
  bool pem = false;        // DOMAIN.pem
};

// The files of the set in the order they are put in place: DIR/DOMAIN.crt,
// DIR/DOMAIN.ca-bundle (only when the set has a chain: without one, an old
// bundle is left as it stands, since a chain file that vanished makes some
// servers refuse to start), DIR/DOMAIN.key, then the extra ones. A
// certificate and its chain are joined with a line feed between them when the
// certificate lacks a final one; the single PEM file holds the key, the
// certificate and the chain, in that order, and is created readable by its
// owner alone, as the key is.
std::vector<OutputFile> outputFiles(const std::string& dir, const std::string& domain,
                                    const CertificateSet& set, const ExtraFiles& extra);

// The names, without the directory, of every file a set of the domain may
// write with these extra files: DOMAIN.crt, DOMAIN.ca-bundle (whether or not
// the answer will carry a chain), DOMAIN.key, then the extra ones, in the
// order outputFiles gives them.
std::vector<std::string> outputFileNames(const std::string& domain, const ExtraFiles& extra);

// One domain of a run, for the -exec command: its files (those outputFiles
// gave; none for a domain that failed before it had them), and for each
// whether it was written (changed[i] for files[i]; nothing for a domain whose
// set was not written).
struct DomainFiles {
  std::string domain;
  std::vector<OutputFile> files;
  std::vector<bool> changed;
};

// What the -exec command is told of a run into dir (the output directory as
// the run settled it), each domain in the order of -domain:
//   SSLPULL_DIR              dir
//   SSLPULL_CHANGED          the paths of the files that changed, every
//                            domain's, joined by line feeds
//   SSLPULL_DOMAINS          every domain of the run, joined by line feeds
//   SSLPULL_CHANGED_DOMAINS  those of them whose files changed, the same way
// and, for a run of one domain, SSLPULL_DOMAIN and each file's variable
// (SSLPULL_CRT, SSLPULL_CA_BUNDLE, SSLPULL_KEY, SSLPULL_FULLCHAIN,
// SSLPULL_PEM) naming its path. The variable of a file this run lacks (no
// chain, no -pem), and with several domains SSLPULL_DOMAIN and every file's
// variable, come without a value: one inherited from whoever started the
// program (the command of another run, say) would name that run's file, and
// is not passed on. A command for several domains goes through
// SSLPULL_CHANGED_DOMAINS and finds each one's files as "$SSLPULL_DIR/$d.crt".
//
// SSLPULL_CHANGED_FILE names changed_list, a file holding the same paths as
// SSLPULL_CHANGED, each followed by a line feed (none given: the variable
// comes without a value). A variable whose "NAME=VALUE" would pass the
// kernel's limit for one string (kMaxVariable with its NUL) comes without a
// value too, so that the command still starts: past some 430 domains with
// -fullchain -pem, SSLPULL_CHANGED, which the command then reads from the
// file.
EnvironmentAdditions commandEnvironment(const std::string& dir,
                                        const std::vector<DomainFiles>& domains,
                                        const std::string& changed_list = "");

// The kernel's limit for one string of a new program's environment
// (MAX_ARG_STRLEN: 32 pages of 4 KiB), its NUL included.
inline constexpr size_t kMaxVariable = size_t{32} * 4096;

// The changed paths of a run, for the command, in a file of their own: a
// directory made for it alone (mkdtemp, 0700, under $TMPDIR when that is an
// absolute path, else /tmp) holding "alterados" (0600). Removed, with the
// directory, when the object goes. Move-less.
class ChangedList {
 public:
  ChangedList() = default;
  ChangedList(const ChangedList&) = delete;
  ChangedList& operator=(const ChangedList&) = delete;
  ~ChangedList();

  // Writes the list, one path a line, flushed to the file's end. Returns 0,
  // or the errno of the failed step (nothing is left behind then).
  int write(const std::vector<DomainFiles>& domains);
  // The file's path; "" until write succeeded.
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

#endif  // SSLPULL_OUTPUT_FILES_H_
