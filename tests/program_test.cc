// The whole program run as a child process: its lines, statuses and files.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "expected_texts.h"
#include "sample_reply.h"
#include "test_certificates.h"
#include "test_support.h"

namespace {

FakeUser userWithHome(std::string home) {
  FakeUser user;
  user.home = std::move(home);
  return user;
}

FakeUser absentUser() {
  FakeUser user;
  user.present = false;
  return user;
}

// The base64 lines of a PEM text joined: the DER bytes of its block, as a
// !!binary scalar holds them.
std::string pemBase64(const std::string& pem) {
  std::string base64;
  size_t at = pem.find('\n') + 1;
  for (size_t end; (end = pem.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = pem.substr(at, end - at);
    if (line.starts_with("-----END ")) break;
    base64 += line;
  }
  return base64;
}

// A text as a YAML double-quoted scalar: line feeds as \n, NUL bytes as \0.
std::string doubleQuoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\n')
      quoted += "\\n";
    else if (c == '\0')
      quoted += "\\0";
    else
      quoted += c;
  }
  return quoted + "\"";
}

class ProgramTest : public StandInPanelTest {
 protected:
  // passwd: a user database to run with (fakeUserDatabase), or empty for the
  // machine's own.
  ChildResult run(std::vector<std::string> args, std::string passwd = "") {
    ChildSpec spec = program(std::move(args));
    spec.passwd = std::move(passwd);
    return runChild(spec);
  }
};

TEST_F(ProgramTest, CommandLineErrorsAndHelp) {
  const struct {
    std::vector<std::string> args;
    std::string message;  // before the usage text; empty for help
  } cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help=1", "-domain", "d"}, ""},
      {{"-domain"}, "flag needs an argument: -domain\n"},
      {{"-domain", "d", "-path"}, "flag needs an argument: -path\n"},
      {{"-domain", "a", "-bogus", "-h"}, "flag provided but not defined: -bogus\n"},
      {{"---domain=a"}, "bad flag syntax: ---domain=a\n"},
      {{"--=a"}, "bad flag syntax: --=a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ChildResult r = run(c.args);
    EXPECT_EQ(r.exitCode(), 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + usageText("sslpull"));
  }
  EXPECT_EQ(calls(), "0\n") << "nothing runs after a bad command line";
}

TEST_F(ProgramTest, UsageNamesArgvZeroAsInvoked) {
  for (const std::string name : {"./sslpull", "/usr/local/bin/sslpull", "x"}) {
    ChildSpec spec = program({"-h"});
    spec.argv[0] = name;
    ChildResult r = runChild(spec);
    EXPECT_EQ(r.exitCode(), 2);
    EXPECT_EQ(r.err, usageText(name));
  }
}

TEST_F(ProgramTest, MissingDomainHintsComeBeforeAnyLookup) {
  if (auto why = userDatabaseUnavailable()) GTEST_SKIP() << *why;
  const std::string no_user = fakeUserDatabase(dir_, absentUser());
  for (const auto& args :
       std::vector<std::vector<std::string>>{{},
                                             {"-domain="},
                                             {"-domain", ""},
                                             {"-path", "p"},
                                             {"x", "-domain", "d"},
                                             {"-domain=", "--", "-domain", "b"}}) {
    ChildResult r = run(args, no_user);
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, kHintText);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(pathExists(dir_ / "p"));
}

TEST_F(ProgramTest, ADomainThatIsNoFileNameIsRefusedBeforeThePanelIsAsked) {
  const struct {
    std::string domain;
    std::string shown;
  } cases[] = {
      {"../x", "../x"}, {"a/b", "a/b"},    {"/tmp/x", "/tmp/x"},      {".", "."},
      {"..", ".."},     {"x\ny", "x\\ny"}, {"x\x1b[2J", "x\\x1b[2J"},
  };
  mkdir((dir_ / "out").c_str(), 0755);
  const std::string before = listing(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    ChildResult r = run({"-domain", c.domain, "-path", "out/new"});
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, "O domínio \"" + c.shown +
                         "\" não serve como nome de arquivo: não pode conter \"/\" nem "
                         "caracteres de controle, nem ser \".\" ou \"..\"; nenhum arquivo foi "
                         "alterado\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listing(dir_.path()), before) << "nothing is made, not even the -path directory";
  }
  EXPECT_EQ(calls(), "0\n") << "the panel is never asked";
}

TEST_F(ProgramTest, EmptyArgumentVector) {
  ChildSpec spec = program({});
  spec.argv.clear();
  ChildResult r = runChild(spec);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, kHintText);
}

