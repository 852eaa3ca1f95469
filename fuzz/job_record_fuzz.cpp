// Any bytes as a stored job record: decoding must neither crash nor read out of
// bounds, and a record that decodes, written back, reads again as the same one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/jobs/store.h"
#include "base/json.h"
#include "base/json_value.h"

namespace {

bool decode(std::string_view text, zenu::jobs::jobRecord& rec) {
  auto v = zenu::json::Parse(text);
  return v && !rec.DecodeJSON(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zenu::jobs::jobRecord rec;
  if (!decode(std::string_view(reinterpret_cast<const char*>(data), size), rec)) return 0;
  zenu::json::Writer w("  ");
  rec.WriteJSON(w);
  auto text = w.Finish();
  if (!text) std::abort();
  zenu::jobs::jobRecord again;
  if (!decode(*text, again)) std::abort();
  if (again.JobID != rec.JobID || again.Phase != rec.Phase || again.ErrorMsg != rec.ErrorMsg ||
      again.UpdatedAt != rec.UpdatedAt) {
    std::abort();
  }
  return 0;
}
