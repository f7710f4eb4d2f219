// The shipped program in a bare root: a file system holding nothing but the
// program, the user and group files, a name-service configuration that names
// other services before the files, traps in place of those services' modules,
// and a static stand-in panel at /usr/bin/uapi. A program that needed a shared
// library or loaded an NSS module could not do its job there.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_texts.h"
#include "sample_reply.h"
#include "test_support.h"

namespace {

// The user inside the root, whatever runs the tests.
const char kUid[] = "1000";
const char kHome[] = "/home/conta";

bool bwrapAvailable() { return access("/usr/bin/bwrap", X_OK) == 0; }

void makeDirs(const std::string& root, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    for (size_t at = 1; at <= dir.size(); ++at) {
      if (at == dir.size() || dir[at] == '/') mkdir((root + dir.substr(0, at)).c_str(), 0755);
    }
  }
}

class BareRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bwrapAvailable()) GTEST_SKIP() << "bubblewrap is not installed";
    const std::string& root = root_.path();
    const std::vector<std::string> libdirs = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
                                              "/lib64", "/usr/lib64"};
    std::vector<std::string> dirs = {"/bin", "/usr/bin", "/etc", kHome, "/dev", "/proc", "/rec"};
    dirs.insert(dirs.end(), libdirs.begin(), libdirs.end());
    makeDirs(root, dirs);
    writeTextFile(root + "/bin/sslpull", readFile(sslpullBin()), 0755);
    writeTextFile(root + "/bin/nss_probe", readFile(NSS_PROBE_BIN), 0755);
    writeTextFile(root + "/usr/bin/uapi", readFile(fakeUapiBin()), 0755);
    writePasswd(true);
    writeTextFile(root + "/etc/group", std::string("conta:x:") + kUid + ":\n");
    writeTextFile(root + "/etc/nsswitch.conf",
                  "passwd: sss systemd files\ngroup: sss systemd files\n");
    const std::string trap = readFile(NSS_TRAP_LIB);
    for (const std::string& dir : libdirs)
      for (const char* module : {"libnss_sss.so.2", "libnss_systemd.so.2"})
        writeTextFile(root + dir + "/" + module, trap, 0755);
    writeTextFile(root + "/reply.yaml", sampleReply());
  }

  void writePasswd(bool with_user) {
    writeTextFile(root_ / "etc/passwd", std::string("root:x:0:0::/root:/bin/sh\n") +
                                            (with_user ? std::string("conta:x:") + kUid + ":" +
                                                             kUid + "::" + kHome + ":/bin/sh\n"
                                                       : ""));
  }

  // Runs the command inside the root as the user 1000, from its home
  // directory, with the stand-in's settings as the only environment.
  ChildResult run(const std::vector<std::string>& command, bool with_proc = true) {
    ChildSpec spec;
    spec.argv = {"/usr/bin/bwrap", "--bind", root_.path(), "/", "--dev", "/dev"};
    if (with_proc) spec.argv.insert(spec.argv.end(), {"--proc", "/proc"});
    spec.argv.insert(spec.argv.end(), {"--unshare-user", "--uid", kUid, "--gid", kUid, "--chdir",
                                       kHome, "--clearenv", "--setenv", "FAKE_UAPI_REPLY",
                                       "/reply.yaml", "--setenv", "FAKE_UAPI_DIR", "/rec", "--"});
    spec.argv.insert(spec.argv.end(), command.begin(), command.end());
    // A descriptor the program inherits without close-on-exec must not reach
    // the panel tool.
    spec.leaked_fd = 9;
    return runChild(spec);
  }

  std::string inRoot(const std::string& path) { return root_.path() + path; }

  void expectCompleteRun(const ChildResult& r) {
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, completeRunText(std::string(kHome) + "/ssl/personal", kHome));
    const std::string dir = inRoot(std::string(kHome) + "/ssl/personal");
    EXPECT_EQ(readFile(dir + "/d.com.crt"), sampleCrt());
    EXPECT_EQ(readFile(dir + "/d.com.key"), sampleKey());
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(fileMode(dir), 0740 & ~mask);
    EXPECT_EQ(fileMode(dir + "/d.com.crt"), 0644 & ~mask);
    EXPECT_EQ(fileMode(dir + "/d.com.key"), 0600 & ~mask);
    for (const char* call : {"/rec/1.fds", "/rec/2.fds"})
      EXPECT_EQ(readFile(inRoot(call)), "0 1 2") << call;
  }

  TempDir root_;
};

TEST_F(BareRootTest, TheTrapCatchesAProgramThatLoadsNssModules) {
  ChildResult r = run({"/bin/nss_probe"});
  EXPECT_EQ(r.exitCode(), 99) << "the stand-in NSS modules were not loaded: " << r.out << r.err;
}

TEST_F(BareRootTest, CompleteRun) { expectCompleteRun(run({"/bin/sslpull", "-domain", "d.com"})); }

TEST_F(BareRootTest, CompleteRunWithoutProc) {
  // Neither the program nor the C library may need /proc to close the
  // descriptors the panel tool must not inherit.
  expectCompleteRun(run({"/bin/sslpull", "-domain", "d.com"}, false));
}

TEST_F(BareRootTest, UnknownUser) {
  writePasswd(false);
  ChildResult r = run({"/bin/sslpull", "-domain", "d.com"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "");
  // "YYYY/MM/DD HH:MM:SS " before the message.
  ASSERT_GE(r.err.size(), 20u) << r.err;
  EXPECT_EQ(r.err.substr(20), std::string("user: unknown userid ") + kUid + "\n");
  EXPECT_FALSE(pathExists(inRoot(std::string(kHome) + "/ssl")));
}

TEST_F(BareRootTest, PanelToolThatCannotStart) {
  const std::string panel = inRoot("/usr/bin/uapi");
  const struct {
    const char* name;
    std::string contents;  // empty: no file at all
    mode_t mode;
    std::string reason;
  } cases[] = {
      {"missing", "", 0, "no such file or directory"},
      {"not executable", "#!/bin/sh\nexit 0\n", 0644, "permission denied"},
      {"no interpreter line", "echo ran\n", 0755, "exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(panel.c_str());
    if (!c.contents.empty()) writeTextFile(panel, c.contents, c.mode);
    ChildResult r = run({"/bin/sslpull", "-domain", "d.com"});
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, "Gerando CRT\nErro retornado fork/exec /usr/bin/uapi: " + c.reason + "\n");
    EXPECT_EQ(r.err, "");
  }
  // A directory in its place.
  unlink(panel.c_str());
  mkdir(panel.c_str(), 0755);
  ChildResult r = run({"/bin/sslpull", "-domain", "d.com"});
  EXPECT_EQ(r.out, "Gerando CRT\nErro retornado fork/exec /usr/bin/uapi: permission denied\n");
}

}  // namespace
