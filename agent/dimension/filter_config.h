// The operator's depth-filter settings of box dimensioning, as the consoles
// show and store them. The camera sensor turns them into the depth pipeline's
// own settings, in the ranges the pipeline accepts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"

namespace zenu::dimension {

struct FilterConfig {
  bool median_enabled = false;
  int median_ksize = 0;
  int median_iterations = 0;
  bool amplitude_enabled = false;
  float amplitude_threshold = 0;
  bool edge_enabled = false;
  float edge_threshold = 0;
  bool speckle_enabled = false;
  float speckle_size = 0;
  float speckle_max_diff = 0;
  bool time_enabled = false;
  float time_frame_count = 0;

  // Every switch off and every number 0.
  bool isZero() const { return *this == FilterConfig{}; }

  // The keys above in this order; the numbers of 32-bit floats in their
  // shortest form.
  void WriteJSON(json::Writer& w) const;
  // Reads the keys; absent ones keep their value, a wrong type fails.
  zenu::Error DecodeJSON(const nlohmann::json& v);

  friend bool operator==(const FilterConfig&, const FilterConfig&) = default;
};

// The settings a new installation starts with.
inline FilterConfig DefaultFilterConfig() {
  return FilterConfig{
      .median_enabled = true,
      .median_ksize = 3,
      .median_iterations = 1,
      .amplitude_enabled = true,
      .amplitude_threshold = 6.0f,
      .edge_enabled = false,
      .edge_threshold = 50.0f,
      .speckle_enabled = false,
      .speckle_size = 40.0f,
      .speckle_max_diff = 100.0f,
      .time_enabled = true,
      .time_frame_count = 8.0f,
  };
}

}  // namespace zenu::dimension
