#include "certificate_query.h"

#include <string_view>
#include <utility>

#include "panel_tool.h"
#include "process.h"
#include "reply_decoder.h"

namespace {

// The panel's own words as a line shows them: controls written out, and no
// longer than a line a person reads, cut where a character starts.
std::string shownPanelText(std::string_view said) {
  constexpr size_t kMaxShown = 300;
  std::string text = escapeControls(said);
  if (text.size() <= kMaxShown) return text;
  size_t cut = kMaxShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  text.resize(cut);
  return text + "…";
}

std::string megabytes(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

std::optional<Error> fetchBestForDomain(const std::string& domain, PanelReply* reply,
                                        const QueryLimits& limits) {
  std::string out;
  ProcessEnd end;
  // The domain goes as it was typed, inside the one argument: no shell ever
  // reads it.
  if (auto error =
          runProcess({kPanelTool, "SSL", "fetch_best_for_domain", "domain=" + domain}, &out,
                     {.child = limits.child, .max_output = limits.max_reply}, &end)) {
    std::string said = std::move(error->panel_said);
    if (end.timed_out) {
      *error = ownLine("O painel não respondeu em " + secondsText(limits.child.timeout_s) +
                       "; a consulta foi interrompida");
      error->timed_out = true;
    } else if (end.too_large) {
      *error = withKind(ownLine("A resposta do painel passou de " + megabytes(limits.max_reply) +
                                " e foi recusada; nenhum arquivo foi alterado"),
                        ErrorKind::kReplyTooLarge);
      said.clear();
    }
    if (!said.empty()) error->panel_said = shownPanelText(said);
    return error;
  }
  // Read before the decoder takes the reply: only a refusal shows it, but the
  // reply is gone by then.
  const std::string refused_because = firstResultError(out);
  // Moved in, so that the decoder can let go of the reply's memory as soon
  // as it has parsed it.
  if (auto error = decodeReply(std::move(out), reply))
    return withKind(*error, ErrorKind::kReplyInvalid);
  if (reply->result.data.key.empty()) {
    Error error = withKind(ownLine("Não há certificado neste domínio"), ErrorKind::kNoKey);
    if (!refused_because.empty()) error.panel_said = shownPanelText(refused_because);
    return error;
  }
  return std::nullopt;
}