bool isLogLine(const std::string& text, const std::string& message) {
  // "YYYY/MM/DD HH:MM:SS ": digits where the pattern has 9, the rest exact.
  const std::string pattern = "9999/99/99 99:99:99 ";
  if (text.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    bool ok = pattern[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == pattern[i];
    if (!ok) return false;
  }
  return text.substr(pattern.size()) == message + "\n";
}

TEST_F(ProgramTest, UnknownUserIsLoggedOnStandardError) {
  if (auto why = userDatabaseUnavailable()) GTEST_SKIP() << *why;
  const std::string no_user = fakeUserDatabase(dir_, absentUser());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-domain", "d.com"}, {"-domain", "d.com", "-path", "p"}}) {
    ChildResult r = run(args, no_user);
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(isLogLine(r.err, "user: unknown userid " + std::to_string(getuid()))) << r.err;
  }
  EXPECT_EQ(calls(), "0\n");
  EXPECT_FALSE(pathExists(dir_ / "p"));
}

TEST_F(ProgramTest, FailedUserLookupIsLoggedOnStandardError) {
  if (auto why = userDatabaseUnavailable()) GTEST_SKIP() << *why;
  // A database that may not be read. Root reads anything, so as root the
  // program runs as an unprivileged user.
  FakeUser user = userWithHome(dir_ / "home");
  user.uid = unprivilegedUid();
  const std::string passwd = fakeUserDatabase(dir_, user);
  chmod(passwd.c_str(), 0);
  ChildSpec spec = program({"-domain", "d.com", "-path", "p"});
  spec.passwd = passwd;
  spec.uid = user.uid;
  ChildResult r = runChild(spec);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "");
  const uid_t id = user.uid ? *user.uid : getuid();
  EXPECT_TRUE(isLogLine(r.err, "user: lookup userid " + std::to_string(id) + ": permission denied"))
      << r.err;
  EXPECT_FALSE(pathExists(dir_ / "p"));
}

TEST_F(ProgramTest, FirstEntryForTheUserWins) {
  if (auto why = userDatabaseUnavailable()) GTEST_SKIP() << *why;
  const std::string id = std::to_string(getuid());
  writeTextFile(dir_ / "passwd",
                "# a comment, then a line that is no entry\n"
                "nada\n"
                "outra:x:" +
                    std::to_string(getuid() + 1) +
                    ":0::/home/outra:/bin/sh\n"
                    "conta:x:" +
                    id +
                    ":0::/home/primeira:/bin/sh\n"
                    "conta2:x:" +
                    id + ":0::/home/segunda:/bin/sh\n");
  ChildResult r = run({"-domain", "d", "-path", "out"}, dir_ / "passwd");
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.out, completeRunText("out", "/home/primeira"));
}

TEST_F(ProgramTest, NormalRunIntoTheDefaultDirectory) {
  if (auto why = userDatabaseUnavailable()) GTEST_SKIP() << *why;
  std::string home = dir_ / "home";
  mkdir(home.c_str(), 0755);
  ChildResult r = run({"-domain", "exemplo.com"}, fakeUserDatabase(dir_, userWithHome(home)));
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, completeRunText(home + "/ssl/personal", home));
  std::string out = home + "/ssl/personal";
  EXPECT_EQ(readFile(out + "/exemplo.com.crt"), sampleCrt());
  EXPECT_EQ(readFile(out + "/exemplo.com.key"), sampleKey());
  EXPECT_EQ(readFile(out + "/exemplo.com.ca-bundle"), sampleCab());
  EXPECT_EQ(fileMode(home + "/ssl"), 0740 & ~0022);
  EXPECT_EQ(fileMode(out), 0740 & ~0022);
  EXPECT_EQ(calls(), "2\n") << "one panel query per file";
}

TEST_F(ProgramTest, DefaultDirectoryThatCannotBeMade) {
  if (auto why = userDatabaseUnavailable()) GTEST_SKIP() << *why;
  writeTextFile(dir_ / "home", "a file where the home should be");
  ChildResult r = run({"-domain", "d"}, fakeUserDatabase(dir_, userWithHome(dir_ / "home")));
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, defaultDirText(dir_ / "home"));
}

TEST_F(ProgramTest, EmptyHomeWithAPath) {
  if (auto why = userDatabaseUnavailable()) GTEST_SKIP() << *why;
  ChildResult r = run({"-domain", "d", "-path", "certs"}, fakeUserDatabase(dir_, userWithHome("")));
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(r.out, completeRunText("certs", ""));
}

