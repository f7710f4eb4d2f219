/*
 * Checks the name byte by byte and builds the message only on failure.
 */
#include "domain_name.h"

std::optional<Error> checkDomainName(const std::string& domain) {
  bool fits = domain != "." && domain != "..";
  for (char c : domain) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and count as below 0x20.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '/' || byte < 0x20 || byte == 0x7f) fits = false;
  }
  if (fits) return std::nullopt;
  return ownLine("O domínio \"" + escapeControls(domain) +
                 "\" não serve como nome de arquivo: não pode conter \"/\" nem caracteres de "
                 "controle, nem ser \".\" ou \"..\"; nenhum arquivo foi alterado");
}
