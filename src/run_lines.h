// The lines of a run on standard output: with several domains, each line of a
// domain's own carries its name, and -quiet keeps only what needs a look.
// Under -json none is shown: standard output holds the report alone, which
// tells all they would.
#ifndef SSLPULL_RUN_LINES_H_
#define SSLPULL_RUN_LINES_H_

#include <string>
#include <string_view>

class RunLines {
 public:
  RunLines(bool quiet, bool several_domains, bool json = false)
      : quiet_(quiet || json), several_(several_domains), json_(json) {}

  // A line of a run going as it should ("Gerando CRT", the report, what a
  // dry run would do to a file): not shown under -quiet.
  void progress(std::string_view line) const;
  void progress(const std::string& domain, std::string_view line) const;

  // A line that needs a look (an error, a refusal, a warning, the alarm):
  // always shown, but under -json.
  void notice(std::string_view line) const;
  void notice(const std::string& domain, std::string_view line) const;

 private:
  // "DOMAIN: LINE" with several domains (the name after each line feed of
  // the line too), the line alone with one.
  std::string ofDomain(const std::string& domain, std::string_view line) const;

  bool quiet_;
  bool several_;
  bool json_;
};

#endif  // SSLPULL_RUN_LINES_H_
