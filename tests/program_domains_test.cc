// Runs of several domains at once, -quiet, -dry-run, and the reload owed to
// -exec, in the whole program against the stand-in panel, which answers each
// domain with its own reply.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "expected_texts.h"
#include "fd.h"
#include "sample_reply.h"
#include "strace_trace.h"
#include "test_certificates.h"
#include "test_support.h"

namespace {

const char kA[] = "a.com";
const char kB[] = "b.com";
const char kWww[] = "www.a.com";
const char kThree[] = "a.com,b.com,www.a.com";
// The single marker of earlier versions, owed to whatever command runs.
const char kMarker[] = ".sslpull-recarga-pendente";
// What a marker holds: a line for whoever finds it.
const char kOwedReloadTextForTests[] =
    "Recarga pendente do sslpull: os arquivos deste diretório mudaram e o comando de -exec "
    "ainda não terminou com status 0. A próxima execução com -exec roda o comando de novo, "
    "mesmo sem mudança, e apaga este arquivo quando ele der certo.\n";

// The kernel's limit for one string of the environment, its NUL included.
constexpr size_t kMaxArgStrlen = 32 * 4096;

// The marker of one command: its name carries the 64-bit FNV-1a hash of the
// command's text, as the manual page says.
std::string markerOf(const std::string& command) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : command) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(kMarker) + "-" + hex;
}

