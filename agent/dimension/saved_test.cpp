#include "agent/dimension/saved.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/timefmt.h"
#include "testing/tempdir.h"

namespace zenu::dimension {
namespace {

namespace stdfs = std::filesystem;

SysTime at(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(SysTime{});
}

void touch(const stdfs::path& p, std::string_view content = "x") { ASSERT_FALSE(fs::WriteFile(p, content)); }

std::vector<std::string> names(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SafeFileName, CharactersKeptReplacedAndCut) {
  const std::string thai = "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e04";  // seven Thai letters
  struct Case {
    std::string in, want;
  } cases[] = {
      {"A/B 12", "A_B_12"},
      {"ok.-_Z9", "ok.-_Z9"},
      {thai + "1", "_______1"},  // one "_" per character, not per byte
      {"/// ", "____"},
      {"", "order"},
      {"\xff\xfe" "X", "__X"},  // each invalid byte one "_"
      {std::string(100, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + thai, std::string(63, 'a') + "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileName(c.in), c.want) << c.in;
  std::string longThai;
  for (int i = 0; i < 14; ++i) longThai += thai;  // 98 characters
  EXPECT_EQ(safeFileName(longThai), std::string(64, '_'));
}

TEST(SaveNames, DayAndStampInGMT7) {
  // 17:30:05 UTC is already the next day at 00:30:05 in GMT+7.
  SysTime t = at("2026-12-14T17:30:05Z");
  EXPECT_EQ(dayFolderName(t), "2026-12-15");
  EXPECT_EQ(fileStamp(t), "20261215003005");
  EXPECT_EQ(fileStamp(at("2027-01-02T03:04:05.999+07:00")), "20270102030405");
}

TEST(SaveSettingsCheck, FolderRules) {
  testing::TempDir tmp;
  for (std::string_view off : {"", "  \t\n"}) {
    auto r = checkSaveDir(off);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "");
  }
  for (std::string_view rel : {"measurements", "C:measurements", "C:\\ZenuPrint\\dimension", " ./x"}) {
    auto r = checkSaveDir(rel);
    ASSERT_FALSE(r.has_value()) << rel;
    EXPECT_EQ(r.error().Message(), "use a full path, e.g. C:\\ZenuPrint\\dimension");
  }

  // Trimmed, created with its parents, and left without a probe file.
  stdfs::path dir = tmp.path() / "a" / "b";
  auto r = checkSaveDir("  " + dir.string() + " \n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, dir.string());
  ASSERT_TRUE(stdfs::is_directory(dir));
  EXPECT_TRUE(stdfs::is_empty(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);

  // A regular file in the way fails even for root.
  touch(tmp.path() / "file");
  stdfs::path under = tmp.path() / "file" / "sub";
  r = checkSaveDir(under.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "cannot create " + under.string() + ": mkdir " + (tmp.path() / "file").string() + ": " + std::strerror(ENOTDIR));

  // A folder that takes no files (the process file system refuses them, root too).
  r = checkSaveDir("/proc");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("cannot write to /proc: open /proc/.write-test-")) << r.error();
}

TEST(SaveSettingsCheck, DaysAndLogLines) {
  for (int ok : {0, 1, 30, 3650}) EXPECT_FALSE(checkSaveDays(ok)) << ok;
  for (int bad : {-1, 3651, -2147483647 - 1}) {
    zenu::Error err = checkSaveDays(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "days must be 0\u20133650");
  }
  EXPECT_EQ(saveDaysLine(0), "Saved measurements kept for good");
  EXPECT_EQ(saveDaysLine(45), "Saved measurements kept 45 days");
  EXPECT_EQ(saveSettingsLine("", true), "Saving measurements: off");
  EXPECT_EQ(saveSettingsLine("/data/dim", true), "Saving measurements to /data/dim (point cloud: true)");
  EXPECT_EQ(saveSettingsLine("/data/dim", false), "Saving measurements to /data/dim (point cloud: false)");
}

TEST(WriteFileAtomic, ReplacesWholeFileAt0644) {
  testing::TempDir tmp;
  stdfs::path p = tmp.path() / "m.json";
  ASSERT_FALSE(writeFileAtomic(p, "first, longer content"));
  ASSERT_FALSE(writeFileAtomic(p, "second"));
  EXPECT_EQ(fs::ReadFile(p).value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"m.json"});
}

TEST(WriteFileAtomic, FailuresLeaveNoTemporaryFile) {
  testing::TempDir tmp;
  touch(tmp.path() / "plain");
  // The folder is a regular file: nothing can be created.
  Error err = writeFileAtomic(tmp.path() / "plain" / "m.json", "data");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(std::strerror(ENOTDIR)), std::string::npos) << err;
  // A folder under the final name: the rename fails after the write.
  stdfs::create_directory(tmp.path() / "m.json");
  touch(tmp.path() / "m.json" / "inside");
  err = writeFileAtomic(tmp.path() / "m.json", "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"m.json", "plain"}));
  EXPECT_TRUE(stdfs::is_directory(tmp.path() / "m.json"));
}

TEST(ClaimBaseName, CounterFromTwoAndEmptyOrder) {
  testing::TempDir tmp;
  const std::string stamp = "20261214090500";
  for (std::string_view want : {"20261214090500_X", "20261214090500_X_2", "20261214090500_X_3"}) {
    auto base = claimBaseName(tmp.path(), stamp, "X");
    ASSERT_TRUE(base.has_value()) << base.error();
    EXPECT_EQ(*base, want);
    ASSERT_FALSE(writeFileAtomic(tmp.path() / (*base + ".json"), *base));
  }
  auto web = claimBaseName(tmp.path(), stamp, "");
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(*web, "20261214090500_");
  // Only the JSON name (or its claim) counts: a PCD of a free name is no obstacle.
  touch(tmp.path() / "20261214090500_Y.pcd");
  EXPECT_EQ(claimBaseName(tmp.path(), stamp, "Y").value(), "20261214090500_Y");
  // An unclaimed name held by a claim in progress moves to the next counter.
  EXPECT_EQ(claimBaseName(tmp.path(), stamp, "Y").value(), "20261214090500_Y_2");
}

TEST(ClaimBaseName, FailsWhereNothingCanBeCreated) {
  testing::TempDir tmp;
  touch(tmp.path() / "plain");
  auto r = claimBaseName(tmp.path() / "plain", "20261214090500", "X");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find(std::strerror(ENOTDIR)), std::string::npos);
}

// Savers in parallel for one order in one second: every one gets its own
// name, and every file holds exactly what its saver wrote.
TEST(ClaimBaseName, ConcurrentSaversNeverShareAName) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    testing::TempDir tmp;
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto base = claimBaseName(tmp.path(), "20261214090500", "X");
        if (!base) return;
        if (!writeFileAtomic(tmp.path() / (*base + ".json"), "saver " + std::to_string(i))) got[i] = *base;
      });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(got.begin(), got.end());
    ASSERT_EQ(distinct.size(), static_cast<size_t>(kThreads)) << "round " << round;
    ASSERT_EQ(distinct.count(""), 0u);
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(fs::ReadFile(tmp.path() / (got[i] + ".json")).value(), "saver " + std::to_string(i));
    }
    EXPECT_EQ(names(tmp.path()).size(), static_cast<size_t>(kThreads));  // no claim left behind
  }
}

