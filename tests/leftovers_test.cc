// What a killed run leaves beside the outputs, and the next run that removes
// it: exactly the files of ours, never another name, a link, a directory or
// another account's file; and a file of ours that cannot be removed, said in
// one line.
#include "leftovers.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_texts.h"
#include "sample_reply.h"
#include "strace_trace.h"
#include "test_certificates.h"
#include "test_support.h"

namespace {

enum class Kind { kFile, kLink, kDirectory, kOthersFile };

const char kHex[] = "0123456789abcdef";

std::string names(const std::vector<NotRemoved>& files) {
  std::string text;
  for (const NotRemoved& file : files) text += file.path + ": " + strerror(file.error) + "\n";
  return text;
}

// Each kind of entry beside the outputs d.key and a name as long as a name
// may be: which go and which stay.
TEST(Leftovers, OnlyOurOwnFilesGo) {
  TempDir d;
  const std::string longest(255, 'x');
  // The new file of the longest name is cut to fit a directory entry.
  const std::string long_stem = "." + longest.substr(0, 229) + ".sslpull-";
  writeTextFile(d / "alvo", "não é do sslpull");
  const std::optional<uid_t> other = unprivilegedUid();
  const struct {
    const char* what;
    std::string name;
    Kind kind = Kind::kFile;
    bool goes = false;
  } cases[] = {
      {.what = "ours", .name = std::string(".d.key.sslpull-") + kHex, .goes = true},
      {.what = "ours, for a long name", .name = long_stem + kHex, .goes = true},
      {.what = "a link named like ours",
       .name = ".d.key.sslpull-aaaaaaaaaaaaaaaa",
       .kind = Kind::kLink},
      {.what = "a directory named like ours",
       .name = ".d.key.sslpull-bbbbbbbbbbbbbbbb",
       .kind = Kind::kDirectory},
      {.what = "another account's file named like ours",
       .name = ".d.key.sslpull-cccccccccccccccc",
       .kind = Kind::kOthersFile},
      {.what = "fifteen digits", .name = ".d.key.sslpull-0123456789abcde"},
      {.what = "seventeen digits", .name = ".d.key.sslpull-0123456789abcdef0"},
      {.what = "upper-case digits", .name = ".d.key.sslpull-0123456789ABCDEF"},
      {.what = "not a digit", .name = ".d.key.sslpull-0123456789abcdeg"},
      {.what = "no leading dot", .name = std::string("d.key.sslpull-") + kHex},
      {.what = "another output's", .name = std::string(".e.key.sslpull-") + kHex},
      {.what = "the long name cut too short",
       .name = "." + longest.substr(0, 228) + ".sslpull-" + kHex},
      {.what = "the output itself", .name = "d.key"},
  };
  for (const auto& c : cases) {
    const std::string path = d / c.name;
    switch (c.kind) {
      case Kind::kFile:
        writeTextFile(path, "chave", 0600);
        break;
      case Kind::kLink:
        ASSERT_EQ(symlink((d / "alvo").c_str(), path.c_str()), 0);
        break;
      case Kind::kDirectory:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        break;
      case Kind::kOthersFile:
        writeTextFile(path, "dela", 0600);
        if (other) {
          ASSERT_EQ(chown(path.c_str(), *other, *other), 0);
        }
        break;
    }
  }
  std::vector<NotRemoved> stayed = removeLeftovers({d / "d.key", d / longest});
  EXPECT_EQ(names(stayed), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.kind == Kind::kOthersFile && !other) continue;  // it is ours, not root
    EXPECT_EQ(pathExists(d / c.name), !c.goes);
  }
  EXPECT_EQ(readFile(d / "alvo"), "não é do sslpull") << "the link's target is as it was";
}

// A leftover in a directory the user may not write stays, and says so.
TEST(Leftovers, OneThatCannotBeRemovedIsNamed) {
  TempDir d;
  const std::string sub = d / "out";
  const std::string ours = sub + "/.d.crt.sslpull-" + kHex;
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  writeTextFile(ours, "velho", 0600);
  if (const std::optional<uid_t> other = unprivilegedUid()) {
    ASSERT_EQ(chown(sub.c_str(), *other, *other), 0);
    ASSERT_EQ(chown(ours.c_str(), *other, *other), 0);
  }
  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  const std::string text = asUnprivileged([&] {
    return names(removeLeftovers({sub + "/d.crt", sub + "/d.key"}));
  });
  EXPECT_EQ(text, ours + ": " + strerror(EACCES) + "\n");
  EXPECT_TRUE(pathExists(ours));
  ASSERT_EQ(chmod(sub.c_str(), 0755), 0);
  EXPECT_EQ(notRemovedWarning({ours, EACCES}), notRemovedText(ours, "permission denied"));
}

// A run's output with the report's home directory left out.
std::string withoutHome(std::string out) {
  const size_t at = out.find(kHomeLineStart);
  if (at != std::string::npos) out.erase(at, out.find('\n', at) - at);
  return out;
}

