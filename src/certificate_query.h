// The panel client: the certificate query for one domain.
#ifndef SSLPULL_CERTIFICATE_QUERY_H_
#define SSLPULL_CERTIFICATE_QUERY_H_

#include <stddef.h>

#include <optional>
#include <string>

#include "child_start.h"
#include "error.h"
#include "panel_reply.h"

// The largest reply taken: a real one is about 10 KB (a certificate, its key
// and a chain of two or three), so this leaves room for a hundred times that
// and keeps a hostile reply's cost in memory small.
inline constexpr size_t kMaxReplyBytes = size_t{1} << 20;

struct QueryLimits {
  // The panel tool's time limit (0: none) and grace (child_start.h).
  ChildLimits child = {};
  size_t max_reply = kMaxReplyBytes;
};

// Runs the panel tool's certificate query for the domain once and decodes its
// reply into *reply, a fresh, empty record. Returns nothing when the reply
// holds a key that is not empty. Otherwise returns the failure, *reply then to
// be ignored:
//   - the run error of runProcess ("exit status 3"), with in panel_said the
//     last line the tool wrote on its standard error, if any;
//   - "O painel não respondeu em N segundos; a consulta foi interrompida"
//     (ownLine, timed_out set), N the time limit ("1 segundo" for 1);
//   - "A resposta do painel passou de M MiB e foi recusada; nenhum arquivo
//     foi alterado" (ownLine), for a reply longer than max_reply, refused
//     before it is decoded;
//   - the decoding error ("yaml: ...");
//   - for a reply that decodes but holds no key, the line "Não há certificado
//     neste domínio" (ownLine), with in panel_said the reply's first
//     result.errors entry, if any.
// What goes into panel_said has its controls written out (escapeControls) and
// is cut, with "…", past 300 bytes. Prints nothing.
std::optional<Error> fetchBestForDomain(const std::string& domain, PanelReply* reply,
                                        const QueryLimits& limits = {});

#endif  // SSLPULL_CERTIFICATE_QUERY_H_
