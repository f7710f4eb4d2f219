// Any byte string as a reply either decodes or fails with a "yaml: " text;
// never a crash, a hang or unbounded memory.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "reply_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PanelReply record;
  auto error = decodeReply(std::string(reinterpret_cast<const char*>(data), size), &record);
  if (error && error->text.compare(0, 6, "yaml: ") != 0) abort();
  return 0;
}
