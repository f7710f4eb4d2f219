/*
 * Turns command-line arguments into a filled options record, or into an error text or a request
 * for help, and builds the usage text. One table of options drives both: each row names an option,
 * its kind, its usage line and the member of Options its value goes to, so the parser stores
 * values without knowing options by name. parseFlags finds the row, then hands the value to the
 * helper for its kind; the helpers return a reason rather than print. Arguments are read left to
 * right, so a later setting of the same option replaces an earlier one.
 */
#include "flags.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

namespace {

// How an option takes its value (see flags.h).
enum class Kind { kText, kList, kSwitch, kNumber };

// A row must set the member pointers its kind uses, because parseFlags dereferences them
// unchecked: kText needs text, kList both text and list, kSwitch on, kNumber number. The rest stay
// null.
struct OptionSpec {
  std::string_view name;
  Kind kind;
  std::string_view usage;
  // The field the value goes to: the one of the option's kind (a list's
  // text as given, and its elements).
  std::string Options::*text = nullptr;
  std::vector<std::string> Options::*list = nullptr;
  bool Options::*on = nullptr;
  std::optional<unsigned> Options::*number = nullptr;
};

// In ascending byte order of the names, the order the usage text lists them.
const OptionSpec kOptions[] = {
    {.name = "domain",
     .kind = Kind::kList,
     .usage = "Informe o nome do domínio",
     .text = &Options::domain,
     .list = &Options::domains},
    {.name = "dry-run",
     .kind = Kind::kSwitch,
     .usage = "Consulta o painel e confere a resposta, mostra o que mudaria em cada arquivo e não "
              "grava nada",
     .on = &Options::dry_run},
    {.name = "exec",
     .kind = Kind::kText,
     .usage = "Comando executado com /bin/sh -c depois de gravar, só quando algum arquivo mudou",
     .text = &Options::exec},
    {.name = "fullchain",
     .kind = Kind::kSwitch,
     .usage = "Grava também DOMÍNIO.fullchain.crt: o certificado seguido da cadeia",
     .on = &Options::fullchain},
    {.name = "path",
     .kind = Kind::kText,
     .usage = "Informe o diretório para armazenar as chaves, do contrário, ficarão em ssl/personal",
     .text = &Options::path},
    {.name = "pem",
     .kind = Kind::kSwitch,
     .usage = "Grava também DOMÍNIO.pem: a chave, o certificado e a cadeia num só arquivo",
     .on = &Options::pem},
    {.name = "quiet",
     .kind = Kind::kSwitch,
     .usage = "Não mostra nada quando tudo corre bem; erros e avisos aparecem sempre",
     .on = &Options::quiet},
    {.name = "version",
     .kind = Kind::kSwitch,
     .usage = "Mostra a versão e sai",
     .on = &Options::version},
    {.name = "warn-days",
     .kind = Kind::kNumber,
     .usage = "Termina com status 3 quando o certificado vence em até N dias",
     .number = &Options::warn_days},
};

const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& option : kOptions)
    if (option.name == name) return &option;
  return nullptr;
}

// Starts from a fresh FlagParse, so options stored before the error are not carried into the
// result.
FlagParse failure(std::string message) {
  FlagParse parse;
  parse.outcome = FlagParse::kError;
  parse.error = std::move(message);
  return parse;
}

// The value as a message shows it: between double quotes, with a backslash
// before each double quote or backslash, so that where it ends is never in
// doubt.
std::string quoted(std::string_view value) {
  std::string text = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  text.push_back('"');
  return text;
}

// An empty result means the spelling is unknown, which is distinct from false. Only the listed
// spellings count: "yes", "tRUE" and "" are refused.
std::optional<bool> parseSwitch(std::string_view value) {
  for (std::string_view on : {"1", "t", "T", "true", "TRUE", "True"})
    if (value == on) return true;
  for (std::string_view off : {"0", "f", "F", "false", "FALSE", "False"})
    if (value == off) return false;
  return std::nullopt;
}

// Decimal digits into *number; the error's reason otherwise.
std::optional<std::string_view> parseNumber(std::string_view value, unsigned* number) {
  if (value.empty()) return "parse error";
  for (char c : value)
    if (c < '0' || c > '9') return "parse error";
  // Every digit is checked before the range, so that "99999999999x" reads as
  // the parse error it is.
  constexpr unsigned kMax = std::numeric_limits<unsigned>::max();
  unsigned n = 0;
  for (char c : value) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With a 32-bit
    // unsigned, n = 429496729 accepts a next digit 5, since (4294967295 - 5) / 10 is 429496729,
    // and refuses 6, where the limit drops to 429496728.
    if (n > (kMax - digit) / 10) return "value out of range";
    n = n * 10 + digit;
  }
  *number = n;
  return std::nullopt;
}

