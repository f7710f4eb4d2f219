// The -json report of the whole program against the stand-in panel: one
// document on standard output for every way a run ends, checked against
// docs/report.schema.json and field by field, and never a byte of a key.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "expected_texts.h"
#include "sample_reply.h"
#include "strace_trace.h"
#include "test_certificates.h"
#include "test_support.h"

namespace {

using nlohmann::json;

const char kA[] = "a.com";
const char kB[] = "b.com";
const char kC[] = "c.com";
const char kMarker[] = ".sslpull-recarga-pendente";

const TestCertificate& current(const std::string& domain) {
  return testCertificate({.names = {domain}});
}
const TestCertificate& renewed(const std::string& domain) {
  return testCertificate({.names = {domain}, .days_left = 300});
}

// Why the schema cannot be checked here, or "" when it can.
std::string schemaCheckUnavailable() {
  ChildSpec spec;
  spec.argv = {"python3", "-c", "import jsonschema"};
  spec.file = "/usr/bin/python3";
  if (access(spec.file.c_str(), X_OK) != 0) return "python3 is not installed";
  ChildResult r = runChild(spec);
  return r.exitCode() == 0 ? "" : "python3-jsonschema is not installed";
}

// What the schema says of the document: "" when it is valid, else each
// failure on a line.
std::string schemaFailures(const std::string& document) {
  static const char kCheck[] =
      "import json, sys, jsonschema\n"
      "schema = json.load(open(sys.argv[1]))\n"
      "jsonschema.Draft202012Validator.check_schema(schema)\n"
      "errors = jsonschema.Draft202012Validator(schema).iter_errors(json.loads(sys.stdin.read()))\n"
      "for e in errors: print(list(e.absolute_path), e.message)\n";
  ChildSpec spec;
  spec.file = "/usr/bin/python3";
  spec.argv = {"python3", "-c", kCheck, SSLPULL_REPORT_SCHEMA};
  spec.stdin_data = document;
  ChildResult r = runChild(spec);
  if (r.exitCode() != 0) return "the check failed: " + r.err;
  return r.out;
}

// The lines of a PEM text that carry its bytes, and all of them joined: none
// may show up in a report.
std::vector<std::string> keyMaterial(const std::string& pem) {
  std::vector<std::string> pieces;
  std::string joined;
  size_t at = 0;
  for (size_t end; (end = pem.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = pem.substr(at, end - at);
    if (line.starts_with("-----") || line.size() < 16) continue;
    pieces.push_back(line);
    joined += line;
  }
  if (at < pem.size() && pem.size() - at >= 16 && !pem.substr(at).starts_with("-----"))
    pieces.push_back(pem.substr(at));
  pieces.push_back(joined);
  return pieces;
}

class JsonTest : public StandInPanelTest {
 protected:
  void SetUp() override {
    StandInPanelTest::SetUp();
    if (std::string why = schemaCheckUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  void answer(const std::string& domain, const std::string& reply) {
    const std::string path = dir_ / ("resposta-" + domain + ".yaml");
    writeTextFile(path, reply);
    panel_["FAKE_UAPI_REPLY@" + domain] = path;
  }
  void answer(const std::string& domain, const TestCertificate& certificate) {
    answer(domain, certificateReply(certificate));
    keys_.push_back(certificate.key);
  }

  ChildSpec spec(std::vector<std::string> args) const {
    args.push_back("-json");
    ChildSpec spec = program(std::move(args));
    spec.set_env.insert(panel_.begin(), panel_.end());
    return spec;
  }

  // Runs the child and reads its report, which must be the whole of its
  // standard output, one line, valid by the schema, and free of every key
  // answered.
  json report(const ChildSpec& child, ChildResult* result = nullptr) {
    ChildResult r = runChild(child);
    if (result) *result = r;
    EXPECT_FALSE(r.out.empty()) << r.err;
    if (r.out.empty()) return json();
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line, ended by a line feed:\n" << r.out;
    EXPECT_EQ(schemaFailures(r.out), "") << r.out;
    for (const std::string& key : keys_)
      for (const std::string& piece : keyMaterial(key))
        EXPECT_EQ(r.out.find(piece), std::string::npos) << "key material: " << piece;
    json document = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << r.out;
    if (!document.is_discarded()) {
      // A run that ends by a stop signal says which; otherwise its status.
      if (document["signal"].is_null())
        EXPECT_EQ(document["exit_status"], r.exitCode()) << r.out;
      else
        EXPECT_EQ(document["signal"], r.signal()) << r.out;
    }
    return document;
  }
  json report(std::vector<std::string> args, ChildResult* result = nullptr) {
    return report(spec(std::move(args)), result);
  }

  std::string outDir(const std::string& name = "out") const { return dir_ / name; }

  std::map<std::string, std::string> panel_;
  std::vector<std::string> keys_;
};

// The changes of a domain's files, "kind=change" each, in order.
std::string changes(const json& domain) {
  std::string text;
  for (const json& file : domain["files"])
    text += file["kind"].get<std::string>() + "=" + file["change"].get<std::string>() + " ";
  return text;
}

// What openssl says of a certificate: "-serial", "-fingerprint -sha256" ...
std::string opensslSays(const std::string& crt, std::vector<std::string> what) {
  ChildSpec spec;
  spec.file = "/usr/bin/openssl";
  spec.argv = {"openssl", "x509", "-noout"};
  spec.argv.insert(spec.argv.end(), what.begin(), what.end());
  spec.stdin_data = crt;
  ChildResult r = runChild(spec);
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  std::string out = r.out.substr(r.out.find('=') + 1);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(JsonTest, AWrittenSetTellsItsFilesAndItsCertificate) {
  const TestCertificate& certificate =
      testCertificate({.key_type = "rsa:2048", .names = {kA, "www.a.com"}, .days_left = 40});
  answer(kA, certificate);
  ChildResult r;
  json doc = report({"-domain", kA, "-path", "out", "-fullchain", "-pem"}, &r);
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(doc["format"], 1);
  EXPECT_EQ(doc["program_version"], EXPECTED_VERSION);
  const time_t started = doc["started"]["unix"].get<time_t>();
  EXPECT_LE(std::abs(started - time(nullptr)), 60);
  char stamp[32];
  struct tm tm;
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&started, &tm));
  EXPECT_EQ(doc["started"]["time"], stamp);
  EXPECT_EQ(doc["output_directory"], "out");
  EXPECT_EQ(doc["dry_run"], false);
  EXPECT_EQ(doc["error"], nullptr);
  EXPECT_EQ(doc["command"], nullptr);
  ASSERT_EQ(doc["domains"].size(), 1u);
  const json& a = doc["domains"][0];
  EXPECT_EQ(a["domain"], kA);
  EXPECT_EQ(a["result"], "written");
  EXPECT_EQ(a["error"], nullptr);
  EXPECT_EQ(changes(a), "crt=created ca-bundle=created key=created fullchain=created pem=created ");
  EXPECT_EQ(a["files"][0]["path"], "out/a.com.crt");
  EXPECT_EQ(a["files"][3]["path"], "out/a.com.fullchain.crt");
  EXPECT_EQ(a["warnings"], json::array());
  EXPECT_EQ(a["alarm"], nullptr);

  const json& c = a["certificate"];
  EXPECT_EQ(c["common_name"], kA);
  EXPECT_EQ(c["dns_names"], json({kA, "www.a.com"}));
  EXPECT_EQ(c["issuer"], "CN=CA de teste");
  EXPECT_EQ(c["serial"], opensslSays(certificate.crt, {"-serial"}));
  std::string fingerprint = opensslSays(certificate.crt, {"-fingerprint", "-sha256"});
  std::erase(fingerprint, ':');
  std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(), ::tolower);
  EXPECT_EQ(c["sha256"], fingerprint);
  EXPECT_EQ(c["not_after"]["unix"], certificate.not_after);
  EXPECT_LT(c["not_before"]["unix"].get<time_t>(), started);
  EXPECT_EQ(c["days_left"], (certificate.not_after - started) / 86400);
  EXPECT_TRUE(c["days_left"] == 39 || c["days_left"] == 40) << c;
  EXPECT_EQ(c["key_type"], "rsa");
  EXPECT_EQ(c["key_bits"], 2048);
  EXPECT_EQ(c["key_curve"], nullptr);
}

TEST_F(JsonTest, ARunAgainFindsTheSetUnchangedAndARenewalReplacesIt) {
  answer(kA, current(kA));
  report({"-domain", kA, "-path", "out"});
  json again = report({"-domain", kA, "-path", "out"});
  EXPECT_EQ(again["domains"][0]["result"], "unchanged");
  EXPECT_EQ(changes(again["domains"][0]), "crt=unchanged ca-bundle=unchanged key=unchanged ");
  EXPECT_EQ(again["domains"][0]["certificate"]["key_type"], "ec");
  EXPECT_EQ(again["domains"][0]["certificate"]["key_curve"], "secp256r1");

  answer(kA, renewed(kA));
  json renewal = report({"-domain", kA, "-path", "out"});
  EXPECT_EQ(renewal["domains"][0]["result"], "written");
  // The same CA: its bundle stays.
  EXPECT_EQ(changes(renewal["domains"][0]), "crt=replaced ca-bundle=unchanged key=replaced ");
  EXPECT_EQ(renewal["domains"][0]["certificate"]["not_after"]["unix"], renewed(kA).not_after);
}

// Three domains, the second failing in each way a domain can: its code, its
// line as the run without -json shows it, and the others written.
TEST_F(JsonTest, OneDomainFailsWithItsCodeAndTheOthersAreWritten) {
  const TestCertificate& other = testCertificate({.names = {"outro.example"}});
  const struct {
    const char* code;
    std::string reply;
    std::map<std::string, std::string> env = {};
    std::string line;
    bool has_certificate = false;
    bool bundle_is_a_directory = false;
  } cases[] = {
      {.code = "panel_exit_status",
       .reply = certificateReply(current(kB)),
       .env = {{std::string("FAKE_UAPI_END@") + kB, "exit:3"}},
       .line = "Erro retornado exit status 3"},
      {.code = "panel_signal",
       .reply = certificateReply(current(kB)),
       .env = {{std::string("FAKE_UAPI_END@") + kB, "signal:9"}},
       .line = "Erro retornado signal: killed"},
      {.code = "no_key", .reply = kNothingFoundReply, .line = "Não há certificado neste domínio"},
      {.code = "panel_reply_invalid",
       .reply = "result: [\n",
       .line = "Erro retornado yaml: line 2: did not find expected node content"},
      {.code = "key_mismatch",
       .reply = panelReply("~", literalBlock(current(kB).crt), literalBlock(other.key)),
       .line = kKeyNotOfCertificate,
       .has_certificate = true},
      {.code = "certificate_unreadable",
       .reply = panelReply("~",
                           literalBlock("-----BEGIN CERTIFICATE-----\nAAAA\n-----END "
                                        "CERTIFICATE-----\n"),
                           literalBlock(current(kB).key)),
       .line = kCertificateUnreadable},
      {.code = "write_failed",
       .reply = certificateReply(current(kB)),
       .line = "Erro retornado open out/b.com.ca-bundle: is a directory",
       .has_certificate = true,
       .bundle_is_a_directory = true},
  };
  keys_.push_back(other.key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TempDir scratch;
    answer(kA, current(kA));
    answer(kB, c.reply);
    keys_.push_back(current(kB).key);
    answer(kC, current(kC));
    ChildSpec child = spec({"-domain", "a.com,b.com,c.com", "-path", scratch / "out"});
    for (const auto& [name, value] : c.env) child.set_env[name] = value;
    if (c.bundle_is_a_directory) {
      child.argv[4] = "out";
      child.cwd = dir_.path();
      std::filesystem::remove_all(dir_ / "out");
      ASSERT_EQ(mkdir((dir_ / "out").c_str(), 0755), 0);
      ASSERT_EQ(mkdir((dir_ / "out/b.com.ca-bundle").c_str(), 0755), 0);
    }
    ChildResult r;
    json doc = report(child, &r);
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(doc["error"], nullptr);
    ASSERT_EQ(doc["domains"].size(), 3u) << r.out;
    EXPECT_EQ(doc["domains"][0]["result"], "written");
    EXPECT_EQ(doc["domains"][2]["result"], "written");
    const json& b = doc["domains"][1];
    EXPECT_EQ(b["domain"], kB);
    EXPECT_EQ(b["result"], "failed");
    EXPECT_EQ(b["error"]["code"], c.code);
    EXPECT_EQ(b["error"]["line"], c.line);
    EXPECT_EQ(b["error"]["panel_reason"], nullptr);
    EXPECT_EQ(b["certificate"] != nullptr, c.has_certificate) << b;
    // A set refused by the check has no files; one whose write failed keeps
    // them as they were.
    EXPECT_EQ(changes(b),
              c.bundle_is_a_directory ? "crt=unchanged ca-bundle=unchanged key=unchanged " : "");
  }
}

TEST_F(JsonTest, APanelThatCannotStartFailsEveryDomain) {
  ASSERT_EQ(unlink((dir_ / "uapi").c_str()), 0);
  ChildResult r;
  json doc = report({"-domain", "a.com,b.com", "-path", "out"}, &r);
  EXPECT_EQ(r.exitCode(), 1);
  for (const json& domain : doc["domains"]) {
    EXPECT_EQ(domain["result"], "failed");
    EXPECT_EQ(domain["error"]["code"], "panel_start_failed");
    EXPECT_EQ(domain["error"]["line"],
              "Erro retornado fork/exec ./uapi: no such file or directory");
  }
}

// Failures that end the run as a whole: the run's error, each domain failed
// with it, and the line on standard error only where it went before.
TEST_F(JsonTest, ARunEndedBeforeItsDomainsStillWritesItsReport) {
  writeTextFile(dir_ / "arquivo", "x");
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* code;
    std::string line;
    std::vector<std::string> domains;
  } cases[] = {
      {"no domain",
       {"-path", "out"},
       "domain_missing",
       kHintText.substr(0, kHintText.size() - 1),
       {}},
      {"a domain that names no file",
       {"-domain", "a.com,x/y"},
       "domain_name_invalid",
       "O domínio \"x/y\" não serve como nome de arquivo: não pode conter \"/\" nem caracteres de "
       "controle, nem ser \".\" ou \"..\"; nenhum arquivo foi alterado",
       {kA, "x/y"}},
      {"a -path that cannot be made",
       {"-domain", kA, "-path", "arquivo/sub"},
       "directory_failed",
       kPathText.substr(0, kPathText.size() - 1),
       {kA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult r;
    json doc = report(c.args, &r);
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(doc["error"]["code"], c.code);
    EXPECT_EQ(doc["error"]["line"], c.line);
    EXPECT_EQ(doc["output_directory"], nullptr);
    ASSERT_EQ(doc["domains"].size(), c.domains.size());
    for (size_t i = 0; i < c.domains.size(); ++i) {
      EXPECT_EQ(doc["domains"][i]["domain"], c.domains[i]);
      EXPECT_EQ(doc["domains"][i]["result"], "failed");
      EXPECT_EQ(doc["domains"][i]["error"], doc["error"]);
    }
  }
  EXPECT_EQ(calls(), "0\n") << "the panel was never asked";
}

TEST_F(JsonTest, VersionIsAReportToo) {
  ChildResult r;
  json doc = report({"-version", "-domain", kA, "-exec", "true"}, &r);
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(doc["program_version"], EXPECTED_VERSION);
  EXPECT_EQ(doc["error"], nullptr);
  EXPECT_EQ(doc["domains"], json::array());
  EXPECT_EQ(doc["command"], nullptr);
  EXPECT_EQ(calls(), "0\n");
}

TEST_F(JsonTest, AnUnknownHomeIsReportedAndLoggedOnStandardError) {
  if (auto why = userDatabaseUnavailable()) GTEST_SKIP() << *why;
  FakeUser absent;
  absent.present = false;
  ChildSpec child = spec({"-domain", kA});
  child.passwd = fakeUserDatabase(dir_, absent);
  ChildResult r;
  json doc = report(child, &r);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(doc["error"]["code"], "home_unreadable");
  const std::string line = doc["error"]["line"];
  EXPECT_TRUE(line.starts_with("user: unknown userid ")) << line;
  EXPECT_TRUE(r.err.ends_with(" " + line + "\n")) << r.err;
  EXPECT_EQ(doc["domains"][0]["error"]["code"], "home_unreadable");
}

TEST_F(JsonTest, ALockThatFailsFailsTheDomainsItHeldBack) {
  if (std::string why = straceUnusable(); !why.empty()) GTEST_SKIP() << why;
  answer(kA, current(kA));
  answer(kB, kNothingFoundReply);
  const ChildSpec child =
      underStrace(spec({"-domain", "a.com,b.com", "-path", "out"}), "inject=flock:error=EIO");
  ChildResult r;
  json doc = report(child, &r);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(doc["error"]["code"], "lock_failed");
  EXPECT_EQ(doc["error"]["line"], "Erro retornado lock out: input/output error");
  EXPECT_EQ(doc["domains"][0]["result"], "failed");
  EXPECT_EQ(doc["domains"][0]["error"]["code"], "lock_failed");
  EXPECT_EQ(changes(doc["domains"][0]), "crt=unchanged ca-bundle=unchanged key=unchanged ");
  EXPECT_EQ(doc["domains"][1]["error"]["code"], "no_key") << "its own failure kept";
  EXPECT_FALSE(pathExists(dir_ / "out/a.com.crt"));
}

// A disk error met while writing: the domain fails with write_failed and the
// system's error, its old set kept, and the report says its files unchanged.
TEST_F(JsonTest, ADiskErrorFailsTheDomainAndKeepsItsOldSet) {
  if (std::string why = straceUnusable(); !why.empty()) GTEST_SKIP() << why;
  answer(kA, current(kA));
  report({"-domain", kA, "-path", "out"});
  const std::string before = readFile(dir_ / "out/a.com.crt");
  answer(kA, renewed(kA));
  const ChildSpec child =
      underStrace(spec({"-domain", kA, "-path", "out"}), "inject=fsync:error=ENOSPC:when=1");
  ChildResult r;
  json doc = report(child, &r);
  EXPECT_EQ(r.exitCode(), 1);
  const json& a = doc["domains"][0];
  EXPECT_EQ(a["result"], "failed");
  EXPECT_EQ(a["error"]["code"], "write_failed");
  EXPECT_EQ(a["error"]["line"], "Erro retornado write out/a.com.crt: no space left on device");
  EXPECT_EQ(changes(a), "crt=unchanged ca-bundle=unchanged key=unchanged ");
  EXPECT_EQ(a["certificate"]["not_after"]["unix"], renewed(kA).not_after)
      << "the answer's certificate, though not written";
  EXPECT_EQ(readFile(dir_ / "out/a.com.crt"), before);
}

TEST_F(JsonTest, ADryRunSaysWhatARunWouldDo) {
  answer(kA, current(kA));
  answer(kB, current(kB));
  report({"-domain", kA, "-path", "out"});
  ChildResult r;
  json doc = report({"-domain", "a.com,b.com", "-path", "out", "-dry-run", "-exec", "true"}, &r);
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(doc["dry_run"], true);
  EXPECT_EQ(doc["domains"][0]["result"], "would_leave_unchanged");
  EXPECT_EQ(changes(doc["domains"][0]), "crt=unchanged ca-bundle=unchanged key=unchanged ");
  EXPECT_EQ(doc["domains"][1]["result"], "would_write");
  EXPECT_EQ(changes(doc["domains"][1]), "crt=created ca-bundle=created key=created ");
  EXPECT_EQ(doc["command"]["ran"], false);
  EXPECT_EQ(doc["command"]["would_run"], true);
  EXPECT_EQ(doc["command"]["reason"], "dry_run");
  EXPECT_FALSE(pathExists(dir_ / "out/b.com.crt"));

  // Into a directory that is not there yet: every file would be created in it.
  json fresh = report({"-domain", kA, "-path", "novo", "-dry-run"});
  EXPECT_EQ(changes(fresh["domains"][0]), "crt=created ca-bundle=created key=created ");
  EXPECT_FALSE(pathExists(dir_ / "novo"));
}

// The command: why it ran or not, how it ended, and the reload owed after.
TEST_F(JsonTest, TheCommandsRunAndTheReloadOwed) {
  answer(kA, current(kA));
  const std::string log = dir_ / "log";
  const struct {
    const char* what;
    bool renew;
    std::string command;
    int status;
    bool ran;
    const char* reason;
    std::optional<int> exit_status;
    std::optional<int> signal;
    const char* error;
    bool owed_after;
  } cases[] = {
      {"first run", true, "echo ran >>" + log, 0, true, "files_changed", 0, {}, nullptr, false},
      {"nothing changed",
       false,
       "echo ran >>" + log,
       0,
       false,
       "nothing_changed",
       {},
       {},
       nullptr,
       false},
      {"a command that fails",
       true,
       "exit 7",
       1,
       true,
       "files_changed",
       7,
       {},
       "command_exit_status",
       true},
      {"the reload owed, nothing changed, killed",
       false,
       "kill -TERM $$",
       1,
       true,
       "reload_owed",
       {},
       15,
       "command_signal",
       true},
      {"the reload owed and paid",
       false,
       "echo ran >>" + log,
       0,
       true,
       "reload_owed",
       0,
       {},
       nullptr,
       false},
  };
  // One command text for every run, as a crontab line keeps it, so that what
  // one run owes is the next one's to pay; what it does is the script's.
  const std::string script = dir_ / "reload.sh";
  const std::string command = ". " + script;
  // Whether a marker of an owed reload stands in out/, whatever its name.
  auto markerStands = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "out"))
      if (entry.path().filename().string().rfind(kMarker, 0) == 0) return true;
    return false;
  };
  int turn = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.renew) answer(kA, ++turn % 2 ? current(kA) : renewed(kA));
    writeTextFile(script, c.command + "\n");
    ChildResult r;
    json doc = report({"-domain", kA, "-path", "out", "-exec", command}, &r);
    EXPECT_EQ(r.exitCode(), c.status) << r.out;
    const json& command = doc["command"];
    EXPECT_EQ(command["ran"], c.ran);
    EXPECT_EQ(command["would_run"], false);
    EXPECT_EQ(command["reason"], c.reason);
    EXPECT_EQ(command["exit_status"], c.exit_status ? json(*c.exit_status) : json(nullptr));
    EXPECT_EQ(command["signal"], c.signal ? json(*c.signal) : json(nullptr));
    EXPECT_EQ(command["timed_out"], false);
    EXPECT_EQ(command["error"] == nullptr ? "" : command["error"]["code"].get<std::string>(),
              c.error ? c.error : "");
    EXPECT_EQ(command["reload_owed_after"], c.owed_after);
    EXPECT_EQ(markerStands(), c.owed_after);
  }
  EXPECT_EQ(readFile(log), "ran\nran\n");
}