// Whether text is what a marker for command holds: the fixed lines, the
// command, and the run that made it.
bool isMarkerText(const std::string& text, const std::string& command) {
  const std::string start =
      kOwedReloadTextForTests + std::string("Comando de -exec: ") + command + "\nRegistro: ";
  return text.size() == start.size() + 17 && text.compare(0, start.size(), start) == 0 &&
         text.back() == '\n' &&
         text.find_first_not_of("0123456789abcdef", start.size()) == text.size() - 1;
}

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

  // A command that fails: its line, then the alarms all the same, and status 1.
  answer(kA, testCertificate({.names = {kA}, .days_left = 3}));
  r = run({"-domain", kThree, "-path", "out", "-warn-days", "30", "-quiet", "-exec", "exit 7"});
  EXPECT_EQ(r.exitCode(), 1) << "a failure outweighs the alarm";
  EXPECT_EQ(r.out,
            execExited(7) + "\n" +
                ofDomain(kA, {"Aviso: o certificado vence em " +
                              utcText(testCertificate({.names = {kA}, .days_left = 3}).not_after) +
                              " (faltam 3 dias)"}) +
                ofDomain(kWww, {"Aviso: o certificado vence em " + utcText(soon_www.not_after) +
                                " (faltam 10 dias)"}));
  answer(kA, soon_a);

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
       .out = execExited(4) + "\n",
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
  EXPECT_EQ(r.out, would + "O comando de -exec seria executado\n");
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
          file(kWww, ".fullchain.crt", "ficaria como está") +
          "O comando de -exec seria executado\n");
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

  // The command would run when nothing would change only while a reload is
  // owed.
  answer(kB, current(kB));
  writeTextFile(dir_ / "out/www.a.com.ca-bundle", current(kWww).chain);
  const std::vector<std::string> unchanged = {"-dry-run", "-domain",    kThree,  "-path",
                                              "out",      "-fullchain", "-exec", "true"};
  r = run(unchanged);
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out.find("-exec"), std::string::npos) << r.out;
  writeTextFile(dir_ / ("out/" + std::string(kMarker)), kOwedReloadTextForTests, 0600);
  r = run(unchanged);
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_NE(r.out.find("\nO comando de -exec seria executado\n"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(dir_ / ("out/" + std::string(kMarker))), kOwedReloadTextForTests);
  ASSERT_EQ(unlink((dir_ / ("out/" + std::string(kMarker))).c_str()), 0);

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

// The reload owed: when the files changed and the command did not end with
// status 0, its marker stays, and the next run with the same -exec runs the
// command though nothing changed, until it succeeds once. Each case's command
// fails its own way until the file "pagar" exists.
TEST_F(DomainsTest, AReloadOwedIsRunUntilItSucceeds) {
  const std::string strace_problem = straceUnusable();
  const TestCertificate& elsewhere = testCertificate({.names = {"outro.example"}});
  const struct {
    const char* what;
    std::string command;
    bool kill_at_the_command = false;  // under strace, killed as the command starts
    bool broken_output = false;        // standard output without reader, under -quiet
    int status = -1;                   // how the first run ends: exit status
    int signal = 0;                    // or signal
    std::string out = "";              // what it prints after the report
  } cases[] = {
      {.what = "the command fails", .command = "exit 5", .status = 1, .out = execExited(5) + "\n"},
      {.what = "the command is killed",
       .command = "kill -KILL $$",
       .status = 1,
       .out = execKilled("9 (SIGKILL)") + "\n"},
      {.what = "the run is killed while the command runs",
       .command = "kill -KILL $PPID",
       .signal = SIGKILL},
      {.what = "the run is killed between the last rename and the command",
       .command = "echo recarregado >> recargas",
       .kill_at_the_command = true,
       .signal = SIGKILL},
      {.what = "the standard output broke, and the command failed after it",
       .command = "exit 5",
       .broken_output = true,
       .signal = SIGPIPE},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.kill_at_the_command && !strace_problem.empty()) {
      std::cout << "skipped (" << strace_problem << "): " << c.what << "\n";
      continue;
    }
    const std::string out = "out" + std::to_string(++n);
    const std::string command =
        "if [ -e pagar ]; then echo \"recarregado: [$SSLPULL_CHANGED_DOMAINS]\" >> recargas; "
        "else " +
        c.command + "; fi";
    const std::string marker = dir_ / (out + "/" + markerOf(command));
    unlink((dir_ / "recargas").c_str());
    unlink((dir_ / "pagar").c_str());
    answer(kA, current(kA));
    answer(kB, current(kB));
    ASSERT_EQ(run({"-domain", "a.com,b.com", "-path", out}).exitCode(), 0);

    // The renewal, and a command that does not get to succeed.
    answer(kB, c.broken_output ? elsewhere : renewed(kB));
    ChildSpec first = spec({"-domain", "a.com,b.com", "-path", out, "-exec", command});
    if (c.broken_output) {
      first.argv.push_back("-quiet");
      first.close_stdout_reader = true;
    }
    if (c.kill_at_the_command) {
      // Two panel runs a domain, then the command: the fifth child started.
      first = underStrace(first, "inject=clone,clone3:signal=SIGKILL:when=5");
    }
    ChildResult r = runChild(first);
    if (c.signal) {
      // strace ends as its tracee did, or with 128 and the signal.
      EXPECT_TRUE(r.signal() == c.signal || r.exitCode() == 128 + c.signal)
          << r.status << " " << r.out << r.err;
    } else {
      EXPECT_EQ(r.exitCode(), c.status);
      EXPECT_EQ(r.out, bothAnswers(kA) + bothAnswers(kB) + reportText(out, realHome()) + c.out);
    }
    EXPECT_EQ(setIn(out, kB), setOf(c.broken_output ? elsewhere : renewed(kB)))
        << "the files are new";
    EXPECT_FALSE(pathExists(dir_ / "recargas")) << "the command never got to run";
    ASSERT_TRUE(pathExists(marker)) << listing(dir_ / out);
    EXPECT_TRUE(isMarkerText(readFile(marker), command)) << readFile(marker);
    EXPECT_EQ(fileMode(marker), 0600);
    const std::string listed = listing(dir_ / out);
    EXPECT_EQ(listed.find(".sslpull-"), listed.rfind(".sslpull-"))
        << "the marker and nothing temporary: " << listed;

    // A run without -exec leaves what is owed as it is.
    r = run({"-domain", "a.com,b.com", "-path", out, "-quiet"});
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    EXPECT_TRUE(pathExists(marker));

    // Another command owes nothing here.
    r = run({"-domain", "a.com,b.com", "-path", out, "-quiet", "-exec", "echo outro >> recargas"});
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    EXPECT_FALSE(pathExists(dir_ / "recargas")) << "another command owes nothing";
    EXPECT_TRUE(pathExists(marker));

    // The next run with the same -exec: nothing changed, and the command
    // runs, told that nothing changed; once it succeeds, nothing is owed.
    writeTextFile(dir_ / "pagar", "");
    r = run({"-domain", "a.com,b.com", "-path", out, "-quiet", "-exec", command});
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    EXPECT_EQ(r.out, c.broken_output ? ofDomain(kB, {notCovered(kB)}) : "");
    EXPECT_EQ(readFile(dir_ / "recargas"), "recarregado: []\n");
    EXPECT_FALSE(pathExists(marker));
    r = run({"-domain", "a.com,b.com", "-path", out, "-quiet", "-exec", command});
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    EXPECT_EQ(readFile(dir_ / "recargas"), "recarregado: []\n") << "nothing owed, nothing runs";
  }
}

