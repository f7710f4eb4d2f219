// The output files in the whole program: the files of one answer, the CA bundle
// beside the pair, output files that a failed run leaves as they were, and
// files already holding the new bytes left alone.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "expected_texts.h"
#include "sample_reply.h"
#include "strace_trace.h"
#include "test_support.h"

namespace {

// The report of a complete run into dir, with the home directory's line
// reading HOME: the home directory is not what these tests are about.
std::string report(const std::string& dir) { return completeRunText(dir, "HOME"); }

std::string withHomeHidden(std::string out) {
  const size_t at = out.find(kHomeLineStart);
  if (at == std::string::npos) return out;
  const size_t start = at + kHomeLineStart.size();
  const size_t end = out.find(".\n", start);
  if (end != std::string::npos) out.replace(start, end - start, "HOME");
  return out;
}

// Certificates for "d" besides the sample: one renewed by the sample's CA (so
// with the sample's chain), and one from another CA of the same name.
const TestCertificate& renewed() { return testCertificate({.names = {"d"}, .days_left = 300}); }
const TestCertificate& fromAnotherCa() {
  return testCertificate({.names = {"d"}, .issuer_key = 2});
}

// The reply of a certificate and its key without its chain: cab as given
// ("~", "''").
std::string withoutChain(const TestCertificate& certificate, const std::string& cab) {
  return panelReply(cab, literalBlock(certificate.crt), literalBlock(certificate.key));
}

// The same with no cab key at all.
std::string withNoCabKey(const TestCertificate& certificate) {
  std::string reply = withoutChain(certificate, "~");
  reply.erase(reply.find("    cab: ~\n"), sizeof "    cab: ~\n" - 1);
  return reply;
}

// The sample's key in a text that ends with a line feed, which the sample's
// own does not: the same key, bytes that show which answer they came from.
std::string sampleKeyWithALineFeed() { return sampleKey() + "\n"; }

// The stand-in answers the key's query with reply2.yaml when a test writes
// one.
class ProgramFilesTest : public StandInPanelTest {
 protected:
  ChildResult runWithSecondReply(const std::string& second) {
    writeTextFile(dir_ / "reply2.yaml", second);
    ChildSpec spec = program({"-domain", "d", "-path", "out"});
    spec.set_env["FAKE_UAPI_REPLY_2"] = dir_ / "reply2.yaml";
    return runChild(spec);
  }
};

TEST_F(ProgramFilesTest, BothFilesComeFromOneAnswer) {
  const struct {
    const char* what;
    std::string second;  // the key query's answer
    std::string crt;     // the .crt afterwards
    std::string key;
  } cases[] = {
      {.what = "a certificate renewed between the queries: the .crt is written again",
       .second = certificateReply(renewed()),
       .crt = renewed().crt,
       .key = renewed().key},
      {.what = "a second answer without a certificate leaves the first one's",
       .second =
           panelReply(literalBlock(sampleCab()), "''", literalBlock(sampleKeyWithALineFeed())),
       .crt = sampleCrt(),
       .key = sampleKeyWithALineFeed()},
      {.what = "the same answer twice",
       .second = sampleReply(),
       .crt = sampleCrt(),
       .key = sampleKey()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((records_ + "/calls").c_str());
    ChildResult r = runWithSecondReply(c.second);
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    EXPECT_EQ(withHomeHidden(r.out), report("out"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dir_ / "out/d.crt"), c.crt);
    EXPECT_EQ(readFile(dir_ / "out/d.key"), c.key);
    EXPECT_EQ(fileMode(dir_ / "out/d.crt"), 0644 & ~022);
    EXPECT_EQ(calls(), "2\n") << "still one query per file";
  }
}

TEST_F(ProgramFilesTest, AFileTooLargeForTheLimitLeavesTheOldPair) {
  // The limit applies to the program (and the stand-in, which then must not
  // record anything); it ignores SIGXFSZ itself, so the write fails with
  // EFBIG and is reported. An RSA key of 4096 bits is past it, and so is a
  // certificate of many names; the chain is not.
  constexpr rlim_t kLimit = 2048;
  std::vector<std::string> many_names = {"d"};
  for (int i = 0; i < 200; ++i) many_names.push_back("nome" + std::to_string(i) + ".d");
  const TestCertificate& big_key = testCertificate({.key_type = "rsa:4096", .names = {"d"}});
  const TestCertificate& big_crt = testCertificate({.names = many_names});
  ASSERT_GT(big_key.key.size(), kLimit);
  ASSERT_LT(big_key.crt.size(), kLimit);
  ASSERT_GT(big_crt.crt.size(), kLimit);
  ASSERT_LT(big_crt.chain.size(), kLimit);
  const struct {
    const char* what;
    std::string reply;
    std::string out;
  } cases[] = {
      {.what = "the key",
       .reply = certificateReply(big_key),
       .out = "Gerando CRT\nGerando KEY\nErro retornado write out/d.key: file too large\n"},
      {.what = "the certificate",
       .reply = certificateReply(big_crt),
       .out = "Gerando CRT\nGerando KEY\nErro retornado write out/d.crt: file too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mkdir((dir_ / "out").c_str(), 0755);
    writeTextFile(dir_ / "out/d.crt", "old certificate", 0644);
    writeTextFile(dir_ / "out/d.key", "old working key", 0600);
    writeTextFile(dir_ / "reply.yaml", c.reply);
    ChildSpec spec = program({"-domain", "d", "-path", "out"});
    spec.set_env.erase("FAKE_UAPI_DIR");

    spec.file_size_limit = kLimit;
    ChildResult r = runChild(spec);

    EXPECT_EQ(r.signal(), 0) << "ended by a signal";
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(readFile(dir_ / "out/d.crt"), "old certificate");
    EXPECT_EQ(readFile(dir_ / "out/d.key"), "old working key");
    EXPECT_EQ(listing(dir_ / "out"), "d.crt\nd.key\n") << "nothing left beside the pair";
  }
}

TEST_F(ProgramFilesTest, TheCaBundleFollowsTheCertificate) {
  const std::string old_bundle = "the old chain\n";
  const struct {
    const char* what;
    std::string first, second;  // the answers to the two queries
    bool old_bundle = false;    // out/d.ca-bundle holds old_bundle (mode 0640) before
    mode_t umask = 022;
    std::string bundle = {};  // afterwards; empty: no such file
    std::string crt;
    int bundle_mode = -1;  // when there is a bundle
  } cases[] = {
      {.what = "a chain, umask 022",
       .first = sampleReply(),
       .second = sampleReply(),
       .bundle = sampleCab(),
       .crt = sampleCrt(),
       .bundle_mode = 0644},
      {.what = "a chain, umask 077",
       .first = sampleReply(),
       .second = sampleReply(),
       .umask = 077,
       .bundle = sampleCab(),
       .crt = sampleCrt(),
       .bundle_mode = 0600},
      {.what = "a chain over an old bundle, which keeps its mode",
       .first = sampleReply(),
       .second = sampleReply(),
       .old_bundle = true,
       .bundle = sampleCab(),
       .crt = sampleCrt(),
       .bundle_mode = 0640},
      {.what = "cab empty",
       .first = withoutChain(renewed(), "''"),
       .second = withoutChain(renewed(), "''"),
       .crt = renewed().crt},
      {.what = "cab empty, an old bundle",
       .first = withoutChain(renewed(), "''"),
       .second = withoutChain(renewed(), "''"),
       .old_bundle = true,
       .bundle = old_bundle,
       .crt = renewed().crt,
       .bundle_mode = 0640},
      {.what = "cab null, an old bundle",
       .first = withoutChain(renewed(), "~"),
       .second = withoutChain(renewed(), "~"),
       .old_bundle = true,
       .bundle = old_bundle,
       .crt = renewed().crt,
       .bundle_mode = 0640},
      {.what = "cab null",
       .first = withoutChain(renewed(), "~"),
       .second = withoutChain(renewed(), "~"),
       .crt = renewed().crt},
      {.what = "cab absent, an old bundle",
       .first = withNoCabKey(renewed()),
       .second = withNoCabKey(renewed()),
       .old_bundle = true,
       .bundle = old_bundle,
       .crt = renewed().crt,
       .bundle_mode = 0640},
      {.what = "cab absent",
       .first = withNoCabKey(renewed()),
       .second = withNoCabKey(renewed()),
       .crt = renewed().crt},
      {.what = "a second answer with another certificate and chain",
       .first = sampleReply(),
       .second = certificateReply(fromAnotherCa()),
       .bundle = fromAnotherCa().chain,
       .crt = fromAnotherCa().crt,
       .bundle_mode = 0644},
      // The first answer's chain belongs to the first answer's certificate.
      {.what = "a second answer with another certificate and no chain",
       .first = sampleReply(),
       .second = withoutChain(renewed(), "~"),
       .crt = renewed().crt},
      {.what = "a second answer without a certificate keeps the first answer's chain",
       .first = sampleReply(),
       .second = panelReply(literalBlock(fromAnotherCa().chain), "''", literalBlock(sampleKey())),
       .bundle = sampleCab(),
       .crt = sampleCrt(),
       .bundle_mode = 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((records_ + "/calls").c_str());
    unlink((dir_ / "out/d.ca-bundle").c_str());
    mkdir((dir_ / "out").c_str(), 0755);
    if (c.old_bundle) writeTextFile(dir_ / "out/d.ca-bundle", old_bundle, 0640);
    writeTextFile(dir_ / "reply.yaml", c.first);
    const mode_t saved = umask(c.umask);
    ChildResult r = runWithSecondReply(c.second);
    umask(saved);
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    EXPECT_EQ(withHomeHidden(r.out), report("out")) << "no line of its own";
    EXPECT_EQ(readFile(dir_ / "out/d.crt"), c.crt);
    if (c.bundle.empty()) {
      EXPECT_FALSE(pathExists(dir_ / "out/d.ca-bundle"));
    } else {
      EXPECT_EQ(readFile(dir_ / "out/d.ca-bundle"), c.bundle);
      EXPECT_EQ(fileMode(dir_ / "out/d.ca-bundle"), c.bundle_mode);
    }
  }
}

TEST_F(ProgramFilesTest, ABundleThatCannotBeWrittenEndsTheRunWithNoFileWritten) {
  mkdir((dir_ / "out").c_str(), 0755);
  mkdir((dir_ / "out/d.ca-bundle").c_str(), 0755);
  for (bool old_pair : {false, true}) {
    SCOPED_TRACE(old_pair ? "over an old pair" : "first run");
    if (old_pair) {
      writeTextFile(dir_ / "out/d.crt", "old certificate", 0644);
      writeTextFile(dir_ / "out/d.key", "old key", 0600);
    }
    const std::string before = listing(dir_ / "out");
    ChildResult r = runChild(program({"-domain", "d", "-path", "out"}));
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out,
              "Gerando CRT\nGerando KEY\nErro retornado open out/d.ca-bundle: is a directory\n");
    if (old_pair) {
      EXPECT_EQ(readFile(dir_ / "out/d.crt"), "old certificate");
      EXPECT_EQ(readFile(dir_ / "out/d.key"), "old key");
    } else {
      EXPECT_FALSE(pathExists(dir_ / "out/d.crt"));
      EXPECT_FALSE(pathExists(dir_ / "out/d.key"));
    }
    EXPECT_EQ(listing(dir_ / "out"), before);
  }
}

TEST_F(ProgramFilesTest, AFullDiskWhileWritingTheBundleKeepsTheOldSet) {
  // The certificate fits on the 64 KiB disk, the chain of some 100 KiB does
  // not: its CA's certificate as many times as a chain may hold it, each
  // after lines of text, which PEM lets stand between blocks.
  const std::string out = dir_ / "out";
  mkdir(out.c_str(), 0755);
  std::string long_chain;
  for (int i = 0; i < 20; ++i) {
    for (int line = 0; line < 80; ++line) long_chain += std::string(63, 'x') + "\n";
    long_chain += sampleCab();
  }
  ASSERT_GT(long_chain.size(), 100u * 1024);
  writeTextFile(dir_ / "reply.yaml", panelReply(literalBlock(long_chain), literalBlock(sampleCrt()),
                                                literalBlock(sampleKey())));
  const std::string text = onTmpfs(out, "size=64k,mode=0755", [&] {
    writeTextFile(out + "/d.crt", "old certificate", 0644);
    writeTextFile(out + "/d.key", "old key", 0600);
    writeTextFile(out + "/d.ca-bundle", "old chain", 0644);
    ChildResult r = runChild(program({"-domain", "d", "-path", "out"}));
    return "status " + std::to_string(r.exitCode()) + "\n" + r.out +
           "crt: " + readFile(out + "/d.crt") + "key: " + readFile(out + "/d.key") +
           "\nbundle: " + readFile(out + "/d.ca-bundle") + "\n" + listing(out);
  });
  if (text.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no private tmpfs here: " << text;
  EXPECT_EQ(text, std::string("status 1\nGerando CRT\nGerando KEY\n") +
                      "Erro retornado write out/d.ca-bundle: no space left on device\n" +
                      "crt: old certificatekey: old key\nbundle: old chain\n" +
                      "d.ca-bundle\nd.crt\nd.key\n");
}

// An old certificate the user may write but not read (mode 0200, as a
// deploy script may leave it). Its second name, a hard link, needs no right
// to read it: a rename that fails after the first puts it back, and the set
// is the old one whole. Where it would be written in place (the directory's
// write bit is the user's no longer) nothing could put it back: the run
// refuses before anything changes.
TEST_F(ProgramFilesTest, AnOutputThatMayNotBeReadIsPutBackWhole) {
  const std::string why = straceUnusable();
  const std::optional<uid_t> other = unprivilegedUid();
  const std::string copy = dir_ / "sslpull";  // where the user can run it
  writeTextFile(copy, readFile(sslpullUnderTestBin()), 0755);
  const struct {
    const char* what;
    mode_t dir_mode;
    std::string inject = "";  // strace's, or none
    std::string line;
  } cases[] = {
      {.what = "the second rename fails",
       .dir_mode = 0755,
       .inject = "inject=rename,renameat,renameat2:error=EIO:when=2",
       .line = "Erro retornado write out/d.ca-bundle: input/output error"},
      {.what = "it would be written in place",
       .dir_mode = 0555,
       .line = "O arquivo out/d.crt não pode ser lido, e por isso não poderia ser reposto se a "
               "gravação falhasse no meio; nenhum arquivo foi alterado; permita que sua conta "
               "leia o arquivo e rode de novo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.inject.empty() && !why.empty()) {
      std::cout << "skipped (" << why << "): " << c.what << "\n";
      continue;
    }
    const std::string out = dir_ / "out";
    mkdir(out.c_str(), 0755);
    writeTextFile(out + "/d.crt", "old certificate", 0200);
    writeTextFile(out + "/d.ca-bundle", "old chain", 0644);
    writeTextFile(out + "/d.key", "old key", 0600);
    if (other) {
      ASSERT_EQ(chown(dir_.path().c_str(), *other, *other), 0);
      walkTree(dir_.path(), [&](const std::string& path, const struct stat&) {
        ASSERT_EQ(lchown(path.c_str(), *other, *other), 0) << path;
      });
    }
    ASSERT_EQ(chmod(out.c_str(), c.dir_mode), 0);
    ChildSpec s = program({"-domain", "d", "-path", "out"});
    s.uid = other;
    s.file = copy;
    if (!c.inject.empty()) {
      s.argv.erase(s.argv.begin());
      s.argv.insert(s.argv.begin(), {"strace", "-qq", "-o", "/dev/null", "-e", c.inject, copy});
      s.file = straceBin();
    }
    ChildResult r = runChild(s);
    EXPECT_EQ(r.exitCode(), 1) << r.err;
    EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\n" + c.line + "\n");
    if (c.inject.empty()) {
      // Foreseen by a dry run.
      s.argv.push_back("-dry-run");
      r = runChild(s);
      EXPECT_EQ(r.exitCode(), 1);
      EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\n" + c.line + "\n");
    }
    ASSERT_EQ(chmod(out.c_str(), 0755), 0);
    EXPECT_EQ(fileMode(out + "/d.crt"), 0200);
    ASSERT_EQ(chmod((out + "/d.crt").c_str(), 0600), 0) << "for the test to read it";
    EXPECT_EQ(readFile(out + "/d.crt"), "old certificate");
    EXPECT_EQ(readFile(out + "/d.ca-bundle"), "old chain");
    EXPECT_EQ(readFile(out + "/d.key"), "old key");
    EXPECT_EQ(listing(out), "d.ca-bundle\nd.crt\nd.key\n") << "nothing temporary left";
    for (const char* name : {"d.crt", "d.ca-bundle", "d.key"}) unlink((out + "/" + name).c_str());
  }
}

// What a replacement changes in a file besides its bytes.
// A file whose bytes are already the new ones is not replaced: its inode and
// times stay, and nothing that watches it sees a change. Only the files that
// differ are renamed into place.
TEST_F(ProgramFilesTest, FilesThatAlreadyHoldTheNewBytesAreLeftAlone) {
  const std::string crt = literalBlock(sampleCrt()), cab = literalBlock(sampleCab());
  const struct {
    const char* what;
    std::string second;  // the key query's answer on the second run
    std::vector<std::string> renamed;
  } cases[] = {
      {"the same answer again", sampleReply(), {}},
      {"a renewal by the same CA", certificateReply(renewed()), {"d.crt", "d.key"}},
      {"a chain that grew its root",
       panelReply(literalBlock(sampleCab() + fromAnotherCa().chain), crt,
                  literalBlock(sampleKey())),
       {"d.ca-bundle"}},
      {"the same key in a text of its own",
       panelReply(cab, crt, literalBlock(sampleKeyWithALineFeed())),
       {"d.key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((records_ + "/calls").c_str());
    ChildResult r = runWithSecondReply(sampleReply());
    ASSERT_EQ(r.exitCode(), 0) << r.out;
    // Times well in the past, so that a file written again shows it.
    std::map<std::string, FileIdentity> before;
    for (const std::string name : {"d.crt", "d.ca-bundle", "d.key"}) {
      const std::string path = dir_ / ("out/" + name);
      const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0) << strerror(errno);
      before[name] = fileIdentity(path);
    }

    unlink((records_ + "/calls").c_str());
    r = runWithSecondReply(c.second);
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    EXPECT_EQ(withHomeHidden(r.out), report("out"));
    for (const auto& [name, was] : before) {
      const bool renamed = std::find(c.renamed.begin(), c.renamed.end(), name) != c.renamed.end();
      EXPECT_EQ(fileIdentity(dir_ / ("out/" + name)) == was, !renamed)
          << name << (renamed ? " was not replaced" : " was replaced");
    }
    EXPECT_EQ(listing(dir_ / "out"), "d.ca-bundle\nd.crt\nd.key\n");
  }
}

TEST_F(ProgramFilesTest, PathOfAnyDepth) {
  // "a/a/.../a": 2,000 levels fit within the system's limit on a path's
  // length, files included; 30,000 do not.
  auto levels = [](int count) {
    std::string path = "a";
    for (int i = 1; i < count; ++i) path += "/a";
    return path;
  };
  const std::string fits = levels(2000);
  ChildResult r = runChild(program({"-domain", "d", "-path", fits}));
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  EXPECT_EQ(withHomeHidden(r.out), report(fits));
  EXPECT_EQ(readFile(dir_ / (fits + "/d.key")), sampleKey());

  const std::string deep = levels(30000);
  r = runChild(program({"-domain", "d", "-path", "b/" + deep}));
  EXPECT_EQ(r.signal(), 0) << "ended by a signal";
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, kPathText);
  EXPECT_TRUE(pathExists(dir_ / ("b/" + levels(1000)))) << "the levels that fit are made";
}

// A name where another account could read the key or steer the write, or
// that is no file at all: the run ends with its line and every file as it
// was, never waiting on a FIFO.
TEST_F(ProgramFilesTest, NamesThatAreNoPlaceForTheFilesAreRefused) {
  const std::optional<uid_t> other = unprivilegedUid();
  const std::string unchanged =
      "; nenhum arquivo foi alterado; veja quem o colocou ali antes de removê-lo";
  const struct {
    const char* what;
    bool old_pair;  // out/d.crt and out/d.key of the user before the run
    std::function<void(const std::string& out)> arrange;
    std::string line;
    bool needs_another_account = false;
  } cases[] = {
      {.what = "a FIFO at the key's name",
       .old_pair = false,
       .arrange = [](const std::string& out) { mkfifo((out + "/d.key").c_str(), 0622); },
       .line = "O arquivo out/d.key é um pipe nomeado (FIFO), não um arquivo comum" + unchanged},
      {.what = "a FIFO at the chain's name, which the old set lacks",
       .old_pair = true,
       .arrange = [](const std::string& out) { mkfifo((out + "/d.ca-bundle").c_str(), 0622); },
       .line =
           "O arquivo out/d.ca-bundle é um pipe nomeado (FIFO), não um arquivo comum" + unchanged},
      {.what = "the user's link from the key's name to a device",
       .old_pair = false,
       .arrange = [](const std::string& out) { symlink("/dev/null", (out + "/d.key").c_str()); },
       .line =
           "O arquivo /dev/null, apontado pelo link out/d.key, é um dispositivo, não um arquivo "
           "comum" +
           unchanged},
      {.what = "another account's file at the key's name",
       .old_pair = false,
       .arrange =
           [&](const std::string& out) {
             writeTextFile(out + "/d.key", "", 0622);
             chown((out + "/d.key").c_str(), *other, *other);
           },
       .line = "O arquivo out/d.key pertence a outra conta" + unchanged,
       .needs_another_account = true},
      {.what = "another account's link at the key's name",
       .old_pair = true,
       .arrange =
           [&](const std::string& out) {
             writeTextFile(out + "/elsewhere.key", "the user's other file\n", 0600);
             unlink((out + "/d.key").c_str());
             symlink("elsewhere.key", (out + "/d.key").c_str());
             lchown((out + "/d.key").c_str(), *other, *other);
           },
       .line = "O link simbólico out/d.key pertence a outra conta e não foi seguido" + unchanged,
       .needs_another_account = true},
  };
  for (const auto& c : cases) {
    if (c.needs_another_account && !other) continue;
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "out");
    mkdir((dir_ / "out").c_str(), 0755);
    if (c.old_pair) {
      writeTextFile(dir_ / "out/d.crt", "old certificate\n", 0644);
      writeTextFile(dir_ / "out/d.key", "old key\n", 0600);
    }
    c.arrange(dir_ / "out");
    std::map<std::string, std::string> before;
    walkTree(dir_ / "out", [&](const std::string& path, const struct stat& st) {
      if (S_ISREG(st.st_mode)) before[path] = readFile(path);
    });
    const std::string listed = listing(dir_ / "out");
    ChildResult r = runChild(program({"-domain", "d", "-path", "out"}));
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, "Gerando CRT\nGerando KEY\n" + c.line + "\n");
    EXPECT_EQ(listing(dir_ / "out"), listed) << "nothing added, removed or replaced";
    for (const auto& [path, text] : before) EXPECT_EQ(readFile(path), text) << path;
  }
}

// A key in a directory others may write (no sticky bit) is warned of, and
// written all the same.
TEST_F(ProgramFilesTest, AKeyInADirectoryOthersMayWriteIsWarnedOf) {
  const std::string warning = sharedDirectory("out", "out/d.key") + "\n";
  const struct {
    mode_t mode;
    bool warned;
  } cases[] = {{0755, false}, {0775, true}, {0777, true}, {01777, false}, {02770, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove_all(dir_ / "out");
    mkdir((dir_ / "out").c_str(), 0700);
    chmod((dir_ / "out").c_str(), c.mode);
    ChildResult r = runChild(program({"-domain", "d", "-path", "out"}));
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    const std::string report_lines =
        withHomeHidden(report("out")).substr(std::string("Gerando CRT\nGerando KEY\n").size());
    EXPECT_EQ(withHomeHidden(r.out),
              "Gerando CRT\nGerando KEY\n" + (c.warned ? warning : "") + report_lines);
    EXPECT_EQ(readFile(dir_ / "out/d.key"), sampleKey());
  }
}

// A run that finds the directory locked for more than a second says so on
// standard error, once, and goes on when the lock is let go.
TEST_F(ProgramFilesTest, ARunThatWaitsForTheLockSaysSoOnce) {
  mkdir((dir_ / "out").c_str(), 0755);
  const int held = open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ChildResult r;
  std::thread run([&] { r = runChild(program({"-domain", "d", "-path", "out"})); });
  // Long enough for the line, whatever the machine's load: the run's own
  // start and its two panel calls come first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(pathExists(dir_ / "out/d.key")) << "written while the lock was held";
  close(held);
  run.join();
  EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
  EXPECT_EQ(withHomeHidden(r.out), report("out"));
  EXPECT_EQ(
      r.err,
      "Aguardando a trava do diretório out, em uso por outra execução do sslpull ou por outro "
      "programa\n");
  EXPECT_EQ(readFile(dir_ / "out/d.key"), sampleKey());
}

}  // namespace

namespace {

// The names of the files in dir closed after being opened for writing while
// fn runs: what a watcher of the directory (systemd's PathChanged=, incron,
// inotifywait -e close_write) acts on.
std::vector<std::string> closedAfterWriting(const std::string& dir,
                                            const std::function<void()>& fn) {
  return namesNotifiedDuring(dir, IN_CLOSE_WRITE, fn);
}

// A dry run and a run that finds every file already holding its bytes open
// no output for writing: a watcher of closed-after-writing sees nothing of
// them, and so reloads nothing.
TEST_F(ProgramFilesTest, ComparingOpensNoOutputForWriting) {
  const std::vector<std::string> args = {"-domain", "d", "-path", "out", "-fullchain", "-pem"};
  ChildResult r = runChild(program(args));
  ASSERT_EQ(r.exitCode(), 0) << r.out;
  const std::vector<std::string> outputs = {"d.crt", "d.ca-bundle", "d.key", "d.fullchain.crt",
                                            "d.pem"};
  for (const auto& [what, extra] :
       {std::pair<const char*, std::vector<std::string>>{"a dry run", {"-dry-run"}},
        {"a run that changes nothing", {}}}) {
    SCOPED_TRACE(what);
    std::vector<std::string> run_args = args;
    run_args.insert(run_args.end(), extra.begin(), extra.end());
    const std::vector<std::string> closed =
        closedAfterWriting(dir_ / "out", [&] { r = runChild(program(run_args)); });
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    for (const std::string& name : outputs) {
      EXPECT_EQ(std::count(closed.begin(), closed.end(), name), 0)
          << name << " was opened for writing";
      if (!extra.empty()) {
        EXPECT_NE(r.out.find("out/" + name + ": ficaria como está\n"), std::string::npos) << r.out;
      }
    }
  }
  // The watch does see a file that changes.
  writeTextFile(dir_ / "out/d.key", "old key\n", 0600);
  const std::vector<std::string> closed =
      closedAfterWriting(dir_ / "out", [&] { r = runChild(program(args)); });
  EXPECT_EQ(r.exitCode(), 0) << r.out;
  // (The new file is closed under its own name, before it is renamed.)
  EXPECT_TRUE(std::any_of(closed.begin(), closed.end(), [](const std::string& name) {
    return name.rfind(".d.key.", 0) == 0;
  })) << "the watch saw no new key written";
}

// An access ACL in the kernel's form: the owner rw, the account 12345 read,
// the owning group nothing, the mask read, others nothing (what "setfacl -m
// u:12345:r" leaves on a 0600 file).
std::string webServersAcl() {
  const uint16_t entries[][4] = {{0x01, 6, 0xffff, 0xffff},
                                 {0x02, 4, 12345, 0},
                                 {0x04, 0, 0xffff, 0xffff},
                                 {0x10, 4, 0xffff, 0xffff},
                                 {0x20, 0, 0xffff, 0xffff}};
  std::string acl("\x02\0\0\0", 4);
  for (const auto& entry : entries) acl.append(reinterpret_cast<const char*>(entry), 8);
  return acl;
}

// Where the file system refuses the old key's ACL to the new one (forced
// here with strace), the new key is written all the same, without it, at
// 0600: never with the mask turned into group bits; and one line says so.
TEST_F(ProgramFilesTest, AnAttributeThatCannotBeCopiedIsWarnedOf) {
#if defined(SSLPULL_SANITIZED)
  GTEST_SKIP() << "the sanitizers' leak check and strace cannot both trace the program";
#endif
  if (const std::string why = straceUnusable(); !why.empty()) GTEST_SKIP() << why;
  mkdir((dir_ / "out").c_str(), 0755);
  const std::string key = dir_ / "out/d.key";
  writeTextFile(key, "old key\n", 0600);
  const std::string acl = webServersAcl();
  if (setxattr(key.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "the file system of " << dir_.path() << " takes no ACL: " << strerror(errno);
  ASSERT_EQ(fileMode(key), 0640) << "the ACL's mask shows as the group's bits";
  const ChildResult r = runChild(
      underStrace(program({"-domain", "d", "-path", "out"}), "inject=fsetxattr:error=EOPNOTSUPP"));
  EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
  EXPECT_EQ(readFile(key), sampleKey());
  EXPECT_EQ(fileMode(key), 0600);
  char value[64];
  EXPECT_LT(getxattr(key.c_str(), "system.posix_acl_access", value, sizeof value), 0);
  EXPECT_NE(r.out.find("Aviso: não foi possível copiar para o novo arquivo out/d.key o atributo "
                       "estendido system.posix_acl_access do antigo (operation not supported); "
                       "ele foi gravado sem esse atributo, com permissão 0600\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
