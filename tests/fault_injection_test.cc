// The program under strace, from several starting states, with a fault at
// each of its system calls in turn: killed at every call of a complete run,
// each file call on an output failed with each error a disk or a server can
// give, and a write that has to be made in place failed or killed after the
// fault that forced it. After every run the outputs must be old or new whole,
// the new key readable by its owner alone, an error named with the file and
// the injected error, and nothing temporary left behind.
//
// The calls are told apart the way strace counts them: the Nth call of a name
// (`-e inject=NAME:...:when=N`), counted from the program's start. Each point
// comes from a reference trace of the same starting state; the C library's
// start-up, before main's first call, is not tried. Only the program is
// traced: the stand-in panel it starts runs untraced.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "expected_texts.h"
#include "sample_reply.h"
#include "test_support.h"

namespace {

// The outputs of one run, in the order the program writes them; each starting
// state with old files has them all, with these old contents. The old key is
// longer than the new one, so that a write over it has a tail to cut.
struct Output {
  std::string file;   // the name in the output directory
  std::string fresh;  // what the stand-in's reply puts there
  std::string old;    // what a starting state puts there first
  mode_t mode;        // of the old file; a key readable by others would stay so
};
const std::vector<Output>& outputs() {
  static const std::vector<Output> list = {
      {"ex.crt", kSampleCrt, "old certificate\n", 0644},
      {"ex.ca-bundle", kSampleCab, "old bundle\n", 0644},
      {"ex.key", kSampleKey, std::string(3, 'o') + std::string(200, 'k') + "\n", 0600},
  };
  return list;
}
constexpr size_t kKeyOutput = 2;

// Where the outputs stand before the run.
enum class Layout {
  kOldFiles,     // old files in the output directory
  kEmpty,        // an empty output directory
  kNoDirectory,  // the output directory and two levels above it missing
  kLinks,        // links to old files in another directory; the first dangling
  kOtherOwner,   // old files of another user (root only)
};

struct State {
  std::string name;
  Layout layout;
  std::string path;  // -path
  mode_t umask;
};
const std::vector<State>& states() {
  static const std::vector<State> list = [] {
    std::vector<State> all = {
        {"old pair", Layout::kOldFiles, "out", 022},
        {"first run", Layout::kEmpty, "out", 022},
        {"first run, umask 0", Layout::kEmpty, "out", 0},
        {"new directories", Layout::kNoDirectory, "new/b/c", 022},
        {"links", Layout::kLinks, "out", 022},
    };
    if (unprivilegedUid())
      all.push_back({"old files of another owner", Layout::kOtherOwner, "out", 022});
    return all;
  }();
  return list;
}

// The scratch directories the program writes in; everything else in a run's
// directory is the test's own.
const char* const kAreas[] = {"out", "new", "elsewhere"};

bool oldFileAt(const State& state, size_t output) {
  switch (state.layout) {
    case Layout::kOldFiles:
    case Layout::kOtherOwner:
      return true;
    case Layout::kLinks:
      return output != 0;
    default:
      return false;
  }
}

// Where the output's contents finally are, relative to the run's directory.
std::string contentsPath(const State& state, size_t output) {
  if (state.layout == Layout::kLinks) return "elsewhere/" + outputs()[output].file;
  return state.path + "/" + outputs()[output].file;
}

std::string nameAsGiven(const State& state, size_t output) {
  return state.path + "/" + outputs()[output].file;
}

void setUp(const State& state, const std::string& dir) {
  writeTextFile(dir + "/reply.yaml", kSampleReply);
  if (symlink(fakeUapiBin().c_str(), (dir + "/uapi").c_str()) != 0)
    ADD_FAILURE() << "symlink: " << strerror(errno);
  if (state.layout == Layout::kNoDirectory) return;
  mkdir((dir + "/out").c_str(), 0755);
  if (state.layout == Layout::kLinks) mkdir((dir + "/elsewhere").c_str(), 0755);
  for (size_t i = 0; i < outputs().size(); ++i) {
    const Output& out = outputs()[i];
    if (state.layout == Layout::kLinks &&
        symlink(("../elsewhere/" + out.file).c_str(), (dir + "/out/" + out.file).c_str()) != 0)
      ADD_FAILURE() << "symlink: " << strerror(errno);
    if (!oldFileAt(state, i)) continue;
    const std::string path = dir + "/" + contentsPath(state, i);
    writeTextFile(path, out.old, out.mode);
    if (state.layout == Layout::kOtherOwner) {
      const uid_t other = *unprivilegedUid();
      if (chown(path.c_str(), other, other) != 0) ADD_FAILURE() << "chown: " << strerror(errno);
    }
  }
}

// One system call as strace prints it: name(args) = result.
struct Call {
  std::string name;
  std::string first;               // the first argument as printed
  std::vector<std::string> paths;  // the quoted arguments, unescaped well enough for paths
  std::string args;
  long result = 0;
  bool injected = false;
};

std::vector<Call> parseTrace(const std::string& text) {
  std::vector<Call> calls;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) continue;
    // The result stands after " = ", which strace pads to a column.
    const size_t open = line.find('(');
    const size_t equals = line.rfind(" = ");
    const size_t close = equals == std::string::npos ? equals : line.rfind(')', equals);
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    Call call;
    call.name = line.substr(0, open);
    call.args = line.substr(open + 1, close - open - 1);
    call.first = call.args.substr(0, call.args.find_first_of(", "));
    call.result = strtol(line.c_str() + equals + 3, nullptr, 10);
    call.injected = line.find("(INJECTED)", equals) != std::string::npos;
    for (size_t at = 0; (at = call.args.find('"', at)) != std::string::npos;) {
      std::string text;
      size_t i = at + 1;
      for (; i < call.args.size() && call.args[i] != '"'; ++i) {
        if (call.args[i] == '\\' && i + 1 < call.args.size()) ++i;
        text += call.args[i];
      }
      call.paths.push_back(text);
      at = i + 1;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// Calls on a file by its name, and calls on a file's descriptor.
const std::set<std::string> kPathCalls = {
    "open",     "openat",     "creat",    "stat",      "lstat",      "newfstatat", "statx",
    "mkdir",    "mkdirat",    "rename",   "renameat",  "renameat2",  "unlink",     "unlinkat",
    "readlink", "readlinkat", "access",   "faccessat", "faccessat2", "chmod",      "fchmodat",
    "chown",    "lchown",     "fchownat", "truncate"};
const std::set<std::string> kFdCalls = {
    "write", "pwrite64", "read",   "pread64",   "fsync", "fdatasync", "fstat",      "newfstatat",
    "statx", "fchown",   "fchmod", "ftruncate", "lseek", "close",     "getdents64", "fallocate"};
// The calls that make up a write to an open file, where the second fault of
// a write in place goes.
const std::set<std::string> kWriteCalls = {"write", "pwrite64",  "pread64", "ftruncate",
                                           "fsync", "fdatasync", "lseek",   "close"};

bool isAreaPath(const std::string& path) {
  if (path == "." || path == "./") return true;
  const std::string first = path.substr(0, path.find('/'));
  return std::find(std::begin(kAreas), std::end(kAreas), first) != std::end(kAreas);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a reference trace tells of each call: its occurrence among calls of its
// name, whether it is a file call on an output, and which output the program
// was at.
struct Step {
  Call call;
  int occurrence = 0;
  bool on_output = false;
  std::optional<size_t> output;  // the output last named
  bool before_panel = false;     // made while the output directory is made
};

std::vector<Step> analyse(const std::vector<Call>& calls, size_t* main_start) {
  std::vector<Step> steps;
  std::map<std::string, int> seen;
  std::set<long> output_fds;
  std::optional<size_t> current;
  bool panel_started = false;
  *main_start = calls.size();
  for (const Call& call : calls) {
    Step step;
    step.call = call;
    step.occurrence = ++seen[call.name];
    // main's first call: SIGPIPE ignored.
    if (*main_start == calls.size() && call.name == "rt_sigaction" &&
        call.args.rfind("SIGPIPE, {sa_handler=SIG_IGN", 0) == 0)
      *main_start = steps.size();
    if (call.name.rfind("clone", 0) == 0 || call.name == "vfork") panel_started = true;
    step.before_panel = !panel_started;
    const bool by_fd = kFdCalls.count(call.name) && !call.first.empty() &&
                       isdigit(static_cast<unsigned char>(call.first[0])) &&
                       output_fds.count(strtol(call.first.c_str(), nullptr, 10));
    bool by_path = false;
    if (kPathCalls.count(call.name)) {
      for (const std::string& path : call.paths) {
        if (!isAreaPath(path)) continue;
        by_path = true;
        for (size_t i = 0; i < outputs().size(); ++i)
          if (baseName(path) == outputs()[i].file) current = i;
      }
    }
    step.on_output = by_fd || by_path;
    step.output = current;
    if (call.name == "close" && by_fd) output_fds.erase(strtol(call.first.c_str(), nullptr, 10));
    if ((call.name == "openat" || call.name == "open") && by_path && call.result >= 0)
      output_fds.insert(call.result);
    steps.push_back(std::move(step));
  }
  return steps;
}

// The in-place open of an output (a plain open of its name that truncates, or
// one that reads and writes), and the write calls on its descriptor after it.
std::vector<const Step*> inPlaceWrite(const std::vector<Step>& steps, size_t output) {
  std::vector<const Step*> found;
  std::optional<long> fd;
  for (const Step& step : steps) {
    const Call& call = step.call;
    if (!fd) {
      if (call.name == "openat" && step.on_output && call.result >= 0 && !call.paths.empty() &&
          baseName(call.paths[0]) == outputs()[output].file &&
          (call.args.find("O_TRUNC") != std::string::npos ||
           call.args.find("O_RDWR") != std::string::npos))
        fd = call.result;
      continue;
    }
    if (call.first != std::to_string(*fd)) continue;
    if (kWriteCalls.count(call.name)) found.push_back(&step);
    if (call.name == "close") break;
  }
  return found;
}

struct Errno {
  const char* name;
  int value;
};
const Errno kFileErrors[] = {{"EIO", EIO},     {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},
                             {"EFBIG", EFBIG}, {"EACCES", EACCES}, {"EROFS", EROFS},
                             {"EINTR", EINTR}};
// What a server answers when replacing is refused but the file itself may
// still be written: tried with the file errors for the fault that forces a
// write in place.
const Errno kRefusals[] = {{"EPERM", EPERM}, {"EBUSY", EBUSY}};
const Errno kWriteErrors[] = {
    {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG}};

// A fault: the Nth call of a name fails with an error, or the process is
// killed on entering it.
struct Fault {
  std::string call;
  int occurrence = 0;
  std::optional<Errno> error;  // none: SIGKILL

  std::string option() const {
    return "inject=" + call + ":" + (error ? std::string("error=") + error->name : "signal=KILL") +
           ":when=" + std::to_string(occurrence);
  }
  std::string text() const {
    return call + " #" + std::to_string(occurrence) + " " + (error ? error->name : "SIGKILL");
  }
};

struct Point {
  Point(const State* state, std::vector<Fault> faults) : state(state), faults(std::move(faults)) {}

  const State* state;
  std::vector<Fault> faults;
  // For the message on status 1: the output the last fault is at, and
  // whether the output directory was being made.
  std::optional<size_t> output;
  bool before_panel = false;
  // A kill during a write made in place may leave that output half written.
  std::optional<size_t> half_written_allowed;
  bool keep_trace = false;
};

struct Outcome {
  bool held = true;
  bool reached = true;
  bool half_written = false;
  bool failed_run = false;  // ended with status 1
  std::string what;         // what was wrong
  std::vector<Call> trace;
};

std::string straceBin() {
  const char* path_env = getenv("PATH");
  std::istringstream dirs(path_env ? path_env : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/strace").c_str(), X_OK) == 0) return dir + "/strace";
  return "";
}

ChildResult runTraced(const State& state, const std::string& dir,
                      const std::vector<std::string>& strace_options) {
  ChildSpec spec;
  std::vector<std::string> command = {straceBin(), "-qq", "-s", "256"};
  command.insert(command.end(), strace_options.begin(), strace_options.end());
  command.insert(command.end(),
                 {"--", sslpullUnderTestBin(), "-domain", "ex", "-path", state.path});
  if (state.umask != 022) {
    // The umask reaches the program through a shell that then becomes strace.
    spec.argv = {"/bin/sh", "-c", "umask " + std::to_string(state.umask) + " && exec \"$@\"", "sh"};
    spec.argv.insert(spec.argv.end(), command.begin(), command.end());
  } else {
    spec.argv = command;
  }
  spec.cwd = dir;
  spec.set_env = {{"FAKE_UAPI_REPLY", "reply.yaml"}};
  return runChild(spec);
}

std::string lastLine(const std::string& out) {
  std::string text = out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

std::string modeText(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The reference run's standard output: what a complete run prints.
std::map<const State*, std::string>& completeOutput() {
  static std::map<const State*, std::string> out;
  return out;
}

Outcome runPoint(const Point& point) {
  Outcome outcome;
  const State& state = *point.state;
  TempDir scratch;
  const std::string dir = scratch.path();
  setUp(state, dir);
  const bool traced = point.faults.empty() || point.keep_trace;
  std::vector<std::string> options = {"-o", traced ? dir + "/trace" : "/dev/null"};
  // Untraced, only the faults' calls stop the program on their way out.
  if (!traced) {
    std::string names;
    for (const Fault& fault : point.faults) names += (names.empty() ? "" : ",") + fault.call;
    options.insert(options.end(), {"-e", "trace=" + names});
  }
  for (const Fault& fault : point.faults) options.insert(options.end(), {"-e", fault.option()});
  const ChildResult run = runTraced(state, dir, options);
  auto wrong = [&](const std::string& what) {
    outcome.held = false;
    outcome.what += (outcome.what.empty() ? "" : "; ") + what;
  };
  if (traced) {
    outcome.trace = parseTrace(pathExists(dir + "/trace") ? readFile(dir + "/trace") : "");
    // Each error must have reached the very call it was meant for.
    for (const Fault& fault : point.faults) {
      if (!fault.error) continue;
      int seen = 0;
      bool hit = false;
      for (const Call& call : outcome.trace)
        if (call.name == fault.call && ++seen == fault.occurrence) hit = call.injected;
      if (!hit) wrong("the fault " + fault.text() + " was not injected where meant");
    }
  }

  const bool killed = run.signal() == SIGKILL;
  const bool any_kill = std::any_of(point.faults.begin(), point.faults.end(),
                                    [](const Fault& f) { return !f.error; });
  if (any_kill && !killed) outcome.reached = false;
  const int status = run.exitCode();
  outcome.failed_run = !killed && status == 1;
  if (!killed && status != 0 && status != 1)
    wrong("ended with status " + std::to_string(status) + ", signal " +
          std::to_string(run.signal()) + ": " + run.err);

  // Each output old or new, whole; new only after a complete run.
  for (size_t i = 0; i < outputs().size(); ++i) {
    const Output& out = outputs()[i];
    const std::string name = dir + "/" + nameAsGiven(state, i);
    const std::string where = dir + "/" + contentsPath(state, i);
    struct stat st;
    if (state.layout == Layout::kLinks && (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)))
      wrong(nameAsGiven(state, i) + " is no longer a link");
    if (lstat(where.c_str(), &st) != 0) {
      if (oldFileAt(state, i))
        wrong(contentsPath(state, i) + " is gone");
      else if (status == 0 && !killed)
        wrong(contentsPath(state, i) + " was not written");
      continue;
    }
    const std::string now = S_ISREG(st.st_mode) ? readFile(where) : "(no regular file)";
    const bool is_old = oldFileAt(state, i) && now == out.old;
    if (now != out.fresh && !is_old) {
      if (point.half_written_allowed == i) {
        outcome.half_written = true;
      } else {
        wrong(contentsPath(state, i) + " holds " + std::to_string(now.size()) +
              " bytes, neither old nor new");
      }
    } else if (status == 0 && !killed && now != out.fresh) {
      wrong(contentsPath(state, i) + " is still old after a complete run");
    }
  }

  // The new key, whole or in part, readable by its owner alone wherever it is.
  std::vector<std::string> files;
  for (const char* area : kAreas)
    walkTree(dir + "/" + area, [&](const std::string& path, const struct stat& st) {
      if (!S_ISDIR(st.st_mode)) files.push_back(path);
    });
  const std::string& key = outputs()[kKeyOutput].fresh;
  for (const std::string& file : files) {
    struct stat st;
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string text = readFile(file);
    const bool holds_key = !text.empty() && (text.find(key) != std::string::npos ||
                                             key.compare(0, text.size(), text) == 0);
    if (holds_key && (st.st_mode & 077) != 0)
      wrong(file.substr(dir.size() + 1) + " holds the new key with mode " + modeText(st.st_mode));
    if (!killed && file.find(".sslpull-") != std::string::npos)
      wrong("left behind: " + file.substr(dir.size() + 1));
  }

  if (!killed && status == 0 && !point.faults.empty() && run.out != completeOutput()[point.state])
    wrong("status 0 without the report: " + run.out);
  if (!killed && status == 1) {
    const std::string line = lastLine(run.out);
    const Fault* last = nullptr;
    for (const Fault& fault : point.faults)
      if (fault.error) last = &fault;
    bool named = point.before_panel && line == lastLine(kPathText);
    if (last && point.output) {
      const std::string tail =
          " " + nameAsGiven(state, *point.output) + ": " + systemErrorText(last->error->value);
      for (const char* op : {"open", "write", "close"})
        named = named || line == std::string("Erro retornado ") + op + tail;
    }
    if (!named) wrong("status 1 with the last line \"" + line + "\"");
  }
  return outcome;
}

// Runs the points on a few threads; outcomes in the points' order.
std::vector<Outcome> runAll(const std::vector<Point>& points) {
  std::vector<Outcome> outcomes(points.size());
  std::atomic<size_t> next{0};
  const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < points.size();) outcomes[i] = runPoint(points[i]);
    });
  for (std::thread& t : pool) t.join();
  return outcomes;
}

// The reference trace of each starting state, made once, on the test's own
// thread, and read from main's first call on.
struct Reference {
  std::vector<Step> steps;
  size_t main_start = 0;
};
const Reference& reference(const State& state) {
  static std::map<const State*, Reference> made;
  if (auto it = made.find(&state); it != made.end()) return it->second;
  Point point(&state, {});
  Outcome outcome = runPoint(point);
  Reference ref;
  ref.steps = analyse(outcome.trace, &ref.main_start);
  EXPECT_TRUE(outcome.held) << state.name << ": the run without a fault: " << outcome.what;
  EXPECT_LT(ref.main_start, ref.steps.size()) << state.name << ": main's first call not found";
  return made[&state] = ref;
}

std::string describe(const Point& point) {
  std::string text = point.state->name + ":";
  for (const Fault& fault : point.faults) text += " " + fault.text();
  return text;
}

// Prints the tally of a kind and fails the test with each point that did not
// hold.
void report(const std::string& kind, const std::vector<Point>& points,
            const std::vector<Outcome>& outcomes, const std::string& more = "") {
  size_t held = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    if (outcomes[i].held)
      ++held;
    else
      ADD_FAILURE() << describe(points[i]) << ": " << outcomes[i].what;
  }
  printf("%s: %zu tried, %zu held%s\n", kind.c_str(), points.size(), held, more.c_str());
  fflush(stdout);
  EXPECT_GT(points.size(), 0u);
}

class FaultInjection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    umask(022);
    // The report every complete run prints, from a run without strace.
    for (const State& state : states()) {
      TempDir scratch;
      setUp(state, scratch.path());
      ChildSpec spec = programRun(scratch.path(), {"-domain", "ex", "-path", state.path});
      spec.set_env = {{"FAKE_UAPI_REPLY", "reply.yaml"}};
      ChildResult run = runChild(spec);
      completeOutput()[&state] = run.out;
      EXPECT_EQ(run.exitCode(), 0) << state.name << ": " << run.out << run.err;
    }
  }
};