TEST_F(ProgramTest, RelativePathIsMadeBelowTheWorkingDirectoryAndShownUnchanged) {
  ChildResult r = run({"--domain=d.com", "--path=certs//novo/"});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(r.out, completeRunText("certs//novo/", realHome()));
  EXPECT_EQ(readFile(dir_ / "certs/novo/d.com.crt"), sampleCrt());
  EXPECT_EQ(readFile(dir_ / "certs/novo/d.com.key"), sampleKey());
  EXPECT_EQ(fileMode(dir_ / "certs/novo/d.com.crt"), 0644 & ~0022);
  EXPECT_EQ(fileMode(dir_ / "certs/novo/d.com.key"), 0600);
  EXPECT_EQ(readFile(dir_ / "certs/novo/d.com.ca-bundle"), sampleCab())
      << "two slashes, as the others";
}

TEST_F(ProgramTest, PathThatIsNoDirectory) {
  writeTextFile(dir_ / "f", "keep me");
  ChildResult r = run({"-domain", "d", "-path", "f"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, kPathText);
  EXPECT_EQ(readFile(dir_ / "f"), "keep me");
  EXPECT_EQ(calls(), "0\n");
}

TEST_F(ProgramTest, OutputNameThatIsADirectory) {
  mkdir((dir_ / "out").c_str(), 0755);
  mkdir((dir_ / "out/d.crt").c_str(), 0755);
  ChildResult r = run({"-domain", "d", "-path", "out"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\nErro retornado open out/d.crt: is a directory\n");
  EXPECT_EQ(listing(dir_ / "out"), "d.crt/\n") << "no file of the set written";
}

TEST_F(ProgramTest, ExistingFilesAreRewrittenAndKeepTheirModes) {
  mkdir((dir_ / "out").c_str(), 0755);
  writeTextFile(dir_ / "out/d.crt", std::string(10000, 'o'), 0600);
  writeTextFile(dir_ / "out/d.key", std::string(10000, 'o'), 0640);
  ChildResult r = run({"-domain", "d", "-path", "out"});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(readFile(dir_ / "out/d.crt"), sampleCrt());
  EXPECT_EQ(readFile(dir_ / "out/d.key"), sampleKey());
  EXPECT_EQ(fileMode(dir_ / "out/d.crt"), 0600);
  EXPECT_EQ(fileMode(dir_ / "out/d.key"), 0640);
}

// What the check makes of an answer, in the whole program: a refusal ends the
// run after "Gerando KEY" with its own line, status 1, and an old set in place
// stays byte for byte; a warning stands on a line of its own before the
// report, and the files are written all the same.
TEST_F(ProgramTest, TheCheckRefusesOrWarnsBeforeAnythingIsWritten) {
  const TestCertificate& sample = sampleCertificate();
  const TestCertificate& other = testCertificate({.names = {"d"}, .days_left = 300});
  const TestCertificate& expired = testCertificate({.names = {"d"}, .days_left = -3});
  const TestCertificate& elsewhere = testCertificate({.names = {"outro.example"}});
  const TestCertificate& foreign_ca = testCertificate({.names = {"d"}, .issuer = "Outra CA"});
  const TestCertificate& ed25519 = testCertificate({.key_type = "ed25519", .names = {"d"}});
  const std::string crt = literalBlock(sample.crt), cab = literalBlock(sample.chain),
                    key = literalBlock(sample.key);
  // Blocks that look like PEM and hold no certificate or key.
  const std::string fake_crt = pemBlock("|", "CERTIFICATE", "      MIIBcert\n");
  const std::string fake_key = pemBlock("|-", "PRIVATE KEY", "      MIIEkey\n");
  const struct {
    const char* what;
    std::string reply;  // both answers
    std::string line;   // the refusal, or the warning
    bool refused = false;
    TestCertificate written = {};  // what a warned run writes: crt, chain, key
  } cases[] = {
      {.what = "empty certificate",
       .reply = panelReply(cab, "''", key),
       .line = kNoCertificate,
       .refused = true},
      {.what = "a certificate that is no PEM at all",
       .reply = panelReply(cab, "não é um certificado", key),
       .line = kCertificateUnreadable,
       .refused = true},
      {.what = "a certificate block that does not parse",
       .reply = panelReply(cab, fake_crt, key),
       .line = kCertificateUnreadable,
       .refused = true},
      {.what = "a key that does not parse",
       .reply = panelReply(cab, crt, fake_key),
       .line = kKeyUnreadable,
       .refused = true},
      {.what = "the key of another certificate",
       .reply = panelReply(cab, crt, literalBlock(other.key)),
       .line = kKeyNotOfCertificate,
       .refused = true},
      {.what = "a chain that does not parse",
       .reply = panelReply(fake_crt, crt, key),
       .line = kChainUnreadable,
       .refused = true},
      {.what = "a key given as DER bytes (!!binary)",
       .reply = panelReply(cab, crt, "!!binary " + pemBase64(sample.key)),
       .line = kKeyUnreadable,
       .refused = true},
      {.what = "a key followed by a NUL byte and more text",
       .reply = panelReply(cab, crt, doubleQuoted(sample.key + std::string(1, '\0') + "resto")),
       .line = kKeyUnreadable,
       .refused = true},
      {.what = "the key, then the certificate, in the certificate",
       .reply = panelReply(cab, literalBlock(sample.key + sample.crt), key),
       .line = kKeyBesideCertificate,
       .refused = true},
      {.what = "the CA, then the key, in the chain",
       .reply = panelReply(literalBlock(sample.chain + sample.key), crt, key),
       .line = kKeyBesideCertificate,
       .refused = true},
      {.what = "expired",
       .reply = certificateReply(expired),
       .line = expiredOn(expired.not_after),
       .written = expired},
      {.what = "another domain",
       .reply = certificateReply(elsewhere),
       .line = notCovered("d"),
       .written = elsewhere},
      {.what = "a chain of another CA",
       .reply = panelReply(literalBlock(foreign_ca.chain), crt, key),
       .line = kNotIssuer,
       .written = {.crt = sample.crt, .key = sample.key, .chain = foreign_ca.chain}},
      {.what = "Ed25519",
       .reply = certificateReply(ed25519),
       .line = kUnknownAlgorithm,
       .written = ed25519},
  };
  const std::string out = dir_ / "out";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mkdir(out.c_str(), 0755);
    writeTextFile(out + "/d.crt", "old certificate\n", 0644);
    writeTextFile(out + "/d.ca-bundle", "old chain\n", 0644);
    writeTextFile(out + "/d.key", "old key\n", 0600);
    const std::string before = listing(out);
    writeTextFile(dir_ / "reply.yaml", c.reply);
    ChildResult r = run({"-domain", "d", "-path", "out"});
    if (c.refused) {
      EXPECT_EQ(r.exitCode(), 1);
      EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\n" + c.line + "\n");
      EXPECT_EQ(readFile(out + "/d.crt"), "old certificate\n");
      EXPECT_EQ(readFile(out + "/d.ca-bundle"), "old chain\n");
      EXPECT_EQ(readFile(out + "/d.key"), "old key\n");
      EXPECT_EQ(listing(out), before);
    } else {
      EXPECT_EQ(r.exitCode(), 0) << r.out;
      EXPECT_EQ(r.out,
                lines({"Gerando CRT", "Gerando KEY", c.line}) + reportText("out", realHome()));
      EXPECT_EQ(readFile(out + "/d.crt"), c.written.crt);
      EXPECT_EQ(readFile(out + "/d.ca-bundle"), c.written.chain);
      EXPECT_EQ(readFile(out + "/d.key"), c.written.key);
    }
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ProgramTest, ReplyFailureLines) {
  const struct {
    std::string reply;
    std::string line;
  } cases[] = {
      {"", "Não há certificado neste domínio"},
      // The panel's own reason follows, on a line of its own.
      {kRefusedReply,
       "Não há certificado neste domínio\n"
       "Resposta do painel: The domain \"d\" does not belong to this account."},
      {kNothingFoundReply, "Não há certificado neste domínio"},
      {"result: {data: {crt: c}}\n", "Não há certificado neste domínio"},
      {"Nothing here: at all\n---\nresult: {data: {key: k}}\n", "Não há certificado neste domínio"},
      {"result: {data: []}\n",
       "Erro retornado yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
       "API.Result.Data"},
      {"result: [\n", "Erro retornado yaml: line 2: did not find expected node content"},
      // A hostile reply's text reaches the terminal escaped and cut: a tag
      // of 200 KB with a right-to-left override and an 8-bit CSI.
      {"result: !%E2%80%AE%C2%9B" + std::string(200000, 'x') + " v\n",
       "Erro retornado yaml: unmarshal errors:\n  line 1: cannot unmarshal !\\u202e\\u009b" +
           std::string(300 - 13, 'x') + "… `v` into API.Result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 80));
    writeTextFile(dir_ / "reply.yaml", c.reply);
    ChildResult r = run({"-domain", "d", "-path", "out"});
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, "Gerando CRT\n" + c.line + "\n");
    EXPECT_FALSE(pathExists(dir_ / "out/d.crt"));
  }
}

TEST_F(ProgramTest, ClosedOutputEndsByBrokenPipe) {
  for (bool inherited_ignore : {false, true}) {
    SCOPED_TRACE(inherited_ignore);
    ChildSpec spec = program({"-domain", "d", "-path", "out"});
    spec.close_stdout_reader = true;
    spec.ignore_sigpipe = inherited_ignore;
    ChildResult r = runChild(spec);
    EXPECT_EQ(r.signal(), SIGPIPE);
    // It died on its first line, before any query or file.
    EXPECT_FALSE(pathExists(dir_ / "out/d.crt"));
    EXPECT_EQ(calls(), "0\n");

    spec.argv.resize(1);
    spec.argv.push_back("-h");
    spec.close_stdout_reader = false;
    spec.close_stderr_reader = true;
    r = runChild(spec);
    EXPECT_EQ(r.signal(), SIGPIPE) << "usage text to a standard error without reader";
  }
}

TEST_F(ProgramTest, UserEntryLargerThanTheFirstBuffer) {
  if (auto why = userDatabaseUnavailable()) GTEST_SKIP() << *why;
  // The lookup grows its buffer by doubling, up to 1 MiB.
  std::string long_home = std::string("/").append(100000, 'h');
  ChildResult r =
      run({"-domain", "d", "-path", "out"}, fakeUserDatabase(dir_, userWithHome(long_home)));
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.out, completeRunText("out", long_home));

  std::string huge_home = std::string("/").append(1500000, 'h');
  r = run({"-domain", "d", "-path", "out"}, fakeUserDatabase(dir_, userWithHome(huge_home)));
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(isLogLine(r.err, "user: lookup userid " + std::to_string(getuid()) +
                                   ": internal buffer exceeds 1048576 bytes"))
      << r.err.substr(0, 200);
}

}  // namespace

// Fault runs: whatever happens to the panel or the disk mid-run, the files
// are the new set whole or the old one as it was, and a failure is reported
// with its own line.
namespace {

TEST_F(ProgramTest, PanelThatStallsStillGivesBothFiles) {
  const struct {
    const char* name;
    std::string setting, value;
  } cases[] = {
      {"stopped and continued mid-run", "FAKE_UAPI_STOP", "1"},
      // (A grandchild that still holds the pipes once the panel has exited
      // is not waited for: program_panel_test.)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((dir_ / "out/d.key").c_str());  // the row before's
    ChildSpec spec = program({"-domain", "d", "-path", "out"});
    spec.set_env[c.setting] = c.value;
    ChildResult r = runChild(spec);
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    EXPECT_EQ(readFile(dir_ / "out/d.key"), sampleKey());
  }
}

// Root passes every permission check, so these run as an unprivileged user
// when the tests run as root.
class UnprivilegedProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    uid_ = unprivilegedUid();
    if (uid_) {
      for (const std::string& path : {dir_.path(), dir_ / "reply.yaml", records_}) {
        ASSERT_EQ(chown(path.c_str(), *uid_, *uid_), 0) << path;
      }
    }
  }
  ChildResult runUnprivileged(std::vector<std::string> args,
                              const std::map<std::string, std::string>& panel = {}) {
    ChildSpec spec = program(std::move(args));
    spec.set_env.insert(panel.begin(), panel.end());
    spec.uid = uid_;
    return runChild(spec);
  }
  std::optional<uid_t> uid_;
};

