/*
 * Filters a run's lines and names their domain before printing: quiet_, which the constructor also
 * sets for JSON, holds back progress, and json_ alone holds back notices.
 */
#include "run_lines.h"

#include "console.h"

void RunLines::progress(std::string_view line) const {
  if (!quiet_) printLine(line);
}

void RunLines::progress(const std::string& domain, std::string_view line) const {
  if (!quiet_) printLine(ofDomain(domain, line));
}

void RunLines::notice(std::string_view line) const {
  if (!json_) printLine(line);
}

void RunLines::notice(const std::string& domain, std::string_view line) const {
  if (!json_) printLine(ofDomain(domain, line));
}

std::string RunLines::ofDomain(const std::string& domain, std::string_view line) const {
  if (!several_) return std::string(line);
  // An error of several lines (a YAML one) carries the name on each.
  std::string text = domain + ": ";
  // For domain "a", "x\ny" becomes "a: x\na: y"; a final line feed would leave a bare "a: " after
  // it.
  for (char c : line) {
    text.push_back(c);
    if (c == '\n') text += domain + ": ";
  }
  return text;
}
