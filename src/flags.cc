/*
 * Turns the program's arguments into an Options, and prints the usage text, from one constant
 * table of option rows. A row ties a name to the form of its value and, through member pointers,
 * to the field the value goes to, so parseFlags needs no code for a particular option. For each
 * argument it finds the row, takes the value from after "=" or from the next argument, and hands
 * it to the parser of that form. The form parsers report a bare reason, which parseFlags wraps in
 * the full message with the value quoted by quotedValue.
 */
#include "flags.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "error.h"

namespace {

// How an option takes its value (see flags.h).
enum class ValueForm { kText, kList, kSwitch, kNumber };

// parseFlags picks the member pointer by form and dereferences it with no null check, so a row
// must set the one its form uses: text for kText, both text and list for kList, on for kSwitch,
// number for kNumber.
struct OptionSpec {
  std::string_view name;
  ValueForm form;
  std::string_view usage;
  // The field the value goes to: the one of the option's form (a list's
  // text as given, and its elements).
  std::string Options::*text = nullptr;
  std::vector<std::string> Options::*list = nullptr;
  bool Options::*on = nullptr;
  std::optional<unsigned> Options::*number = nullptr;
};

// In ascending byte order of the names, the order the usage text lists them.
const OptionSpec kOptions[] = {
    {.name = "domain",
     .form = ValueForm::kList,
     .usage = "Informe o nome do domínio",
     .text = &Options::domain,
     .list = &Options::domains},
    {.name = "dry-run",
     .form = ValueForm::kSwitch,
     .usage = "Consulta o painel e confere a resposta, mostra o que mudaria em cada arquivo e não "
              "grava nada",
     .on = &Options::dry_run},
    {.name = "exec",
     .form = ValueForm::kText,
     .usage = "Executa o comando com /bin/sh -c depois de gravar, quando algum arquivo mudar ou "
              "houver recarga pendente",
     .text = &Options::exec},
    {.name = "fullchain",
     .form = ValueForm::kSwitch,
     .usage = "Grava também DOMÍNIO.fullchain.crt: o certificado seguido da cadeia",
     .on = &Options::fullchain},
    {.name = "json",
     .form = ValueForm::kSwitch,
     .usage = "Escreve na saída padrão um só documento JSON com o resultado da execução, no lugar "
              "das linhas",
     .on = &Options::json},
    {.name = "path",
     .form = ValueForm::kText,
     .usage = "Informe o diretório para armazenar as chaves, do contrário, ficarão em ssl/personal",
     .text = &Options::path},
    {.name = "pem",
     .form = ValueForm::kSwitch,
     .usage = "Grava também DOMÍNIO.pem: a chave privada, o certificado e a cadeia num só arquivo",
     .on = &Options::pem},
    {.name = "quiet",
     .form = ValueForm::kSwitch,
     .usage = "Não mostra nada quando tudo corre bem; erros e avisos aparecem sempre",
     .on = &Options::quiet},
    {.name = "timeout",
     .form = ValueForm::kNumber,
     .usage = "Interrompe a consulta ao painel e o comando de -exec que passarem de N segundos "
              "(padrão 300; 0 sem limite)",
     .number = &Options::timeout},
    {.name = "version",
     .form = ValueForm::kSwitch,
     .usage = "Mostra a versão e sai",
     .on = &Options::version},
    {.name = "warn-days",
     .form = ValueForm::kNumber,
     .usage = "Termina com status 3 se algum certificado vencer em até N dias ou já tiver "
              "vencido",
     .number = &Options::warn_days},
};

// Exact, case-sensitive match over the table: neither "dry" nor "PEM" finds a row. A null result
// is not yet an error, since parseFlags still has to tell h and help from an unknown name.
const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& option : kOptions)
    if (option.name == name) return &option;
  return nullptr;
}

// Builds on a fresh FlagParse, so the options gathered before the bad argument are dropped and the
// caller sees the defaults next to the message.
FlagParse failure(std::string message) {
  FlagParse parse;
  parse.outcome = FlagParse::kError;
  parse.error = std::move(message);
  return parse;
}

