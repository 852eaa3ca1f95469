// Any bytes as a reply of the cloud print server: the job, command, init and
// content-credential readers must neither crash nor read out of bounds, and a
// job that decodes, written back, reads again as the same one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/client/api.h"
#include "base/json.h"
#include "base/json_value.h"

namespace {

bool sameJob(const zenu::client::ServerJob& a, const zenu::client::ServerJob& b) {
  return a.ID == b.ID && a.Title == b.Title && a.PrinterName == b.PrinterName && a.ContentType == b.ContentType &&
         a.Content == b.Content && a.Authentication == b.Authentication;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zenu::client::ParseURIAuth(text);
  auto v = zenu::json::Parse(text);
  if (!v) return 0;
  zenu::client::InitResponse init;
  (void)init.DecodeJSON(*v);
  zenu::client::RemoteCmd cmd;
  (void)cmd.DecodeJSON(*v);
  zenu::client::ServerJob job;
  if (job.DecodeJSON(*v)) return 0;
  zenu::json::Writer w;
  job.WriteJSON(w);
  auto written = w.Finish();
  if (!written) std::abort();
  auto again = zenu::json::Parse(*written);
  zenu::client::ServerJob back;
  if (!again || back.DecodeJSON(*again) || !sameJob(job, back)) std::abort();
  return 0;
}
