// The whole program run as a child process: its lines, statuses and files.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "sample_reply.h"
#include "test_support.h"

namespace {

const char kRule[] = "-----------------------------------------------------\n";

std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -domain string\n"
         "    \tInforme o nome do domínio\n"
         "  -path string\n"
         "    \tInforme o diretório para armazenar as chaves, do contrário, ficarão em "
         "ssl/personal\n";
}

std::string report(const std::string& dir, const std::string& home) {
  return std::string(kRule) + "Arquivos .crt e .key criados em " + dir +
         "\n"
         "Informações importantes:\n"
         "1. Seu usuário fica em " +
         home +
         ".\n"
         "2. Diretório personalizado é criado onde se encontra.\n" +
         kRule;
}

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

std::string realHome() {
  struct passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

const char kHints[] =
    "Utilize a flag -domain obrigatoriamente, exemplo:\n"
    "sslpull -domain=exemplo.com.br\n";

// Each run gets a scratch working directory holding ./uapi, a shell stand-in
// for the panel that answers with reply.yaml, or on a chosen call fails.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTextFile(dir_ / "reply.yaml", kSampleReply);
    panelScript("exec cat reply.yaml");
  }

  void panelScript(const std::string& body) {
    writeTextFile(dir_ / "uapi",
                  "#!/bin/sh\n"
                  "n=$(cat calls 2>/dev/null || echo 0); n=$((n+1)); echo $n > calls\n" +
                      body + "\n",
                  0755);
  }

  // passwd: a user database to run with (fakeUserDatabase), or empty for the
  // machine's own.
  ChildResult run(std::vector<std::string> args, std::string passwd = "") {
    ChildSpec spec;
    spec.file = sslpullUnderTestBin();
    spec.argv = {"sslpull"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = dir_.path();
    spec.passwd = std::move(passwd);
    return runChild(spec);
  }

  std::string calls() { return pathExists(dir_ / "calls") ? readFile(dir_ / "calls") : "0\n"; }

  TempDir dir_;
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
    EXPECT_EQ(r.err, c.message + usage("sslpull"));
  }
  EXPECT_EQ(calls(), "0\n") << "nothing runs after a bad command line";
}

TEST_F(ProgramTest, UsageNamesArgvZeroAsInvoked) {
  for (const std::string name : {"./sslpull", "/usr/local/bin/sslpull", "x"}) {
    ChildSpec spec;
    spec.file = sslpullUnderTestBin();
    spec.argv = {name, "-h"};
    ChildResult r = runChild(spec);
    EXPECT_EQ(r.exitCode(), 2);
    EXPECT_EQ(r.err, usage(name));
  }
}

TEST_F(ProgramTest, MissingDomainHintsComeBeforeAnyLookup) {
  if (auto why = userDatabaseUnavailable()) GTEST_SKIP() << *why;
  const std::string no_user = fakeUserDatabase(dir_, absentUser());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"-domain="}, {"-domain", ""}, {"-path", "p"}, {"x", "-domain", "d"},
           {"-domain=", "--", "-domain", "b"}}) {
    ChildResult r = run(args, no_user);
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, kHints);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(pathExists(dir_ / "p"));
}

TEST_F(ProgramTest, EmptyArgumentVector) {
  ChildSpec spec;
  spec.file = sslpullUnderTestBin();
  ChildResult r = runChild(spec);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, kHints);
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
  for (const auto& args : std::vector<std::vector<std::string>>{{"-domain", "d.com"},
                                                                {"-domain", "d.com", "-path", "p"}}) {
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
  ChildSpec spec;
  spec.file = sslpullUnderTestBin();
  spec.argv = {"sslpull", "-domain", "d.com", "-path", "p"};
  spec.cwd = dir_.path();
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
                "outra:x:" + std::to_string(getuid() + 1) + ":0::/home/outra:/bin/sh\n"
                "conta:x:" + id + ":0::/home/primeira:/bin/sh\n"
                "conta2:x:" + id + ":0::/home/segunda:/bin/sh\n");
  ChildResult r = run({"-domain", "d", "-path", "out"}, dir_ / "passwd");
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\n" + report("out", "/home/primeira"));
}

