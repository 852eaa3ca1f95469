#include "agent/dimension/saved.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
    Error err = checkSaveDays(bad);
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
