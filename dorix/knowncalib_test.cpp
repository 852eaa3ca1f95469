#include "dorix/knowncalib.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dorix/calibration.h"
#include "testing/camera/known_units.h"

namespace dorix {
namespace {

namespace cam = zenu::testing::camera;

// The carried files are exactly what the generator makes, so they can be
// rebuilt (make_knowncalib dorix/knowncalib) and every test can use the
// generator's records.
TEST(KnownCalibrations, CarriedFilesAreTheGenerated) {
  std::vector<std::string> want;
  for (int unit = 0; unit < cam::kKnownUnits; unit++) {
    for (int width : {320, 640}) want.push_back("knowncalib/" + cam::KnownUnitFileName(unit, width));
  }
  std::sort(want.begin(), want.end());
  std::span<const KnownCalibration> all = AllKnownCalibrations();
  ASSERT_EQ(all.size(), want.size());
  for (std::size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(all[i].Name, want[i]);
    int unit = all[i].Name.find(cam::KnownUnitSerial(0)) != std::string_view::npos ? 0 : 1;
    int width = all[i].Name.ends_with("_640x480.pb") ? 640 : 320;
    std::vector<std::uint8_t> made = cam::KnownUnitPayload(unit, width);
    EXPECT_TRUE(std::equal(all[i].Payload.begin(), all[i].Payload.end(), made.begin(), made.end())) << all[i].Name;
  }
}

TEST(KnownCalibrations, ByMode) {
  struct {
    int w, h;
    std::size_t count;
  } cases[] = {{320, 240, 2}, {640, 480, 2}, {640, 240, 0}, {32, 24, 0}};
  for (const auto& c : cases) {
    std::vector<KnownCalibration> got = KnownCalibrations(c.w, c.h);
    ASSERT_EQ(got.size(), c.count) << c.w;
    for (std::size_t i = 0; i < got.size(); i++) {
      EXPECT_TRUE(got[i].Name.ends_with(fmt::format("_{}x{}.pb", c.w, c.h)));
      if (i > 0) {
        EXPECT_LT(got[i - 1].Name, got[i].Name);
      }
    }
  }
}

// What the live session and the repair rely on: 789 bytes, fields 1 to 11 and
// 13 to 19 without 12, 39 and 31 wiggling values, non-zero temperature
// coefficients, and the two files of a unit differ only in bytes 2 to 21.
TEST(KnownCalibrations, Shape) {
  for (int unit = 0; unit < cam::kKnownUnits; unit++) {
    std::vector<KnownCalibration> small = KnownCalibrations(320, 240), large = KnownCalibrations(640, 480);
    std::span<const std::uint8_t> a = small[std::size_t(unit)].Payload, b = large[std::size_t(unit)].Payload;
    ASSERT_EQ(a.size(), 789u);
    ASSERT_EQ(b.size(), 789u);
    for (std::size_t i = 0; i < a.size(); i++) {
      if (i < 2 || i > 21) {
        EXPECT_EQ(a[i], b[i]) << "byte " << i;
      }
    }
    for (std::span<const std::uint8_t> p : {a, b}) {
      auto c = ParseCalibration(p);
      ASSERT_TRUE(c) << c.error().Message();
      EXPECT_EQ(c->WigglingError80.size(), 39u);
      EXPECT_EQ(c->WigglingError100.size(), 31u);
      EXPECT_NE(c->TempOffset80[0], 0.0f);
      EXPECT_NE(c->TempOffset100[0], 0.0f);
      EXPECT_EQ(c->SerialNumber, cam::KnownUnitSerial(unit));
      std::set<std::uint64_t> fields;
      zenu::Error err = walk(p, [&](const Field& f) {
        fields.insert(f.Number);
        return zenu::Error();
      });
      ASSERT_FALSE(err);
      EXPECT_EQ(fields, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19}));
    }
    EXPECT_TRUE(small[std::size_t(unit)].Name.starts_with("knowncalib/" + cam::KnownUnitSerial(unit) + "_"));
  }
}

}  // namespace
}  // namespace dorix
