// How fast a reply decodes, against the floor libyaml itself sets: the same
// bytes through a bare event loop that does nothing with the events, for a
// reply of a usual size (8 KiB) and a huge one (32 MiB). Also how long an
// alias bomb takes to be refused.
//
// Prints Google Benchmark's table, then for each size the two throughputs
// and their ratio, and the refusal time, on lines of their own.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <stdio.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "hostile_replies.h"
#include "reply_decoder.h"
#include "sample_reply.h"

namespace {

const std::vector<int64_t> kReplySizes = {8 << 10, 32 << 20};

const std::string& reply(int64_t size) {
  static std::map<int64_t, std::string> texts;
  std::string& text = texts[size];
  if (text.empty()) text = fullReplyOfSize(static_cast<size_t>(size));
  return text;
}

void BM_DecodeReply(benchmark::State& state) {
  const std::string& text = reply(state.range(0));
  for (auto _ : state) {
    // The decoder takes the reply by value, as the panel client moves it in;
    // the copy made here for each round is not the decoder's cost.
    state.PauseTiming();
    std::string copy = text;
    state.ResumeTiming();
    PanelReply api;
    auto error = decodeReply(std::move(copy), &api);
    if (error || api.result.data.key.empty()) {
      state.SkipWithError(("decoding failed: " + (error ? error->text : "no key")).c_str());
      break;
    }
    benchmark::DoNotOptimize(api);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeReply)->ArgsProduct({kReplySizes})->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_BareEventLoop(benchmark::State& state) {
  const std::string& text = reply(state.range(0));
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    bool done = false;
    while (!done) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        state.SkipWithError("libyaml refused the reply");
        break;
      }
      done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareEventLoop)->ArgsProduct({kReplySizes})->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_RefuseAliasBomb(benchmark::State& state) {
  const std::string bomb = aliasBomb();
  for (auto _ : state) {
    PanelReply api;
    auto error = decodeReply(bomb, &api);
    if (!error || error->text != "yaml: document contains excessive aliasing") {
      state.SkipWithError(("the bomb was not refused: " + (error ? error->text : "")).c_str());
      break;
    }
  }
  state.SetLabel(std::to_string(bomb.size()) + " bytes");
}
BENCHMARK(BM_RefuseAliasBomb)->Unit(benchmark::kMicrosecond);

// Keeps what the summary needs while the usual table is printed.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only for a terminal, so that a saved run reads cleanly.
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Result& result = results_[run.run_name.function_name + "/" + run.run_name.args];
      auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) result.bytesPerSecond = rate->second.value;
      result.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printSummary() const {
    const double mib = 1024.0 * 1024.0;
    printf("\n");
    for (int64_t size : kReplySizes) {
      const std::string args = std::to_string(size);
      const Result* decode = find("BM_DecodeReply/" + args);
      const Result* bare = find("BM_BareEventLoop/" + args);
      if (!decode || !bare || bare->bytesPerSecond <= 0) continue;
      const std::string label = size < (1 << 20) ? std::to_string(size >> 10) + " KiB"
                                                 : std::to_string(size >> 20) + " MiB";
      printf(
          "reply of %-7s decoder %8.1f MiB/s, bare event loop %8.1f MiB/s: %5.1f %%"
          "  (goal: at least 80 %%)\n",
          label.c_str(), decode->bytesPerSecond / mib, bare->bytesPerSecond / mib,
          100.0 * decode->bytesPerSecond / bare->bytesPerSecond);
    }
    if (const Result* bomb = find("BM_RefuseAliasBomb/"))
      printf("alias bomb refused in %.3f ms  (goal: well under a second)\n", bomb->seconds * 1e3);
  }

 private:
  struct Result {
    double bytesPerSecond = 0;
    double seconds = 0;
  };
  const Result* find(const std::string& name) const {
    auto found = results_.find(name);
    return found == results_.end() ? nullptr : &found->second;
  }
  std::map<std::string, Result> results_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.printSummary();
  return 0;
}