TEST_F(ProgramTest, NormalRunIntoTheDefaultDirectory) {
  if (auto why = userDatabaseUnavailable()) GTEST_SKIP() << *why;
  std::string home = dir_ / "home";
  mkdir(home.c_str(), 0755);
  ChildResult r = run({"-domain", "exemplo.com"}, fakeUserDatabase(dir_, userWithHome(home)));
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\n" + report(home + "/ssl/personal", home));
  std::string out = home + "/ssl/personal";
  EXPECT_EQ(readFile(out + "/exemplo.com.crt"), kSampleCrt);
  EXPECT_EQ(readFile(out + "/exemplo.com.key"), kSampleKey);
  EXPECT_EQ(fileMode(home + "/ssl"), 0740 & ~0022);
  EXPECT_EQ(fileMode(out), 0740 & ~0022);
  EXPECT_EQ(calls(), "2\n") << "one panel query per file";
}

TEST_F(ProgramTest, DefaultDirectoryThatCannotBeMade) {
  if (auto why = userDatabaseUnavailable()) GTEST_SKIP() << *why;
  writeTextFile(dir_ / "home", "a file where the home should be");
  ChildResult r = run({"-domain", "d"}, fakeUserDatabase(dir_, userWithHome(dir_ / "home")));
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "Houve um problema ao criar o diretório personal em " + (dir_ / "home") +
                       "/ssl/personal\n");
}

TEST_F(ProgramTest, EmptyHomeWithAPath) {
  if (auto why = userDatabaseUnavailable()) GTEST_SKIP() << *why;
  ChildResult r = run({"-domain", "d", "-path", "certs"}, fakeUserDatabase(dir_, userWithHome("")));
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\n" + report("certs", ""));
}

TEST_F(ProgramTest, RelativePathIsMadeBelowTheWorkingDirectoryAndShownUnchanged) {
  ChildResult r = run({"--domain=d.com", "--path=certs//novo/"});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\n" + report("certs//novo/", realHome()));
  EXPECT_EQ(readFile(dir_ / "certs/novo/d.com.crt"), kSampleCrt);
  EXPECT_EQ(readFile(dir_ / "certs/novo/d.com.key"), kSampleKey);
  EXPECT_EQ(fileMode(dir_ / "certs/novo/d.com.crt"), 0644 & ~0022);
  EXPECT_EQ(fileMode(dir_ / "certs/novo/d.com.key"), 0600);
}