// The command writes on the run's standard error, so that the report stays
// the whole of its standard output.
// A stop signal during the command reaches its group, and the run, ended by
// it, still leaves its document, which says so.
TEST_F(JsonTest, ASignalDuringTheCommandIsInTheDocument) {
  answer(kA, current(kA));
  const std::string pid_file = dir_ / "cmd.pid";
  ChildSpec child = spec({"-domain", kA, "-path", "out", "-exec",
                          "echo $$ > cmd.pid.new; mv cmd.pid.new cmd.pid; sleep 60"});
  child.while_running = [pid_file](pid_t pid) {
    for (int i = 0; i < 2000 && !pathExists(pid_file); ++i) usleep(5000);
    kill(pid, SIGTERM);
  };
  ChildResult r;
  json doc = report(child, &r);
  EXPECT_EQ(r.signal(), SIGTERM) << r.out << r.err;
  EXPECT_EQ(doc["signal"], SIGTERM);
  EXPECT_EQ(doc["domains"][0]["result"], "written");
  EXPECT_EQ(doc["command"]["ran"], true);
  EXPECT_EQ(doc["command"]["signal"], SIGTERM);
  EXPECT_EQ(doc["command"]["reload_owed_after"], true);
}

// The run's own lines, of no one domain, have their place too: here what
// stands at the command's marker name, a directory, which is no marker.
TEST_F(JsonTest, TheRunsOwnWarnings) {
  answer(kA, current(kA));
  const std::string command = "exit 1";
  ChildResult first;
  report({"-domain", kA, "-path", "out", "-exec", command}, &first);
  EXPECT_EQ(first.exitCode(), 1);
  std::string marker;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "out"))
    if (entry.path().filename().string().rfind(kMarker, 0) == 0) marker = entry.path();
  ASSERT_FALSE(marker.empty()) << "the failed command left no marker";
  ASSERT_EQ(unlink(marker.c_str()), 0);
  ASSERT_EQ(mkdir(marker.c_str(), 0700), 0);
  answer(kA, renewed(kA));
  ChildResult r;
  json doc = report({"-domain", kA, "-path", "out", "-exec", command}, &r);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_TRUE(doc["error"].is_null()) << doc;
  EXPECT_EQ(doc["domains"][0]["result"], "written");
  ASSERT_EQ(doc["warnings"].size(), 1u) << doc;
  EXPECT_EQ(doc["warnings"][0]["code"], "reload_marker_refused");
  const std::string line = doc["warnings"][0]["line"];
  const std::string named = "out/" + std::filesystem::path(marker).filename().string();
  EXPECT_TRUE(line.starts_with("A recarga pendente não pôde ser registrada: " + named)) << line;
}