TEST(SavedCalibration, KeysAlphabeticalOptionalPartsOnlyWhenSet) {
  CalibrationResult c;
  c.TableDistanceMM = 812.5;
  c.MedianZ = 810;
  c.TiltAngleDeg = 1.5;
  c.PlaneA = 0;
  c.PlaneB = 0.5;
  c.PlaneC = -1;
  c.PlaneD = 800.25;
  c.Status = "ok";
  c.Points = {{1, 2, 3}};
  json::Writer bare;
  writeSavedCalibration(bare, c);
  EXPECT_EQ(bare.str(),
            R"({"height_offset_mm":2.5,"plane":[0,0.5,-1,800.25],"table_distance_mm":812.5,"tilt_angle_deg":1.5})");

  c.ROI = ROI{0.25, 0.2, 0.75, 0.8};
  c.RefROI = ROI{0.1, 0.1, 0.9, 0.9};
  c.Box = BoxCorrection{};
  c.Box->A = 1;
  c.Box->B = -2;
  c.Box->Edge = 0.5;
  c.Box->Box = {300, 200, 100};
  json::Writer full;
  writeSavedCalibration(full, c);
  json::Writer box;
  c.Box->WriteJSON(box);
  EXPECT_EQ(full.str(), R"({"box":)" + box.str() +
                            R"(,"height_offset_mm":2.5,"plane":[0,0.5,-1,800.25],)"
                            R"("ref_roi":{"x0":0.1,"y0":0.1,"x1":0.9,"y1":0.9},)"
                            R"("roi":{"x0":0.25,"y0":0.2,"x1":0.75,"y1":0.8},)"
                            R"("table_distance_mm":812.5,"tilt_angle_deg":1.5})");
}