TEST_F(ProgramTest, PathThatIsNoDirectory) {
  writeTextFile(dir_ / "f", "keep me");
  ChildResult r = run({"-domain", "d", "-path", "f"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out,
            "A flag -path deve contar um caminho de diretório\n"
            "O diretório será criado, caso não exista, dentro do local onde se encontrar\n"
            "Coloque o caminho do diretório, ou diretórios. Por exemplo: pemstore\n");
  EXPECT_EQ(readFile(dir_ / "f"), "keep me");
  EXPECT_EQ(calls(), "0\n");
}

TEST_F(ProgramTest, OutputNameThatIsADirectory) {
  mkdir((dir_ / "out").c_str(), 0755);
  mkdir((dir_ / "out/d.crt").c_str(), 0755);
  ChildResult r = run({"-domain", "d", "-path", "out"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "Gerando CRT\nErro retornado open out/d.crt: is a directory\n");
}

TEST_F(ProgramTest, KeyFailureLeavesTheCertificate) {
  panelScript("if [ $n = 2 ]; then exit 3; fi\nexec cat reply.yaml");
  ChildResult r = run({"-domain", "d", "-path", "out"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\nErro retornado exit status 3\n");
  EXPECT_EQ(readFile(dir_ / "out/d.crt"), kSampleCrt);
  EXPECT_FALSE(pathExists(dir_ / "out/d.key"));
}

TEST_F(ProgramTest, ExistingFilesAreRewrittenAndKeepTheirModes) {
  mkdir((dir_ / "out").c_str(), 0755);
  writeTextFile(dir_ / "out/d.crt", std::string(10000, 'o'), 0600);
  writeTextFile(dir_ / "out/d.key", std::string(10000, 'o'), 0640);
  ChildResult r = run({"-domain", "d", "-path", "out"});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(readFile(dir_ / "out/d.crt"), kSampleCrt);
  EXPECT_EQ(readFile(dir_ / "out/d.key"), kSampleKey);
  EXPECT_EQ(fileMode(dir_ / "out/d.crt"), 0600);
  EXPECT_EQ(fileMode(dir_ / "out/d.key"), 0640);
}

TEST_F(ProgramTest, EmptyCertificateStillMakesAFile) {
  writeTextFile(dir_ / "reply.yaml", "result: {data: {crt: '', key: k}}\n");
  ChildResult r = run({"-domain", "d", "-path", "."});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(readFile(dir_ / "d.crt"), "");
  EXPECT_EQ(readFile(dir_ / "d.key"), "k");
}

TEST_F(ProgramTest, ReplyFailureLines) {
  const struct {
    const char* reply;
    std::string line;
  } cases[] = {
      {"", "Não há certificado neste domínio"},
      {"result: {data: {crt: c}}\n", "Não há certificado neste domínio"},
      {"Nothing here: at all\n---\nresult: {data: {key: k}}\n", "Não há certificado neste domínio"},
      {"result: {data: []}\n",
       "Erro retornado yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into API.Result.Data"},
      {"result: [\n", "Erro retornado yaml: line 2: did not find expected node content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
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
    ChildSpec spec;
    spec.file = sslpullUnderTestBin();
    spec.argv = {"sslpull", "-domain", "d", "-path", "out"};
    spec.cwd = dir_.path();
    spec.close_stdout_reader = true;
    spec.ignore_sigpipe = inherited_ignore;
    ChildResult r = runChild(spec);
    EXPECT_EQ(r.signal(), SIGPIPE);
    // It died on its first line, before any query or file.
    EXPECT_FALSE(pathExists(dir_ / "out/d.crt"));
    EXPECT_EQ(calls(), "0\n");

    spec.argv = {"sslpull", "-h"};
    spec.close_stdout_reader = false;
    spec.close_stderr_reader = true;
    r = runChild(spec);
    EXPECT_EQ(r.signal(), SIGPIPE) << "usage text to a standard error without reader";
  }
}

TEST_F(ProgramTest, UserEntryLargerThanTheFirstBuffer) {
  if (auto why = userDatabaseUnavailable()) GTEST_SKIP() << *why;
  // The lookup grows its buffer by doubling, up to 1 MiB.
  std::string long_home = "/" + std::string(100000, 'h');
  ChildResult r = run({"-domain", "d", "-path", "out"}, fakeUserDatabase(dir_, userWithHome(long_home)));
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\n" + report("out", long_home));

  std::string huge_home = "/" + std::string(1500000, 'h');
  r = run({"-domain", "d", "-path", "out"}, fakeUserDatabase(dir_, userWithHome(huge_home)));
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(isLogLine(r.err, "user: lookup userid " + std::to_string(getuid()) +
                                   ": internal buffer exceeds 1048576 bytes"))
      << r.err.substr(0, 200);
}

}  // namespace

// Fault runs: whatever happens to the panel or the disk mid-run, what was
// already written stays, and the failure is reported with its own line.
namespace {

TEST_F(ProgramTest, PanelStoppedAndContinuedMidRun) {
  panelScript("( sleep 0.3; kill -CONT $$ ) &\nkill -STOP $$\nexec cat reply.yaml");
  ChildResult r = run({"-domain", "d", "-path", "out"});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(readFile(dir_ / "out/d.key"), kSampleKey);
}

TEST_F(ProgramTest, PanelKilledMidReply) {
  panelScript("if [ $n = 2 ]; then head -c 60 reply.yaml; kill -KILL $$; fi\nexec cat reply.yaml");
  ChildResult r = run({"-domain", "d", "-path", "out"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\nErro retornado signal: killed\n");
  EXPECT_EQ(readFile(dir_ / "out/d.crt"), kSampleCrt);
  EXPECT_FALSE(pathExists(dir_ / "out/d.key"));
}

TEST_F(ProgramTest, PanelExitsWhileAGrandchildStillWritesTheReply) {
  // The key arrives only from the grandchild, after the panel has exited: a
  // program that stopped at the panel's exit would see no key.
  panelScript("head -n 9 reply.yaml\n( sleep 0.3; tail -n +10 reply.yaml ) &\nexit 0");
  ChildResult r = run({"-domain", "d", "-path", "out"});
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(readFile(dir_ / "out/d.key"), kSampleKey);
}

TEST_F(ProgramTest, FullDevice) {
  mkdir((dir_ / "out").c_str(), 0755);
  symlink("/dev/full", (dir_ / "out/d.key").c_str());
  ChildResult r = run({"-domain", "d", "-path", "out"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\nErro retornado write out/d.key: no space left on device\n");
  EXPECT_EQ(readFile(dir_ / "out/d.crt"), kSampleCrt);
}

// Root passes every permission check, so these run as an unprivileged user
// when the tests run as root.
class UnprivilegedProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    uid_ = unprivilegedUid();
    if (uid_) {
      chown(dir_.path().c_str(), *uid_, *uid_);
      chown((dir_ / "reply.yaml").c_str(), *uid_, *uid_);
    }
  }
  ChildResult runUnprivileged(std::vector<std::string> args) {
    ChildSpec spec;
    spec.file = sslpullUnderTestBin();
    spec.argv = {"sslpull"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = dir_.path();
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
  EXPECT_EQ(r.out, "Gerando CRT\nErro retornado open ro/d.crt: permission denied\n");
}

TEST_F(UnprivilegedProgramTest, DirectoryBecomesUnwritableBetweenTheFiles) {
  panelScript("if [ $n = 2 ]; then chmod 555 out; fi\nexec cat reply.yaml");
  if (uid_) chown((dir_ / "uapi").c_str(), *uid_, *uid_);
  ChildResult r = runUnprivileged({"-domain", "d", "-path", "out"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\nErro retornado open out/d.key: permission denied\n");
  EXPECT_EQ(readFile(dir_ / "out/d.crt"), kSampleCrt);
}

TEST_F(UnprivilegedProgramTest, PathThatMayNotBeCreated) {
  mkdir((dir_ / "locked").c_str(), 0555);
  if (uid_) chown((dir_ / "locked").c_str(), *uid_, *uid_);
  ChildResult r = runUnprivileged({"-domain", "d", "-path", "locked/certs"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "A flag -path deve contar um caminho de diretório");
  EXPECT_FALSE(pathExists(dir_ / "locked/certs"));
}

}  // namespace

namespace {

TEST_F(ProgramTest, CompleteRunUnderMemcheck) {
#if defined(SSLPULL_SANITIZED)
  GTEST_SKIP() << "memcheck cannot run a sanitizer build";
#endif
  if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
  ChildSpec spec;
  spec.argv = {"/usr/bin/valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
               "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
               sslpullMemcheckBin(), "-domain", "d", "-path", "out"};
  spec.cwd = dir_.path();
  ChildResult r = runChild(spec);
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.err, "") << "memcheck reports nothing";
  EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\n" + report("out", realHome()));
}

}  // namespace
