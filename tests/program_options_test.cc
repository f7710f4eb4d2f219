// The options in the whole program: the files of -fullchain and -pem, when
// the command of -exec runs and what it is told, the alarm of -warn-days,
// -version, and bad values. Each run answers with certificates openssl made
// for the test.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certificate_check.h"
#include "expected_texts.h"
#include "sample_reply.h"
#include "test_certificates.h"
#include "test_support.h"

namespace {

const char kDomain[] = "example.com";

// The extensions of the files, as rows name them.
const char kCrt[] = ".crt";
const char kChain[] = ".ca-bundle";
const char kKey[] = ".key";
const char kFullchain[] = ".fullchain.crt";
const char kPem[] = ".pem";

// A text as the panel answers it; an empty one as null.
std::string blockValue(const std::string& pem) { return pem.empty() ? "~" : literalBlock(pem); }

// Removes at most one line feed, so a text ending in two keeps the first; an empty text comes back
// unchanged. The file tests use it to find out where the program has to put a line feed between
// joined texts.
std::string withoutFinalLineFeed(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The texts as the panel answers them.
CertificateSet sent(const TestCertificate& c, bool chain = true) {
  // The members go in the order certificate, chain, key. With chain false the middle one is empty,
  // which blockValue later turns into the YAML null "~", so the panel answers that there is no
  // chain.
  return {c.crt, chain ? c.chain : "", c.key};
}

// What a complete run into dir prints before anything of its options, the
// check's warnings first.
std::string runText(const std::string& dir, const std::vector<std::string>& warnings = {}) {
  // The options add nothing to this part: the tests expect the same text with or without
  // -fullchain and -pem, and whether or not the files changed. What a command or the alarm prints
  // is appended by the caller.
  return lines({"Gerando CRT", "Gerando KEY"}) + lines(warnings) + reportText(dir, realHome());
}

// A date line as the program prints it: DATE stands for the certificate's end
// of validity.
std::string withDate(std::string line, time_t when) {
  // Replaces the first DATE only, and 4 is the length of that word. A line without it comes back
  // as it was, so a fixed text can pass through here too.
  const size_t at = line.find("DATE");
  if (at == std::string::npos) return line;
  return line.replace(at, 4, utcText(when));
}

// Prints what the command is told: each variable, or that it is absent, in a
// fixed order; and a line on standard error.
const char kShowEnvironment[] =
    "for v in SSLPULL_DOMAIN SSLPULL_DIR SSLPULL_CRT SSLPULL_CA_BUNDLE SSLPULL_KEY "
    "SSLPULL_FULLCHAIN SSLPULL_PEM SSLPULL_CHANGED; do "
    "printf '%s=' $v; printenv $v || echo '(ausente)'; done; "
    "echo 'o comando na saída de erro' >&2";

// What a row expects the command to be told. The order of named has no effect, since shown() puts
// it in a map; the order of changed does, since the paths are joined in that order and compared as
// text.
struct Told {
  std::vector<std::string> named;    // the files named, by extension
  std::vector<std::string> changed;  // those in SSLPULL_CHANGED
};

// What kShowEnvironment prints of a run into dir.
std::string shown(const std::string& dir, const Told& told) {
  // Looked up with at(), so an extension missing from this map throws instead of quietly giving an
  // expectation without that variable. A new kind of file needs a line here, a name in the list
  // below and one in kShowEnvironment.
  const std::map<std::string, std::string> variables = {{kCrt, "SSLPULL_CRT"},
                                                        {kChain, "SSLPULL_CA_BUNDLE"},
                                                        {kKey, "SSLPULL_KEY"},
                                                        {kFullchain, "SSLPULL_FULLCHAIN"},
                                                        {kPem, "SSLPULL_PEM"}};
  // The domain and the directory are expected in every run of the command, whatever files it
  // names. The directory is the text given to -path, so the paths are relative too: for out1,
  // SSLPULL_CRT is out1/example.com.crt.
  std::map<std::string, std::string> values = {{"SSLPULL_DOMAIN", kDomain}, {"SSLPULL_DIR", dir}};
  for (const std::string& ext : told.named) values[variables.at(ext)] = dir + "/" + kDomain + ext;
  std::string changed;
  // A line feed goes between the paths and none after the last. For the certificate and the key in
  // out3 the value is out3/example.com.crt, a line feed, out3/example.com.key; the final line feed
  // in the output comes from printenv.
  for (const std::string& ext : told.changed)
    changed += (changed.empty() ? "" : "\n") + dir + "/" + kDomain + ext;
  // Set even when nothing is listed, so an empty list would be expected as an empty value and not
  // as "(ausente)".
  values["SSLPULL_CHANGED"] = changed;
  std::string text;
  for (const char* name : {"SSLPULL_DOMAIN", "SSLPULL_DIR", "SSLPULL_CRT", "SSLPULL_CA_BUNDLE",
                           "SSLPULL_KEY", "SSLPULL_FULLCHAIN", "SSLPULL_PEM", "SSLPULL_CHANGED"}) {
    // A name not in the map matches the case where printenv fails and the shell echoes "(ausente)"
    // instead. The names must stay in the order of the loop in kShowEnvironment, because the whole
    // text is compared at once.
    auto it = values.find(name);
    text += std::string(name) + "=" + (it != values.end() ? it->second : "(ausente)") + "\n";
  }
  return text;
}

// Runs of the program for kDomain, the stand-in answering both queries with
// the set a test gives it.
class OptionsTest : public StandInPanelTest {
 protected:
  // The next run into dir with command (made by payingCommand) pays the
  // reload owed to it.
  void expectOwedReloadPaid(const std::string& dir, const std::string& command) {
    writeTextFile(dir_ / "pagar", "");
    ChildResult again = run(dir, {"-exec", command});
    EXPECT_EQ(again.exitCode(), 0) << again.out;
    EXPECT_TRUE(pathExists(dir_ / "pago")) << "the owed reload was lost";
    unlink((dir_ / "pagar").c_str());
    unlink((dir_ / "pago").c_str());
  }

  void answer(const CertificateSet& set) {
    // panelReply takes the chain first, while CertificateSet starts with the certificate, so the
    // members are passed by name. The reply stays in place for later runs until another answer()
    // overwrites it, which lets a test set it once for several rows.
    writeTextFile(dir_ / "reply.yaml",
                  panelReply(blockValue(set.chain), blockValue(set.crt), blockValue(set.key)));
  }

  // The program with -domain kDomain -path DIR and then args, under the
  // umask given, with env added to its environment.
  ChildResult run(const std::string& dir, std::vector<std::string> args, mode_t mask = 022,
                  const std::map<std::string, std::string>& env = {}) {
    // The fixed options go in front, so those of the test come later on the command line.
    // BadValues relies on this to give a second -domain, and to leave -warn-days as the last word
    // with no argument after it.
    args.insert(args.begin(), {"-domain", kDomain, "-path", dir});
    ChildSpec spec = program(std::move(args));
    spec.set_env.insert(env.begin(), env.end());
    // The umask belongs to the whole process and a child inherits it, so it is set just around the
    // child and put back at once. Otherwise files the test itself writes afterwards would get the
    // row's umask.
    const mode_t old = umask(mask);
    ChildResult r = runChild(spec);
    umask(old);
    return r;
  }

  // The path of the file of kDomain with this extension in dir.
  std::string file(const std::string& dir, const std::string& ext) const {
    // The program gets dir as a relative path, while the test looks for it under dir_. This holds
    // as long as the child runs with dir_ as its working directory.
    return dir_ / (dir + "/" + kDomain + ext);
  }

  // The names of the files of kDomain with these extensions, as listing
  // shows a directory that holds them alone.
  std::string filesIn(const std::vector<std::string>& exts) const {
    // Sorted by bytes, so rows may list their files in any order. For the three plain files the
    // result is example.com.ca-bundle, example.com.crt, example.com.key, one to a line.
    std::vector<std::string> names;
    for (const std::string& ext : exts) names.push_back(kDomain + ext);
    std::sort(names.begin(), names.end());
    return lines(names);
  }

  // The default validity must stay above 30 days: WarnDaysWithExec uses this certificate as the
  // one far from its end and expects no alarm from it with -warn-days 30.
  const TestCertificate& current_ = testCertificate({});
  // A renewal by the same CA: another certificate and key, the same chain.
  const TestCertificate& renewed_ = testCertificate({.days_left = 300});
};

// Checks contents, modes and the full list of files after one run into a new directory. The joined
// files must equal their parts in order, with a line feed added only where a part lacks its own
// and another part follows.
TEST_F(OptionsTest, ExtraFiles) {
  // Without a certificate the expected texts would be built from empty strings, so the test stops
  // here before any row runs.
  ASSERT_FALSE(current_.crt.empty());
  const std::string crt = current_.crt, cab = current_.chain, key = current_.key;
  const std::string bare_crt = withoutFinalLineFeed(crt), bare_key = withoutFinalLineFeed(key);
  struct File {
    const char* ext;
    std::string contents;
    int mode;
  };
  // A row names only the members it needs, but designated initializers must follow the order of
  // declaration. The modes are those left after the umask: 0644 under 077 becomes 0600, and under
  // 0 it stays 0644, which shows that the program does not ask for 0666. In the last row -pem is
  // given twice and the later F wins.
  const struct {
    const char* what;
    std::vector<std::string> options;
    CertificateSet answer;
    mode_t umask = 022;
    std::vector<File> files;  // every file the directory holds afterwards
  } cases[] = {
      {.what = "without the options, the three files alone",
       .options = {},
       .answer = {crt, cab, key},
       .files = {{kCrt, crt, 0644}, {kChain, cab, 0644}, {kKey, key, 0600}}},
      {.what = "-fullchain: the certificate, then the chain",
       .options = {"-fullchain"},
       .answer = {crt, cab, key},
       .files = {{kCrt, crt, 0644},
                 {kChain, cab, 0644},
                 {kKey, key, 0600},
                 {kFullchain, crt + cab, 0644}}},
      {.what = "-fullchain, a certificate without its final line feed: one goes between",
       .options = {"-fullchain"},
       .answer = {bare_crt, cab, key},
       .files = {{kCrt, bare_crt, 0644},
                 {kChain, cab, 0644},
                 {kKey, key, 0600},
                 {kFullchain, bare_crt + "\n" + cab, 0644}}},
      {.what = "-fullchain without a chain: the certificate alone, as sent",
       .options = {"-fullchain"},
       .answer = {bare_crt, "", key},
       .files = {{kCrt, bare_crt, 0644}, {kKey, key, 0600}, {kFullchain, bare_crt, 0644}}},
      {.what = "-pem: the key, the certificate, the chain, readable by the owner alone",
       .options = {"-pem"},
       .answer = {crt, cab, key},
       .files = {{kCrt, crt, 0644},
                 {kChain, cab, 0644},
                 {kKey, key, 0600},
                 {kPem, key + crt + cab, 0600}}},
      {.what = "-pem, key and certificate without final line feeds: one after each",
       .options = {"-pem"},
       .answer = {bare_crt, cab, bare_key},
       .files = {{kCrt, bare_crt, 0644},
                 {kChain, cab, 0644},
                 {kKey, bare_key, 0600},
                 {kPem, bare_key + "\n" + bare_crt + "\n" + cab, 0600}}},
      {.what = "-pem without a chain: the key and the certificate, as sent",
       .options = {"-pem"},
       .answer = {bare_crt, "", key},
       .files = {{kCrt, bare_crt, 0644}, {kKey, key, 0600}, {kPem, key + bare_crt, 0600}}},
      {.what = "both under umask 077: every file the owner's alone",
       .options = {"-fullchain", "-pem"},
       .answer = {crt, cab, key},
       .umask = 077,
       .files = {{kCrt, crt, 0600},
                 {kChain, cab, 0600},
                 {kKey, key, 0600},
                 {kFullchain, crt + cab, 0600},
                 {kPem, key + crt + cab, 0600}}},
      {.what = "both under umask 0: the modes asked for, no wider",
       .options = {"--fullchain=true", "-pem=1"},
       .answer = {crt, cab, key},
       .umask = 0,
       .files = {{kCrt, crt, 0644},
                 {kChain, cab, 0644},
                 {kKey, key, 0600},
                 {kFullchain, crt + cab, 0644},
                 {kPem, key + crt + cab, 0600}}},
      {.what = "switched off by value, or by a later one",
       .options = {"-fullchain=false", "-pem", "--pem=F"},
       .answer = {crt, cab, key},
       .files = {{kCrt, crt, 0644}, {kChain, cab, 0644}, {kKey, key, 0600}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each row: a file left by an earlier row would change the listing, and
    // an existing file would keep its old mode instead of getting the one a new file has.
    const std::string dir = "out" + std::to_string(++n);
    answer(c.answer);
    ChildResult r = run(dir, c.options, c.umask);
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    EXPECT_EQ(r.out, runText(dir));
    EXPECT_EQ(r.err, "");
    std::vector<std::string> exts;
    for (const File& f : c.files) {
      SCOPED_TRACE(f.ext);
      exts.push_back(f.ext);
      EXPECT_EQ(readFile(file(dir, f.ext)), f.contents);
      EXPECT_EQ(fileMode(file(dir, f.ext)), f.mode);
    }
    // The loop above checks just the files the row names. Comparing the whole listing also catches
    // one that should not be there, such as a .pem after it was switched off, an empty .ca-bundle
    // or a leftover temporary file.
    EXPECT_EQ(listing(dir_ / dir), filesIn(exts));
  }
}

// A second run into a directory that holds the extra files already.
TEST_F(OptionsTest, ExistingExtraFiles) {
  ASSERT_FALSE(current_.crt.empty());
  const std::string fullchain = current_.crt + current_.chain;
  const std::string pem = current_.key + current_.crt + current_.chain;
  const struct {
    const char* what;
    const char* ext;
    // Differs from the mode of a new file in the 0640 rows, so that a replacement which fell back
    // to 0644 or 0600 would show.
    int mode;                          // the file's before the second run
    std::optional<std::string> old;    // its bytes then, when not the new ones
    std::vector<std::string> options;  // of the second run
    std::string contents;              // afterwards
    // True when the second run must put a new file in place of the old one, seen by a new inode
    // and a new time; false when both must be as before.
    bool replaced;
  } cases[] = {
      {.what = "the same bytes: left alone, its mode kept",
       .ext = kFullchain,
       .mode = 0640,
       .old = std::nullopt,
       .options = {"-fullchain", "-pem"},
       .contents = fullchain,
       .replaced = false},
      {.what = "other bytes: replaced, its mode kept",
       .ext = kFullchain,
       .mode = 0640,
       .old = "antigo\n",
       .options = {"-fullchain", "-pem"},
       .contents = fullchain,
       .replaced = true},
      {.what = "the PEM file, the same bytes",
       .ext = kPem,
       .mode = 0600,
       .old = std::nullopt,
       .options = {"-fullchain", "-pem"},
       .contents = pem,
       .replaced = false},
      {.what = "the PEM file, other bytes: a mode the owner chose is kept",
       .ext = kPem,
       .mode = 0640,
       .old = "antigo\n",
       .options = {"-fullchain", "-pem"},
       .contents = pem,
       .replaced = true},
      {.what = "a run without -pem leaves the PEM file as it is",
       .ext = kPem,
       .mode = 0600,
       .old = "antigo\n",
       .options = {"-fullchain"},
       .contents = "antigo\n",
       .replaced = false},
      {.what = "a run without -fullchain leaves its file as it is",
       .ext = kFullchain,
       .mode = 0644,
       .old = "antigo\n",
       .options = {},
       .contents = "antigo\n",
       .replaced = false},
  };
  // One answer serves all rows, since both runs of a row receive the same set. What differs
  // between them is the file on disk, which the row alters in between.
  answer(sent(current_));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = "out" + std::to_string(++n);
    const std::string path = file(dir, c.ext);
    // Creates both extra files whatever the row looks at, so even a row whose second run leaves an
    // option out has the file of that option on disk.
    ASSERT_EQ(run(dir, {"-fullchain", "-pem"}).exitCode(), 0);
    // The order of these steps matters: writing would set a new time, so the bytes come first,
    // then the mode, and the old time last. Without old bytes the file keeps what the first run
    // wrote, which is the case of equal contents.
    if (c.old) writeTextFile(path, *c.old);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    // An old time, which only a rewrite changes.
    const struct timespec old_times[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                                          {.tv_sec = 1000000000, .tv_nsec = 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    ChildResult r = run(dir, c.options);
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    EXPECT_EQ(r.out, runText(dir));
    EXPECT_EQ(readFile(path), c.contents);
    EXPECT_EQ(fileMode(path), c.mode);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The inode tells a new file moved into place from one written over, which would keep its
    // number. The time below catches the other case: a file rewritten in place with the same bytes
    // has the same inode but no longer the old time.
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
    EXPECT_EQ(after.st_mtime != before.st_mtime, c.replaced);
  }
}

// Each row compares what the command prints with the files the run should name and those it should
// call changed. A file counts as changed when it is new or its bytes differ, so adding -fullchain
// to an unchanged set is enough to run the command.
TEST_F(OptionsTest, ExecRunsWhenAFileChanged) {
  ASSERT_FALSE(current_.crt.empty());
  ASSERT_FALSE(renewed_.crt.empty());
  const Told all_three = {.named = {kCrt, kChain, kKey}, .changed = {kCrt, kChain, kKey}};
  // The expected order in changed is certificate, chain, key, fullchain, PEM, wherever the options
  // stand on the command line. In the row with an env, the outer SSLPULL_CA_BUNDLE must come out
  // as "(ausente)", since this run has no chain. In the last row the later empty -exec cancels the
  // earlier one.
  const struct {
    const char* what;
    std::optional<CertificateSet> before;  // the answer of a first run, without -exec
    std::vector<std::string> before_options = {};
    CertificateSet answer;
    std::vector<std::string> options;
    std::map<std::string, std::string> env = {};  // the program's, beside the test's
    std::optional<Told> told;                     // nothing: the command does not run
  } cases[] = {
      {.what = "the first run: every file is new",
       .before = std::nullopt,
       .answer = sent(current_),
       .options = {"-exec", kShowEnvironment},
       .told = all_three},
      {.what = "the same answer again: nothing changed, nothing runs",
       .before = sent(current_),
       .answer = sent(current_),
       .options = {"-exec", kShowEnvironment},
       .told = std::nullopt},
      {.what = "a renewal: the certificate and the key changed, the chain did not",
       .before = sent(current_),
       .answer = sent(renewed_),
       .options = {"--exec=" + std::string(kShowEnvironment)},
       .told = Told{.named = {kCrt, kChain, kKey}, .changed = {kCrt, kKey}}},
      {.what = "no chain: no SSLPULL_CA_BUNDLE",
       .before = std::nullopt,
       .answer = sent(current_, false),
       .options = {"-exec=" + std::string(kShowEnvironment)},
       .told = Told{.named = {kCrt, kKey}, .changed = {kCrt, kKey}}},
      {.what = "-fullchain -pem: their files too",
       .before = std::nullopt,
       .answer = sent(current_),
       .options = {"-fullchain", "-exec", kShowEnvironment, "-pem"},
       .told = Told{.named = {kCrt, kChain, kKey, kFullchain, kPem},
                    .changed = {kCrt, kChain, kKey, kFullchain, kPem}}},
      {.what = "-fullchain -pem, a renewal",
       .before = sent(current_),
       .before_options = {"-fullchain", "-pem"},
       .answer = sent(renewed_),
       .options = {"-fullchain", "-exec", kShowEnvironment, "-pem"},
       .told = Told{.named = {kCrt, kChain, kKey, kFullchain, kPem},
                    .changed = {kCrt, kKey, kFullchain, kPem}}},
      {.what = "-fullchain -pem, the same answer again",
       .before = sent(current_),
       .before_options = {"-fullchain", "-pem"},
       .answer = sent(current_),
       .options = {"-fullchain", "-exec", kShowEnvironment, "-pem"},
       .told = std::nullopt},
      {.what = "-fullchain added to an unchanged set: its new file alone changed",
       .before = sent(current_),
       .answer = sent(current_),
       .options = {"-exec", kShowEnvironment, "-fullchain"},
       .told = Told{.named = {kCrt, kChain, kKey, kFullchain}, .changed = {kFullchain}}},
      {.what = "the variables of a run that runs this one name none of this run's files",
       .before = std::nullopt,
       .answer = sent(current_, false),
       .options = {"-exec", kShowEnvironment},
       .env = {{"SSLPULL_DIR", "/outro"},
               {"SSLPULL_CA_BUNDLE", "/outro/outro.example.ca-bundle"},
               {"SSLPULL_FULLCHAIN", "/outro/outro.example.fullchain.crt"},
               {"SSLPULL_PEM", "/outro/outro.example.pem"},
               {"SSLPULL_CHANGED", "/outro/outro.example.crt"}},
       .told = Told{.named = {kCrt, kKey}, .changed = {kCrt, kKey}}},
      {.what = "an empty command is none",
       .before = std::nullopt,
       .answer = sent(current_),
       .options = {"-exec", kShowEnvironment, "-exec="},
       .told = std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = "out" + std::to_string(++n);
    // Fills the directory so that the run under test finds files to compare with. It has no -exec,
    // so the command's output can only come from the second run. Rows without a first answer start
    // from a directory that does not exist yet.
    if (c.before) {
      answer(*c.before);
      ASSERT_EQ(run(dir, c.before_options).exitCode(), 0);
    }
    answer(c.answer);
    // The umask is the default, written out only to reach the argument after it.
    ChildResult r = run(dir, c.options, 022, c.env);
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    // The command's output follows the report.
    EXPECT_EQ(r.out, runText(dir) + (c.told ? shown(dir, *c.told) : ""));
    // The command's standard error passes through unchanged. When no command is to run the program
    // itself must leave it empty, so a stray run of the command would fail here as well as in the
    // output above.
    EXPECT_EQ(r.err, c.told ? "o comando na saída de erro\n" : "");
    EXPECT_EQ(readFile(file(dir, kCrt)), c.answer.crt);
    EXPECT_EQ(readFile(file(dir, kKey)), c.answer.key);
  }
}

// The files are written before the command runs and a failure does not take them back. A later run
// with the same answer would then find nothing changed and not run the command again.
TEST_F(OptionsTest, ACommandThatFailsEndsTheRunWithTheFilesNew) {
  ASSERT_FALSE(renewed_.crt.empty());
  // In the last two rows $$ is the shell's own process id, so the shell dies by the signal and has
  // no exit status. That is why the line expected there is the one for a killed command.
  const struct {
    std::string command;
    std::string out;  // after the report
  } cases[] = {
      {"exit 5", execExited(5) + "\n"},
      {"echo recarregando; exit 1", "recarregando\n" + execExited(1) + "\n"},
      {"kill -TERM $$", execKilled("15 (SIGTERM)") + "\n"},
      {"kill -KILL $$", execKilled("9 (SIGKILL)") + "\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string dir = "out" + std::to_string(++n);
    answer(sent(current_));
    // Leaves an older set in place, so the checks at the end show that the run replaced it and did
    // not merely write into an empty directory.
    ASSERT_EQ(run(dir, {"-fullchain"}).exitCode(), 0);
    answer(sent(renewed_));
    ChildResult r = run(dir, {"-fullchain", "-exec", c.command});
    // The program's status is 1 however the command ended: an exit status of 5 is told in the
    // printed line and not passed on.
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, runText(dir) + c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(file(dir, kCrt)), renewed_.crt);
    EXPECT_EQ(readFile(file(dir, kKey)), renewed_.key);
    EXPECT_EQ(readFile(file(dir, kFullchain)), renewed_.crt + renewed_.chain);
  }
}

// The command may itself take the directory's lock, as a second run into it
// does: the run holds it only while it writes.
TEST_F(OptionsTest, TheCommandRunsWithTheDirectoryUnlocked) {
  ASSERT_FALSE(current_.crt.empty());
  // If the lock were still held, the inner run could wait for the outer one while that waits for
  // its command; timeout turns such a deadlock into a failure after 30 seconds. The inner run has
  // no -exec, so it does not start a third. Its output goes to a file, to be compared after the
  // loop.
  const std::string second_run = "timeout 30 '" + sslpullUnderTestBin() + "' -domain " + kDomain +
                                 " -path \"$SSLPULL_DIR\" > segunda.out";
  // With -n flock gives up at once when the lock is taken, so the echo would not run and the
  // command would fail.
  const struct {
    const char* what;
    std::string command;
    std::string out;  // after the report
  } cases[] = {
      {.what = "flock",
       .command = "flock -n \"$SSLPULL_DIR\" echo 'trava livre'",
       .out = "trava livre\n"},
      {.what = "a second run", .command = second_run, .out = ""},
  };
  answer(sent(current_));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = "out" + std::to_string(++n);
    ChildResult r = run(dir, {"-exec", c.command});
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    EXPECT_EQ(r.out, runText(dir) + c.out);
    EXPECT_EQ(r.err, "");
  }
  // The directory is out2 because the second run is the second row; adding or moving rows above it
  // changes this number.
  EXPECT_EQ(readFile(dir_ / "segunda.out"), runText("out2"));
}

TEST_F(OptionsTest, WarnDays) {
  // Two days, made a moment before the run: more than one day is left, at most two.
  const char kSoon[] = "Aviso: o certificado vence em DATE (faltam 2 dias)";
  const char kIn40Days[] = "Aviso: o certificado vence em DATE (faltam 40 dias)";
  const char kExpired[] =
      "Aviso: o certificado venceu em DATE; confira no painel a renovação do certificado";
  // An ended certificate is said once, by its warning, and -warn-days adds
  // the status alone.
  const struct {
    int days_left;  // of the certificate
    std::vector<std::string> options;
    const char* alarm;  // nullptr: none
    std::vector<std::string> warnings = {};
    int status = 0;
  } cases[] = {
      {.days_left = 2, .options = {"-warn-days", "0"}, .alarm = nullptr},
      {.days_left = 2, .options = {"-warn-days", "1"}, .alarm = nullptr},
      {.days_left = 2, .options = {"-warn-days=30"}, .alarm = kSoon},
      {.days_left = 2, .options = {"--warn-days", "45"}, .alarm = kSoon},
      {.days_left = 40, .options = {"-warn-days=0"}, .alarm = nullptr},
      {.days_left = 40, .options = {"-warn-days", "30"}, .alarm = nullptr},
      {.days_left = 40, .options = {"-warn-days", "045"}, .alarm = kIn40Days},
      {.days_left = -1,
       .options = {"-warn-days", "0"},
       .alarm = nullptr,
       .warnings = {kExpired},
       .status = 3},
      {.days_left = -1,
       .options = {"-warn-days", "30"},
       .alarm = nullptr,
       .warnings = {kExpired},
       .status = 3},
      {.days_left = -1,
       .options = {"-warn-days=45"},
       .alarm = nullptr,
       .warnings = {kExpired},
       .status = 3},
      {.days_left = -1, .options = {}, .alarm = nullptr, .warnings = {kExpired}},
      {.days_left = 2, .options = {}, .alarm = nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.days_left << " days, " << ::testing::PrintToString(c.options));
    const TestCertificate& certificate = testCertificate({.days_left = c.days_left});
    ASSERT_FALSE(certificate.crt.empty());
    const std::string dir = "out" + std::to_string(++n);
    answer(sent(certificate));
    ChildResult r = run(dir, c.options);
    std::vector<std::string> warnings;
    for (const std::string& w : c.warnings) warnings.push_back(withDate(w, certificate.not_after));
    EXPECT_EQ(r.exitCode(), c.alarm ? 3 : c.status) << r.out;
    EXPECT_EQ(r.out, runText(dir, warnings) +
                         (c.alarm ? withDate(c.alarm, certificate.not_after) + "\n" : ""));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(file(dir, kCrt)), certificate.crt);
    EXPECT_EQ(readFile(file(dir, kKey)), certificate.key);
  }
}

// The command of a run that changed files comes before the alarm; a command
// that fails still leaves the alarm to be said, its status 1 winning over 3.
TEST_F(OptionsTest, WarnDaysWithExec) {
  const TestCertificate& soon = testCertificate({.days_left = 2});
  ASSERT_FALSE(soon.crt.empty());
  ASSERT_FALSE(current_.crt.empty());
  const std::string alarm =
      withDate("Aviso: o certificado vence em DATE (faltam 2 dias)", soon.not_after);
  const struct {
    const char* what;
    const TestCertificate& certificate;
    bool unchanged;  // a first run already wrote the same set
    std::vector<std::string> options;
    std::string out;  // after the report
    int status;
  } cases[] = {
      {.what = "a new set close to its end: the command, then the alarm",
       .certificate = soon,
       .unchanged = false,
       .options = {"-warn-days", "30", "-exec", "echo recarregado"},
       .out = "recarregado\n" + alarm + "\n",
       .status = 3},
      {.what = "the same set again: no command, the alarm still",
       .certificate = soon,
       .unchanged = true,
       .options = {"-warn-days", "30", "-exec", "echo recarregado"},
       .out = alarm + "\n",
       .status = 3},
      {.what = "the command fails: its line, then the alarm all the same, and status 1",
       .certificate = soon,
       .unchanged = false,
       .options = {"-warn-days", "30", "-exec", "exit 5"},
       .out = execExited(5) + "\n" + alarm + "\n",
       .status = 1},
      {.what = "far from its end: the command alone",
       .certificate = current_,
       .unchanged = false,
       .options = {"-exec", "echo recarregado", "-warn-days", "30"},
       .out = "recarregado\n",
       .status = 0},
      {.what = "every option",
       .certificate = soon,
       .unchanged = false,
       .options = {"-fullchain", "-pem", "-warn-days", "30", "-exec",
                   "cat \"$SSLPULL_FULLCHAIN\" \"$SSLPULL_PEM\""},
       .out = soon.crt + soon.chain + soon.key + soon.crt + soon.chain + alarm + "\n",
       .status = 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = "out" + std::to_string(++n);
    answer(sent(c.certificate));
    if (c.unchanged) {
      ASSERT_EQ(run(dir, {}).exitCode(), 0);
    }
    ChildResult r = run(dir, c.options);
    EXPECT_EQ(r.exitCode(), c.status) << r.out;
    EXPECT_EQ(r.out, runText(dir) + c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(file(dir, kCrt)), c.certificate.crt);
  }
}

// A bad value ends the run before anything: no panel, no file, no command.
TEST_F(OptionsTest, BadValues) {
  const struct {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"-fullchain=yes"}, "invalid boolean value \"yes\" for -fullchain: parse error"},
      {{"--pem=2"}, "invalid boolean value \"2\" for -pem: parse error"},
      {{"-version=sim"}, "invalid boolean value \"sim\" for -version: parse error"},
      {{"-quiet=sim"}, "invalid boolean value \"sim\" for -quiet: parse error"},
      {{"--dry-run=2"}, "invalid boolean value \"2\" for -dry-run: parse error"},
      {{"-domain", "a.com,,b.com"},
       "invalid value \"a.com,,b.com\" for flag -domain: empty domain in list"},
      {{"-domain=a.com,"}, "invalid value \"a.com,\" for flag -domain: empty domain in list"},
      {{"--domain", ","}, "invalid value \",\" for flag -domain: empty domain in list"},
      {{"-domain", "a.com,b.com,A.com"},
       "invalid value \"a.com,b.com,A.com\" for flag -domain: repeated domain in list: \"A.com\""},
      {{"-domain=example.com,www.example.com,example.com"},
       "invalid value \"example.com,www.example.com,example.com\" for flag -domain: repeated "
       "domain in list: \"example.com\""},
      // Two domains whose sets would write one file, -fullchain before the
      // list or after it.
      {{"-domain", "x.ex,x.ex.fullchain"},
       "invalid value \"x.ex,x.ex.fullchain\" for flag -domain: files collide in list: \"x.ex\" "
       "and \"x.ex.fullchain\" both write \"x.ex.fullchain.crt\""},
      {{"-domain", "x.EX.fullchain,X.ex", "-fullchain=true"},
       "invalid value \"x.EX.fullchain,X.ex\" for flag -domain: files collide in list: "
       "\"x.EX.fullchain\" writes \"x.EX.fullchain.crt\" and \"X.ex\" writes "
       "\"X.ex.fullchain.crt\", one name to a file system that ignores case"},
      {{"-warn-days", "-1"}, "invalid value \"-1\" for flag -warn-days: parse error"},
      {{"-warn-days=30d"}, "invalid value \"30d\" for flag -warn-days: parse error"},
      {{"-warn-days", "4294967296"},
       "invalid value \"4294967296\" for flag -warn-days: value out of range"},
      {{"-warn-days"}, "flag needs an argument: -warn-days"},
      {{"-timeout", "5m"}, "invalid value \"5m\" for flag -timeout: parse error"},
      {{"-timeout=4294967296"},
       "invalid value \"4294967296\" for flag -timeout: value out of range"},
      {{"-timeout"}, "flag needs an argument: -timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> options = {"-fullchain", "-pem", "-exec", "touch executado"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ChildResult r = run("out", options);
    EXPECT_EQ(r.exitCode(), 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + usageText("sslpull"));
  }
  EXPECT_EQ(calls(), "0\n");
  EXPECT_FALSE(pathExists(dir_ / "out"));
  EXPECT_FALSE(pathExists(dir_ / "executado"));
}

// -version answers alone, whatever else the command line asks for.
TEST_F(OptionsTest, Version) {
  // The rows put -version alone, last, and first with a repeat, so the answer must not depend on
  // its place. The touch command would leave a file if the options beside it were carried out.
  const std::vector<std::vector<std::string>> cases = {
      {"-version"},
      {"--version=true"},
      {"-fullchain", "-pem", "-exec", "touch executado", "-warn-days", "0", "-version"},
      {"-version", "-exec", "touch executado", "-version=1"},
  };
  for (const auto& options : cases) {
    SCOPED_TRACE(::testing::PrintToString(options));
    ChildResult r = run("out", options);
    EXPECT_EQ(r.exitCode(), 0);
    // The whole output is this one line, so a report or an alarm printed beside the version would
    // fail the comparison.
    EXPECT_EQ(r.out, std::string("sslpull ") + EXPECTED_VERSION + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(calls(), "0\n");
  EXPECT_FALSE(pathExists(dir_ / "out"));
  EXPECT_FALSE(pathExists(dir_ / "executado"));
}

// The process ID a command wrote into the file (relative to the run's
// directory), or 0.
pid_t pidIn(const std::string& path) { return static_cast<pid_t>(atol(readFile(path).c_str())); }

// Waits until whoever adopted the process has reaped it, or a second.
bool goneSoon(pid_t pid) {
  for (int i = 0; i < 100 && processRuns(pid); ++i) usleep(10000);
  return !processRuns(pid);
}

// What a command built by payingCommand owes into dir is paid by the next
// run with the same command text: it finds "pagar" and touches "pago".
std::string payingCommand(const std::string& otherwise) {
  return "if [ -e pagar ]; then touch pago; exit 0; fi; " + otherwise;
}

// A command that does not end by the limit is stopped, with all it started;
// the reload stays owed, and the next run pays it.
TEST_F(OptionsTest, ACommandThatHangs) {
  const struct {
    const char* name;
    std::string command;
  } cases[] = {
      {"waits on its child", "sleep 60 & echo $! > bg.pid; wait"},
      {"a child in the background, one in the foreground", "sleep 60 & echo $! > bg.pid; sleep 60"},
      // (A child that ignores TERM gets KILL after the grace: process_test,
      // with a short grace.)
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "out" + std::to_string(++n);
    answer(sent(renewed_));
    // What is owed is owed to this command text: the next run gives the same
    // text, which pays once "pagar" stands.
    const std::string command = payingCommand(c.command);
    ChildResult r = run(dir, {"-timeout", "1", "-exec", command});
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, runText(dir) +
                         "O comando de -exec não terminou em 1 segundo e foi interrompido" +
                         kNotReloaded + "\n");
    EXPECT_EQ(readFile(file(dir, kKey)), renewed_.key);
    EXPECT_TRUE(goneSoon(pidIn(dir_ / "bg.pid"))) << "the command's child outlived the run";
    // The files are as the panel has them now; the reload is still owed.
    expectOwedReloadPaid(dir, command);
    unlink((dir_ / "bg.pid").c_str());
  }
}

// A command that starts a daemon and exits is done at once; the daemon is
// left alone.
TEST_F(OptionsTest, ADaemonStartedByTheCommandLivesOn) {
  answer(sent(renewed_));
  ChildResult r = run(
      "out", {"-timeout", "30", "-exec", "sleep 60 </dev/null >/dev/null 2>&1 & echo $! > d.pid"});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(r.out, runText("out"));
  const pid_t daemon = pidIn(dir_ / "d.pid");
  EXPECT_TRUE(processRuns(daemon)) << "the daemon was killed with the command's group";
  kill(daemon, SIGKILL);
}

// A stop signal during the command reaches its group; the run ends by it,
// its files new, and the reload stays owed.
TEST_F(OptionsTest, ASignalDuringTheCommand) {
  int n = 0;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signo);
    const std::string dir = "out" + std::to_string(++n);
    unlink((dir_ / "bg.pid").c_str());
    answer(sent(renewed_));
    const std::string command =
        payingCommand("sleep 60 & echo $! > bg.pid.new; mv bg.pid.new bg.pid; wait");
    ChildSpec spec = program({"-domain", kDomain, "-path", dir, "-exec", command});
    const std::string pid_file = dir_ / "bg.pid";
    spec.while_running = [pid_file, signo](pid_t pid) {
      for (int i = 0; i < 2000 && !pathExists(pid_file); ++i) usleep(5000);
      kill(pid, signo);
    };
    ChildResult r = runChild(spec);
    EXPECT_EQ(r.signal(), signo) << "status " << r.exitCode() << ": " << r.out;
    EXPECT_EQ(r.out.substr(0, runText(dir).size()), runText(dir));
    EXPECT_EQ(readFile(file(dir, kKey)), renewed_.key);
    EXPECT_TRUE(goneSoon(pidIn(pid_file))) << "the command's child outlived the run";
    expectOwedReloadPaid(dir, command);
  }
}

// A report that could not be written is no success: status 1 once the files
// and the command are done, and a line on standard error.
TEST_F(OptionsTest, AStandardOutputThatCannotBeWritten) {
  if (!pathExists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  answer(sent(renewed_));
  const std::string kLine = "Erro retornado write stdout: no space left on device\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool writes;
  } cases[] = {
      {"-version", {"-version"}, false},
      {"a failed run", {"-domain", "../x"}, false},
      // Last: the rows before it must find nothing written.
      {"a run with -exec", {"-domain", kDomain, "-path", "out", "-exec", "touch executado"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildSpec spec = program(c.args);
    // Through a shell that points standard output at the full device.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full",
                                     sslpullUnderTestBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    spec.argv = argv;
    spec.file.clear();
    ChildResult r = runChild(spec);
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.err, kLine);
    EXPECT_EQ(pathExists(file("out", kKey)), c.writes);
    EXPECT_EQ(pathExists(dir_ / "executado"), c.writes) << "the command did not run";
  }
}

// The wait for the directory's lock is bounded by -timeout too, and a stop
// signal cuts it short.
TEST_F(OptionsTest, TheLockWaitIsBounded) {
  ASSERT_EQ(mkdir((dir_ / "out").c_str(), 0755), 0);
  const int held = open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  answer(sent(renewed_));
  ChildResult r = run("out", {"-timeout", "2", "-exec", "touch executado"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, lines({"Gerando CRT", "Gerando KEY",
                          "A trava do diretório out não foi liberada em 2 segundos; nenhum "
                          "arquivo foi alterado. Veja qual programa a mantém (por exemplo com "
                          "lslocks) e tente de novo"}));
  EXPECT_EQ(r.err,
            "Aguardando a trava do diretório out, em uso por outra execução do sslpull ou por "
            "outro programa\n");
  EXPECT_FALSE(pathExists(file("out", kKey)));
  EXPECT_FALSE(pathExists(dir_ / "executado"));

  // A stop signal while it waits ends the run by it, nothing written.
  ChildSpec spec = program({"-domain", kDomain, "-path", "out", "-exec", "touch executado"});
  const std::string calls_file = records_ + "/calls";
  spec.while_running = [calls_file](pid_t pid) {
    for (int i = 0; i < 2000 && !(pathExists(calls_file) && readFile(calls_file) == "4\n"); ++i)
      usleep(5000);
    usleep(300000);  // its second answer read, the wait for the lock begun
    kill(pid, SIGTERM);
  };
  ChildResult stopped = runChild(spec);
  EXPECT_EQ(stopped.signal(), SIGTERM) << "status " << stopped.exitCode() << ": " << stopped.out;
  EXPECT_EQ(stopped.out, lines({"Gerando CRT", "Gerando KEY"}));
  EXPECT_FALSE(pathExists(file("out", kKey)));
  EXPECT_FALSE(pathExists(dir_ / "executado"));
  close(held);
}

}  // namespace
