#include "uapi.h"

#include <utility>

#include "console.h"
#include "panel_tool.h"
#include "process.h"
#include "reply_decoder.h"

API getUapiFetchBestForDomain(const std::string& domain) {
  std::string reply;
  // The domain goes as it was typed, inside the one argument: no shell ever
  // reads it.
  if (auto error =
          runProcess({kPanelTool, "SSL", "fetch_best_for_domain", "domain=" + domain}, &reply))
    failWithError(*error);
  API record;
  // Moved in, so that the decoder can let go of the reply's memory as soon
  // as it has parsed it: a reply may be large.
  if (auto error = decodeReply(std::move(reply), &record)) failWithError(*error);
  if (record.Result.Data.Key.empty()) failWithLines({"Não há certificado neste domínio"});
  return record;
}