// A standard output that breaks once the files may have changed stops the
// printing, not the run: the command still runs, and the run then ends by
// SIGPIPE, as a reader that went away calls for. Before that, it ends at once.
TEST_F(DomainsTest, ABrokenOutputStillRunsTheCommand) {
  const TestCertificate& elsewhere = testCertificate({.names = {"outro.example"}});
  answer(kA, elsewhere);  // a warning, printed after the files are written
  ChildSpec s = spec({"-quiet", "-domain", kA, "-path", "out", "-exec", "touch executado"});
  s.close_stdout_reader = true;
  ChildResult r = runChild(s);
  EXPECT_EQ(r.signal(), SIGPIPE);
  EXPECT_EQ(setIn("out", kA), setOf(elsewhere));
  EXPECT_TRUE(pathExists(dir_ / "executado")) << "the command ran";
  EXPECT_FALSE(pathExists(dir_ / ("out/" + std::string(kMarker)))) << "and nothing is owed";

  // Without -quiet, the first line breaks it, before any answer.
  s = spec({"-domain", kA, "-path", "out2", "-exec", "touch executado2"});
  s.close_stdout_reader = true;
  r = runChild(s);
  EXPECT_EQ(r.signal(), SIGPIPE);
  EXPECT_FALSE(pathExists(dir_ / "out2/a.com.crt"));
  EXPECT_FALSE(pathExists(dir_ / "executado2"));
}

// Only the account's own regular file with one link is a marker. Anything
// else at a command's marker name owes nothing and is never written or
// removed: a run that renews says whose it is and still writes the set and
// runs the command, with status 1, as its dry run foresees.
TEST_F(DomainsTest, OnlyTheAccountsOwnFileIsAMarker) {
  const std::optional<uid_t> other = unprivilegedUid();
  const std::string command = "echo recarregado >> recargas";
  writeTextFile(dir_ / "alvo", "não é do sslpull\n");
  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
    std::string says;
    bool another_account = false;
  } cases[] = {
      {.what = "a link",
       .plant =
           [&](const std::string& at) {
             ASSERT_EQ(symlink((dir_ / "alvo").c_str(), at.c_str()), 0);
           },
       .says = "é um link simbólico"},
      {.what = "a directory",
       .plant = [](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0); },
       .says = "é um diretório"},
      {.what = "a FIFO",
       .plant = [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
       .says = "não é um arquivo comum"},
      {.what = "a second name of another file",
       .plant =
           [&](const std::string& at) { ASSERT_EQ(link((dir_ / "alvo").c_str(), at.c_str()), 0); },
       .says = "é um arquivo com 2 nomes (links)"},
      {.what = "another account's file",
       .plant =
           [&](const std::string& at) {
             writeTextFile(at, kOwedReloadTextForTests, 0600);
             ASSERT_EQ(chown(at.c_str(), *other, *other), 0);
           },
       .says = other ? "pertence a outra conta (uid " + std::to_string(*other) + ")" : "",
       .another_account = true},
      {.what = "another account's directory",
       .plant =
           [&](const std::string& at) {
             ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
             ASSERT_EQ(chown(at.c_str(), *other, *other), 0);
           },
       .says = other ? "pertence a outra conta (uid " + std::to_string(*other) + ")" : "",
       .another_account = true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.another_account && !other) {
      std::cout << "skipped (not root: no other account's file to plant): " << c.what << "\n";
      continue;
    }
    const std::string out = "marcador" + std::to_string(++n);
    const std::string marker = out + "/" + markerOf(command);
    unlink((dir_ / "recargas").c_str());
    answer(kA, current(kA));
    ASSERT_EQ(run({"-domain", kA, "-path", out}).exitCode(), 0);
    c.plant(dir_ / marker);
    struct stat planted;
    ASSERT_EQ(lstat((dir_ / marker).c_str(), &planted), 0);
    const std::string refusal = foreignMarkerText(marker, c.says);

    // Nothing changes: nothing is owed, and nothing is said.
    ChildResult r = run({"-domain", kA, "-path", out, "-quiet", "-exec", command});
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(pathExists(dir_ / "recargas")) << "it owes nothing";

    // A renewal, foreseen, then made.
    answer(kA, renewed(kA));
    r = run({"-dry-run", "-domain", kA, "-path", out, "-exec", command});
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_NE(r.out.find("\n" + refusal + "\nO comando de -exec seria executado\n"),
              std::string::npos)
        << r.out;
    r = run({"-domain", kA, "-path", out, "-exec", command});
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\n" + refusal + "\n" + reportText(out, realHome()));
    EXPECT_EQ(setIn(out, kA), setOf(renewed(kA))) << "the set is written";
    EXPECT_EQ(readFile(dir_ / "recargas"), "recarregado\n") << "the command ran";
    struct stat after;
    ASSERT_EQ(lstat((dir_ / marker).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, planted.st_ino) << "left as it was";
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(after.st_uid, planted.st_uid);
    EXPECT_EQ(readFile(dir_ / "alvo"), "não é do sslpull\n");
  }
}

