#include "flags.h"

#include <string_view>
#include <utility>

namespace {

struct OptionSpec {
  std::string_view name;
  std::string_view usage;
  std::string Options::*field;
};

// In ascending byte order of the names, the order the usage text lists them.
const OptionSpec kOptions[] = {
    {"domain", "Informe o nome do domínio", &Options::domain},
    {"path", "Informe o diretório para armazenar as chaves, do contrário, ficarão em ssl/personal",
     &Options::path},
};

const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& option : kOptions)
    if (option.name == name) return &option;
  return nullptr;
}

FlagParse failure(std::string message) {
  FlagParse parse;
  parse.outcome = FlagParse::kError;
  parse.error = std::move(message);
  return parse;
}

}  // namespace

FlagParse parseFlags(const std::vector<std::string>& args) {
  FlagParse parse;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--": consumed, nothing after it counts
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);

    bool has_value = false;
    std::string value;
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      has_value = true;
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    const OptionSpec* option = findOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        parse.outcome = FlagParse::kHelp;
        return parse;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 == args.size()) return failure("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    parse.options.*(option->field) = std::move(value);
  }
  return parse;
}

std::vector<std::string> usageLines(const std::string& program) {
  std::vector<std::string> lines{"Usage of " + program + ":"};
  for (const OptionSpec& option : kOptions) {
    lines.push_back("  -" + std::string(option.name) + " string");
    lines.push_back("    \t" + std::string(option.usage));
  }
  return lines;
}