// What one save routine run leaves: the log lines and the prune calls.
struct SaveRig {
  testing::TempDir tmp;
  stdfs::path save = tmp.path() / "save";
  SysTime now = at("2026-12-14T09:05:00+07:00");
  identity id{"v3.3.0", "Acme <&> Co", "BENCH-1", 42};
  std::mutex mu;
  std::vector<std::string> lines;
  int prunes = 0;

  LogFunc log() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
  }
  std::function<void()> prune() {
    return [this] {
      std::lock_guard lock(mu);
      ++prunes;
    };
  }
  Result<std::string> run(const MeasurementResult& r, const OrderMeta* order, bool withPCD = false,
                          const CalibrationResult* cal = nullptr) {
    return saveMeasurement(save.string(), withPCD, id, r, order, cal, now, log(), prune());
  }
  stdfs::path day() const { return save / "2026-12-14"; }
};

MeasurementResult okResult() {
  MeasurementResult r;
  r.Status = "ok";
  r.WidthMM = 312.46;
  r.LengthMM = 205.04;
  r.HeightMM = 118.93;
  return r;
}

nlohmann::json readJSON(const stdfs::path& p) {
  auto text = fs::ReadFile(p);
  EXPECT_TRUE(text.has_value()) << p;
  return nlohmann::json::parse(text.value_or("null"));
}

TEST(SaveMeasurement, NamesInTheDayFolder) {
  SaveRig rig;
  MeasurementResult r = okResult();
  OrderMeta x{"X", 0, 0};
  for (std::string_view want : {"20261214090500_X.json", "20261214090500_X_2.json", "20261214090500_X_3.json"}) {
    auto path = rig.run(r, &x);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, (rig.day() / want).string());
  }
  OrderMeta bench{"", 0, 0};  // a bench measurement: order data without a number
  OrderMeta thai{"\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e04" "1", 0, 0};
  OrderMeta slash{"A/B 12", 0, 0};
  EXPECT_EQ(rig.run(r, nullptr).value(), (rig.day() / "20261214090500_.json").string());
  EXPECT_EQ(rig.run(r, &bench).value(), (rig.day() / "20261214090500_order.json").string());
  EXPECT_EQ(rig.run(r, &thai).value(), (rig.day() / "20261214090500________1.json").string());
  EXPECT_EQ(rig.run(r, &slash).value(), (rig.day() / "20261214090500_A_B_12.json").string());
  EXPECT_EQ(names(rig.save), std::vector<std::string>{"2026-12-14"});
  EXPECT_EQ(names(rig.day()).size(), 7u);  // no temporary file left
  EXPECT_EQ(rig.prunes, 7);
  EXPECT_TRUE(rig.lines.empty());
}