TEST_F(UnprivilegedProgramTest, ReadOnlyDirectory) {
  mkdir((dir_ / "ro").c_str(), 0555);
  if (uid_) chown((dir_ / "ro").c_str(), *uid_, *uid_);
  ChildResult r = runUnprivileged({"-domain", "d", "-path", "ro"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\nErro retornado open ro/d.crt: permission denied\n");
  EXPECT_EQ(listing(dir_ / "ro"), "");
}

// A step after the first answer fails: its own line after "Gerando KEY", and
// no file of the set is written, so that a certificate never stands beside a
// key it does not match: a first run leaves none, and an old set stays byte
// for byte.
struct LaterStepFailure {
  const char* name;
  std::map<std::string, std::string> panel = {};  // the stand-in's settings
  bool key_on_full_device = false;                // out/d.key is a link to /dev/full
  bool first_run_only = false;                    // over old files the step succeeds
  const char* line;
};
void PrintTo(const LaterStepFailure& c, std::ostream* os) { *os << c.name; }

class LaterStepFailureTest : public UnprivilegedProgramTest,
                             public ::testing::WithParamInterface<LaterStepFailure> {
 protected:
  // The output directory, the user's, with the link to /dev/full where the
  // row has it.
  void makeOutputDirectory() {
    ASSERT_EQ(mkdir((dir_ / "out").c_str(), 0755), 0);
    if (uid_) {
      ASSERT_EQ(chown((dir_ / "out").c_str(), *uid_, *uid_), 0);
    }
    if (GetParam().key_on_full_device) {
      ASSERT_EQ(symlink("/dev/full", (dir_ / "out/d.key").c_str()), 0);
    }
  }
  void writeOld(const std::string& name, const std::string& text, mode_t mode) {
    writeTextFile(dir_ / ("out/" + name), text, mode);
    if (uid_) {
      ASSERT_EQ(chown((dir_ / ("out/" + name)).c_str(), *uid_, *uid_), 0);
    }
  }
  ChildResult runFailing() {
    const LaterStepFailure& c = GetParam();
    ChildResult r = runUnprivileged({"-domain", "d", "-path", "out"}, c.panel);
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, std::string("Gerando CRT\nGerando KEY\n") + c.line + "\n");
    return r;
  }
};

TEST_P(LaterStepFailureTest, LeavesNoFileOnAFirstRun) {
  const LaterStepFailure& c = GetParam();
  if (c.key_on_full_device) makeOutputDirectory();
  runFailing();
  EXPECT_FALSE(pathExists(dir_ / "out/d.crt"));
  if (!c.key_on_full_device) {
    EXPECT_FALSE(pathExists(dir_ / "out/d.key"));
  }
  EXPECT_EQ(listing(dir_ / "out"), c.key_on_full_device ? "d.key -> /dev/full\n" : "")
      << "nothing new beside the set, nothing temporary";
}

// The rows whose step fails over old files too.
class LaterStepFailureOverAnOldSetTest : public LaterStepFailureTest {};

TEST_P(LaterStepFailureOverAnOldSetTest, LeavesTheOldSet) {
  const LaterStepFailure& c = GetParam();
  makeOutputDirectory();
  writeOld("d.crt", "old certificate\n", 0644);
  writeOld("d.ca-bundle", "old chain\n", 0644);
  if (!c.key_on_full_device) writeOld("d.key", "old key\n", 0600);
  const std::string before = listing(dir_ / "out");
  runFailing();
  EXPECT_EQ(readFile(dir_ / "out/d.crt"), "old certificate\n");
  EXPECT_EQ(readFile(dir_ / "out/d.ca-bundle"), "old chain\n");
  if (!c.key_on_full_device) {
    EXPECT_EQ(readFile(dir_ / "out/d.key"), "old key\n");
  }
  EXPECT_EQ(listing(dir_ / "out"), before);
}

const LaterStepFailure kLaterStepFailures[] = {
    {.name = "KeyQueryFails",
     .panel = {{"FAKE_UAPI_END_2", "exit:3"}},
     .line = "Erro retornado exit status 3"},
    {.name = "PanelKilledMidReply",
     .panel = {{"FAKE_UAPI_CUT_2", "60"}, {"FAKE_UAPI_END_2", "signal:9"}},
     .line = "Erro retornado signal: killed"},
    // A device at the key's name (the user's own link to it) is no place
    // for a key: refused before any file is written.
    {.name = "KeyLinkedToADevice",
     .key_on_full_device = true,
     .line = "O arquivo /dev/full, apontado pelo link out/d.key, é um dispositivo, não um arquivo "
             "comum; nenhum arquivo foi alterado; veja quem o colocou ali antes de removê-lo"},
    // The stand-in takes the write permission away before its second answer:
    // no file can be made, and the first one says so. Old files would be
    // written in place (below).
    {.name = "DirectoryBecomesUnwritableBetweenTheAnswers",
     .panel = {{"FAKE_UAPI_READ_ONLY_2", "out"}},
     .first_run_only = true,
     .line = "Erro retornado open out/d.crt: permission denied"},
};

std::vector<LaterStepFailure> failuresOverAnOldSet() {
  std::vector<LaterStepFailure> rows;
  for (const LaterStepFailure& row : kLaterStepFailures)
    if (!row.first_run_only) rows.push_back(row);
  return rows;
}

std::string rowName(const ::testing::TestParamInfo<LaterStepFailure>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(, LaterStepFailureTest, ::testing::ValuesIn(kLaterStepFailures), rowName);
INSTANTIATE_TEST_SUITE_P(, LaterStepFailureOverAnOldSetTest,
                         ::testing::ValuesIn(failuresOverAnOldSet()), rowName);

// Old files the user may write, in a directory that became unwritable between
// the answers: no new file can be made beside them, so the set is written
// over them in place, every file new.
TEST_F(UnprivilegedProgramTest, ADirectoryThatBecomesUnwritableTakesTheSetInPlace) {
  ASSERT_EQ(mkdir((dir_ / "out").c_str(), 0755), 0);
  std::map<std::string, ino_t> inodes;
  for (const char* name : {"d.crt", "d.ca-bundle", "d.key"}) {
    const std::string path = dir_ / (std::string("out/") + name);
    writeTextFile(path, "old\n", 0600);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    inodes[name] = st.st_ino;
  }
  if (uid_) {
    for (const char* name : {"out", "out/d.crt", "out/d.ca-bundle", "out/d.key"}) {
      ASSERT_EQ(chown((dir_ / name).c_str(), *uid_, *uid_), 0);
    }
  }
  ChildResult r =
      runUnprivileged({"-domain", "d", "-path", "out"}, {{"FAKE_UAPI_READ_ONLY_2", "out"}});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(readFile(dir_ / "out/d.crt"), sampleCrt());
  EXPECT_EQ(readFile(dir_ / "out/d.ca-bundle"), sampleCab());
  EXPECT_EQ(readFile(dir_ / "out/d.key"), sampleKey());
  for (const auto& [name, inode] : inodes) {
    struct stat st;
    ASSERT_EQ(stat((dir_ / ("out/" + name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode) << name << " written in place";
  }
  EXPECT_EQ(listing(dir_ / "out"), "d.ca-bundle\nd.crt\nd.key\n");
}

// The soft core-file limit in a /proc/PID/limits text, as it reads there.
std::string softCoreLimit(const std::string& limits) {
  const size_t at = limits.find("Max core file size");
  if (at == std::string::npos) return "no core line in: " + limits;
  std::istringstream line(limits.substr(at + sizeof "Max core file size" - 1));
  std::string soft;
  line >> soft;
  return soft;
}

// The program holds keys: it runs with core files off (not dumpable, its own
// soft limit 0), while the panel tool and the -exec command get the limit it
// was started with. The command's shell looks at its parent, the program.
TEST_F(UnprivilegedProgramTest, NoCoreFileOfTheProgramTheChildrenKeepTheirLimit) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &limit), 0);
  if (limit.rlim_max == 0) GTEST_SKIP() << "the hard limit on core files is 0";
  const rlim_t start = std::min<rlim_t>(limit.rlim_max, 7340032);
  const std::string seen = dir_ / "visto";
  ChildSpec spec =
      program({"-domain", "d", "-path", "out", "-exec",
               "cat /proc/self/limits > '" + seen + ".filho'; cat /proc/$PPID/limits > '" + seen +
                   ".pai'; stat -c %u /proc/$PPID/status > '" + seen + ".dono'"});
  spec.uid = uid_;
  spec.core_size_limit = start;
  // The sanitizers' runtime would otherwise set the limit to 0 itself before
  // the program starts.
  const char* sanitizer = getenv("ASAN_OPTIONS");
  spec.set_env["ASAN_OPTIONS"] =
      std::string(sanitizer != nullptr ? sanitizer : "") + ":disable_coredump=0";
  ChildResult r = runChild(spec);
  ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
  EXPECT_EQ(softCoreLimit(readFile(seen + ".filho")), std::to_string(start)) << "-exec command";
  EXPECT_EQ(readFile(records_ + "/1.core"), std::to_string(start)) << "the panel tool";
  EXPECT_EQ(readFile(records_ + "/2.core"), std::to_string(start)) << "the panel tool";
  EXPECT_EQ(softCoreLimit(readFile(seen + ".pai")), "0") << "the program itself";
  // The files of a process that is not dumpable, in /proc/PID, belong to
  // root; for root itself that tells nothing, and the unit test of
  // key_memory shows it.
  const uid_t runner = uid_ ? *uid_ : getuid();
  if (runner != 0) {
    EXPECT_EQ(readFile(seen + ".dono"), "0\n") << "the program is dumpable";
  }
}

// In a shared sticky directory a link at an output name is followed only
// when it is the user's own (or root's): another account's link is refused,
// whatever the system's fs.protected_symlinks says, and nothing is written.
TEST_F(UnprivilegedProgramTest, LinksInASharedDirectoryAreFollowedOnlyWhenTheUsersOwn) {
  const std::string shared = dir_ / "shared", pub = dir_ / "pub";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(pub.c_str(), 0755), 0);
  if (uid_) {
    ASSERT_EQ(chown(pub.c_str(), *uid_, *uid_), 0);
  }
  const struct {
    const char* what;
    std::string name;    // the output name that is a link
    std::string target;  // where the link points, in pub/
    bool exists;         // the target holds "old" (the user's, 0600) before
    std::string text;    // what arrives at the target when followed
  } cases[] = {
      {.what = "a dangling link at the certificate",
       .name = "d.crt",
       .target = "planted.crt",
       .exists = false,
       .text = sampleCrt()},
      {.what = "a link to an existing file at the key",
       .name = "d.key",
       .target = "existing.key",
       .exists = true,
       .text = sampleKey()},
  };
  // Links of another account where there is one to be had (as root), and
  // the test user's own.
  std::vector<bool> owners = {false};
  if (uid_) owners.push_back(true);
  for (const bool another : owners) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (another ? ", of another account" : ", the user's own"));
      for (const char* name : {"d.crt", "d.key", "d.ca-bundle"})
        unlink((shared + "/" + name).c_str());
      const std::string target = pub + "/" + c.target;
      unlink(target.c_str());
      if (c.exists) {
        writeTextFile(target, "old", 0600);
        if (uid_) {
          ASSERT_EQ(chown(target.c_str(), *uid_, *uid_), 0);
        }
      }
      const std::string link = shared + "/" + c.name;
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
      if (uid_) {
        const uid_t owner = another ? *uid_ - 1 : *uid_;
        ASSERT_EQ(lchown(link.c_str(), owner, owner), 0);
      }

      ChildResult r = runUnprivileged({"-domain", "d", "-path", shared});
      if (!another) {
        EXPECT_EQ(r.exitCode(), 0) << r.out;
        EXPECT_EQ(readFile(target), c.text);
        continue;
      }
      EXPECT_EQ(r.exitCode(), 1);
      EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\nO link simbólico " + link +
                           " pertence a outra conta e não foi seguido; nenhum arquivo foi "
                           "alterado; veja quem o colocou ali antes de removê-lo\n");
      EXPECT_EQ(listing(shared), c.name + " -> " + target + "\n") << "no file of the set written";
      EXPECT_EQ(pathExists(target), c.exists);
      if (c.exists) {
        EXPECT_EQ(readFile(target), "old");
      }
    }
  }
}

