// The panel client: the certificate query for one domain.
#ifndef SSLPULL_CERTIFICATE_QUERY_H_
#define SSLPULL_CERTIFICATE_QUERY_H_

#include <optional>
#include <string>

#include "error.h"
#include "panel_reply.h"

// Runs the panel tool's certificate query for the domain once and decodes its
// reply into *reply, a fresh, empty record. Returns nothing when the reply
// holds a key that is not empty. Otherwise returns the failure: the run error
// of runProcess ("exit status 3"), the decoding error ("yaml: ..."), or, for
// a reply that decodes but holds no key, the line "Não há certificado neste
// domínio" (ownLine); *reply is then to be ignored. Prints nothing.
std::optional<Error> fetchBestForDomain(const std::string& domain, PanelReply* reply);

#endif  // SSLPULL_CERTIFICATE_QUERY_H_