// The whole file for a measured box (okResult's sizes) with its calibration and a two-point cloud.
TEST(SaveMeasurement, FileContentMatchesGolden) {
  SaveRig rig;
  MeasurementResult r = okResult();
  r.Cloud = std::vector<dorix::DXPointCloudData>{{1, 2, 500}, {0, 0, 0}};
  r.CloudWidth = 2;
  r.CloudHeight = 1;
  CalibrationResult cal;
  cal.Status = "ok";
  cal.TableDistanceMM = 812.5;
  cal.MedianZ = 810;
  cal.TiltAngleDeg = 1.5;
  cal.PlaneA = 0;
  cal.PlaneB = 0.6;
  cal.PlaneC = -0.8;
  cal.PlaneD = 800.25;
  cal.ROI = ROI{0.25, 0.2, 0.75, 0.8};
  cal.RefROI = ROI{0.1, 0.1, 0.9, 0.9};
  BoxCorrection box;
  box.A = 1.02;
  box.B = -2.5;
  box.Edge = 1.5;
  box.Box = {300, 200, 100};
  box.Fit = {{{299.5, 201, 100.5}, {300.5, 199, 99.5}}};
  cal.Box = box;
  cal.Points = {{1, 2, 3}};  // never written into a saved file
  OrderMeta order{"A/B 12", 3, 4521};

  auto path = rig.run(r, &order, true, &cal);
  ASSERT_TRUE(path.has_value()) << path.error();
  auto want = fs::ReadFile(stdfs::path(ZENU_SAVED_TESTDATA) / "saved_with_calibration.json");
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(fs::ReadFile(*path).value(), *want);

  // The organised cloud beside it: the header, then both points, the missing one as NaNs.
  auto pcd = fs::ReadFile(rig.day() / "20261214090500_A_B_12.pcd");
  ASSERT_TRUE(pcd.has_value());
  const std::string header =
      "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n"
      "COUNT 1 1 1\nWIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA binary\n";
  ASSERT_EQ(pcd->size(), header.size() + 24);
  EXPECT_EQ(pcd->substr(0, header.size()), header);
  EXPECT_EQ(pcd->substr(header.size() + 12), std::string("\x00\x00\xc0\x7f\x00\x00\xc0\x7f\x00\x00\xc0\x7f", 12));
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SaveMeasurement, ErrorResultAndCloudlessResult) {
  SaveRig rig;
  MeasurementResult bad;
  bad.Status = "error";
  bad.ErrorCode = "no_box";
  bad.Message = "no box found";
  bad.Cloud = std::vector<dorix::DXPointCloudData>{{1, 2, 500}};
  bad.CloudWidth = 1;
  bad.CloudHeight = 1;
  auto path = rig.run(bad, nullptr, true);
  ASSERT_TRUE(path.has_value()) << path.error();
  nlohmann::json j = readJSON(*path);
  EXPECT_EQ(j["status"], "error");
  EXPECT_EQ(j["error_code"], "no_box");
  EXPECT_EQ(j["error"], "no box found");
  for (const char* k : {"measured_width_mm", "measured_length_mm", "measured_height_mm", "volume_mm3", "volume_cm3"}) {
    EXPECT_TRUE(j[k].is_null()) << k;
  }
  EXPECT_EQ(j["cloud_file"], "20261214090500_.pcd");  // an error result's cloud is kept too

  // Point clouds on, but the result has none: no PCD file and no cloud keys.
  OrderMeta order{"NC", 0, 0};
  path = rig.run(okResult(), &order, true);
  ASSERT_TRUE(path.has_value()) << path.error();
  j = readJSON(*path);
  EXPECT_FALSE(j.contains("cloud_file"));
  EXPECT_FALSE(j.contains("cloud_format"));
  EXPECT_FALSE(j.contains("calibration"));
  EXPECT_FALSE(j.contains("pcd"));
  EXPECT_FALSE(stdfs::exists(rig.day() / "20261214090500_NC.pcd"));
}

TEST(SaveMeasurement, FailedPointCloudStillLeavesCompleteJSON) {
  SaveRig rig;
  MeasurementResult r = okResult();
  r.Cloud = std::vector<dorix::DXPointCloudData>{{1, 2, 500}};
  r.CloudWidth = 1;
  r.CloudHeight = 1;
  // A folder holds the point cloud's name.
  stdfs::create_directories(rig.day() / "20261214090500_X.pcd" / "inside");
  OrderMeta x{"X", 0, 0};
  auto path = rig.run(r, &x, true);
  ASSERT_TRUE(path.has_value()) << path.error();
  nlohmann::json j = readJSON(*path);
  EXPECT_EQ(j["measured_width_mm"], 312.5);
  EXPECT_FALSE(j.contains("cloud_file"));
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_TRUE(rig.lines[0].starts_with("Save failed (point cloud): ")) << rig.lines[0];
  EXPECT_EQ(names(rig.day()), (std::vector<std::string>{"20261214090500_X.json", "20261214090500_X.pcd"}));
}

TEST(SaveMeasurement, FailuresLoggedAndNothingLeftBehind) {
  SaveRig rig;
  OrderMeta x{"X", 0, 0};
  // The save folder is a regular file: no day folder, no pruning.
  touch(rig.save);
  auto path = rig.run(okResult(), &x);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(rig.lines, std::vector<std::string>{"Save failed: " + path.error().String()});
  EXPECT_EQ(rig.prunes, 0);

  // A size that cannot be encoded: the error is logged, no file and no claim stay, pruning still runs.
  stdfs::remove(rig.save);
  rig.lines.clear();
  MeasurementResult nan = okResult();
  nan.WidthMM = std::numeric_limits<double>::quiet_NaN();
  path = rig.run(nan, &x);
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(Is(path.error(), json::ErrUnsupportedValue)) << path.error();
  EXPECT_EQ(rig.lines, std::vector<std::string>{"Save failed: " + path.error().String()});
  EXPECT_TRUE(names(rig.day()).empty());
  EXPECT_EQ(rig.prunes, 1);
}

