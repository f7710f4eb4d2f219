#include "certificate_query.h"

#include <utility>

#include "panel_tool.h"
#include "process.h"
#include "reply_decoder.h"

std::optional<Error> fetchBestForDomain(const std::string& domain, PanelReply* reply) {
  std::string out;
  // The domain goes as it was typed, inside the one argument: no shell ever
  // reads it.
  if (auto error =
          runProcess({kPanelTool, "SSL", "fetch_best_for_domain", "domain=" + domain}, &out))
    return error;
  // Moved in, so that the decoder can let go of the reply's memory as soon
  // as it has parsed it: a reply may be large.
  if (auto error = decodeReply(std::move(out), reply))
    return withKind(*error, ErrorKind::kReplyInvalid);
  if (reply->result.data.key.empty())
    return withKind(ownLine("Não há certificado neste domínio"), ErrorKind::kNoKey);
  return std::nullopt;
}
