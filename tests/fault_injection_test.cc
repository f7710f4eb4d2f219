// The program under strace, from several starting states, with a fault at
// each of its system calls in turn: killed at every call of a complete run,
// each file call on an output failed with each error a disk or a server can
// give, a write that has to be made in place failed or killed after the
// fault that forced it, and the read of an old file failed before a later
// step fails. After every run the outputs must be one set whole:
// the old one (or none, on a first run) after a failure or a kill before the
// first file is put in place, the new one after a complete run or a kill once
// every file is in place; only a kill between two of them may leave some old
// and some new. The new key must be readable by its owner alone, an error
// named with the file (or the directory) and the injected error, and nothing
// temporary left behind but a file whose removal was the call made to fail.
// A run of two domains writes one set after the other under one hold of the
// lock, and each set is judged so on its own: a domain whose failure the run
// names keeps its old set, every other gets its new one, and a kill leaves
// mixed only the set whose renames it fell between.
//
// The calls are told apart the way strace counts them: the Nth call of a name
// (`-e inject=NAME:...:when=N`), counted from the program's start. Each point
// comes from a reference trace of the same starting state; the C library's
// start-up, before main's first call, is not tried. Only the program is
// traced: the stand-in panel it starts runs untraced.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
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
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "expected_texts.h"
#include "sample_reply.h"
#include "strace_trace.h"
#include "test_support.h"

namespace {

// The outputs of one domain, in the order the program puts them in place, the
// new ones from the sample certificate (made before the runs start: its maker
// is not to be called from several threads); each starting state with old
// files has them all, with these old contents. The old key is longer than the
// new one, so that a write over it has a tail to cut. The stand-in answers
// every domain with the same set, so only the old files tell domains apart:
// those of another domain than ex carry its name.
struct Output {
  std::string domain;  // whose set it belongs to
  std::string file;    // the name in the output directory
  std::string fresh;   // what the stand-in's reply puts there
  std::string old;     // what a starting state puts there first
  mode_t mode;         // of the old file; a key readable by others would stay so
};
std::vector<Output> outputsOf(const std::string& domain) {
  const std::string tag = domain == "ex" ? "" : domain + ": ";
  return {
      {domain, domain + ".crt", sampleCrt(), tag + "old certificate\n", 0644},
      {domain, domain + ".ca-bundle", sampleCab(), tag + "old bundle\n", 0644},
      {domain, domain + ".key", sampleKey(),
       tag + std::string(3, 'o') + std::string(sampleKey().size() + 200, 'k') + "\n", 0600},
      {domain, domain + ".fullchain.crt", joinedPem({sampleCrt(), sampleCab()}),
       tag + "old full chain\n", 0644},
      {domain, domain + ".pem", joinedPem({sampleKey(), sampleCrt(), sampleCab()}),
       tag + "old single file\n", 0600},
  };
}

const std::string& sampleReplyText() {
  static const std::string reply = sampleReply();
  return reply;
}

// Where the outputs stand before the run.
enum class Layout {
  kOldFiles,     // old files in the output directory
  kEmpty,        // an empty output directory
  kNoDirectory,  // the output directory and two levels above it missing
  kLinks,        // links to old files in another directory; the first dangling
};
// (Old files of another account are refused before anything is written:
// attack_test and program_files_test show that.)

struct State {
  std::string name;
  Layout layout;
  std::string path;  // -path
  mode_t umask;
  // -domain, one after the other; each domain's set is judged on its own.
  std::vector<std::string> domains = {"ex"};