TEST_F(JsonTest, TheCommandsOutputGoesToStandardError) {
  answer(kA, current(kA));
  ChildResult r;
  json doc = report({"-domain", kA, "-path", "out", "-exec", "echo saida; echo erro >&2"}, &r);
  EXPECT_EQ(doc["command"]["exit_status"], 0);
  EXPECT_EQ(r.err, "saida\nerro\n");
}

TEST_F(JsonTest, WarningsAndTheAlarmCarryTheirCodes) {
  const TestCertificate& expired = testCertificate({.names = {"outro.example"}, .days_left = -3});
  answer(kA, expired);
  ChildResult r;
  json doc = report({"-domain", kA, "-path", "out", "-warn-days", "10"}, &r);
  EXPECT_EQ(r.exitCode(), 3);
  EXPECT_EQ(doc["warn_days"], 10);
  const json& a = doc["domains"][0];
  EXPECT_EQ(a["result"], "written");
  ASSERT_EQ(a["warnings"].size(), 2u) << a;
  EXPECT_EQ(a["warnings"][0]["code"], "certificate_expired");
  EXPECT_EQ(a["warnings"][0]["line"], expiredOn(expired.not_after));
  EXPECT_EQ(a["warnings"][1]["code"], "domain_not_covered");
  EXPECT_EQ(a["warnings"][1]["line"], notCovered(kA));
  // An ended certificate is said once, by its warning: no alarm repeats it.
  EXPECT_TRUE(a["alarm"].is_null()) << a;
  EXPECT_EQ(a["certificate"]["days_left"], -3);
}

