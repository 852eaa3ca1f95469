/*
 * Tests the measurement record and the PCD writer. JSON records are checked against golden files
 * from the test data folder, built at a fixed time with a fixed identity and result. Table cases
 * cover device_id, size rounding and volumes, and marshalling failure on a non-finite size.
 * Byte-level checks cover organised and point-list PCD output, 4096-byte buffering with a failing
 * sink, frame selection for the embedded cloud, and the atomic file write with its failure cases.
 */
#include "agent/dimension/payload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "agent/dimension/errors.h"
#include "base/base64.h"
#include "base/file.h"

namespace zenu::dimension {
namespace {

namespace stdfs = std::filesystem;
using dorix::DXPointCloudData;

// Used to make X or Y invalid without touching Z.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::string golden(const std::string& name) {
  // Trailing newlines are stripped so a golden file may end with one; value() throws if the file
  // cannot be read.
  std::string text = fs::ReadFile(stdfs::path(ZENU_DIMENSION_TESTDATA) / name).value();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// 2026-12-14T09:05:00+07:00
SysTime at0905() { return FromUnixNanos(int64_t{1797213900} * 1000000000); }

// A positive computer id, so device_id is written as 42.
identity acme() { return identity::From("PACK-01", "3.3.0", "Acme", 42); }

MeasurementResult measured() {
  MeasurementResult r;
  r.Status = "ok";
  // Chosen so the rounding shows: 312.46 → 312.5, 205.04 → 205.0, 118.93 → 118.9.
  r.WidthMM = 312.46;
  r.LengthMM = 205.04;
  r.HeightMM = 118.93;
  r.Message = "312.5 x 205.0 x 118.9 mm";
  return r;
}

std::string text(const DimensionJSON& d) {
  auto s = d.Marshal();
  // A marshalling failure is recorded as a test failure, and the comparison then runs against an
  // empty string.
  EXPECT_TRUE(s.has_value()) << s.error();
  return s.value_or("");
}

TEST(Payload, GoldenRecords) {
  // Checks the time conversion first, so a golden mismatch cannot come from the clock.
  ASSERT_EQ(FormatRFC3339(ToGMT7(at0905())), "2026-12-14T09:05:00+07:00");
  const OrderMeta order{"SO-1001", 2, 2345};
  const MeasurementResult r = measured();
  EXPECT_EQ(text(acme().json(&r, &order, at0905())), golden("payload_ok.json"));

  // Tolerance 20 mm here; SizesAndVolumes uses 5 mm with the same preset and gets no match.
  const PresetSettings presets{.Enabled = true, .TolMM = 20, .Presets = {{"M", 320, 210, 120}}};
  const MeasurementResult p = withPreset(r, presets);
  EXPECT_EQ(text(acme().json(&p, &order, at0905())), golden("payload_ok_preset.json"));

  MeasurementResult e;
  e.Status = "error";
  e.ErrorCode = std::string(code::OutOfView);
  e.Message = std::string(text::OutOfView);
  // The preset and width below must not appear in the error record.
  e.WidthMM = 300;  // never reported for an error
  e.Preset = PresetMatch{"M", {1, 2, 3}};
  // An empty company and computer id 0 give an empty company and a null device_id.
  const identity plain = identity::From("PACK-01", "3.3.0", "", 0);
  EXPECT_EQ(text(plain.json(&e, nullptr, at0905())), golden("payload_error.json"));

  // A busy reply carries the order data and the error, never a result's.
  const identity shop = identity::From("PACK-01", "3.3.0", "Shop <A&B>", 7);
  const OrderMeta busyOrder{"SO-1002", 5, 12};
  // 09:05 plus 15 h 25 min is 00:30 the next day in GMT+7.
  const SysTime late = at0905() + std::chrono::hours(15) + std::chrono::minutes(25);  // past midnight in GMT+7
  const zenu::Error busy = NewError(code::Busy, text::BusyOrder("SO-1001"));
  EXPECT_EQ(text(boxMeasureReply(shop, &r, &busyOrder, busy, late)), golden("reply_busy.json"));
  // With no error, the reply matches the plain record byte for byte.
  EXPECT_EQ(text(boxMeasureReply(acme(), &r, &order, {}, at0905())), golden("payload_ok.json"));
}

TEST(Payload, IdentityAndDefaults) {
  struct Case {
    int64_t computerID;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{0, "null"}, {-3, "null"}, {1, "1"}, {42, "42"}}) {
    const std::string js = text(identity::From("h", "1.0", "", c.computerID).json(nullptr, nullptr, at0905()));
    // Matching the trailing comma makes the value exact, so "1" cannot match inside "42".
    EXPECT_NE(js.find("\"device_id\":" + c.want + ","), std::string::npos) << js;
    // Without a result: status error, no error keys.
    EXPECT_NE(js.find("\"status\":\"error\""), std::string::npos) << js;
    EXPECT_EQ(js.find("error_code"), std::string::npos) << js;
  }
  // A plain error gets its code from the table: internal.
  const std::string js =
      text(boxMeasureReply(acme(), nullptr, nullptr, zenu::Error::New("disk <full>"), at0905()));
  EXPECT_TRUE(js.ends_with(",\"error_code\":\"internal\",\"error\":\"disk \\u003cfull\\u003e\"}")) << js;
}

TEST(Payload, SizesAndVolumes) {
  struct Case {
    std::string name;
    std::optional<std::array<double, 3>> preset;
    std::array<double, 3> m;
    std::string want;  // the size keys through the volumes, as written
  };
  const std::vector<Case> cases = {
      {"half away from zero", std::nullopt, {100.25, 100.24, -0.25},
       "\"measured_height_mm\":-0.3,\"measured_length_mm\":100.2,\"measured_width_mm\":100.3,"
       "\"preset_height_mm\":null,\"preset_length_mm\":null,\"preset_width_mm\":null,"
       "\"volume_cm3\":-3,\"volume_mm3\":-3015"},
      {"preset sizes unrounded", std::array<double, 3>{100.25, 10, 1}, {1, 2, 3},
       "\"measured_height_mm\":3,\"measured_length_mm\":2,\"measured_width_mm\":1,"
       "\"preset_height_mm\":1,\"preset_length_mm\":10,\"preset_width_mm\":100.25,"
       "\"volume_cm3\":1,\"volume_mm3\":1003"},
  };
  for (const Case& c : cases) {
    DimensionJSON d;
    d.setSizes(c.preset, c.m[0], c.m[1], c.m[2]);
    std::string js = text(d);
    // Cut out the keys of interest (the alias and the other keys sit between them).
    const auto cut = [&](std::string_view from, std::string_view to) {
      // Takes the text from the start of `from` up to, but not including, `to`.
      const size_t a = js.find(from), b = js.find(to, a);
      return js.substr(a, b - a);
    };
    const std::string got = cut("\"measured_height_mm\"", ",\"order_number\"") + "," +
                            cut("\"preset_height_mm\"", ",\"status\"") + "," + cut("\"volume_cm3\"", "}");
    EXPECT_EQ(got, c.want) << c.name;
  }

  // Presets on without a match: measured from the record, no preset keys.
  MeasurementResult r = measured();
  // With 5 mm tolerance there is no match, yet r.Preset is set; the record must equal the plain
  // one.
  r = withPreset(r, PresetSettings{.Enabled = true, .TolMM = 5, .Presets = {{"M", 320, 210, 120}}});
  ASSERT_TRUE(r.Preset);
  const OrderMeta order{"SO-1001", 2, 2345};
  EXPECT_EQ(text(acme().json(&r, &order, at0905())), golden("payload_ok.json"));

  // A non-finite size cannot be encoded: the sender sends nothing.
  MeasurementResult bad = measured();
  bad.HeightMM = std::nan("");
  const auto enc = acme().json(&bad, nullptr, at0905()).Marshal();
  ASSERT_FALSE(enc.has_value());
  EXPECT_TRUE(Is(enc.error(), json::ErrUnsupportedValue));
}

// Builds the expected bytes independently of the writer's own put.
std::string le(float x, float y, float z) {
  std::string s;
  for (float f : {x, y, z}) {
    const uint32_t b = std::bit_cast<uint32_t>(f);
    for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>((b >> (8 * k)) & 0xFF));
  }
  return s;
}

