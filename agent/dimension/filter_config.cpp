/*
 * Gives FilterConfig its JSON form. WriteJSON emits all twelve keys in a fixed order, and
 * DecodeJSON reads the same keys back one by one into the existing values. Keys missing from the
 * input therefore leave a field as it was.
 */
#include "agent/dimension/filter_config.h"

#include "base/json_value.h"

namespace zenu::dimension {

void FilterConfig::WriteJSON(json::Writer& w) const {
  // The float fields go through Float for their shortest 32-bit form, so 6.1f is written as 6.1;
  // the bools and ints go through Field.
  w.BeginObject()
      .Field("median_enabled", median_enabled)
      .Field("median_ksize", median_ksize)
      .Field("median_iterations", median_iterations)
      .Field("amplitude_enabled", amplitude_enabled)
      .Key("amplitude_threshold").Float(amplitude_threshold)
      .Field("edge_enabled", edge_enabled)
      .Key("edge_threshold").Float(edge_threshold)
      .Field("speckle_enabled", speckle_enabled)
      .Key("speckle_size").Float(speckle_size)
      .Key("speckle_max_diff").Float(speckle_max_diff)
      .Field("time_enabled", time_enabled)
      .Key("time_frame_count").Float(time_frame_count)
      .EndObject();
}

zenu::Error FilterConfig::DecodeJSON(const nlohmann::json& v) {
  // Returns at the first field that fails; the fields after it are not read.
  if (zenu::Error e = json::Field(v, "median_enabled", median_enabled)) return e;
  if (zenu::Error e = json::Field(v, "median_ksize", median_ksize)) return e;
  if (zenu::Error e = json::Field(v, "median_iterations", median_iterations)) return e;
  if (zenu::Error e = json::Field(v, "amplitude_enabled", amplitude_enabled)) return e;
  if (zenu::Error e = json::Field(v, "amplitude_threshold", amplitude_threshold)) return e;
  if (zenu::Error e = json::Field(v, "edge_enabled", edge_enabled)) return e;
  if (zenu::Error e = json::Field(v, "edge_threshold", edge_threshold)) return e;
  if (zenu::Error e = json::Field(v, "speckle_enabled", speckle_enabled)) return e;
  if (zenu::Error e = json::Field(v, "speckle_size", speckle_size)) return e;
  if (zenu::Error e = json::Field(v, "speckle_max_diff", speckle_max_diff)) return e;
  if (zenu::Error e = json::Field(v, "time_enabled", time_enabled)) return e;
  // The last field's result is the whole decode's result.
  return json::Field(v, "time_frame_count", time_frame_count);
}

}  // namespace zenu::dimension
