#include "uapi.h"

#include <utility>

#include "console.h"
#include "process.h"
#include "reply_decoder.h"

#ifndef SSLPULL_UAPI_PATH
#error "SSLPULL_UAPI_PATH must name the panel tool the program runs"
#endif

API getUapiFetchBestForDomain(const std::string& domain) {
  std::string reply;
  std::string error;
  // The domain goes as it was typed, inside the one argument: no shell ever
  // reads it.
  if (!runProcess({SSLPULL_UAPI_PATH, "SSL", "fetch_best_for_domain", "domain=" + domain}, &reply,
                  &error)) {
    printLine("Erro retornado " + error);
    exitNow(1);
  }
  API record;
  // Moved in, so that the decoder can let go of the reply's memory as soon
  // as it has parsed it: a reply may be large.
  if (!decodeReply(std::move(reply), &record, &error)) {
    printLine("Erro retornado " + error);
    exitNow(1);
  }
  if (record.Result.Data.Key.empty()) {
    printLine("Não há certificado neste domínio");
    exitNow(1);
  }
  return record;
}