TEST(SaveMeasurement, FaultInsideIsRecovered) {
  SaveRig rig;
  MeasurementResult r = okResult();
  r.Cloud = std::vector<dorix::DXPointCloudData>{{1, 2, 500}};
  r.CloudWidth = 5;  // a broken result: fewer points than its size says
  r.CloudHeight = 5;
  std::vector<std::string> lines;
  // The fault strikes while the save is under way (here: in the log of the failed cloud).
  LogFunc faulty = [&](const std::string& line) {
    lines.push_back(line);
    if (line.starts_with("Save failed (point cloud)")) throw std::runtime_error("broken result");
  };
  OrderMeta x{"X", 0, 0};
  auto path =
      saveMeasurement(rig.save.string(), true, rig.id, r, &x, nullptr, rig.now, faulty, rig.prune());
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().Message(), "save failed: broken result");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "PANIC while saving measurement recovered: broken result");
  EXPECT_TRUE(names(rig.day()).empty());  // the name's claim is released
  EXPECT_EQ(rig.prunes, 1);
}

TEST(SaveMeasurement, MissingSaveFolderIsRecreated) {
  SaveRig rig;
  OrderMeta x{"X", 0, 0};
  ASSERT_TRUE(rig.run(okResult(), &x).has_value());
  stdfs::remove_all(rig.save);
  auto path = rig.run(okResult(), &x);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, (rig.day() / "20261214090500_X.json").string());
}

// Saves of one order on several tasks in one second: each gets its own JSON
// and PCD, each complete.
TEST(SaveMeasurement, ConcurrentSavesOfOneOrder) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 5; ++round) {
    SaveRig rig;
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        MeasurementResult r = okResult();
        r.WidthMM = 100 + i;
        r.Cloud = std::vector<dorix::DXPointCloudData>(4, dorix::DXPointCloudData{1, 2, static_cast<float>(500 + i)});
        r.CloudWidth = 2;
        r.CloudHeight = 2;
        OrderMeta x{"X", 0, 0};
        auto path = rig.run(r, &x, true);
        if (path) got[i] = *path;
      });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(got.begin(), got.end());
    ASSERT_EQ(distinct.size(), static_cast<size_t>(kThreads));
    ASSERT_EQ(distinct.count(""), 0u);
    for (int i = 0; i < kThreads; ++i) {
      nlohmann::json j = readJSON(got[i]);
      EXPECT_EQ(j["measured_width_mm"], 100 + i);
      auto pcd = fs::ReadFile(rig.day() / j["cloud_file"].get<std::string>());
      ASSERT_TRUE(pcd.has_value());
      float z = 0;
      std::memcpy(&z, pcd->data() + pcd->size() - 4, 4);
      EXPECT_EQ(z, static_cast<float>(500 + i));
    }
    EXPECT_EQ(names(rig.day()).size(), 2u * kThreads);
    EXPECT_TRUE(rig.lines.empty());
  }
}

// Builds a save folder for the pruning table; returns the outside folder
// that links point at.
struct PruneFixture {
  testing::TempDir tmp;
  stdfs::path save = tmp.path() / "save";
  stdfs::path outside = tmp.path() / "outside";

  PruneFixture() {
    stdfs::create_directories(save);
    stdfs::create_directories(outside);
    touch(outside / "keep.json", "outside");
    for (const char* day : {"2026-11-13", "2026-11-14", "2026-12-14", "2026-11-1", "2026-11-13-old",
                            "2026-02-30", "2025-01-01", "2026-11-12"}) {
      stdfs::create_directory(save / day);
      touch(save / day / "20261113090000_X.json");
    }
    for (const char* f : {"a.pcd", "b.cloud", "c.json.tmp", "D.JSON", ".tmp"}) touch(save / "2026-11-13" / f);
    touch(save / "2026-11-12" / "notes.txt");             // a foreign file keeps its day folder
    stdfs::create_directory(save / "2025-01-01" / "sub");  // so does a folder
    touch(save / "2026-10-01");                            // a file named like a day
    touch(save / "readme.json");                           // files of the save folder itself
    stdfs::create_directory_symlink(outside, save / "2026-10-02");  // a day-named link
    stdfs::create_directory(save / "2026-10-03");
    stdfs::create_symlink(outside / "keep.json", save / "2026-10-03" / "link.json");
  }
};