// A list's elements into *elements; the error's reason otherwise.
std::optional<std::string> parseList(std::string_view value, std::vector<std::string>* elements) {
  // Emptied first so that a repeated option replaces the earlier list instead of adding to it. An
  // empty value then gives an empty list, not an error.
  elements->clear();
  if (value.empty()) return std::nullopt;
  auto sameName = [](std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      // Folds ASCII letters only, whatever the locale, so "Example.com" and "example.COM" count as
      // repeated while other bytes must match exactly.
      auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      };
      return lower(x) == lower(y);
    });
  };
  for (size_t start = 0;;) {
    const size_t comma = value.find(',', start);
    // After the last comma the count is npos - start, which substr cuts to the end of the value.
    // "a,b" gives "a", then "b"; "a," gives "a", then an empty element, which is refused.
    const std::string_view element = value.substr(start, comma - start);
    if (element.empty()) return std::string("empty domain in list");
    for (const std::string& earlier : *elements)
      if (sameName(earlier, element)) return "repeated domain in list: " + quoted(element);
    elements->emplace_back(element);
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

std::string typeWord(Kind kind) {
  switch (kind) {
    case Kind::kText:
    case Kind::kList:
      return " string";
    case Kind::kSwitch:
      return "";
    case Kind::kNumber:
      return " int";
  }
  return "";
}

}  // namespace

FlagParse parseFlags(const std::vector<std::string>& args) {
  FlagParse parse;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument that is no option ends parsing, a lone "-" included; what follows it is
    // not looked at.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--": consumed, nothing after it counts
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Refuses "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);

    bool has_value = false;
    std::string value;
    // Splits at the first "=", so the value may hold more of them: "-exec=A=1 cmd" gives "A=1
    // cmd". "-path=" has a value, the empty one, and takes no further argument.
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      has_value = true;
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    const OptionSpec* option = findOption(name);
    if (option == nullptr) {
      // Reached only when the table has no such name, so a row called "h" or "help" would take
      // precedence.
      if (name == "h" || name == "help") {
        parse.outcome = FlagParse::kHelp;
        return parse;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    const std::string shown_name(name);
    if (option->kind == Kind::kSwitch) {
      // A switch never takes the next argument: "-quiet false" turns it on and then stops at
      // "false". Turning it off needs "-quiet=false".
      if (!has_value) {
        parse.options.*(option->on) = true;
        continue;
      }
      std::optional<bool> on = parseSwitch(value);
      if (!on)
        return failure("invalid boolean value " + quoted(value) + " for -" + shown_name +
                       ": parse error");
      parse.options.*(option->on) = *on;
      continue;
    }
    if (!has_value) {
      if (i + 1 == args.size()) return failure("flag needs an argument: -" + shown_name);
      // The next argument is taken whatever it looks like: "-path -pem" stores "-pem" as the path.
      // Advancing i keeps it from being read again as an option.
      value = args[++i];
    }
    if (option->kind == Kind::kText) {
      parse.options.*(option->text) = std::move(value);
      continue;
    }
    if (option->kind == Kind::kList) {
      if (std::optional<std::string> reason = parseList(value, &(parse.options.*(option->list))))
        return failure("invalid value " + quoted(value) + " for flag -" + shown_name + ": " +
                       *reason);
      // Moved only once the list is parsed, since both the parsing and the error message read
      // value; the elements are copies of their own.
      parse.options.*(option->text) = std::move(value);
      continue;
    }
    unsigned number;
    if (std::optional<std::string_view> reason = parseNumber(value, &number))
      return failure("invalid value " + quoted(value) + " for flag -" + shown_name + ": " +
                     std::string(*reason));
    parse.options.*(option->number) = number;
  }
  return parse;
}

// Gives two entries per option, without line ends: the name with its type word, then the usage
// text indented beneath.
std::vector<std::string> usageLines(const std::string& program) {
  std::vector<std::string> lines{"Usage of " + program + ":"};
  for (const OptionSpec& option : kOptions) {
    lines.push_back("  -" + std::string(option.name) + typeWord(option.kind));
    lines.push_back("    \t" + std::string(option.usage));
  }
  return lines;
}