TEST_F(FaultInjection, KilledAtEveryCall) {
  std::vector<Point> points;
  for (const State& state : states()) {
    const Reference& ref = reference(state);
    for (size_t i = ref.main_start; i < ref.steps.size(); ++i) {
      const Step& step = ref.steps[i];
      points.emplace_back(&state,
                          std::vector<Fault>{{step.call.name, step.occurrence, std::nullopt}});
    }
  }
  std::vector<Outcome> outcomes = runAll(points);
  // A kill at a call the run did not make this time (the panel's pipes are
  // read in as many calls as the reply takes to arrive) is tried once more.
  std::vector<size_t> again;
  for (size_t i = 0; i < points.size(); ++i)
    if (!outcomes[i].reached) again.push_back(i);
  std::vector<Point> retry;
  for (size_t i : again) retry.push_back(points[i]);
  std::vector<Outcome> retried = runAll(retry);
  size_t unreached = 0;
  for (size_t j = 0; j < again.size(); ++j) {
    outcomes[again[j]] = retried[j];
    if (!retried[j].reached) ++unreached;
  }
  report("kill", points, outcomes,
         unreached ? " (" + std::to_string(unreached) +
                         " ran to the end: a call of the panel's pipes made fewer times)"
                   : "");
}

// Every file call on an output, failed with each error in turn.
std::vector<Point> fileCallFaults(const Errno* errors, size_t count,
                                  const std::function<bool(const State&, const Step&)>& wanted) {
  std::vector<Point> points;
  for (const State& state : states()) {
    const Reference& ref = reference(state);
    for (size_t i = ref.main_start; i < ref.steps.size(); ++i) {
      const Step& step = ref.steps[i];
      if (!step.on_output || !wanted(state, step)) continue;
      for (size_t e = 0; e < count; ++e) {
        Point point(&state, {{step.call.name, step.occurrence, errors[e]}});
        point.output = step.output;
        point.before_panel = step.before_panel;
        point.keep_trace = true;
        points.push_back(point);
      }
    }
  }
  return points;
}

