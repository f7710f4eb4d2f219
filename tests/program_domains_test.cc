// Runs of several domains at once, -quiet, -dry-run, and the reload owed to
// -exec, in the whole program against the stand-in panel, which answers each
// domain with its own reply.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_texts.h"
#include "fd.h"
#include "sample_reply.h"
#include "test_certificates.h"
#include "test_support.h"

namespace {

const char kA[] = "a.com";
const char kB[] = "b.com";
const char kWww[] = "www.a.com";
const char kThree[] = "a.com,b.com,www.a.com";
const char kMarker[] = ".sslpull-recarga-pendente";

// The certificate of a domain, and its renewal: another certificate and key.
const TestCertificate& current(const std::string& domain) {
  return testCertificate({.names = {domain}});
}
const TestCertificate& renewed(const std::string& domain) {
  return testCertificate({.names = {domain}, .days_left = 300});
}

// The lines of one domain in a run of several.
std::string ofDomain(const std::string& domain, const std::vector<std::string>& each) {
  std::string text;
  for (const std::string& line : each) text += domain + ": " + line + "\n";
  return text;
}

std::string bothAnswers(const std::string& domain) {
  return ofDomain(domain, {"Gerando CRT", "Gerando KEY"});
}

class DomainsTest : public StandInPanelTest {
 protected:
  // The stand-in answers the domain's queries with this reply.
  void answer(const std::string& domain, const std::string& reply) {
    const std::string path = dir_ / ("resposta-" + domain + ".yaml");
    writeTextFile(path, reply);
    panel_["FAKE_UAPI_REPLY@" + domain] = path;
  }
  void answer(const std::string& domain, const TestCertificate& certificate) {
    answer(domain, certificateReply(certificate));
  }

  ChildSpec spec(std::vector<std::string> args,
                 const std::map<std::string, std::string>& env = {}) const {
    ChildSpec spec = program(std::move(args));
    spec.set_env.insert(panel_.begin(), panel_.end());
    for (const auto& [name, value] : env) spec.set_env[name] = value;
    return spec;
  }
  ChildResult run(std::vector<std::string> args,
                  const std::map<std::string, std::string>& env = {}) const {
    return runChild(spec(std::move(args), env));
  }

  // The three files of a domain's set in dir, as one text to compare.
  std::string setIn(const std::string& dir, const std::string& domain) const {
    std::string text;
    for (const char* ext : {".crt", ".ca-bundle", ".key"}) {
      const std::string path = dir_ / (dir + "/" + domain + ext);
      text += std::string(ext) + "=" + (pathExists(path) ? readFile(path) : "(ausente)") + "\n";
    }
    return text;
  }
  static std::string setOf(const TestCertificate& certificate) {
    return ".crt=" + certificate.crt + "\n.ca-bundle=" + certificate.chain +
           "\n.key=" + certificate.key + "\n";
  }

  std::map<std::string, std::string> panel_;
};

// A bad list is a usage error: its line, the usage text, status 2, and
// nothing asked or made.
TEST_F(DomainsTest, ABadListIsAUsageError) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-domain", "a.com,,b.com"},
       "invalid value \"a.com,,b.com\" for flag -domain: empty domain in list"},
      {{"-domain=a.com,"}, "invalid value \"a.com,\" for flag -domain: empty domain in list"},
      {{"--domain", ",", "-path", "out"},
       "invalid value \",\" for flag -domain: empty domain in list"},
      {{"-domain", "a.com,b.com,A.com"},
       "invalid value \"a.com,b.com,A.com\" for flag -domain: repeated domain in list: \"A.com\""},
      {{"-path", "out", "-domain", "a.com,a.com", "-exec", "touch executado"},
       "invalid value \"a.com,a.com\" for flag -domain: repeated domain in list: \"a.com\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ChildResult r = run(c.args);
    EXPECT_EQ(r.exitCode(), 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + usageText("sslpull"));
  }
  EXPECT_EQ(calls(), "0\n");
  EXPECT_FALSE(pathExists(dir_ / "out"));
  EXPECT_FALSE(pathExists(dir_ / "executado"));
}