// The writer's own warnings (here a key that was more open than the rule
// allows) are codes of the document too, valid by the schema.
TEST_F(JsonTest, TheWritersWarningCarriesItsCode) {
  answer(kA, current(kA));
  report({"-domain", kA, "-path", "out"});
  const std::string key = std::string("out/") + kA + ".key";
  ASSERT_EQ(chmod((dir_ / key).c_str(), 0644), 0);
  answer(kA, renewed(kA));
  json doc = report({"-domain", kA, "-path", "out"});
  const json& a = doc["domains"][0];
  ASSERT_EQ(a["warnings"].size(), 1u) << a;
  EXPECT_EQ(a["warnings"][0]["code"], "output_file");
  EXPECT_EQ(a["warnings"][0]["line"], keyNarrowed(key, "0644", "0640", "")) << a;
}

TEST_F(JsonTest, TheAlarmOfACertificateNearItsEnd) {
  const TestCertificate& ending = testCertificate({.names = {kA}, .days_left = 5});
  answer(kA, ending);
  ChildResult r;
  json doc = report({"-domain", kA, "-path", "out", "-warn-days", "10"}, &r);
  EXPECT_EQ(r.exitCode(), 3);
  const json& a = doc["domains"][0];
  EXPECT_EQ(a["warnings"].size(), 0u) << a;
  ASSERT_FALSE(a["alarm"].is_null()) << a;
  const std::string alarm = a["alarm"]["line"];
  EXPECT_TRUE(alarm.starts_with("Aviso: o certificado vence em ")) << alarm;
  EXPECT_NE(alarm.find("(faltam "), std::string::npos) << alarm;
}