  bool severalDomains() const { return domains.size() > 1; }
  std::string domainList() const {
    std::string list;
    for (const std::string& domain : domains) list += (list.empty() ? "" : ",") + domain;
    return list;
  }
};
const std::vector<State>& states() {
  static const std::vector<State> list = {
      {.name = "old pair", .layout = Layout::kOldFiles, .path = "out", .umask = 022},
      {.name = "first run", .layout = Layout::kEmpty, .path = "out", .umask = 022},
      {.name = "first run, umask 0", .layout = Layout::kEmpty, .path = "out", .umask = 0},
      {.name = "new directories", .layout = Layout::kNoDirectory, .path = "new/b/c", .umask = 022},
      {.name = "links", .layout = Layout::kLinks, .path = "out", .umask = 022},
      // Two sets under one hold of the lock, written one after the other.
      {.name = "old pair, -domain ex,ey",
       .layout = Layout::kOldFiles,
       .path = "out",
       .umask = 022,
       .domains = {"ex", "ey"}},
      {.name = "first run, -domain ex,ey",
       .layout = Layout::kEmpty,
       .path = "out",
       .umask = 022,
       .domains = {"ex", "ey"}},
  };
  return list;
}

// Every output of the state's run, domain after domain.
const std::vector<Output>& outputs(const State& state) {
  static std::map<const State*, std::vector<Output>> made;
  if (auto it = made.find(&state); it != made.end()) return it->second;
  std::vector<Output> list;
  for (const std::string& domain : state.domains) {
    std::vector<Output> of = outputsOf(domain);
    list.insert(list.end(), of.begin(), of.end());
  }
  return made[&state] = list;
}

// The scratch directories the program writes in; everything else in a run's
// directory is the test's own.
const char* const kAreas[] = {"out", "new", "elsewhere"};

bool oldFileAt(const State& state, size_t output) {
  switch (state.layout) {
    case Layout::kOldFiles:
      return true;
    case Layout::kLinks:
      return output != 0;
    default:
      return false;
  }
}

// Where the output's contents finally are, relative to the run's directory.
std::string contentsPath(const State& state, size_t output) {
  if (state.layout == Layout::kLinks) return "elsewhere/" + outputs(state)[output].file;
  return state.path + "/" + outputs(state)[output].file;
}

std::string nameAsGiven(const State& state, size_t output) {
  return state.path + "/" + outputs(state)[output].file;
}

void setUp(const State& state, const std::string& dir) {
  writeTextFile(dir + "/reply.yaml", sampleReplyText());
  if (symlink(fakeUapiBin().c_str(), (dir + "/uapi").c_str()) != 0)
    ADD_FAILURE() << "symlink: " << strerror(errno);
  if (state.layout == Layout::kNoDirectory) return;
  mkdir((dir + "/out").c_str(), 0755);
  if (state.layout == Layout::kLinks) mkdir((dir + "/elsewhere").c_str(), 0755);
  for (size_t i = 0; i < outputs(state).size(); ++i) {
    const Output& out = outputs(state)[i];
    if (state.layout == Layout::kLinks &&
        symlink(("../elsewhere/" + out.file).c_str(), (dir + "/out/" + out.file).c_str()) != 0)
      ADD_FAILURE() << "symlink: " << strerror(errno);
    if (!oldFileAt(state, i)) continue;
    const std::string path = dir + "/" + contentsPath(state, i);
    writeTextFile(path, out.old, out.mode);
  }
}

// The calls that make up a write to an open file, where the second fault of
// a write in place goes.
const std::set<std::string> kWriteCalls = {"write", "pwrite64",  "pread64", "ftruncate",
                                           "fsync", "fdatasync", "lseek",   "close"};
// The calls of those that change the file's bytes.
const std::set<std::string> kChangingWrites = {"write", "pwrite64", "ftruncate", "fallocate"};

bool isAreaPath(const std::string& path) {
  if (path == "." || path == "./") return true;
  const std::string first = path.substr(0, path.find('/'));
  return std::find(std::begin(kAreas), std::end(kAreas), first) != std::end(kAreas);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The output a path names (through any directory), if any.
std::optional<size_t> outputNamed(const State& state, const std::string& path) {
  for (size_t i = 0; i < outputs(state).size(); ++i)
    if (baseName(path) == outputs(state)[i].file) return i;
  return std::nullopt;
}

// The start of the warning for a file of ours that could not be removed,
// the file's name following.
const std::string kNotRemovedStart = "Aviso: não foi possível remover o arquivo temporário ";

bool isTemporary(const std::string& path) {
  return baseName(path).find(".sslpull-") != std::string::npos;
}

// What a reference trace tells of each call: its occurrence among calls of its
// name, whether it is a file call on an output, and which output the program
// was at.
struct Step {
  Call call;
  int occurrence = 0;
  bool on_output = false;
  std::optional<size_t> output;  // the output it is on, else the one last named
  std::string path;              // the scratch path the call is on, named or by descriptor
  bool before_panel = false;     // made while the output directory is made
  bool changes_output = false;   // an output's bytes or entry change with it
};

// Whether the call, made on path, changes what stands at an output: a rename
// onto it, its removal, a truncating open, or a write to it (not to a new
// file prepared beside it).
bool changesOutput(const State& state, const Call& call, const std::string& path) {
  if (call.result < 0 || !outputNamed(state, path) || isTemporary(path)) return false;
  // A rename's path is the last one it names, where the file lands.
  if (call.name.rfind("rename", 0) == 0 || call.name == "unlink" || call.name == "unlinkat")
    return true;
  if (call.name == "open" || call.name == "openat")
    return call.args.find("O_TRUNC") != std::string::npos;
  return kChangingWrites.count(call.name) != 0;
}

std::vector<Step> analyse(const State& state, const std::vector<Call>& calls, size_t* main_start) {
  std::vector<Step> steps;
  std::map<std::string, int> seen;
  std::map<long, std::string> open_paths;  // descriptors on scratch paths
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
    const std::optional<long> fd = call.descriptor();
    if (takesDescriptor(call.name) && fd && open_paths.count(*fd)) step.path = open_paths[*fd];
    if (takesPath(call.name)) {
      for (const std::string& path : call.paths) {
        if (!isAreaPath(path)) continue;
        step.path = path;
        if (auto named = outputNamed(state, path)) current = named;
      }
    }
    step.on_output = !step.path.empty();
    // A call on a descriptor of an output is at that output, whichever was
    // named last (every file is opened before the first is put in place).
    step.output = current;
    if (auto named = outputNamed(state, step.path)) step.output = named;
    step.changes_output = changesOutput(state, call, step.path);
    if (call.name == "close" && fd) open_paths.erase(*fd);
    if ((call.name == "openat" || call.name == "open") && !step.path.empty() && call.result >= 0)
      open_paths[call.result] = step.path;
    steps.push_back(std::move(step));
  }
  return steps;
}

// The in-place open of an output (a plain open of its name that truncates,
// or one for writing alone that does not wait: not the open that reads the
// old file first), and the write calls on its descriptor after it, by their
// places in steps.
std::vector<size_t> inPlaceWrite(const State& state, const std::vector<Step>& steps,
                                 size_t output) {
  std::vector<size_t> found;
  std::optional<long> fd;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Call& call = steps[i].call;
    if (!fd) {
      const bool for_writing = call.args.find("O_TRUNC") != std::string::npos ||
                               (call.args.find("O_WRONLY") != std::string::npos &&
                                call.args.find("O_NONBLOCK") == std::string::npos);
      if (call.name == "openat" && steps[i].on_output && call.result >= 0 && !call.paths.empty() &&
          baseName(call.paths[0]) == outputs(state)[output].file && for_writing)
        fd = call.result;
      continue;
    }
    if (call.first != std::to_string(*fd)) continue;
    if (kWriteCalls.count(call.name)) found.push_back(i);
    if (call.name == "close") break;
  }
  return found;
}

