// Runs of the program at once into one directory, each panel call answering
// with one of two certificate sets at random: the runs take turns at the
// directory, so that after them the files on disk are one answer's set, and
// none of the new files a run prepares beside them is left behind.
//
// A run's files go into place in a burst of renames a few microseconds long,
// which runs started together seldom meet. Under strace each rename is held
// back a while before it is made, so that the bursts of runs that did not
// take turns would overlap in almost every round; the runs of a round start
// a few milliseconds apart, so that some find the files while others are
// putting theirs in place.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "expected_texts.h"
#include "sample_reply.h"
#include "strace_trace.h"
#include "test_certificates.h"
#include "test_support.h"

namespace {

constexpr int kRuns = 8;
constexpr int kRounds = 30;
// How long strace holds back each rename, in microseconds, and how far
// apart the runs of a round start: a run that finds the files on disk while
// another puts its own in place is the one that would mix the sets.
constexpr int kRenameDelayUs = 10000;
constexpr auto kStagger = std::chrono::milliseconds(7);

// The files a set puts in the output directory with -fullchain and -pem, as
// their bytes.
struct Files {
  std::string crt, chain, key, fullchain, pem;
  bool operator==(const Files&) const = default;
};

Files filesOf(const TestCertificate& c) {
  return {c.crt, c.chain, c.key, joinedPem({c.crt, c.chain}), joinedPem({c.key, c.crt, c.chain})};
}

// Which set a file's bytes are of.
const char* whose(const std::string& now, const std::string& a, const std::string& b) {
  return now == a ? "A" : now == b ? "B" : "neither";
}

// Rounds of runs at once for the domains (one, or a comma-separated list),
// every domain's files checked after each round.
void overlappingRounds(const std::vector<std::string>& domains) {
  // Two sets that differ in every file: certificates of two CAs, each with
  // its own key and chain, both covering every domain.
  const TestCertificate& a = sampleCertificate();
  const TestCertificate& b = testCertificate({.names = {"d", "e"}, .issuer_key = 2});
  const Files set_a = filesOf(a), set_b = filesOf(b);
  ASSERT_NE(set_a.crt, set_b.crt);
  ASSERT_NE(set_a.chain, set_b.chain);
  ASSERT_NE(set_a.key, set_b.key);

  TempDir dir;
  writeTextFile(dir / "a.yaml", certificateReply(a));
  writeTextFile(dir / "b.yaml", certificateReply(b));
  ASSERT_EQ(symlink(fakeUapiBin().c_str(), (dir / "uapi").c_str()), 0);
  const std::string out = dir / "out";
  std::string domain_list, report, listed;
  for (const std::string& domain : domains) {
    domain_list += (domain_list.empty() ? "" : ",") + domain;
    const std::string prefix = domains.size() > 1 ? domain + ": " : "";
    report += prefix + "Gerando CRT\n" + prefix + "Gerando KEY\n";
    for (const char* extension : {".ca-bundle", ".crt", ".fullchain.crt", ".key", ".pem"})
      listed += domain + extension + "\n";
  }
  report += reportText("out", realHome());
  // Under strace where it can trace (not in the sanitizer build, whose leak
  // check cannot run traced).
  std::vector<std::string> tracer;
#if !defined(SSLPULL_SANITIZED)
  if (straceUnusable().empty())
    tracer = {straceBin(),
              "-qq",
              "-o",
              "/dev/null",
              "-e",
              "trace=rename,renameat,renameat2",
              "-e",
              "inject=rename,renameat,renameat2:delay_enter=" + std::to_string(kRenameDelayUs),
              "--"};
#endif

  const std::string kWaitLine =
      "Aguardando a trava do diretório out, em uso por outra execução do sslpull ou por outro "
      "programa\n";
  int ended_with_a = 0, ended_with_b = 0, waited = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<ChildResult> results(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i)
      runs.emplace_back([&, i] {
        std::this_thread::sleep_for(i * kStagger);
        ChildSpec spec =
            programRun(dir.path(), {"-domain", domain_list, "-path", "out", "-fullchain", "-pem"});
        if (!tracer.empty()) {
          std::vector<std::string> argv = tracer;
          argv.push_back(spec.file.empty() ? spec.argv[0] : spec.file);
          argv.insert(argv.end(), spec.argv.begin() + 1, spec.argv.end());
          spec.argv = argv;
          spec.file.clear();
        }
        spec.set_env = {{"FAKE_UAPI_REPLY_EITHER", (dir / "a.yaml") + ":" + (dir / "b.yaml")}};
        results[i] = runChild(spec);
      });
    for (std::thread& run : runs) run.join();
    for (const ChildResult& r : results) {
      EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
      EXPECT_EQ(r.out, report);
      // A run that waited more than a second for the lock says so, once.
      if (r.err == kWaitLine)
        ++waited;
      else
        EXPECT_EQ(r.err, "");
    }

    EXPECT_EQ(listing(out), listed) << "nothing temporary left";
    for (const std::string& domain : domains) {
      SCOPED_TRACE(domain);
      const std::string base = out + "/" + domain;
      const Files now = {readFile(base + ".crt"), readFile(base + ".ca-bundle"),
                         readFile(base + ".key"), readFile(base + ".fullchain.crt"),
                         readFile(base + ".pem")};
      if (now == set_a)
        ++ended_with_a;
      else if (now == set_b)
        ++ended_with_b;
      else
        ADD_FAILURE() << "the files on disk are no one answer's set: crt of "
                      << whose(now.crt, set_a.crt, set_b.crt) << ", bundle of "
                      << whose(now.chain, set_a.chain, set_b.chain) << ", key of "
                      << whose(now.key, set_a.key, set_b.key) << ", full chain of "
                      << whose(now.fullchain, set_a.fullchain, set_b.fullchain) << ", PEM of "
                      << whose(now.pem, set_a.pem, set_b.pem);
    }
  }
  const std::string how =
      tracer.empty() ? "renames not held back: no strace to trace with"
                     : "each rename held back " + std::to_string(kRenameDelayUs) + " µs by strace";
  printf(
      "overlapping runs of -domain %s: %d rounds of %d runs at once (-fullchain -pem, %s); %d "
      "domain sets ended as set A, %d as set B; %d runs waited more than a second for the lock\n",
      domain_list.c_str(), kRounds, kRuns, how.c_str(), ended_with_a, ended_with_b, waited);
  fflush(stdout);
}

TEST(OverlappingRuns, EachRoundEndsWithOneAnswersSet) { overlappingRounds({"d"}); }

// Several domains in each run: each domain's files one answer's set, every
// set of a run written under one hold of the lock.
TEST(OverlappingRuns, EachDomainOfARunEndsWithOneAnswersSet) { overlappingRounds({"d", "e"}); }

}  // namespace
