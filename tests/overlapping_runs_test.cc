// Runs of the program at once into one directory, each panel call answering
// with one of two certificate sets at random: the runs take turns at the
// directory, so that after them the files on disk are one answer's set, and
// none of the new files a run prepares beside them is left behind.
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "expected_texts.h"
#include "sample_reply.h"
#include "test_certificates.h"
#include "test_support.h"

namespace {

constexpr int kRuns = 8;
constexpr int kRounds = 30;

std::string realHome() {
  struct passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// The three files a set puts in the output directory, as their bytes.
struct Files {
  std::string crt, cab, key;
  bool operator==(const Files&) const = default;
};

TEST(OverlappingRuns, EachRoundEndsWithOneAnswersSet) {
  // Two sets that differ in every file: certificates of two CAs, each with
  // its own key and chain.
  const TestCertificate& a = sampleCertificate();
  const TestCertificate& b = testCertificate({.names = {"d"}, .issuer_key = 2});
  const Files set_a = {a.crt, a.chain, a.key}, set_b = {b.crt, b.chain, b.key};
  ASSERT_NE(set_a.crt, set_b.crt);
  ASSERT_NE(set_a.cab, set_b.cab);
  ASSERT_NE(set_a.key, set_b.key);

  TempDir dir;
  writeTextFile(dir / "a.yaml", certificateReply(a));
  writeTextFile(dir / "b.yaml", certificateReply(b));
  ASSERT_EQ(symlink(fakeUapiBin().c_str(), (dir / "uapi").c_str()), 0);
  const std::string out = dir / "out";
  const std::string report = completeRunText("out", realHome());

  int ended_with_a = 0, ended_with_b = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<ChildResult> results(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i)
      runs.emplace_back([&, i] {
        ChildSpec spec = programRun(dir.path(), {"-domain", "d", "-path", "out"});
        spec.set_env = {{"FAKE_UAPI_REPLY_EITHER", (dir / "a.yaml") + ":" + (dir / "b.yaml")}};
        results[i] = runChild(spec);
      });
    for (std::thread& run : runs) run.join();
    for (const ChildResult& r : results) {
      EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
      EXPECT_EQ(r.out, report);
      EXPECT_EQ(r.err, "");
    }

    EXPECT_EQ(listing(out), "d.ca-bundle\nd.crt\nd.key\n") << "nothing temporary left";
    const Files now = {readFile(out + "/d.crt"), readFile(out + "/d.ca-bundle"),
                       readFile(out + "/d.key")};
    if (now == set_a)
      ++ended_with_a;
    else if (now == set_b)
      ++ended_with_b;
    else
      ADD_FAILURE() << "the files on disk are no one answer's set: crt of "
                    << (now.crt == set_a.crt   ? "A"
                        : now.crt == set_b.crt ? "B"
                                               : "neither")
                    << ", bundle of "
                    << (now.cab == set_a.cab   ? "A"
                        : now.cab == set_b.cab ? "B"
                                               : "neither")
                    << ", key of "
                    << (now.key == set_a.key   ? "A"
                        : now.key == set_b.key ? "B"
                                               : "neither");
  }
  printf("overlapping runs: %d rounds of %d runs at once; %d ended with set A, %d with set B\n",
         kRounds, kRuns, ended_with_a, ended_with_b);
  fflush(stdout);
}

}  // namespace