// Where a kill falls against the calls that change a domain's outputs.
enum class Span {
  kBefore,   // none has changed: the old set stands
  kBetween,  // some have: the one mixed set there is
  kAfter,    // all have: the new set stands
};

// For a kill on entering steps[index], which it therefore never makes: where
// it falls for each domain of the state, in their order. Each domain's set is
// its own: a kill between two renames of one leaves every other whole.
std::vector<Span> spansAt(const State& state, const std::vector<Step>& steps, size_t index) {
  std::vector<Span> spans;
  for (const std::string& domain : state.domains) {
    std::optional<size_t> first, last;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (!steps[i].changes_output || outputs(state)[*steps[i].output].domain != domain) continue;
      if (!first) first = i;
      last = i;
    }
    if (!first || index <= *first)
      spans.push_back(Span::kBefore);
    else
      spans.push_back(index > *last ? Span::kAfter : Span::kBetween);
  }
  return spans;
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

// A fault: the Nth call of a name fails with an error, or the process gets
// a signal on entering it: SIGKILL, or a signal that asks it to stop.
struct Fault {
  std::string call;
  int occurrence = 0;
  std::optional<Errno> error;  // none: the signal
  int signal = SIGKILL;
  // For the line of a failure: the output the call is at (its new file
  // beside it included), the directory it is on when it is on one, and
  // whether the output directory was being made.
  std::optional<size_t> output;
  std::string directory;
  bool before_panel = false;
  // A second fault that the first may keep the run from reaching.
  bool only_if_reached = false;

  std::string signalName() const { return std::string("SIG") + sigabbrev_np(signal); }
  std::string option() const {
    return "inject=" + call + ":" +
           (error ? std::string("error=") + error->name : "signal=" + signalName()) +
           ":when=" + std::to_string(occurrence);
  }
  std::string text() const {
    return call + " #" + std::to_string(occurrence) + " " + (error ? error->name : signalName());
  }
};

Fault faultAt(const State& state, const Step& step, std::optional<Errno> error) {
  const bool on_directory =
      step.on_output && !outputNamed(state, step.path) && !isTemporary(step.path);
  return {.call = step.call.name,
          .occurrence = step.occurrence,
          .error = error,
          .output = step.output,
          .directory = on_directory ? step.path : "",
          .before_panel = step.before_panel};
}

struct Point {
  Point(const State* state, std::vector<Fault> faults)
      : state(state), faults(std::move(faults)), spans(state->domains.size(), Span::kBefore) {}

  const State* state;
  std::vector<Fault> faults;
  // Where the kill among the faults falls, for each domain.
  std::vector<Span> spans;
  // A kill during a write made in place may leave that output half written.
  std::optional<size_t> half_written_allowed;
  bool keep_trace = false;

  bool kills() const {
    return std::any_of(faults.begin(), faults.end(),
                       [](const Fault& f) { return !f.error && f.signal == SIGKILL; });
  }
  // The stop signal among the faults, or 0.
  int stopSignal() const {
    for (const Fault& f : faults)
      if (!f.error && f.signal != SIGKILL) return f.signal;
    return 0;
  }
  bool traced() const { return faults.empty() || keep_trace; }
};

// What was wrong with a run, if anything.
struct Verdict {
  std::string what;
  void wrong(const std::string& why) { what += (what.empty() ? "" : "; ") + why; }
  bool held() const { return what.empty(); }
};

struct Outcome {
  Verdict verdict;
  bool reached = true;
  bool half_written = false;
  bool mixed = false;             // killed with some outputs of a domain new and some not
  bool failed_run = false;        // ended with status 1
  bool left_unremovable = false;  // a file whose removal was failed left behind
  std::vector<Call> trace;
};

// A point's run, as the checks see it.
struct Run {
  const Point* point;
  std::string dir;  // the scratch directory it ran in
  ChildResult child;
  std::vector<Call> trace;  // when traced
  // When traced: a signal was injected (the kernel's own code marks it).
  bool signal_injected = false;

  const State& state() const { return *point->state; }
  bool killed() const { return child.signal() == SIGKILL; }
  // Ended by the stop signal injected, as a run that got it must end.
  bool stopped() const { return point->stopSignal() != 0 && child.signal() == point->stopSignal(); }
  int status() const { return child.exitCode(); }
  bool complete() const { return !killed() && status() == 0; }
  bool failed() const { return !killed() && status() == 1; }
};