std::string header(int w, int h) {
  return "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n"
         "COUNT 1 1 1\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
         "\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(w * h) + "\nDATA binary\n";
}

PCDWritten toString(std::string& out, std::span<const DXPointCloudData> cloud, int w, int h, bool organised,
                    std::span<const int> idx) {
  // This sink never fails and appends every piece to out.
  return writePCD([&](std::string_view s) { out.append(s); return zenu::Error{}; }, cloud, w, h, organised, idx);
}

TEST(PCD, OrganisedBytes) {
  // The second point has Z 50, below the depth limit, so it becomes the NaN triple.
  const std::vector<DXPointCloudData> two{{1, -2.5f, 1000}, {1, 1, 50}};
  std::string out;
  PCDWritten w = toString(out, two, 2, 1, true, {});
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.points, 2);
  const std::string want = header(2, 1) +
                           std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0\x00\x00\x7a\x44", 12) +
                           std::string("\x00\x00\xc0\x7f\x00\x00\xc0\x7f\x00\x00\xc0\x7f", 12);
  EXPECT_EQ(out, want);

  // Every kind of invalid point becomes the quiet-NaN pattern.
  const std::vector<DXPointCloudData> bad{{0, 0, 0}, {kNaNf, 0, 500}, {0, kInf, 500}, {0, 0, kInf},
                                          {0, 0, 99.9f}, {0, 0, 100}};
  out.clear();
  ASSERT_FALSE(toString(out, bad, 3, 2, true, {}).err);
  const std::string nan3 = le(std::bit_cast<float>(0x7FC00000u), std::bit_cast<float>(0x7FC00000u),
                              std::bit_cast<float>(0x7FC00000u));
  EXPECT_EQ(out, header(3, 2) + nan3 + nan3 + nan3 + nan3 + nan3 + le(0, 0, 100));

  // A cloud shorter than its picture is refused before any byte.
  out.clear();
  // Two points cannot fill 2 × 2, so the size check fails and the sink is never called.
  w = toString(out, two, 2, 2, true, {});
  EXPECT_EQ(w.err.String(), "point cloud holds 2 points, 2 x 2 needs 4");
  EXPECT_TRUE(out.empty());
}