// Text from outside in any field: control characters escaped, bytes that are
// no UTF-8 given as U+FFFD, the document valid all the same.
TEST_F(JsonTest, ControlCharactersAndBytesThatAreNoUtf8) {
  const std::string control = "a\x1b[2J\x01.com";
  const std::string latin1 = "caf\xe9.com";
  const std::string utf8 = "ação.com";
  answer(latin1, current(kA));
  answer(utf8, current(kA));
  ChildResult r;
  json doc = report({"-domain", latin1 + "," + utf8, "-path", "out"}, &r);
  EXPECT_EQ(doc["domains"][0]["domain"], "caf\xef\xbf\xbd.com");
  EXPECT_EQ(doc["domains"][0]["warnings"][0]["line"],
            "Aviso: o certificado não cobre o domínio caf\xef\xbf\xbd.com; confira no painel o "
            "certificado instalado para o domínio");
  EXPECT_EQ(doc["domains"][1]["domain"], utf8);
  EXPECT_EQ(doc["domains"][1]["files"][0]["path"], "out/" + utf8 + ".crt");

  json refused = report({"-domain", control}, &r);
  EXPECT_EQ(refused["domains"][0]["domain"], control);
  for (char ch : r.out.substr(0, r.out.size() - 1))
    EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "a raw control character";
  EXPECT_NE(r.out.find("\\u001b[2J\\u0001"), std::string::npos) << r.out;
}

