// Putting the checked sets in the directory, and the reload their command
// owes: the dry run's preview, the lock, what a killed run of ours left, the
// command's marker of an owed reload, each domain's set, and the -exec
// command, run once for all the domains. The whole protocol of the marker lives here:
// the reload is owed before the first file changes, and paid only once the
// command ended with status 0, under the lock, while the marker is still the
// one noted.
#ifndef SSLPULL_PUBLISH_H_
#define SSLPULL_PUBLISH_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_start.h"
#include "domain_run.h"
#include "owed_reload.h"
#include "report.h"
#include "run_lines.h"

class Publisher {
 public:
  // command: the report's part of the command (-json and -exec), or null.
  // json: the run keeps a report (-json). run_warnings: the report's own
  // warnings of the run, or null.
  Publisher(std::string out_dir, std::string exec, ChildLimits limits, const RunLines& lines,
            bool json, CommandReport* command, std::vector<ReportWarning>* run_warnings)
      : out_dir_(std::move(out_dir)),
        exec_(std::move(exec)),
        limits_(limits),
        lines_(lines),
        json_(json),
        command_(command),
        run_warnings_(run_warnings) {}

  // The dry run: what each ready set would do, decided as the write decides,
  // changing nothing (no lock, no file, no command). A directory the dry run
  // did not make holds nothing yet: every file would be created in it. A
  // set that would be refused fails its domain. Returns false when the run
  // must fail for the marker (another's file stands at its name).
  bool preview(std::vector<Domain>& domains);

  // Writes each ready set under the lock, after removing what a killed run
  // of ours left: each set prepared, then, with -exec, the owed reload
  // recorded before the first commit that changes a file, then committed,
  // before the next set is prepared. A set that fails fails its domain, its
  // line shown.
  // Returns a failure that ends the run (no lock, no marker made), with
  // every file as it was; clears *ok when the run must fail for the marker.
  // The sets' contents are wiped before it returns, however it returns. A
  // stop signal lets the set being written end whole and then ends the run
  // by it.
  std::optional<ReportError> publish(std::vector<Domain>& domains, bool* ok);

  // With -exec but no set to write, and so no lock: the markers as they stand.
  void noteMarkers();

  // Runs the -exec command once for all the domains, after a renewal or
  // while a reload is owed, and pays what it owed once it ends with status 0
  // (under the lock, taken again for that).
  // Returns false when the command, or paying, failed (its line shown).
  bool runOwedCommand(const std::vector<Domain>& domains);

 private:
  void findMarkers();
  bool reloadOwed() const;
  // A line of the run's own, of no one domain: shown, and kept in the report
  // under code.
  void notice(const std::string& line, const char* code);
  // A file of ours that could not be removed, of a domain or (no domain) of
  // the run: shown, and kept in the report.
  void noticeNotRemoved(Domain* domain, const NotRemoved& file);

  std::string out_dir_;
  std::string exec_;
  ChildLimits limits_;
  const RunLines& lines_;
  bool json_;
  CommandReport* command_;
  std::vector<ReportWarning>* run_warnings_;
  // The reload owed to this run's command: its own marker, and the single
  // one of earlier versions, which whatever command runs pays.
  Marker owed_, old_owed_;
};

// The lines that close a run that wrote at least one set.
void showWritten(const RunLines& lines, const std::vector<Domain>& domains,
                 const std::string& out_dir, const std::string& home);

#endif  // SSLPULL_PUBLISH_H_
