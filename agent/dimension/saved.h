// Saved measurements: the save settings and their checks, the day folders and
// file names, the file content, and pruning of old day folders. The
// Coordinator holds the settings under its lock and wraps these routines.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "agent/dimension/calibration.h"
#include "agent/dimension/measure.h"
#include "agent/dimension/payload.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace zenu::dimension {

namespace saved {
inline constexpr int kMaxDays = 3650;
inline constexpr int kDefaultDays = 30;
inline constexpr size_t kMaxOrderChars = 64;  // characters kept of the order number
inline constexpr auto kPruneEvery = std::chrono::hours(1);
inline constexpr unsigned kFolderMode = 0755;
inline constexpr unsigned kFileMode = 0644;
inline constexpr std::string_view kCloudFormat =
    "pcd: binary, organized width x height, x y z float32 mm, camera coordinates, NaN = no depth";
// Answers of the explicit saves when no folder or picture is there.
inline constexpr std::string_view kNoFolder = "no save folder set";
inline constexpr std::string_view kNoFolderLive = "set a folder under Save measurements first";
inline constexpr std::string_view kNoLivePicture = "no live picture yet";
}  // namespace saved

// The save settings the Coordinator keeps under its lock.
struct SaveSettings {
  std::string saveDir;   // absolute; empty = saving off
  bool savePCD = false;  // write the point cloud beside each delivered measurement
  int saveDays = saved::kDefaultDays;  // 0 = keep for good
  SysTime lastPrune{};   // when the last pruning pass was let through; zero = never
};

// Checks a save folder as the operator typed it: trimmed; empty turns saving
// off; else it must be absolute, is created with its parents and must take a
// file. Returns the folder to store.
Result<std::string> checkSaveDir(std::string_view folder);
// The log line after the folder was stored.
std::string saveSettingsLine(const std::string& saveDir, bool savePCD);
// "days must be 0–3650" outside 0 to 3650.
zenu::Error checkSaveDays(int days);
// The log line after the days were stored.
std::string saveDaysLine(int days);

// The order part of a file name: ASCII letters, digits, ".", "-" and "_"
// kept, any other character (or invalid byte) one "_", at most 64
// characters, "order" when empty.
std::string safeFileName(std::string_view orderNumber);
// YYYY-MM-DD of t in GMT+7.
std::string dayFolderName(SysTime t);
// YYYYMMDDhhmmss of t in GMT+7.
std::string fileStamp(SysTime t);

// Claims a free base name in dayDir for stamp and order part: stamp_order, then
// stamp_order_2, _3, … The claim is the JSON's temporary file, created
// exclusively and kept while that JSON name is still free, so savers in
// parallel never share a name; the JSON's atomic write then takes it over.
Result<std::string> claimBaseName(const std::filesystem::path& dayDir, std::string_view stamp,
                                  std::string_view orderPart);

// Writes data to path + ".tmp" (0644), synced, then renamed over path; the
// temporary file is removed on failure.
Error writeFileAtomic(const std::filesystem::path& path, std::string_view data);

// The "calibration" object of a saved file, keys in alphabetical order.
void writeSavedCalibration(json::Writer& w, const CalibrationResult& c);

// The content of a saved file: the payload's keys in its order, then
// calibration (when given), cloud_file and cloud_format (when not empty);
// two-space indentation, no final line feed. Fails on a non-finite number.
Result<std::string> savedJSON(const DimensionJSON& payload, const CalibrationResult* cal,
                              std::string_view cloudFile);

// Writes one saved measurement into the day folder of now (GMT+7) under
// saveDir: the JSON file and, when withPCD and the result has a cloud, the
// organised PCD beside it. Returns the JSON file's path. Failures are logged
// ("Save failed: …") and returned; a fault inside is caught, logged as a
// recovered PANIC and returned as "save failed: …". Once the day folder
// exists, prune is called when the save ends, whatever its outcome.
Result<std::string> saveMeasurement(const std::string& saveDir, bool withPCD, const identity& id,
                                    const MeasurementResult& r, const OrderMeta* order,
                                    const CalibrationResult* cal, SysTime now, const LogFunc& log,
                                    const std::function<void()>& prune);

// Removes the day folders of saveDir dated before midnight GMT+7 of now's day
// moved back by days calendar days, with the saved files in them; other
// entries stay. Returns the number of day folders removed. days <= 0 removes nothing.
int pruneDays(const std::filesystem::path& saveDir, int days, SysTime now);

// One pruning pass as decided under the Coordinator's lock.
struct PrunePass {
  std::string saveDir;
  int days = 0;
  bool due = false;  // the hour had passed, so this pass may work
};
// Under the lock: reads the settings and lets the pass through when an hour
// has passed since the last one (zero = long ago), moving the gate to now.
// The gate moves even with no folder or 0 days.
PrunePass takePrunePass(SaveSettings& s, SysTime now);
// After the lock: prunes when the pass is due, a folder is set and days > 0,
// logging the count when folders went.
void runPrunePass(const PrunePass& pass, SysTime now, const LogFunc& log);

}  // namespace zenu::dimension