TEST(PCD, PointListAndBuffer) {
  std::vector<DXPointCloudData> cloud(16);
  for (int i = 0; i < 16; ++i) cloud[i] = {static_cast<float>(i), static_cast<float>(-i), 500};
  cloud[6].Z = 0;
  cloud[9].X = kNaNf;
  // Kept: 10, 5 and 10 again. Dropped: -1 and 16 as out of range, 6 for zero Z, 9 for NaN X. That
  // leaves three points, with the duplicate written twice.
  const std::vector<int> idx{10, -1, 5, 16, 6, 9, 10};
  std::string out;
  const PCDWritten w = toString(out, cloud, 4, 4, false, idx);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.points, 3);
  EXPECT_EQ(out, header(3, 1) + le(10, -10, 500) + le(5, -5, 500) + le(10, -10, 500));

  // Large files go out in 4096-byte pieces; after a failure nothing more is
  // handed over and the final flush reports the first error.
  std::vector<DXPointCloudData> big(1000, {1, 2, 300});
  std::vector<size_t> pieces;
  const zenu::Error full = zenu::Error::New("disk full");
  const PCDWritten f = writePCD(
      [&](std::string_view s) {
        pieces.push_back(s.size());
        // Fails on the second piece. No later piece, including the final flush, may reach the
        // sink.
        return pieces.size() == 2 ? full : zenu::Error{};
      },
      big, 1000, 1, true, {});
  EXPECT_EQ(f.err, full);
  // Points count what was buffered, not what the sink accepted.
  EXPECT_EQ(f.points, 1000);
  EXPECT_EQ(pieces, (std::vector<size_t>{4096, 4096}));

  pieces.clear();
  ASSERT_FALSE(writePCD([&](std::string_view s) { pieces.push_back(s.size()); return zenu::Error{}; }, big, 1000,
                        1, true, {})
                   .err);
  const size_t total = header(1000, 1).size() + 12000;
  EXPECT_EQ(pieces.size(), (total + 4095) / 4096);
  // Assumes the total is not a multiple of 4096, so the last piece is the remainder.
  EXPECT_EQ(pieces.back(), total % 4096);
}

CalibrationResult calWithFrame(std::optional<ROI> frame) {
  CalibrationResult c;
  c.Status = "ok";
  c.ROI = frame;
  return c;
}

