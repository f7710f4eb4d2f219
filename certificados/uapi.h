// The panel client: the certificate query for one domain.
#ifndef SSLPULL_UAPI_H_
#define SSLPULL_UAPI_H_

#include <string>

#include "api.h"

// Runs the panel tool's certificate query for the domain, decodes its reply
// and returns the record, which always holds a non-empty Key. Never returns
// on failure: it prints the failure's line on standard output and ends the
// process with status 1.
API getUapiFetchBestForDomain(const std::string& domain);

#endif  // SSLPULL_UAPI_H_