// The code points that quotedValue escapes although they are well formed:
// below U+0800 every one the character tables do not print (controls, spaces
// other than U+0020, the soft hyphen, unassigned), and above it the ones that
// stay unprintable from one version of the tables to the next (separators and
// spaces, format characters, surrogates, private use, noncharacters, the
// planes with nothing assigned). Sorted, each range inclusive.
struct Range {
  char32_t first, last;
};
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001f},   {0x007f, 0x00a0},   {0x00ad, 0x00ad},    {0x0378, 0x0379},
    {0x0380, 0x0383},   {0x038b, 0x038b},   {0x038d, 0x038d},    {0x03a2, 0x03a2},
    {0x0530, 0x0530},   {0x0557, 0x0558},   {0x058b, 0x058c},    {0x0590, 0x0590},
    {0x05c8, 0x05cf},   {0x05eb, 0x05ee},   {0x05f5, 0x0605},    {0x061c, 0x061c},
    {0x06dd, 0x06dd},   {0x070e, 0x070f},   {0x074b, 0x074c},    {0x07b2, 0x07bf},
    {0x07fb, 0x07fc},   {0x0890, 0x0891},   {0x08e2, 0x08e2},    {0x1680, 0x1680},
    {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},    {0x205f, 0x206f},
    {0x3000, 0x3000},   {0xd7fc, 0xf8ff},   {0xfdd0, 0xfdef},    {0xfeff, 0xfeff},
    {0xfff9, 0xfffb},   {0xfffe, 0xffff},   {0x110bd, 0x110bd},  {0x110cd, 0x110cd},
    {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},  {0x1fffe, 0x1ffff},
    {0x2fffe, 0x2ffff}, {0x3fffe, 0xe00ff}, {0xe01f0, 0x10ffff},
};

// Whether a message shows the code point as it is.
bool isPrintable(char32_t c) {
  // Stopping at the first range that begins past c relies on the table being sorted. U+00E9 lies
  // past the ranges ending at U+001F, U+00A0 and U+00AD, then is below U+0378, so it prints;
  // U+0085 falls inside the second range and does not.
  for (const Range& range : kNotPrintable) {
    if (c < range.first) return true;
    if (c <= range.last) return false;
  }
  return true;
}

// The escape of a control character that has a letter of its own.
const char* namedEscape(char32_t c) {
  // Null for everything else tells quotedValue to go on to a numeric escape.
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
  }
  return nullptr;
}

// Writes exactly the given number of digits, highest first, padded with zeros: 0xa0 in 4 digits
// shifts by 12, 8, 4 and 0 and gives "00a0". Bits above that width are lost, so the caller must
// choose a width that holds the value.
void appendHex(std::string* text, char32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    text->push_back(kHex[(value >> shift) & 0xf]);
}

// Nothing means a spelling outside both lists, such as "yes" or the empty value of "-pem="; a
// caller must test for that before reading the bool.
std::optional<bool> parseSwitch(std::string_view value) {
  for (std::string_view on : {"1", "t", "T", "true", "TRUE", "True"})
    if (value == on) return true;
  for (std::string_view off : {"0", "f", "F", "false", "FALSE", "False"})
    if (value == off) return false;
  return std::nullopt;
}

// Decimal digits into *number; the error's reason otherwise.
std::optional<std::string_view> parseNumber(std::string_view value, unsigned* number) {
  // Without this check both loops would pass over an empty value and it would read as 0.
  if (value.empty()) return "parse error";
  for (char c : value)
    if (c < '0' || c > '9') return "parse error";
  // Every digit is checked before the range, so that "99999999999x" reads as
  // the parse error it is.
  constexpr unsigned kMax = std::numeric_limits<unsigned>::max();
  unsigned n = 0;
  for (char c : value) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With n =
    // 429496729, digit 5 gives a limit of 429496729 and passes as 4294967295; digit 6 gives
    // 429496728 and is refused.
    if (n > (kMax - digit) / 10) return "value out of range";
    n = n * 10 + digit;
  }
  *number = n;
  return std::nullopt;
}

// A list's elements into *elements; the error's reason otherwise.
std::optional<std::string> parseList(std::string_view value, std::vector<std::string>* elements) {
  // An option given again replaces its earlier list instead of adding to it, and an empty value
  // leaves no elements.
  elements->clear();
  if (value.empty()) return std::nullopt;
  // The four-iterator std::equal also compares lengths, so a name that is merely the beginning of
  // another is not a repeat.
  auto sameName = [](std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      };
      return lower(x) == lower(y);
    });
  };
  // Leaves only by a return. For "a,b" the last round has comma at npos, and substr cuts the
  // oversized count down to "b". For "a," start becomes 2, the size of the value, where substr
  // still gives an empty element, so a trailing comma is an error.
  for (size_t start = 0;;) {
    const size_t comma = value.find(',', start);
    const std::string_view element = value.substr(start, comma - start);
    if (element.empty()) return std::string("empty domain in list");
    for (const std::string& earlier : *elements)
      if (sameName(earlier, element)) return "repeated domain in list: " + quotedValue(element);
    elements->emplace_back(element);
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

// The word carries its own leading space, so that a switch's usage line ends right after the name.
std::string typeWord(ValueForm form) {
  switch (form) {
    case ValueForm::kText:
    case ValueForm::kList:
      return " string";
    case ValueForm::kSwitch:
      return "";
    case ValueForm::kNumber:
      return " int";
  }
  return "";
}

}  // namespace