TEST(PCD, FramePointList) {
  MeasurementResult r = measured();
  std::vector<DXPointCloudData> cloud(16);
  for (int i = 0; i < 16; ++i) cloud[i] = {static_cast<float>(i), static_cast<float>(-i), 500};
  cloud[6].Z = 0;
  cloud[9].X = kNaNf;
  r.Cloud = cloud;
  r.CloudWidth = 4;
  r.CloudHeight = 4;
  // The frame covers the middle half of the 4 × 4 picture; of its pixels, 6 and 9 are invalid,
  // which leaves 2 points.
  const CalibrationResult framed = calWithFrame(ROI{0.25, 0.25, 0.75, 0.75});

  // The payload with the frame's point list, against a file written from the format's tables.
  const identity plain = identity::From("PACK-01", "3.3.0", "", 0);
  EXPECT_EQ(text(measurementJSON(plain, r, nullptr, true, &framed, at0905())), golden("payload_pcd.json"));
  // withCloud false never attaches a cloud, even with a frame and valid points.
  EXPECT_FALSE(measurementJSON(plain, r, nullptr, false, &framed, at0905()).PCD);

  struct Case {
    std::string name;
    const CalibrationResult* cal;
    int width, height;
    size_t cloudSize;
    int64_t points;  // 0: no pcd
  };
  const CalibrationResult whole = calWithFrame(std::nullopt);
  const std::vector<Case> cases = {
      {"frame", &framed, 4, 4, 16, 2},
      {"no calibration: whole picture", nullptr, 4, 4, 16, 14},
      {"no frame in calibration: whole picture", &whole, 4, 4, 16, 14},
      {"no cloud", &framed, 0, 0, 0, 0},
      {"short cloud", &framed, 4, 4, 15, 0},
      {"width without height", nullptr, 4, 0, 16, 0},
  };
  for (const Case& c : cases) {
    MeasurementResult m = r;
    m.CloudWidth = c.width;
    m.CloudHeight = c.height;
    m.Cloud = std::vector<DXPointCloudData>(cloud.begin(), cloud.begin() + static_cast<std::ptrdiff_t>(c.cloudSize));
    const FramePCD f = framePCD(m, c.cal);
    EXPECT_EQ(f.points, c.points) << c.name;
    const std::optional<PCDJSON> p = pcdJSON(m, c.cal);
    ASSERT_EQ(p.has_value(), c.points > 0) << c.name;
    if (p) {
      EXPECT_EQ(p->Size, static_cast<int64_t>(f.bytes.size()));
      EXPECT_EQ(base64::Decode(p->Data).value(), f.bytes);
      // A list file is the header for WIDTH points plus 12 bytes per point.
      EXPECT_EQ(f.bytes.size(), header(static_cast<int>(c.points), 1).size() + 12 * c.points);
    }
  }

  // A frame holding only invalid points: no pcd key at all.
  MeasurementResult dark = r;
  std::vector<DXPointCloudData> zeros(16);
  // The only valid point lies outside the frame, so the frame holds no point at all.
  zeros[0] = {1, 1, 500};  // outside the frame
  dark.Cloud = zeros;
  const DimensionJSON d = measurementJSON(plain, dark, nullptr, true, &framed, at0905());
  EXPECT_FALSE(d.PCD);
  EXPECT_EQ(text(d).find("pcd"), std::string::npos);

  // Data that is not plain base64 still goes through the escaping writer.
  PCDJSON odd;
  // Quotes and angle brackets are not base64, so the escaping path must handle them.
  odd.Data = "<a\"b>";
  json::Writer w;
  odd.WriteJSON(w);
  EXPECT_EQ(w.Finish().value(),
            "{\"format\":\"pcd\",\"encoding\":\"base64\",\"points\":0,\"size\":0,\"data\":\"\\u003ca\\\"b\\u003e\"}");
}

class PCDFile : public ::testing::Test {
 protected:
  // Each test gets a folder named after the process id and the test, cleared before use and
  // removed afterwards.
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() /
           ("zenu_pcd_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Sorted so comparisons do not depend on directory order.
    std::sort(out.begin(), out.end());
    return out;
  }
  stdfs::path dir_;
};

TEST_F(PCDFile, WritesOrganisedFileAtomically) {
  const std::vector<DXPointCloudData> two{{1, -2.5f, 1000}, {1, 1, 50}};
  const stdfs::path p = dir_ / "m.pcd";
  // An existing file must be replaced, not appended to.
  ASSERT_FALSE(fs::WriteFile(p, "old"));
  ASSERT_FALSE(writePCDFile(p, two, 2, 1));
  std::string want;
  ASSERT_FALSE(toString(want, two, 2, 1, true, {}).err);
  EXPECT_EQ(fs::ReadFile(p).value(), want);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Checks only the permission bits against the requested 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(names(), (std::vector<std::string>{"m.pcd"}));

  // A short cloud: an error, the old file kept, no temporary file.
  EXPECT_TRUE(writePCDFile(p, two, 2, 2));
  EXPECT_EQ(fs::ReadFile(p).value(), want);
  EXPECT_EQ(names(), (std::vector<std::string>{"m.pcd"}));
}

TEST_F(PCDFile, FailuresLeaveNoTemporaryFile) {
  const std::vector<DXPointCloudData> two{{1, -2.5f, 1000}, {1, 1, 50}};
  // A folder in the way of the final name: the rename fails.
  stdfs::create_directories(dir_ / "busy.pcd" / "inner");
  EXPECT_TRUE(writePCDFile(dir_ / "busy.pcd", two, 2, 1));
  EXPECT_EQ(names(), (std::vector<std::string>{"busy.pcd"}));
  EXPECT_TRUE(stdfs::is_directory(dir_ / "busy.pcd" / "inner"));

  // A path under a regular file (fails for root too).
  ASSERT_FALSE(fs::WriteFile(dir_ / "plain", "x"));
  // A parent that is a regular file fails for any user, since permissions play no part.
  EXPECT_TRUE(writePCDFile(dir_ / "plain" / "m.pcd", two, 2, 1));
  EXPECT_EQ(names(), (std::vector<std::string>{"busy.pcd", "plain"}));
}

}  // namespace
}  // namespace zenu::dimension