class LeftoversProgramTest : public StandInPanelTest {
 protected:
  ChildResult underStrace(const std::string& inject, std::vector<std::string> args) {
    return runChild(::underStrace(program(std::move(args)), inject, true));
  }
  // The names in out that are ours.
  std::string temporaryIn(const std::string& out) {
    std::string found;
    walkTree(dir_ / out, [&](const std::string& path, const struct stat&) {
      if (path.find(".sslpull-") != std::string::npos) found += path + "\n";
    });
    return found;
  }
};

// Killed at each rename of a run writing its files over an old set, a run
// leaves the new files and the second names of the old ones; the next
// complete run removes every one of them and prints what it always prints.
TEST_F(LeftoversProgramTest, TheNextRunRemovesWhatAKilledRunLeft) {
  if (const std::string why = straceUnusable(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> args = {"-domain", "d", "-path", "out", "-fullchain", "-pem"};
  int kills = 0;
  for (int when = 1;; ++when) {
    SCOPED_TRACE("killed at rename " + std::to_string(when));
    writeTextFile(dir_ / "reply.yaml", sampleReply());
    ASSERT_EQ(runChild(program(args)).exitCode(), 0);
    writeTextFile(dir_ / "reply.yaml",
                  certificateReply(testCertificate({.names = {"d"}, .days_left = 300})));
    ChildResult r = underStrace(
        "inject=rename,renameat,renameat2:signal=SIGKILL:when=" + std::to_string(when), args);
    if (r.exitCode() == 0) break;  // past the last rename
    ASSERT_TRUE(r.signal() == SIGKILL || r.exitCode() == 128 + SIGKILL) << r.status << r.err;
    ++kills;
    ASSERT_NE(temporaryIn("out"), "") << "the kill left files of ours";
    r = runChild(program(args));
    EXPECT_EQ(r.exitCode(), 0) << r.out;
    EXPECT_EQ(withoutHome(r.out), withoutHome(completeRunText("out", "")));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(temporaryIn("out"), "");
  }
  EXPECT_GE(kills, 4) << "a kill at each file's rename";
}

// A leftover in a directory whose write bit the user lacks stays, said in
// one warning; the run writes its files in place and ends as it would.
TEST_F(LeftoversProgramTest, ALeftoverThatCannotBeRemovedIsSaidOnce) {
  const std::optional<uid_t> other = unprivilegedUid();
  ASSERT_EQ(runChild(program({"-domain", "d", "-path", "out"})).exitCode(), 0);
  const std::string ours = "out/.d.key.sslpull-" + std::string(kHex);
  writeTextFile(dir_ / ours, "chave velha", 0600);
  if (other) {
    ASSERT_EQ(chown(dir_.path().c_str(), *other, *other), 0);
    walkTree(dir_.path(), [&](const std::string& path, const struct stat&) {
      ASSERT_EQ(lchown(path.c_str(), *other, *other), 0) << path;
    });
  }
  ASSERT_EQ(chmod((dir_ / "out").c_str(), 0555), 0);
  writeTextFile(dir_ / "reply.yaml",
                certificateReply(testCertificate({.names = {"d"}, .days_left = 300})));
  ChildSpec s = program({"-domain", "d", "-path", "out", "-quiet"});
  s.uid = other;
  ChildResult r = runChild(s);
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out, notRemovedText(ours, "permission denied") + "\n");
  EXPECT_EQ(readFile(dir_ / "out/d.key"), testCertificate({.names = {"d"}, .days_left = 300}).key);
  EXPECT_TRUE(pathExists(dir_ / ours));
  ASSERT_EQ(chmod((dir_ / "out").c_str(), 0755), 0);
}

// The second name of an old file, whose removal fails once the set is in
// place: the set is new, the status 0, and one warning names the file.
TEST_F(LeftoversProgramTest, APutBackCopyThatCannotBeRemovedIsSaid) {
  if (const std::string why = straceUnusable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(runChild(program({"-domain", "d", "-path", "out"})).exitCode(), 0);
  const TestCertificate& renewed = testCertificate({.names = {"d"}, .days_left = 300});
  writeTextFile(dir_ / "reply.yaml", certificateReply(renewed));
  ChildResult r = underStrace("inject=unlink,unlinkat:error=EIO:when=1",
                              {"-domain", "d", "-path", "out", "-quiet"});
  EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
  const std::string left = temporaryIn("out");
  ASSERT_NE(left, "") << "the second name whose removal failed";
  const std::string name = left.substr(0, left.size() - 1);
  const std::string spelled = "out/" + name.substr(name.rfind('/') + 1);
  EXPECT_EQ(r.out, notRemovedText(spelled, "input/output error") + "\n");
  EXPECT_EQ(readFile(dir_ / "out/d.crt"), renewed.crt);
  EXPECT_EQ(readFile(dir_ / "out/d.key"), renewed.key);
  // The next run takes it away.
  r = runChild(program({"-domain", "d", "-path", "out", "-quiet"}));
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(temporaryIn("out"), "");
}

}  // namespace