ChildResult runTraced(const State& state, const std::string& dir,
                      const std::vector<std::string>& strace_options) {
  ChildSpec spec;
  std::vector<std::string> command = {straceBin(), "-qq", "-s", "256"};
  command.insert(command.end(), strace_options.begin(), strace_options.end());
  command.insert(command.end(), {"--", sslpullUnderTestBin(), "-domain", state.domainList(),
                                 "-path", state.path, "-fullchain", "-pem"});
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

// Runs the program from the point's starting state, in dir, with its faults.
Run runAtPoint(const Point& point, const std::string& dir) {
  setUp(*point.state, dir);
  std::vector<std::string> options = {"-o", point.traced() ? dir + "/trace" : "/dev/null"};
  // Untraced, only the faults' calls stop the program on their way out.
  if (!point.traced()) {
    std::string names;
    for (const Fault& fault : point.faults) names += (names.empty() ? "" : ",") + fault.call;
    options.insert(options.end(), {"-e", "trace=" + names});
  }
  for (const Fault& fault : point.faults) options.insert(options.end(), {"-e", fault.option()});
  ChildResult child = runTraced(*point.state, dir, options);
  std::vector<Call> trace;
  const std::string text =
      point.traced() && pathExists(dir + "/trace") ? readFile(dir + "/trace") : "";
  if (point.traced()) trace = parseTrace(text);
  return {.point = &point,
          .dir = dir,
          .child = std::move(child),
          .trace = std::move(trace),
          .signal_injected = text.find("si_code=SI_KERNEL") != std::string::npos};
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

// Each error must have reached the very call it was meant for.
void checkFaultsReachedTheirCalls(const Run& run, Verdict* verdict) {
  for (const Fault& fault : run.point->faults) {
    if (!fault.error || fault.only_if_reached) continue;
    int seen = 0;
    bool hit = false;
    for (const Call& call : run.trace)
      if (call.name == fault.call && ++seen == fault.occurrence) hit = call.injected;
    if (!hit) verdict->wrong("the fault " + fault.text() + " was not injected where meant");
  }
}

// Done, failed with its line, killed, or ended by the stop signal it got:
// nothing else.
void checkEnding(const Run& run, Verdict* verdict) {
  if (!run.killed() && !run.stopped() && run.status() != 0 && run.status() != 1)
    verdict->wrong("ended with status " + std::to_string(run.status()) + ", signal " +
                   std::to_string(run.child.signal()) + ": " + run.child.err);
}

void checkLinksKept(const Run& run, Verdict* verdict) {
  if (run.state().layout != Layout::kLinks) return;
  for (size_t i = 0; i < outputs(run.state()).size(); ++i) {
    struct stat st;
    const std::string name = run.dir + "/" + nameAsGiven(run.state(), i);
    if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      verdict->wrong(nameAsGiven(run.state(), i) + " is no longer a link");
  }
}

// What stands at an output after a run.
enum class Version {
  kOld,      // the old file, or none where there was none
  kNew,      // the new bytes
  kNeither,  // other bytes
  kGone,     // no file where an old one stood
};
struct Standing {
  Version version;
  size_t size = 0;
};

std::vector<Standing> outputsStanding(const Run& run) {
  std::vector<Standing> standing;
  for (size_t i = 0; i < outputs(run.state()).size(); ++i) {
    const Output& out = outputs(run.state())[i];
    const std::string where = run.dir + "/" + contentsPath(run.state(), i);
    struct stat st;
    if (lstat(where.c_str(), &st) != 0) {
      standing.push_back({oldFileAt(run.state(), i) ? Version::kGone : Version::kOld});
      continue;
    }
    const std::string now = S_ISREG(st.st_mode) ? readFile(where) : "(no regular file)";
    if (now == out.fresh)
      standing.push_back({Version::kNew});
    else if (oldFileAt(run.state(), i) && now == out.old)
      standing.push_back({Version::kOld});
    else
      standing.push_back({Version::kNeither, now.size()});
  }
  return standing;
}

// Each output old or new, whole, but for a write in place that a kill cut
// short. Returns whether that happened.
bool checkEachOutputWhole(const Run& run, const std::vector<Standing>& standing, Verdict* verdict) {
  bool half_written = false;
  for (size_t i = 0; i < standing.size(); ++i) {
    const std::string where = contentsPath(run.state(), i);
    if (standing[i].version == Version::kGone) verdict->wrong(where + " is gone");
    if (standing[i].version != Version::kNeither) continue;
    if (run.point->half_written_allowed == i)
      half_written = true;
    else
      verdict->wrong(where + " holds " + std::to_string(standing[i].size) +
                     " bytes, neither old nor new");
  }
  return half_written;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The line's domain among the state's, by its "DOMAIN: " prefix.
std::optional<size_t> domainOfLine(const State& state, const std::string& line) {
  for (size_t d = 0; d < state.domains.size(); ++d)
    if (line.rfind(state.domains[d] + ": ", 0) == 0) return d;
  return std::nullopt;
}

// What a run that ended with status 1 said about its failures.
struct Failures {
  // The lines a complete run does not print: with one domain its last line,
  // with several each domain's error and any line that ended the run.
  std::vector<std::string> lines;
  // A line of no domain: the run ended before any set was written.
  bool whole_run = false;
  std::vector<bool> of_domain;  // for each domain of the state: its line shown
};

Failures failuresOf(const Run& run) {
  const State& state = run.state();
  Failures failures;
  failures.of_domain.assign(state.domains.size(), false);
  if (!run.failed()) return failures;
  if (!state.severalDomains() || run.child.out == kPathText) {
    failures.lines = {lastLine(run.child.out)};
    failures.whole_run = true;
  } else {
    const std::vector<std::string> complete = linesOf(completeOutput()[&state]);
    for (const std::string& line : linesOf(run.child.out))
      if (std::find(complete.begin(), complete.end(), line) == complete.end())
        failures.lines.push_back(line);
    for (const std::string& line : failures.lines) {
      if (auto d = domainOfLine(state, line))
        failures.of_domain[*d] = true;
      else
        failures.whole_run = true;
    }
  }
  if (failures.whole_run) failures.of_domain.assign(state.domains.size(), true);
  return failures;
}

// Each domain's outputs as one set: all new after a complete run, or after a
// failed one that named no failure of the domain, all old after its own
// failure, and after a kill as far as the run had got with that domain: old
// before its first output changed, new after its last, anything between.
// Returns whether a kill left a domain's set mixed.
bool checkTheSet(const Run& run, const std::vector<Standing>& standing, Verdict* verdict) {
  const State& state = run.state();
  const std::vector<bool> failed = failuresOf(run).of_domain;
  bool mixed = false;
  for (size_t d = 0; d < state.domains.size(); ++d) {
    std::optional<Version> wanted;
    std::string when;
    if (run.complete()) {
      wanted = Version::kNew;
      when = "a complete run";
    } else if (run.failed() && failed[d]) {
      wanted = Version::kOld;
      when = "a failed run";
    } else if (run.failed()) {
      wanted = Version::kNew;
      when = "a run that failed in another domain alone";
    } else if (run.killed() && run.point->spans[d] == Span::kBefore) {
      wanted = Version::kOld;
      when = "a kill before any output changed";
    } else if (run.killed() && run.point->spans[d] == Span::kAfter) {
      wanted = Version::kNew;
      when = "a kill once every output changed";
    }
    bool some_new = false, some_not = false;
    for (size_t i = 0; i < standing.size(); ++i) {
      if (outputs(state)[i].domain != state.domains[d]) continue;
      const Version version = standing[i].version;
      (version == Version::kNew ? some_new : some_not) = true;
      if (!wanted || version == *wanted || version == Version::kGone) continue;
      const std::string where = contentsPath(state, i);
      if (version == Version::kOld && !oldFileAt(state, i))
        verdict->wrong(where + " was not written after " + when);
      else if (version == Version::kOld)
        verdict->wrong(where + " is still old after " + when);
      else if (version == Version::kNew)
        verdict->wrong(where + " is new after " + when);
      else if (run.point->half_written_allowed != i)
        continue;  // reported as neither old nor new
      else
        verdict->wrong(where + " is part written after " + when);
    }
    if (run.killed() && some_new && some_not) mixed = true;
    // A stop signal waits for the set being written to be whole.
    if (run.stopped() && some_new && some_not)
      verdict->wrong("the set of " + state.domains[d] + " is mixed after " +
                     run.point->faults[0].signalName());
  }
  return mixed;
}

// The regular files the run left in its scratch areas.
std::vector<std::string> filesLeft(const std::string& dir) {
  std::vector<std::string> files;
  for (const char* area : kAreas)
    walkTree(dir + "/" + area, [&](const std::string& path, const struct stat& st) {
      if (S_ISREG(st.st_mode)) files.push_back(path);
    });
  return files;
}

// The new key, whole or in part, readable by its owner alone wherever it is.
void checkNewKeyPrivate(const Run& run, const std::vector<std::string>& files, Verdict* verdict) {
  const std::string& key = sampleKey();
  for (const std::string& file : files) {
    struct stat st;
    if (lstat(file.c_str(), &st) != 0) continue;
    const std::string text = readFile(file);
    const bool holds_key = !text.empty() && (text.find(key) != std::string::npos ||
                                             key.compare(0, text.size(), text) == 0);
    if (holds_key && (st.st_mode & 077) != 0)
      verdict->wrong(file.substr(run.dir.size() + 1) + " holds the new key with mode " +
                     modeText(st.st_mode));
  }
}

// A run that was not killed (a stop signal included) removes the new files it
// prepared (and the copies of the old ones it kept to put back), but for one
// whose removal was the call made to fail: as many may be left as unlink
// faults were injected.
// Returns whether any was left that way.
bool checkNothingTemporaryLeft(const Run& run, const std::vector<std::string>& files,
                               Verdict* verdict) {
  if (run.killed()) return false;
  const auto& faults = run.point->faults;
  const size_t unremovable = std::count_if(faults.begin(), faults.end(), [](const Fault& f) {
    return f.error && (f.call == "unlink" || f.call == "unlinkat");
  });
  std::vector<std::string> left;
  for (const std::string& file : files)
    if (isTemporary(file)) left.push_back(file.substr(run.dir.size() + 1));
  if (left.size() > unremovable)
    for (const std::string& file : left) verdict->wrong("left behind: " + file);
  // Each one that stays is named in a warning of its own, spelled from the
  // output's name (through a link, from the link's directory).
  for (const std::string& file : left)
    if (run.child.out.find("/" + baseName(file) + ": ") == std::string::npos ||
        run.child.out.find(kNotRemovedStart) == std::string::npos)
      verdict->wrong("left behind without a word: " + file);
  return !left.empty() && left.size() <= unremovable;
}

// Status 0 with a fault still means the whole report, with at most a warning
// for each file of ours whose removal was failed.
void checkReport(const Run& run, Verdict* verdict) {
  if (!run.complete() || run.point->faults.empty()) return;
  std::string out;
  for (const std::string& line : linesOf(run.child.out))
    if (line.find(kNotRemovedStart) == std::string::npos) out += line + "\n";
  if (out != completeOutput()[run.point->state])
    verdict->wrong("status 0 without the report: " + run.child.out);
}

// Whether line is the one a failure at the fault prints: the error injected,
// with the file or the directory it hit. With several domains, a failure
// while a domain's set is written carries that domain's name; the lock's
// carries none.
bool namesTheFault(const State& state, const Fault& fault, const std::string& line) {
  if (fault.before_panel && line == lastLine(kPathText)) return true;
  if (!fault.error) return false;
  const std::string start = std::string(state.severalDomains() && fault.output
                                            ? outputs(state)[*fault.output].domain + ": "
                                            : "") +
                            "Erro retornado ";
  const std::string reason = ": " + systemErrorText(fault.error->value);
  if (fault.output)
    for (const char* op : {"open", "read", "write", "close"})
      if (line == start + op + " " + nameAsGiven(state, *fault.output) + reason) return true;
  // The directory's lock, or its flush once the files are in place.
  if (!fault.directory.empty())
    for (const char* op : {"open", "fsync"})
      if (line == start + op + " " + fault.directory + reason) return true;
  return false;
}

// Each line of a failure names a fault injected; with several domains, the
// run prints every line a complete run does up to the report, then the
// failures, then the report once, if any domain's set was written.
void checkErrorLine(const Run& run, Verdict* verdict) {
  if (!run.failed()) return;
  const State& state = run.state();
  const Failures failures = failuresOf(run);
  const std::vector<Fault>& faults = run.point->faults;
  if (failures.lines.empty()) verdict->wrong("status 1 with no line of a failure");
  for (const std::string& line : failures.lines)
    if (std::none_of(faults.begin(), faults.end(),
                     [&](const Fault& f) { return namesTheFault(state, f, line); }))
      verdict->wrong(std::string("status 1 with the ") +
                     (state.severalDomains() ? "line" : "last line") + " \"" + line + "\"");
  if (!state.severalDomains() || run.child.out == kPathText) return;
  std::string wanted, report;
  for (const std::string& line : linesOf(completeOutput()[&state]))
    (domainOfLine(state, line) ? wanted : report) += line + "\n";
  for (const std::string& line : failures.lines) wanted += line + "\n";
  const std::vector<bool>& failed = failures.of_domain;
  if (std::find(failed.begin(), failed.end(), false) != failed.end()) wanted += report;
  if (run.child.out != wanted) verdict->wrong("status 1 with the output \"" + run.child.out + "\"");
}

Outcome runPoint(const Point& point) {
  TempDir scratch;
  Run run = runAtPoint(point, scratch.path());
  Outcome outcome;
  Verdict* verdict = &outcome.verdict;
  if (point.traced()) checkFaultsReachedTheirCalls(run, verdict);
  outcome.reached = !point.kills() || run.killed();
  // A stop signal ends the run by it, but at the process's final call, which
  // never returns to take it.
  if (point.stopSignal()) {
    outcome.reached =
        run.stopped() || (run.complete() && point.faults[0].call == "exit_group") || run.failed();
    if (!outcome.reached && run.signal_injected)
      verdict->wrong("got " + point.faults[0].signalName() + " and did not end by it");
  }
  outcome.failed_run = run.failed();
  checkEnding(run, verdict);
  checkLinksKept(run, verdict);
  const std::vector<Standing> standing = outputsStanding(run);
  outcome.half_written = checkEachOutputWhole(run, standing, verdict);
  outcome.mixed = checkTheSet(run, standing, verdict);
  const std::vector<std::string> files = filesLeft(run.dir);
  checkNewKeyPrivate(run, files, verdict);
  outcome.left_unremovable = checkNothingTemporaryLeft(run, files, verdict);
  checkReport(run, verdict);
  checkErrorLine(run, verdict);
  outcome.trace = std::move(run.trace);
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
  ref.steps = analyse(state, outcome.trace, &ref.main_start);
  EXPECT_TRUE(outcome.verdict.held())
      << state.name << ": the run without a fault: " << outcome.verdict.what;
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
    if (outcomes[i].verdict.held())
      ++held;
    else
      ADD_FAILURE() << describe(points[i]) << ": " << outcomes[i].verdict.what;
  }
  printf("%s: %zu tried, %zu held%s\n", kind.c_str(), points.size(), held, more.c_str());
  fflush(stdout);
  EXPECT_GT(points.size(), 0u);
}

size_t countOf(const std::vector<Outcome>& outcomes, bool Outcome::*what) {
  return std::count_if(outcomes.begin(), outcomes.end(), [&](const Outcome& o) { return o.*what; });
}

// The points of a kind and their outcomes, those of one domain apart from
// those of several, each with the name its tally is printed under.
struct Group {
  std::string kind;
  bool several_domains;
  std::vector<Point> points;
  std::vector<Outcome> outcomes;
};
std::vector<Group> groupsOf(const std::string& kind, const std::vector<Point>& points,
                            const std::vector<Outcome>& outcomes) {
  std::vector<Group> groups;
  for (bool several : {false, true}) {
    Group group;
    group.kind = kind;
    group.several_domains = several;
    for (size_t i = 0; i < points.size(); ++i) {
      if (points[i].state->severalDomains() != several) continue;
      if (several) group.kind = kind + ", -domain " + points[i].state->domainList();
      group.points.push_back(points[i]);
      group.outcomes.push_back(outcomes[i]);
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

class FaultInjection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    umask(022);
    for (const State& state : states()) outputs(state);
    sampleReplyText();
    // The report every complete run prints, from a run without strace.
    for (const State& state : states()) {
      TempDir scratch;
      setUp(state, scratch.path());
      ChildSpec spec = programRun(scratch.path(), {"-domain", state.domainList(), "-path",
                                                   state.path, "-fullchain", "-pem"});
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
      Point point(&state, {faultAt(state, ref.steps[i], std::nullopt)});
      point.spans = spansAt(state, ref.steps, i);
      points.push_back(point);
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
  for (size_t j = 0; j < again.size(); ++j) outcomes[again[j]] = retried[j];
  for (const Group& group : groupsOf("kill", points, outcomes)) {
    const size_t unreached = group.outcomes.size() - countOf(group.outcomes, &Outcome::reached);
    report(group.kind, group.points, group.outcomes,
           " (" + std::to_string(countOf(group.outcomes, &Outcome::mixed)) +
               " killed between two renames left the set mixed" +
               (unreached ? "; " + std::to_string(unreached) +
                                " ran to the end: a call of the panel's pipes made fewer times"
                          : "") +
               ")");
  }
}

// A stop signal at every call: the run ends by that signal, as a failed run
// would leave the disk. Each set is old or new whole, never mixed (the
// signal waits for the renames to end), and nothing temporary is left. Only
// a signal at the very last calls, once the run has decided how it ends, may
// find it ending normally (with the whole report).
TEST_F(FaultInjection, StopSignalAtEveryCall) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    std::vector<Point> points;
    for (const State& state : states()) {
      // TERM at every call of every state; the others, which take the same
      // way, at every call of the first.
      if (signo != SIGTERM && &state != &states()[0]) continue;
      const Reference& ref = reference(state);
      for (size_t i = ref.main_start; i < ref.steps.size(); ++i) {
        Fault fault = faultAt(state, ref.steps[i], std::nullopt);
        fault.signal = signo;
        points.emplace_back(&state, std::vector<Fault>{fault});
      }
    }
    std::vector<Outcome> outcomes = runAll(points);
    // As with a kill: a call of the panel's pipes may be made fewer times in
    // another run, and is tried once more.
    std::vector<size_t> again;
    for (size_t i = 0; i < points.size(); ++i)
      if (!outcomes[i].reached) again.push_back(i);
    // Traced this time: a signal that was delivered and did not end the run
    // is a fault of the program's, not of the count.
    std::vector<Point> retry;
    for (size_t i : again) {
      retry.push_back(points[i]);
      retry.back().keep_trace = true;
    }
    std::vector<Outcome> retried = runAll(retry);
    for (size_t j = 0; j < again.size(); ++j) outcomes[again[j]] = retried[j];
    for (const Group& group :
         groupsOf(std::string("stop by SIG") + sigabbrev_np(signo), points, outcomes)) {
      if (group.points.empty()) continue;
      std::string unreached;
      for (size_t i = 0; i < group.points.size(); ++i)
        if (!group.outcomes[i].reached) unreached += " " + group.points[i].faults[0].text();
      report(group.kind, group.points, group.outcomes,
             unreached.empty() ? "" : " (ran to the end without the signal:" + unreached + ")");
    }
  }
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
        Point point(&state, {faultAt(state, step, errors[e])});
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
  for (const Group& group : groupsOf("error", points, outcomes))
    report(group.kind, group.points, group.outcomes,
           " (" + std::to_string(countOf(group.outcomes, &Outcome::failed_run)) +
               " ended with the error, the rest complete; " +
               std::to_string(countOf(group.outcomes, &Outcome::left_unremovable)) +
               " left the file whose removal failed)");
}

// A fault that makes the program write a file in place, then a fault at that
// write: an old file must come back whole after an error, a new one must be
// gone, and so must every other file of the set that was already in place.
TEST_F(FaultInjection, AWriteInPlaceFails) {
  // Single faults at the calls before a file's write, of every error that
  // might send the program to write in place; those that did are kept. A
  // file takes the same way to a write in place whichever domain it is of:
  // the states of several domains are tried with the errors that sent one
  // there in the states of one.
  auto before_write = [](bool several) {
    return [several](const State& state, const Step& step) {
      return state.severalDomains() == several && step.output && !kWriteCalls.count(step.call.name);
    };
  };
  std::vector<Errno> errors(std::begin(kFileErrors), std::end(kFileErrors));
  errors.insert(errors.end(), std::begin(kRefusals), std::end(kRefusals));

  std::vector<Point> points;
  // Of one domain's states, of several domains'.
  size_t tried[2] = {0, 0}, forcings[2] = {0, 0};
  std::vector<Errno> forcing_errors;
  for (bool several : {false, true}) {
    const std::vector<Errno>& tried_errors = several ? forcing_errors : errors;
    const std::vector<Point> forcing =
        fileCallFaults(tried_errors.data(), tried_errors.size(), before_write(several));
    const std::vector<Outcome> forced = runAll(forcing);
    for (size_t f = 0; f < forcing.size(); ++f) {
      if (!forced[f].verdict.held())
        ADD_FAILURE() << describe(forcing[f]) << ": " << forced[f].verdict.what;
      const State& state = *forcing[f].state;
      size_t main_start = 0;
      const std::vector<Step> steps = analyse(state, forced[f].trace, &main_start);
      const size_t output = *forcing[f].faults[0].output;
      const std::vector<size_t> writes = inPlaceWrite(state, steps, output);
      ++tried[several];
      if (writes.empty()) continue;
      ++forcings[several];
      const Errno& forced_by = *forcing[f].faults[0].error;
      if (std::none_of(forcing_errors.begin(), forcing_errors.end(),
                       [&](const Errno& e) { return e.value == forced_by.value; }))
        forcing_errors.push_back(forced_by);
      for (size_t at : writes) {
        std::vector<std::optional<Errno>> second(std::begin(kWriteErrors), std::end(kWriteErrors));
        second.push_back(std::nullopt);
        for (const std::optional<Errno>& error : second) {
          Point point = forcing[f];
          point.faults.push_back(faultAt(state, steps[at], error));
          point.keep_trace = error.has_value();
          if (!error) {
            point.half_written_allowed = output;
            point.spans = spansAt(state, steps, at);
          }
          points.push_back(point);
        }
      }
    }
  }
  std::vector<Outcome> outcomes = runAll(points);
  for (const Group& group : groupsOf("in place", points, outcomes))
    report(group.kind, group.points, group.outcomes,
           " (" + std::to_string(forcings[group.several_domains]) + " of " +
               std::to_string(tried[group.several_domains]) +
               " single faults sent a write in place; " +
               std::to_string(countOf(group.outcomes, &Outcome::half_written)) +
               " kills during it left the file part written, " +
               std::to_string(countOf(group.outcomes, &Outcome::mixed)) + " the set mixed)");
}

// Whether the step changes an output or flushes the output directory.
bool changesOrFlushes(const State& state, const Step& step) {
  const bool flushes_directory = step.call.name == "fsync" && step.on_output &&
                                 !outputNamed(state, step.path) && !isTemporary(step.path);
  return step.changes_output || flushes_directory;
}

// An old file whose bytes cannot be read cannot be put back either: a
// failure at any later step must still find it as it was. The read fails,
// then a step that puts a file in place, or the directory's flush. With one
// domain the read's failure ends the run, and the later step is one of the
// reference run. With several, the domains after it still write their sets,
// in calls counted from the start as the read's failure leaves them: the
// later step is taken from the run with the read's fault alone, and must be
// reached.
TEST_F(FaultInjection, AnOldFileThatCannotBeRead) {
  const Errno eio = {"EIO", EIO};
  std::vector<Point> points, reads;
  for (const State& state : states()) {
    const Reference& ref = reference(state);
    for (size_t r = ref.main_start; r < ref.steps.size(); ++r) {
      const Step& read = ref.steps[r];
      if (read.call.name != "pread64" || !read.on_output) continue;
      if (state.severalDomains()) {
        reads.emplace_back(&state, std::vector<Fault>{faultAt(state, read, eio)});
        reads.back().keep_trace = true;
        continue;
      }
      for (size_t later = r + 1; later < ref.steps.size(); ++later) {
        const Step& step = ref.steps[later];
        if (!changesOrFlushes(state, step)) continue;
        Point point(&state, {faultAt(state, read, eio), faultAt(state, step, eio)});
        point.faults[1].only_if_reached = true;
        point.keep_trace = true;
        points.push_back(point);
      }
    }
  }
  const std::vector<Outcome> read_outcomes = runAll(reads);
  for (size_t f = 0; f < reads.size(); ++f) {
    if (!read_outcomes[f].verdict.held())
      ADD_FAILURE() << describe(reads[f]) << ": " << read_outcomes[f].verdict.what;
    const State& state = *reads[f].state;
    size_t main_start = 0;
    const std::vector<Step> steps = analyse(state, read_outcomes[f].trace, &main_start);
    const Fault& read = reads[f].faults[0];
    bool after_read = false;
    for (const Step& step : steps) {
      if (after_read && changesOrFlushes(state, step)) {
        Point point = reads[f];
        point.faults.push_back(faultAt(state, step, eio));
        points.push_back(point);
      }
      if (step.call.name == read.call && step.occurrence == read.occurrence) after_read = true;
    }
  }
  std::vector<Outcome> outcomes = runAll(points);
  for (const Group& group : groupsOf("unreadable old file", points, outcomes))
    report(group.kind, group.points, group.outcomes,
           " (" + std::to_string(countOf(group.outcomes, &Outcome::failed_run)) +
               " ended with an error)");
}

}  // namespace

int main(int argc, char** argv) {
#if defined(SSLPULL_SANITIZED)
  // The sanitizers' leak check stops the process's threads with ptrace, which
  // a traced process cannot, and every traced call costs several times what it
  // does in the shipped build: the whole run would take minutes. The write
  // path's own code runs under the sanitizers in files_test and file_set_test.
  printf(
      "skipped: the sanitizer build cannot be traced to its end (its leak check needs "
      "ptrace) and is too slow to trace at every point\n");
  return 77;
#endif
  // The program makes itself non-dumpable as it starts, so that no core file
  // holds a key; the kernel then lets only a tracer with CAP_SYS_PTRACE read
  // its memory, and strace run by an ordinary account cannot name the files
  // of its calls, which every point here is judged by.
  if (geteuid() != 0) {
    printf(
        "skipped: needs root: strace run by an ordinary account cannot read the calls of the "
        "program, which makes itself non-dumpable\n");
    return 77;
  }
  if (const std::string why = straceUnusable(); !why.empty()) {
    printf("skipped: %s\n", why.c_str());
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