// A set refused whole changes nothing, so that it leaves no marker and runs
// no command; what stands at the marker's name is said all the same, as for
// a set that would be written.
TEST_F(DomainsTest, ARefusedSetLeavesNoMarkerAndSaysWhatStandsThere) {
  const std::string command = "echo recarregado >> recargas";
  const std::string out = "recusado";
  const std::string marker = out + "/" + markerOf(command);
  answer(kA, current(kA));
  ASSERT_EQ(run({"-domain", kA, "-path", out}).exitCode(), 0);
  // A directory in the certificate's place: the whole set is refused.
  const std::string crt = dir_ / (out + "/" + kA + ".crt");
  ASSERT_EQ(unlink(crt.c_str()), 0);
  ASSERT_EQ(mkdir(crt.c_str(), 0755), 0);
  answer(kA, renewed(kA));

  ChildResult r = run({"-domain", kA, "-path", out, "-exec", command});
  EXPECT_EQ(r.exitCode(), 1) << r.out;
  EXPECT_FALSE(pathExists(dir_ / marker)) << "nothing changed, nothing is owed";
  EXPECT_FALSE(pathExists(dir_ / "recargas")) << "the command did not run";

  ASSERT_EQ(mkdir((dir_ / marker).c_str(), 0700), 0);
  r = run({"-domain", kA, "-path", out, "-exec", command});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_NE(r.out.find("Gerando KEY\n" + foreignMarkerText(marker, "é um diretório") + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(pathExists(dir_ / "recargas"));
}

// The single marker of earlier versions said only that some reload was owed:
// whatever command runs next pays it. Another account's owes nothing and
// stays.
TEST_F(DomainsTest, TheMarkerOfEarlierVersionsIsOwedToAnyCommand) {
  answer(kA, current(kA));
  ASSERT_EQ(run({"-domain", kA, "-path", "out"}).exitCode(), 0);
  const std::string old = dir_ / ("out/" + std::string(kMarker));
  const std::string command = "echo recarregado >> recargas";
  writeTextFile(old, kOwedReloadTextForTests, 0600);
  ChildResult r = run({"-domain", kA, "-path", "out", "-quiet", "-exec", command});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(readFile(dir_ / "recargas"), "recarregado\n");
  EXPECT_FALSE(pathExists(old)) << "paid";
  r = run({"-domain", kA, "-path", "out", "-quiet", "-exec", command});
  EXPECT_EQ(readFile(dir_ / "recargas"), "recarregado\n") << "nothing owed, nothing runs";

  // It stays while the command fails.
  writeTextFile(old, kOwedReloadTextForTests, 0600);
  r = run({"-domain", kA, "-path", "out", "-quiet", "-exec", "exit 2"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, execExited(2) + "\n");
  EXPECT_TRUE(pathExists(old));
  ASSERT_EQ(unlink(old.c_str()), 0);

  if (std::optional<uid_t> other = unprivilegedUid()) {
    writeTextFile(old, kOwedReloadTextForTests, 0600);
    ASSERT_EQ(chown(old.c_str(), *other, *other), 0);
    r = run({"-domain", kA, "-path", "out", "-quiet", "-exec", command});
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    EXPECT_EQ(readFile(dir_ / "recargas"), "recarregado\n") << "another account's owes nothing";
    EXPECT_TRUE(pathExists(old)) << "and is left alone";
  }
}

// Two crontab lines sharing a directory, each with its own command: each
// owes and pays its own reload.
TEST_F(DomainsTest, TwoCommandsSharingADirectoryOweTheirOwn) {
  const std::string x = "[ -e pagar ] && echo X >> recargas";
  const std::string y = "echo Y >> recargas";
  answer(kA, current(kA));
  answer(kB, current(kB));
  ASSERT_EQ(run({"-domain", "a.com,b.com", "-path", "out"}).exitCode(), 0);

  // a.com renewed, and X fails: X's reload is owed.
  answer(kA, renewed(kA));
  ChildResult r = run({"-domain", kA, "-path", "out", "-quiet", "-exec", x});
  EXPECT_EQ(r.exitCode(), 1) << r.out;
  EXPECT_TRUE(pathExists(dir_ / ("out/" + markerOf(x))));
  // Y owes nothing while nothing changes, and its own renewal pays only its
  // own reload.
  r = run({"-domain", kA, "-path", "out", "-quiet", "-exec", y});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_FALSE(pathExists(dir_ / "recargas")) << "Y owes nothing";
  answer(kB, renewed(kB));
  r = run({"-domain", kB, "-path", "out", "-quiet", "-exec", y});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(readFile(dir_ / "recargas"), "Y\n");
  EXPECT_FALSE(pathExists(dir_ / ("out/" + markerOf(y))));
  EXPECT_TRUE(pathExists(dir_ / ("out/" + markerOf(x)))) << "Y's success does not pay X's reload";
  // X, once it works, pays its own.
  writeTextFile(dir_ / "pagar", "");
  r = run({"-domain", kA, "-path", "out", "-quiet", "-exec", x});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(readFile(dir_ / "recargas"), "Y\nX\n");
  EXPECT_FALSE(pathExists(dir_ / ("out/" + markerOf(x))));
}

// Two crontab lines for different domains into one directory with the same
// command, started at once, b.com's command failing while a.com's goes on
// and then succeeds. When a.com's command ran before b.com's files were in
// place, it did not reload them: that reload stays owed, and the next run
// runs the command. b.com's answer is held back, so that a.com's run mostly
// writes first.
TEST_F(DomainsTest, OverlappingRunsNeverLoseAnOwedReload) {
  const std::string command =
      "if [ \"$SSLPULL_DOMAIN\" = b.com ]; then touch b-falhou; exit 1; fi; "
      "cmp -s \"$SSLPULL_DIR/b.com.crt\" b-nova.crt && touch a-viu-b; "
      "i=0; while [ ! -e b-falhou ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done; "
      "echo pago >> recargas";
  writeTextFile(dir_ / "b-nova.crt", renewed(kB).crt);
  int unseen = 0;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string out = "juntas" + std::to_string(round);
    for (const char* name : {"b-falhou", "a-viu-b", "recargas"}) unlink((dir_ / name).c_str());
    answer(kA, current(kA));
    answer(kB, current(kB));
    ASSERT_EQ(run({"-domain", "a.com,b.com", "-path", out}).exitCode(), 0);
    answer(kA, renewed(kA));
    answer(kB, renewed(kB));
    ChildResult ra, rb;
    std::thread a([&] { ra = run({"-domain", kA, "-path", out, "-quiet", "-exec", command}); });
    std::thread b([&] {
      rb = run({"-domain", kB, "-path", out, "-quiet", "-exec", command},
               {{std::string("FAKE_UAPI_DELAY_MS@") + kB, "700"}});
    });
    a.join();
    b.join();
    EXPECT_EQ(ra.exitCode(), 0) << ra.out;
    EXPECT_EQ(rb.exitCode(), 1);
    EXPECT_EQ(rb.out, execExited(1) + "\n");
    ASSERT_EQ(readFile(dir_ / "recargas"), "pago\n");
    const bool seen = pathExists(dir_ / "a-viu-b");
    if (!seen) ++unseen;
    ChildResult next = run({"-domain", kA, "-path", out, "-quiet", "-exec", command});
    EXPECT_EQ(next.exitCode(), 0) << next.out;
    if (!seen) {
      EXPECT_EQ(readFile(dir_ / "recargas"), "pago\npago\n") << "the owed reload ran";
    }
    EXPECT_FALSE(pathExists(dir_ / (out + "/" + markerOf(command))));
  }
  std::cout << unseen << " of 3 rounds: a.com's command ran before b.com's files were written\n";
  EXPECT_GT(unseen, 0) << "the rounds never overlapped as intended";
}

// A directory where no file can be made (its write bit the user's no
// longer), whose files the user may write: no marker can be made, so the set
// is written in place as without -exec, the command runs, and one line says
// that its failure could not be recorded; the dry run foresees it.
TEST_F(DomainsTest, ADirectoryWhereNoMarkerCanBeMade) {
  const std::optional<uid_t> other = unprivilegedUid();
  if (other) {
    ASSERT_EQ(chown(dir_.path().c_str(), *other, *other), 0);
    walkTree(dir_.path(), [&](const std::string& path, const struct stat&) {
      ASSERT_EQ(lchown(path.c_str(), *other, *other), 0) << path;
    });
  }
  auto runAsUser = [&](std::vector<std::string> args) {
    ChildSpec s = spec(std::move(args));
    s.uid = other;
    return runChild(s);
  };
  answer(kA, current(kA));
  {
    ChildResult first = runAsUser({"-domain", kA, "-path", "out"});
    ASSERT_EQ(first.exitCode(), 0) << first.out << first.err;
  }
  ASSERT_EQ(chmod((dir_ / "out").c_str(), 0555), 0);
  const FileIdentity key = fileIdentity(dir_ / "out/a.com.key");
  const std::string warning = unrecordedText("out", "permission denied");
  answer(kA, renewed(kA));

  ChildResult r =
      runAsUser({"-dry-run", "-quiet", "-domain", kA, "-path", "out", "-exec", "exit 1"});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out, warning + "\n");
  r = runAsUser({"-domain", kA, "-path", "out", "-exec", "exit 1"});
  EXPECT_EQ(r.exitCode(), 1);
  // The report names the account's home, whichever account runs it.
  EXPECT_EQ(r.out.substr(0, r.out.find(kRuleLine)), "Gerando CRT\nGerando KEY\n" + warning + "\n");
  EXPECT_EQ(r.out.substr(r.out.rfind(kRuleLine) + kRuleLine.size() + 1), execExited(1) + "\n");
  EXPECT_EQ(setIn("out", kA), setOf(renewed(kA)));
  EXPECT_EQ(fileIdentity(dir_ / "out/a.com.key").inode, key.inode) << "written in place";
  EXPECT_EQ(listing(dir_ / "out"), "a.com.ca-bundle\na.com.crt\na.com.key\n");
  // As said: nothing was recorded, so nothing is owed.
  r = runAsUser({"-domain", kA, "-path", "out", "-quiet", "-exec", "echo x >> recargas"});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_FALSE(pathExists(dir_ / "recargas"));
  ASSERT_EQ(chmod((dir_ / "out").c_str(), 0755), 0);
}

// The changed paths reach the command in a file too, named by
// SSLPULL_CHANGED_FILE: the account's alone, and gone once the command has
// ended. A list too long for one variable (the kernel takes 128 KiB) is left
// out of SSLPULL_CHANGED, so that the command still starts, and read from the
// file.
TEST_F(DomainsTest, TheChangedPathsAreInAFileToo) {
  const std::string command =
      "f=$SSLPULL_CHANGED_FILE; cp \"$f\" lista; stat -c %a \"$f\" \"${f%/*}\" > modos; "
      "echo \"$f\" > onde; echo \"${SSLPULL_CHANGED-(sem valor)}\" > variavel";
  answer(kA, current(kA));
  answer(kB, current(kB));
  ChildResult r = run({"-domain", "a.com,b.com", "-path", "out", "-quiet", "-exec", command});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  const std::string changed =
      "out/a.com.crt\nout/a.com.ca-bundle\nout/a.com.key\nout/b.com.crt\nout/b.com.ca-bundle\n"
      "out/b.com.key\n";
  EXPECT_EQ(readFile(dir_ / "lista"), changed);
  EXPECT_EQ(readFile(dir_ / "variavel"), changed) << "the same list, as before";
  EXPECT_EQ(readFile(dir_ / "modos"), "600\n700\n");
  std::string list = readFile(dir_ / "onde");
  list.pop_back();
  EXPECT_FALSE(pathExists(list)) << "removed after the command";
  EXPECT_FALSE(pathExists(list.substr(0, list.rfind('/'))));

  // Domains of long names, each with five files: some 140 KiB of paths.
  std::string many;
  std::string expected;
  for (int i = 0; i < 120; ++i) {
    const std::string name = std::string(220, 'x') + std::to_string(1000 + i) + ".com";
    many += (many.empty() ? "" : ",") + name;
    for (const char* ext : {".crt", ".ca-bundle", ".key", ".fullchain.crt", ".pem"})
      expected += "longos/" + name + ext + "\n";
  }
  ASSERT_GT(expected.size(), kMaxArgStrlen);
  r = run({"-domain", many, "-path", "longos", "-quiet", "-fullchain", "-pem", "-exec", command});
  EXPECT_EQ(r.exitCode(), 0) << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 500));
  EXPECT_EQ(readFile(dir_ / "variavel"), "(sem valor)\n") << "left out, so that the command starts";
  EXPECT_EQ(readFile(dir_ / "lista"), expected);
}

}  // namespace