TEST_F(JsonTest, NoKeyMaterialInAnyForm) {
  // Keys in every form the check takes, written, previewed and refused; the
  // fixture searches each report for every line of each.
  const TestCertificate& rsa =
      testCertificate({.key_type = "rsa:2048", .names = {kA}, .key_format = "pkcs1"});
  const TestCertificate& sec1 = testCertificate({.names = {kB}, .key_format = "sec1"});
  const TestCertificate& other = testCertificate({.names = {"outro.example"}});
  answer(kA, rsa);
  answer(kB, sec1);
  answer(kC, panelReply("~", literalBlock(current(kC).crt), literalBlock(other.key)));
  keys_.push_back(other.key);
  keys_.push_back(current(kC).key);
  ASSERT_FALSE(keyMaterial(rsa.key).empty());
  json written = report({"-domain", "a.com,b.com,c.com", "-path", "out", "-pem", "-fullchain"});
  EXPECT_EQ(written["domains"][2]["error"]["code"], "key_mismatch");
  report({"-domain", "a.com,b.com,c.com", "-path", "out", "-pem", "-dry-run"});

  // A reply that does not decode, quoting the key in its error line: the
  // report leaves the quoted text out.
  std::string quoted;
  for (char ch : current(kC).key) quoted += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  answer(kC, "result:\n  data:\n    crt: !!int \"" + quoted + "\"\n    key: k\n");
  json undecoded = report({"-domain", kC, "-path", "out"});
  EXPECT_EQ(undecoded["domains"][0]["error"]["code"], "panel_reply_invalid");
  EXPECT_EQ(undecoded["domains"][0]["error"]["line"],
            "Erro retornado yaml: cannot decode !!str `...` as a !!int");
}