TEST_F(UnprivilegedProgramTest, PathThatMayNotBeCreated) {
  mkdir((dir_ / "locked").c_str(), 0555);
  if (uid_) chown((dir_ / "locked").c_str(), *uid_, *uid_);
  ChildResult r = runUnprivileged({"-domain", "d", "-path", "locked/certs"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, kPathText);
  EXPECT_FALSE(pathExists(dir_ / "locked/certs"));
}

}  // namespace

namespace {

TEST_F(ProgramTest, RunningOutOfMemoryEndsWithItsLine) {
#if defined(SSLPULL_SANITIZED)
  GTEST_SKIP() << "a sanitizer build reserves more address space than the limit allows";
#endif
  // A key field of nearly 1 MiB, the largest reply taken, under ever larger
  // address-space limits: from one too small to start the panel tool on, the
  // first that lets the run get past starting it must end with the line, the
  // old set kept; only a limit past that may let the reply be decoded.
  std::string reply = "result:\n  data:\n    crt: c\n    key: |\n";
  const std::string line = "      " + std::string(64, 'A') + "\n";
  while (reply.size() + line.size() < 1000 * 1024) reply += line;
  writeTextFile(dir_ / "reply.yaml", reply);

  const std::string out = dir_ / "out";
  mkdir(out.c_str(), 0755);
  writeTextFile(out + "/d.crt", "old certificate\n", 0644);
  writeTextFile(out + "/d.key", "old key\n", 0600);
  const std::string before = listing(out);

  const std::string kOutOfMemory =
      "Memória insuficiente: a execução foi interrompida antes de terminar; nenhum arquivo ficou "
      "gravado pela metade\n";
  bool ran_out = false;
  for (size_t limit_kib = 1024; limit_kib <= 32 * 1024 && !ran_out; limit_kib += 512) {
    SCOPED_TRACE("ulimit -v " + std::to_string(limit_kib));
    ChildResult r =
        runChild(underAddressLimit(program({"-domain", "d", "-path", "out"}), limit_kib));
    // Too little to start the program, or the panel tool.
    if (r.exitCode() != 1 || r.out.find("fork/exec") != std::string::npos) continue;
    ASSERT_NE(r.out.find(kOutOfMemory), std::string::npos)
        << "the reply was decoded before memory ran out: " << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - kOutOfMemory.size()), kOutOfMemory);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listing(out), before) << "the old set kept, no temporary file left";
    EXPECT_EQ(readFile(out + "/d.key"), "old key\n");
    ran_out = true;
  }
  EXPECT_TRUE(ran_out) << "no limit made the run run out of memory";
}

TEST_F(ProgramTest, CompleteRunUnderMemcheck) {
#if defined(SSLPULL_SANITIZED)
  GTEST_SKIP() << "memcheck cannot run a sanitizer build";
#endif
  if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
  // The same run, with valgrind in front of the dynamically linked copy.
  ChildSpec spec = program({"-domain", "d", "-path", "out"});
  spec.argv[0] = sslpullMemcheckBin();
  spec.argv.insert(spec.argv.begin(),
                   {"/usr/bin/valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                    "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite"});
  spec.file.clear();
  ChildResult r = runChild(spec);
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.err, "") << "memcheck reports nothing";
  EXPECT_EQ(r.out, completeRunText("out", realHome()));
}

}  // namespace
