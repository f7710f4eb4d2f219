// Whether a -domain value can name the files of its set.
#ifndef SSLPULL_DOMAIN_NAME_H_
#define SSLPULL_DOMAIN_NAME_H_

#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "output_files.h"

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

// The domains of one run write into one directory, so no two of them may
// write a file of the same name: "x.ex" and "x.ex.fullchain" both write
// x.ex.fullchain.crt under -fullchain, and the second set written would
// replace the first's. Names that differ in ASCII case alone count as the
// same, as the -domain list counts its domains (a file system that folds
// case makes them one file). Returns nothing when every name is the run's
// only one; otherwise the reason, for the -domain usage error, naming the
// first clash in the list's order, each name as quotedValue shows it:
//   "files collide in list: "A" and "B" both write "FILE""
//   "files collide in list: "A" writes "FILE" and "B" writes "OTHER", one
//    name to a file system that ignores case" (one line)
std::optional<std::string> outputNameClash(const std::vector<std::string>& domains,
                                           const ExtraFiles& extra);

#endif  // SSLPULL_DOMAIN_NAME_H_