TEST_F(FaultInjection, EachFileCallFails) {
  std::vector<Point> points = fileCallFaults(kFileErrors, std::size(kFileErrors),
                                             [](const State&, const Step&) { return true; });
  std::vector<Outcome> outcomes = runAll(points);
  const size_t failed_runs = std::count_if(outcomes.begin(), outcomes.end(),
                                           [](const Outcome& o) { return o.failed_run; });
  report("error", points, outcomes,
         " (" + std::to_string(failed_runs) + " ended with the error, the rest complete)");
}

// A fault that makes the program write a file in place, then a fault at that
// write: an old file must come back whole after an error, a new one must be
// gone.
TEST_F(FaultInjection, AWriteInPlaceFails) {
  // Single faults at the calls before a file's write, of every error that
  // might send the program to write in place; those that did are kept.
  auto before_write = [](const State&, const Step& step) {
    return step.output && !kWriteCalls.count(step.call.name);
  };
  std::vector<Point> forcing = fileCallFaults(kFileErrors, std::size(kFileErrors), before_write);
  std::vector<Point> refusals = fileCallFaults(kRefusals, std::size(kRefusals), before_write);
  forcing.insert(forcing.end(), refusals.begin(), refusals.end());
  std::vector<Outcome> forced = runAll(forcing);

  std::vector<Point> points;
  for (size_t f = 0; f < forcing.size(); ++f) {
    if (!forced[f].held) ADD_FAILURE() << describe(forcing[f]) << ": " << forced[f].what;
    size_t main_start = 0;
    const std::vector<Step> steps = analyse(forced[f].trace, &main_start);
    const size_t output = *forcing[f].output;
    for (const Step* step : inPlaceWrite(steps, output)) {
      std::vector<std::optional<Errno>> second(std::begin(kWriteErrors), std::end(kWriteErrors));
      second.push_back(std::nullopt);
      for (const std::optional<Errno>& error : second) {
        Point point = forcing[f];
        point.faults.push_back({step->call.name, step->occurrence, error});
        point.keep_trace = error.has_value();
        if (!error) point.half_written_allowed = output;
        points.push_back(point);
      }
    }
  }
  std::vector<Outcome> outcomes = runAll(points);
  size_t forcings = 0, half = 0;
  for (size_t f = 0; f < forcing.size(); ++f) {
    size_t main_start = 0;
    if (!inPlaceWrite(analyse(forced[f].trace, &main_start), *forcing[f].output).empty())
      ++forcings;
  }
  for (const Outcome& outcome : outcomes) half += outcome.half_written;
  report("in place", points, outcomes,
         " (" + std::to_string(forcings) + " of " + std::to_string(forcing.size()) +
             " single faults sent a write in place; " + std::to_string(half) +
             " kills during it left the file part written)");
}

}  // namespace

int main(int argc, char** argv) {
#if defined(SSLPULL_SANITIZED)
  // The sanitizers' leak check stops the process's threads with ptrace, which
  // a traced process cannot, and every traced call costs several times what it
  // does in the shipped build: the whole run would take minutes. The write
  // path's own code runs under the sanitizers in files_test.
  printf(
      "skipped: the sanitizer build cannot be traced to its end (its leak check needs "
      "ptrace) and is too slow to trace at every point\n");
  return 77;
#endif
  if (straceBin().empty()) {
    printf("skipped: strace is not installed (scripts/install-deps installs it)\n");
    return 77;
  }
  {
    ChildSpec probe;
    probe.argv = {straceBin(), "-qq", "-o", "/dev/null", "-e", "trace=none", "--", "/bin/true"};
    ChildResult run = runChild(probe);
    if (run.exitCode() != 0) {
      printf("skipped: strace cannot trace a child here: %s\n", run.err.c_str());
      return 77;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