// Three domains, the second of which fails in each way a domain can: the
// other two are written, the second's old set stays as it was, status 1, and
// each line names its domain; the report comes once, at the end.
TEST_F(DomainsTest, OneDomainFailsAndTheOthersAreWritten) {
  const TestCertificate& other = testCertificate({.names = {"outro.example"}});
  const struct {
    const char* what;
    std::string reply;                       // the second domain's
    std::map<std::string, std::string> env;  // the stand-in's, beside its replies
    bool bundle_is_a_directory = false;      // the second's old set has one in its place
    std::string lines;                       // the second domain's
    std::string after_writing = "";          // its line once the sets are written
  } cases[] = {
      {.what = "the panel fails",
       .reply = certificateReply(renewed(kB)),
       .env = {{std::string("FAKE_UAPI_END@") + kB, "exit:3"}},
       .lines = ofDomain(kB, {"Gerando CRT", "Erro retornado exit status 3"})},
      {.what = "no certificate",
       .reply = kNothingFoundReply,
       .env = {},
       .lines = ofDomain(kB, {"Gerando CRT", "Não há certificado neste domínio"})},
      {.what = "an error of several lines: each carries the name",
       .reply = "result: {data: []}\n",
       .env = {},
       .lines = ofDomain(kB, {"Gerando CRT", "Erro retornado yaml: unmarshal errors:",
                              "  line 1: cannot unmarshal !!seq into API.Result.Data"})},
      {.what = "a refusal of the check",
       .reply = panelReply(literalBlock(renewed(kB).chain), literalBlock(renewed(kB).crt),
                           literalBlock(other.key)),
       .env = {},
       .lines = ofDomain(kB, {"Gerando CRT", "Gerando KEY", kKeyNotOfCertificate})},
      {.what = "a write error",
       .reply = certificateReply(renewed(kB)),
       .env = {},
       .bundle_is_a_directory = true,
       .lines = bothAnswers(kB),
       .after_writing = ofDomain(kB, {"Erro retornado open out/b.com.ca-bundle: is a directory"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = "out";
    for (const char* domain : {kA, kB, kWww}) answer(domain, current(domain));
    ASSERT_EQ(run({"-domain", kThree, "-path", out}).exitCode(), 0);
    if (c.bundle_is_a_directory) {
      ASSERT_EQ(unlink((dir_ / "out/b.com.ca-bundle").c_str()), 0);
      ASSERT_EQ(mkdir((dir_ / "out/b.com.ca-bundle").c_str(), 0755), 0);
    }
    const std::string old_b = setIn(out, kB);
    const std::string old_listing = listing(dir_ / out);

    answer(kA, renewed(kA));
    answer(kB, c.reply);
    answer(kWww, renewed(kWww));
    ChildResult r = run({"-domain", kThree, "-path", out}, c.env);
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, bothAnswers(kA) + c.lines + bothAnswers(kWww) + c.after_writing +
                         reportText(out, realHome()));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(setIn(out, kA), setOf(renewed(kA)));
    EXPECT_EQ(setIn(out, kWww), setOf(renewed(kWww)));
    EXPECT_EQ(setIn(out, kB), old_b) << "the failed domain's set as it was";
    EXPECT_EQ(listing(dir_ / out), old_listing) << "nothing left beside the sets";
    const int b_queries = c.lines.find("Gerando KEY") == std::string::npos ? 1 : 2;
    EXPECT_EQ(calls(), std::to_string(6 + 4 + b_queries) + "\n")
        << "two queries a domain, none after a failed first one";
    // Each row starts again from an empty directory and counter.
    ASSERT_EQ(system(("rm -rf '" + (dir_ / out) + "' '" + records_ + "'/*").c_str()), 0);
  }
}

// Three domains that all succeed, with -exec: one command for the run, told
// every domain and those that changed; nothing runs when nothing changed.
TEST_F(DomainsTest, OneCommandForEveryDomain) {
  const std::string show =
      "for v in SSLPULL_DOMAIN SSLPULL_CRT SSLPULL_KEY SSLPULL_DIR SSLPULL_DOMAINS "
      "SSLPULL_CHANGED_DOMAINS SSLPULL_CHANGED; do printf '%s=' $v; printenv $v || echo "
      "'(ausente)'; done; echo x >> execucoes";
  for (const char* domain : {kA, kB, kWww}) answer(domain, current(domain));
  const std::map<std::string, std::string> inherited = {{"SSLPULL_DOMAIN", "outro.example"},
                                                        {"SSLPULL_CRT", "/outro/outro.crt"}};
  const std::string all = "SSLPULL_DOMAINS=a.com\nb.com\nwww.a.com\n";
  const std::string unnamed =
      "SSLPULL_DOMAIN=(ausente)\nSSLPULL_CRT=(ausente)\n"
      "SSLPULL_KEY=(ausente)\nSSLPULL_DIR=out\n";

  ChildResult r = run({"-domain", kThree, "-path", "out", "-exec", show}, inherited);
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  std::string changed;
  for (const char* domain : {kA, kB, kWww})
    for (const char* ext : {".crt", ".ca-bundle", ".key"})
      changed += std::string(changed.empty() ? "" : "\n") + "out/" + domain + ext;
  EXPECT_EQ(r.out, bothAnswers(kA) + bothAnswers(kB) + bothAnswers(kWww) +
                       reportText("out", realHome()) + unnamed + all +
                       "SSLPULL_CHANGED_DOMAINS=a.com\nb.com\nwww.a.com\n" +
                       "SSLPULL_CHANGED=" + changed + "\n");

  answer(kB, renewed(kB));
  r = run({"-domain", kThree, "-path", "out", "-exec", show, "-quiet"}, inherited);
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(r.out, unnamed + all + "SSLPULL_CHANGED_DOMAINS=b.com\n" +
                       "SSLPULL_CHANGED=out/b.com.crt\nout/b.com.key\n");

  r = run({"-domain", kThree, "-path", "out", "-exec", show, "-quiet"});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(r.out, "") << "nothing changed: no command";
  EXPECT_EQ(readFile(dir_ / "execucoes"), "x\nx\n");

  // One domain: today's variables, and the two lists of one.
  answer(kA, renewed(kA));
  r = run({"-domain", kA, "-path", "out", "-exec", show, "-quiet"}, inherited);
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(r.out,
            "SSLPULL_DOMAIN=a.com\nSSLPULL_CRT=out/a.com.crt\nSSLPULL_KEY=out/a.com.key\n"
            "SSLPULL_DIR=out\nSSLPULL_DOMAINS=a.com\nSSLPULL_CHANGED_DOMAINS=a.com\n"
            "SSLPULL_CHANGED=out/a.com.crt\nout/a.com.key\n");
}

// -warn-days: one alarm a domain near its end, after the command; status 3
// when nothing failed, 1 when something did.
TEST_F(DomainsTest, AnAlarmForEachDomainNearItsEnd) {
  const TestCertificate& soon_a = testCertificate({.names = {kA}, .days_left = 2});
  const TestCertificate& soon_www = testCertificate({.names = {kWww}, .days_left = 10});
  answer(kA, soon_a);
  answer(kB, current(kB));
  answer(kWww, soon_www);
  const std::string alarms = ofDomain(kA, {"Aviso: o certificado vence em " +
                                           utcText(soon_a.not_after) + " (faltam 2 dias)"}) +
                             ofDomain(kWww, {"Aviso: o certificado vence em " +
                                             utcText(soon_www.not_after) + " (faltam 10 dias)"});
  ChildResult r =
      run({"-domain", kThree, "-path", "out", "-warn-days", "30", "-exec", "echo recarregado"});
  EXPECT_EQ(r.exitCode(), 3);
  EXPECT_EQ(r.out, bothAnswers(kA) + bothAnswers(kB) + bothAnswers(kWww) +
                       reportText("out", realHome()) + "recarregado\n" + alarms);

  r = run({"-domain", kThree, "-path", "out", "-warn-days", "5", "-quiet"},
          {{std::string("FAKE_UAPI_END@") + kB, "exit:3"}});
  EXPECT_EQ(r.exitCode(), 1) << "a failure outweighs the alarm";
  EXPECT_EQ(r.out, ofDomain(kB, {"Erro retornado exit status 3"}) +
                       ofDomain(kA, {"Aviso: o certificado vence em " + utcText(soon_a.not_after) +
                                     " (faltam 2 dias)"}));
}

// -quiet against each kind of line: what a run goes through as it should is
// not shown; an error, a refusal, a warning, the alarm and the command's
// failure are.
TEST_F(DomainsTest, QuietShowsOnlyWhatNeedsALook) {
  const TestCertificate& soon = testCertificate({.names = {kA}, .days_left = 2});
  const TestCertificate& elsewhere = testCertificate({.names = {"outro.example"}});
  const TestCertificate& other = testCertificate({.names = {kA}, .issuer_key = 2});
  const std::string alarm =
      "Aviso: o certificado vence em " + utcText(soon.not_after) + " (faltam 2 dias)";
  const struct {
    const char* what;
    std::string domains;
    std::string reply;  // a.com's
    std::vector<std::string> options;
    std::map<std::string, std::string> env = {};
    std::string out;
    int status;
  } cases[] = {
      {.what = "a complete run",
       .domains = kA,
       .reply = certificateReply(current(kA)),
       .options = {},
       .out = "",
       .status = 0},
      {.what = "a complete run of three, with a command that prints nothing",
       .domains = kThree,
       .reply = certificateReply(current(kA)),
       .options = {"-exec", "true"},
       .out = "",
       .status = 0},
      {.what = "a dry run",
       .domains = kThree,
       .reply = certificateReply(current(kA)),
       .options = {"-dry-run"},
       .out = "",
       .status = 0},
      {.what = "a warning of the check",
       .domains = kA,
       .reply = certificateReply(elsewhere),
       .options = {},
       .out = notCovered(kA) + "\n",
       .status = 0},
      {.what = "a warning, of one of three",
       .domains = kThree,
       .reply = certificateReply(elsewhere),
       .options = {},
       .out = ofDomain(kA, {notCovered(kA)}),
       .status = 0},
      {.what = "the panel's error",
       .domains = kA,
       .reply = certificateReply(current(kA)),
       .options = {},
       .env = {{"FAKE_UAPI_END", "exit:3"}},
       .out = "Erro retornado exit status 3\n",
       .status = 1},
      {.what = "no certificate",
       .domains = kA,
       .reply = kNothingFoundReply,
       .options = {},
       .out = "Não há certificado neste domínio\n",
       .status = 1},
      {.what = "a refusal",
       .domains = kA,
       .reply = panelReply(literalBlock(current(kA).chain), literalBlock(current(kA).crt),
                           literalBlock(other.key)),
       .options = {},
       .out = std::string(kKeyNotOfCertificate) + "\n",
       .status = 1},
      {.what = "the alarm",
       .domains = kA,
       .reply = certificateReply(soon),
       .options = {"-warn-days", "30"},
       .out = alarm + "\n",
       .status = 3},
      {.what = "the command's failure",
       .domains = kA,
       .reply = certificateReply(current(kA)),
       .options = {"-exec", "exit 4"},
       .out = "O comando de -exec terminou com o status 4\n",
       .status = 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer(kA, c.reply);
    answer(kB, current(kB));
    answer(kWww, current(kWww));
    std::vector<std::string> args = {"-quiet", "-domain", c.domains, "-path",
                                     "out" + std::to_string(++n)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ChildResult r = run(args, c.env);
    EXPECT_EQ(r.exitCode(), c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // The hints of a missing domain, and the directory's lines, are errors too.
  writeTextFile(dir_ / "arquivo", "");
  ChildResult r = run({"-quiet", "-domain", kA, "-path", "arquivo"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, kPathText);
  r = run({"-quiet"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, kHintText);
}

// -dry-run asks and checks as a run does and says what each file would
// undergo, but writes nothing: no directory, no file, no command, no marker,
// and no lock, which it never waits for. Its status is the run's.
TEST_F(DomainsTest, ADryRunChangesNothing) {
  for (const char* domain : {kA, kB, kWww}) answer(domain, current(domain));
  ChildResult r = run({"-dry-run", "-domain", kThree, "-path", "novo/dir", "-exec", "touch x"});
  EXPECT_EQ(r.exitCode(), 0);
  std::string would;
  for (const char* domain : {kA, kB, kWww}) {
    would += bothAnswers(domain);
  }
  for (const char* domain : {kA, kB, kWww})
    for (const char* ext : {".crt", ".ca-bundle", ".key"})
      would += ofDomain(domain, {"novo/dir/" + std::string(domain) + ext + ": seria criado"});
  EXPECT_EQ(r.out, would);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(pathExists(dir_ / "novo")) << "no directory made";
  EXPECT_EQ(calls(), "6\n") << "every domain asked as a run asks";

  // Over sets in place: one unchanged, one renewed, one with a file that is
  // no longer the panel's.
  ASSERT_EQ(run({"-domain", kThree, "-path", "out", "-fullchain"}).exitCode(), 0);
  answer(kB, renewed(kB));
  writeTextFile(dir_ / "out/www.a.com.ca-bundle", "outra cadeia\n");
  struct stat before;
  ASSERT_EQ(stat((dir_ / "out/b.com.crt").c_str(), &before), 0);
  const std::string old_listing = listing(dir_ / "out");
  const std::string old_b = setIn("out", kB);
  const std::vector<std::string> dry = {"-dry-run", "-domain",    kThree,  "-path",
                                        "out",      "-fullchain", "-exec", "touch executado"};
  // The directory's lock is held all along: a dry run never waits for it,
  // where a real run would.
  UniqueFd held(open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  auto underTimeout = [&](const char* seconds, std::vector<std::string> args) {
    ChildSpec s = spec(std::move(args));
    s.argv.insert(s.argv.begin(), {"timeout", seconds, s.file});
    s.argv.erase(s.argv.begin() + 3);  // the program's own name: timeout runs the file
    s.file = "/usr/bin/timeout";
    return runChild(s);
  };
  r = underTimeout("30", dry);
  EXPECT_EQ(r.exitCode(), 0) << "124: it waited for the lock";
  auto file = [](const std::string& domain, const std::string& ext, const char* what) {
    return ofDomain(domain, {"out/" + domain + ext + ": " + what});
  };
  EXPECT_EQ(
      r.out,
      bothAnswers(kA) + bothAnswers(kB) + bothAnswers(kWww) +
          file(kA, ".crt", "ficaria como está") + file(kA, ".ca-bundle", "ficaria como está") +
          file(kA, ".key", "ficaria como está") + file(kA, ".fullchain.crt", "ficaria como está") +
          file(kB, ".crt", "seria substituído") + file(kB, ".ca-bundle", "ficaria como está") +
          file(kB, ".key", "seria substituído") + file(kB, ".fullchain.crt", "seria substituído") +
          file(kWww, ".crt", "ficaria como está") + file(kWww, ".ca-bundle", "seria substituído") +
          file(kWww, ".key", "ficaria como está") +
          file(kWww, ".fullchain.crt", "ficaria como está"));
  EXPECT_EQ(listing(dir_ / "out"), old_listing) << "no marker, no temporary file";
  EXPECT_EQ(setIn("out", kB), old_b);
  struct stat after;
  ASSERT_EQ(stat((dir_ / "out/b.com.crt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_FALSE(pathExists(dir_ / "executado")) << "no command";

  // The same run, for real, waits for the lock: the hold above is a real one.
  r = underTimeout("2", {"-domain", kThree, "-path", "out", "-quiet"});
  EXPECT_EQ(r.exitCode(), 124) << "a real run waits";
  held.close();

  // Its status is the run's: 1 for a domain that would fail, 3 for an alarm.
  answer(kB, kNothingFoundReply);
  r = run({"-dry-run", "-quiet", "-domain", kThree, "-path", "out", "-warn-days", "400"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, ofDomain(kB, {"Não há certificado neste domínio"}) +
                       ofDomain(kA, {"Aviso: o certificado vence em " +
                                     utcText(current(kA).not_after) + " (faltam 365 dias)"}) +
                       ofDomain(kWww, {"Aviso: o certificado vence em " +
                                       utcText(current(kWww).not_after) + " (faltam 365 dias)"}));
  r = run({"-dry-run", "-quiet", "-domain", kA, "-path", "out", "-warn-days", "400"});
  EXPECT_EQ(r.exitCode(), 3);
  // A file the write would refuse is refused alike.
  ASSERT_EQ(mkdir((dir_ / "out/d.crt").c_str(), 0755), 0);
  writeTextFile(dir_ / "reply.yaml", sampleReply());
  r = run({"-dry-run", "-domain", "d", "-path", "out"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\nErro retornado open out/d.crt: is a directory\n");
}

}  // namespace