TEST_F(JsonTest, RunningOutOfMemoryStillWritesAReport) {
#if defined(SSLPULL_SANITIZED)
  GTEST_SKIP() << "a sanitizer build reserves more address space than the limit allows";
#endif
  // A reply just under the size the program takes, whose key is more than
  // a small address space holds once decoded: the limits are walked upward
  // until one lets the run start and then runs it out of memory.
  std::string reply = "result:\n  data:\n    crt: c\n    key: |\n";
  const std::string line = "      " + std::string(64, 'A') + "\n";
  while (reply.size() + line.size() < 1000 * 1024) reply += line;
  writeTextFile(dir_ / "reply.yaml", reply);

  bool ran_out = false;
  for (size_t limit_kib = 1024; limit_kib <= 32 * 1024 && !ran_out; limit_kib += 512) {
    SCOPED_TRACE("ulimit -v " + std::to_string(limit_kib));
    ChildResult r = runChild(underAddressLimit(spec({"-domain", "d", "-path", "out"}), limit_kib));
    // Too little to start the program, or the panel tool.
    if (r.exitCode() != 1 || r.out.find("fork/exec") != std::string::npos) continue;
    if (r.out.find("out_of_memory") == std::string::npos) continue;
    EXPECT_EQ(schemaFailures(r.out), "") << r.out;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["error"]["code"], "out_of_memory");
    EXPECT_EQ(doc["error"]["line"],
              "Memória insuficiente: a execução foi interrompida antes de terminar; nenhum "
              "arquivo ficou gravado pela metade");
    EXPECT_EQ(doc["output_directory"], "out");
    EXPECT_EQ(doc["domains"], json::array());
    ran_out = true;
  }
  EXPECT_TRUE(ran_out) << "no limit made the run run out of memory";
}

}  // namespace