TEST(PruneDays, ThirtyDaysOnTheFourteenthOfDecember) {
  PruneFixture f;
  // 2026-12-14 00:30 in GMT+7 (still the 13th in UTC).
  int removed = pruneDays(f.save, 30, at("2026-12-13T17:30:00Z"));
  EXPECT_EQ(removed, 2);  // 2026-11-13 and 2026-10-03
  EXPECT_EQ(names(f.save), (std::vector<std::string>{"2025-01-01", "2026-02-30", "2026-10-01", "2026-10-02",
                                                     "2026-11-1", "2026-11-12", "2026-11-13-old", "2026-11-14",
                                                     "2026-12-14", "readme.json"}));
  EXPECT_EQ(names(f.save / "2026-11-12"), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(names(f.save / "2025-01-01"), std::vector<std::string>{"sub"});
  EXPECT_EQ(names(f.save / "2026-11-14"), std::vector<std::string>{"20261113090000_X.json"});
  EXPECT_EQ(names(f.save / "2026-11-13-old"), std::vector<std::string>{"20261113090000_X.json"});
  // Links were never followed: the outside folder and its file are whole.
  EXPECT_TRUE(stdfs::is_symlink(f.save / "2026-10-02"));
  EXPECT_EQ(names(f.outside), std::vector<std::string>{"keep.json"});
  EXPECT_EQ(fs::ReadFile(f.outside / "keep.json").value(), "outside");
}

TEST(PruneDays, BoundaryAndKeepForGood) {
  PruneFixture f;
  EXPECT_EQ(pruneDays(f.save, 0, at("2026-12-14T10:00:00+07:00")), 0);
  EXPECT_EQ(pruneDays(f.save, -5, at("2026-12-14T10:00:00+07:00")), 0);
  EXPECT_TRUE(stdfs::exists(f.save / "2026-11-13"));
  // On the 13th (GMT+7) with 30 days, the 13th of November is still kept.
  EXPECT_EQ(pruneDays(f.save, 30, at("2026-12-13T23:59:59+07:00")), 1);  // only 2026-10-03
  EXPECT_TRUE(stdfs::exists(f.save / "2026-11-13"));
  // A missing save folder removes nothing.
  EXPECT_EQ(pruneDays(f.tmp.path() / "missing", 30, at("2026-12-14T10:00:00+07:00")), 0);
}

TEST(PruneGate, OncePerHourAndOnlyWithFolderAndDays) {
  PruneFixture f;
  SaveSettings s;
  SysTime t0 = at("2026-12-14T10:00:00+07:00");
  std::vector<std::string> lines;
  LogFunc log = [&](const std::string& line) { lines.push_back(line); };

  // No folder: the gate still moves.
  PrunePass p = takePrunePass(s, t0);
  EXPECT_TRUE(p.due);
  runPrunePass(p, t0, log);
  EXPECT_EQ(s.lastPrune, t0);

  s.saveDir = f.save.string();
  p = takePrunePass(s, t0 + std::chrono::minutes(59));
  EXPECT_FALSE(p.due);
  runPrunePass(p, t0, log);
  EXPECT_TRUE(stdfs::exists(f.save / "2026-11-13"));
  EXPECT_EQ(s.lastPrune, t0);

  // Days 0: the pass is let through but removes nothing.
  s.saveDays = 0;
  p = takePrunePass(s, t0 + std::chrono::hours(1));
  EXPECT_TRUE(p.due);
  runPrunePass(p, t0, log);
  EXPECT_TRUE(stdfs::exists(f.save / "2026-11-13"));
  EXPECT_TRUE(lines.empty());

  // A cleared gate (a change of the kept days) lets the next pass through at once.
  s.saveDays = 30;
  s.lastPrune = {};
  p = takePrunePass(s, t0 + std::chrono::hours(1) + std::chrono::minutes(1));
  EXPECT_TRUE(p.due);
  runPrunePass(p, t0, log);
  EXPECT_FALSE(stdfs::exists(f.save / "2026-11-13"));
  EXPECT_EQ(lines, std::vector<std::string>{"Removed 2 day folder(s) of saved measurements older than 30 days"});
}

}  // namespace
}  // namespace zenu::dimension