std::string quotedValue(std::string_view value) {
  std::string text = "\"";
  while (!value.empty()) {
    char32_t c = 0;
    const size_t length = utf8Sequence(value, &c);
    // Drops a single byte and tries again from the next one, so well-formed text after a bad byte
    // is still shown as it is.
    if (length == 0) {
      text += "\\x";
      appendHex(&text, static_cast<unsigned char>(value[0]), 2);
      value.remove_prefix(1);
      continue;
    }
    // Comes before the printable test, which both characters would pass unescaped.
    if (c == '"' || c == '\\') {
      text.push_back('\\');
      text.push_back(static_cast<char>(c));
    } else if (isPrintable(c)) {
      text.append(value.substr(0, length));
    } else if (const char* named = namedEscape(c)) {
      text += named;
    } else if (c < 0x20 || c == 0x7f) {
      text += "\\x";
      appendHex(&text, c, 2);
    } else if (c < 0x10000) {
      text += "\\u";
      appendHex(&text, c, 4);
    } else {
      text += "\\U";
      appendHex(&text, c, 8);
    }
    value.remove_prefix(length);
  }
  text.push_back('"');
  return text;
}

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
    // Catches arguments such as "---pem" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failure("bad flag syntax: " + escapeControls(arg));

    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-exec=A=1 cmd" keeps "A=1 cmd" whole. has_value is kept apart
    // from the text because "-path=" gives an empty value and must not take the next argument.
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      has_value = true;
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    const OptionSpec* option = findOption(name);
    if (option == nullptr) {
      // Looked at only after the table fails, and any value is ignored: "-h=1" asks for help too.
      if (name == "h" || name == "help") {
        parse.outcome = FlagParse::kHelp;
        return parse;
      }
      return failure("flag provided but not defined: -" + escapeControls(name));
    }
    // Matched a table name, so it goes into messages without escapeControls, unlike the unknown
    // name above.
    const std::string shown_name(name);
    if (option->form == ValueForm::kSwitch) {
      if (!has_value) {
        parse.options.*(option->on) = true;
        continue;
      }
      std::optional<bool> on = parseSwitch(value);
      if (!on)
        return failure("invalid boolean value " + quotedValue(value) + " for -" + shown_name +
                       ": parse error");
      parse.options.*(option->on) = *on;
      continue;
    }
    if (!has_value) {
      if (i + 1 == args.size()) return failure("flag needs an argument: -" + shown_name);
      // Moving i keeps the loop from reading the value as an option: "-path -pem" sets path to
      // "-pem" and leaves pem off.
      value = args[++i];
    }
    if (option->form == ValueForm::kText) {
      parse.options.*(option->text) = std::move(value);
      continue;
    }
    if (option->form == ValueForm::kList) {
      // The value is moved into the text field only after this call, since both the parser and the
      // message still read it.
      if (std::optional<std::string> reason = parseList(value, &(parse.options.*(option->list))))
        return failure("invalid value " + quotedValue(value) + " for flag -" + shown_name + ": " +
                       *reason);
      parse.options.*(option->text) = std::move(value);
      continue;
    }
    // parseNumber writes it only on success, and a failure returns before it is read.
    unsigned number;
    if (std::optional<std::string_view> reason = parseNumber(value, &number))
      return failure("invalid value " + quotedValue(value) + " for flag -" + shown_name + ": " +
                     std::string(*reason));
    parse.options.*(option->number) = number;
  }
  return parse;
}

std::vector<std::string> usageLines(const std::string& program) {
  std::vector<std::string> lines{"Usage of " + program + ":"};
  // Two entries a row after the heading: the 11 options give 23 entries.
  for (const OptionSpec& option : kOptions) {
    lines.push_back("  -" + std::string(option.name) + typeWord(option.form));
    lines.push_back("    \t" + std::string(option.usage));
  }
  return lines;
}
