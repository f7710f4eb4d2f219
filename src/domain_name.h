// Whether a -domain value can name the files of its set.
#ifndef SSLPULL_DOMAIN_NAME_H_
#define SSLPULL_DOMAIN_NAME_H_

#include <optional>
#include <string>

#include "error.h"

// The domain names DOMAIN.crt, DOMAIN.key and the others in the output
// directory, so it must be a single file name there: no "/" (which would put
// the files in another directory, outside the lock and the report), no control
// character (bytes below 0x20 and 0x7f: a line feed in a file name breaks every
// script that lists the directory), and neither "." nor "..". The empty value is
// not for this check: the run asks for -domain before.
//
// Returns nothing for a good name. Otherwise the error (ownLine, errnum 0)
//   "O domínio "DOMAIN" não serve como nome de arquivo: não pode conter "/"
//    nem caracteres de controle, nem ser "." ou ".."; nenhum arquivo foi
//    alterado" (one line)
// with DOMAIN shown as escapeControls shows it.
std::optional<Error> checkDomainName(const std::string& domain);

#endif  // SSLPULL_DOMAIN_NAME_H_
