/*
 * Checks FilterConfig's JSON form: the exact output for the defaults, the shortest float text, and
 * a partial decode that keeps absent values and ignores unknown keys. Also checks that wrong types
 * fail and what isZero reports.
 */
#include "agent/dimension/filter_config.h"

#include <gtest/gtest.h>

#include "base/json_value.h"

namespace zenu::dimension {
namespace {

TEST(FilterConfig, JSON) {
  json::Writer w;
  DefaultFilterConfig().WriteJSON(w);
  EXPECT_EQ(*w.Finish(),
            R"({"median_enabled":true,"median_ksize":3,"median_iterations":1,"amplitude_enabled":true,)"
            R"("amplitude_threshold":6,"edge_enabled":false,"edge_threshold":50,"speckle_enabled":false,)"
            R"("speckle_size":40,"speckle_max_diff":100,"time_enabled":true,"time_frame_count":8})");

  // 32-bit floats in their own shortest form.
  FilterConfig f;
  f.amplitude_threshold = 6.1f;
  json::Writer w2;
  f.WriteJSON(w2);
  EXPECT_NE(w2.str().find(R"("amplitude_threshold":6.1,)"), std::string::npos) << w2.str();

  FilterConfig got = DefaultFilterConfig();
  // The unknown "x" is ignored, and the keys not given keep the defaults.
  ASSERT_FALSE(got.DecodeJSON(*json::Parse(R"({"median_ksize":5,"edge_enabled":true,"speckle_size":12.5,"x":1})")));
  FilterConfig want = DefaultFilterConfig();
  want.median_ksize = 5;
  want.edge_enabled = true;
  want.speckle_size = 12.5f;
  EXPECT_EQ(got, want);
  // A fractional number for an int field and a string for a bool both fail.
  EXPECT_TRUE(got.DecodeJSON(*json::Parse(R"({"median_iterations":1.5})")));
  EXPECT_TRUE(got.DecodeJSON(*json::Parse(R"({"time_enabled":"yes"})")));
  EXPECT_TRUE(FilterConfig{}.isZero());
  EXPECT_FALSE(DefaultFilterConfig().isZero());
}

}  // namespace
}  // namespace zenu::dimension
