// Any bytes as a message from a local WebSocket client: the envelope parser,
// the raw-member scanner and the box-measure reader must neither crash nor read
// out of bounds, and an envelope written back reads again as the same one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/wsserver/raw_json.h"
#include "agent/wsserver/wsserver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (auto obj = zenu::wsserver::RawObject::Scan(raw)) {
    for (std::string_view key : {"type", "cmd", "payload", "msg", "order_number"}) (void)obj->Get(key);
  }
  (void)zenu::wsserver::ParseBoxMeasure(raw);
  (void)zenu::wsserver::Preview(raw);
  auto m = zenu::wsserver::ParseMessage(raw);
  if (!m) return 0;
  (void)zenu::wsserver::MsgSummary(*m, raw);
  auto encoded = m->Encode();
  if (!encoded) return 0;
  auto again = zenu::wsserver::ParseMessage(*encoded);
  if (!again || again->Type != m->Type || again->Cmd != m->Cmd || again->Payload != m->Payload) std::abort();
  return 0;
}
