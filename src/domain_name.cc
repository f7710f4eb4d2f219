/*
 * Refuses a domain whose text cannot be a file name, and finds the first pair of output names in a
 * run's list that are equal or differ only in ASCII case; both hand their finding back to the
 * caller.
 */
#include "domain_name.h"

#include <unordered_map>

#include "flags.h"

std::optional<Error> checkDomainName(const std::string& domain) {
  bool fits = domain != "." && domain != "..";
  for (char c : domain) {
    // Where char is signed, the UTF-8 byte 0xC3 of "é" would be negative, so below 0x20, and
    // refused without this cast.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '/' || byte < 0x20 || byte == 0x7f) fits = false;
  }
  if (fits) return std::nullopt;
  return ownLine("O domínio \"" + escapeControls(domain) +
                 "\" não serve como nome de arquivo: não pode conter \"/\" nem caracteres de "
                 "controle, nem ser \".\" ou \"..\"; nenhum arquivo foi alterado");
}

std::optional<std::string> outputNameClash(const std::vector<std::string>& domains,
                                           const ExtraFiles& extra) {
  struct Owner {
    const std::string* domain;
    std::string name;
  };
  // Each file name seen so far, its ASCII letters in lower case, with the
  // domain that writes it.
  std::unordered_map<std::string, Owner> seen;
  for (const std::string& domain : domains) {
    for (std::string& name : outputFileNames(domain, extra)) {
      std::string folded = name;
      for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // An entry already there stays, so the message names the earliest writer; name is copied
      // because the messages below still need it.
      auto [found, fresh] = seen.try_emplace(std::move(folded), Owner{&domain, name});
      if (fresh) continue;
      const Owner& first = found->second;
      // "A.pem" after "a.pem" skips this branch; a second "a.pem" takes it.
      if (first.name == name)
        return "files collide in list: " + quotedValue(*first.domain) + " and " +
               quotedValue(domain) + " both write " + quotedValue(name);
      return "files collide in list: " + quotedValue(*first.domain) + " writes " +
             quotedValue(first.name) + " and " + quotedValue(domain) + " writes " +
             quotedValue(name) + ", one name to a file system that ignores case";
    }
  }
  return std::nullopt;
}
