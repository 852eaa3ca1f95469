/*
 * Saves measurement files and prunes old ones. saveMeasurement creates the GMT+7 day folder and
 * hands over to saveInto. saveInto claims a base name by exclusively creating the JSON's temporary
 * file, may write the PCD, builds the text with savedJSON and lets writeFileAtomic take over that
 * same temporary name. Pruning is split in two: takePrunePass moves an hourly gate under the
 * caller's lock, and runPrunePass then walks the folders with pruneDays.
 */
#include "agent/dimension/saved.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "base/utf8.h"

namespace zenu::dimension {

namespace stdfs = std::filesystem;

namespace {

// Creates path exclusively and closes it: 0, or the errno (EEXIST when
// something is already there).
int createExclusive(const stdfs::path& path, unsigned mode) {
#ifdef _WIN32
  (void)mode;
  // On Windows the mode is ignored and the file is always created readable and writable.
  int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return errno;
  ::_close(fd);
#else
  // O_EXCL makes creation fail with EEXIST if anything is there. O_CLOEXEC keeps the descriptor
  // out of child processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  ::close(fd);
#endif
  return 0;
}

// Whether anything (a link included) is at path.
bool present(const stdfs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present. An error other
  // than absence gives type none, which counts as present too.
  return stdfs::symlink_status(path, ec).type() != stdfs::file_type::not_found;
}

// A day count from 1970-01-01 for a civil date (proleptic Gregorian).
int64_t daysFromCivil(int y, int m, int d) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d}.time_since_epoch().count();
}

// A folder name that reads as YYYY-MM-DD of a real date: its day count.
std::optional<int64_t> parseDayName(std::string_view name) {
  // The shape is checked before the digits, so "2026-11-1" and "2026-11-13-old" are rejected here.
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (name[i] < '0' || name[i] > '9') return std::nullopt;
      v = v * 10 + (name[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                  std::chrono::day{static_cast<unsigned>(*d)}};
  // ok() rejects dates that do not exist, such as 2026-02-30.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

// The extension as the part from the last "." of the name, lower-cased.
std::string lowerExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  // Examples: "D.JSON" gives ".json", "c.json.tmp" gives ".tmp" and a name without a dot gives "".
  return dot == std::string::npos ? std::string() : AsciiLower(std::string_view(name).substr(dot));
}

bool savedFileExtension(const std::string& ext) {
  // ".tmp" covers name claims and atomic-write leftovers in a day folder.
  return ext == ".json" || ext == ".pcd" || ext == ".cloud" || ext == ".tmp";
}

}  // namespace

Result<std::string> checkSaveDir(std::string_view folder) {
  std::string dir(TrimSpace(folder));
  // Empty means saving off. It is returned without creating anything.
  if (dir.empty()) return dir;
  if (!stdfs::path(dir).is_absolute()) {
    return Fail(Error::New("use a full path, e.g. C:\\ZenuPrint\\dimension"));
  }
  if (Error err = fs::MkdirAll(dir, saved::kFolderMode)) {
    return Fail(Error::Wrapping(fmt::format("cannot create {}: {}", dir, err.Message()), err));
  }
  // A probe file proves the folder takes files before the first measurement.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  stdfs::path probe = stdfs::path(dir) / fmt::format(".write-test-{}", rng());
  Error err;
  if (int e = createExclusive(probe, 0600)) err = fs::PathError("open", probe, e);
  if (!err) {
    std::error_code ec;
    stdfs::remove(probe, ec);
    // A probe that cannot be removed also fails the check.
    if (ec) err = fs::PathError("remove", probe, ec.value());
  }
  if (err) return Fail(Error::Wrapping(fmt::format("cannot write to {}: {}", dir, err.Message()), err));
  return dir;
}

std::string saveSettingsLine(const std::string& saveDir, bool savePCD) {
  if (saveDir.empty()) return "Saving measurements: off";
  return fmt::format("Saving measurements to {} (point cloud: {})", saveDir, savePCD);
}

zenu::Error checkSaveDays(int days) {
  // Example: -1 and 3651 fail, while 0 and 3650 pass.
  if (days < 0 || days > saved::kMaxDays) return Errorf("days must be 0\u2013{}", saved::kMaxDays);
  return {};
}

std::string saveDaysLine(int days) {
  if (days == 0) return "Saved measurements kept for good";
  return fmt::format("Saved measurements kept {} days", days);
}

std::string safeFileName(std::string_view orderNumber) {
  std::string out;
  size_t chars = 0;
  // The limit counts decoded characters, not bytes: a three-byte Thai letter counts once and
  // becomes one "_".
  while (!orderNumber.empty() && chars < saved::kMaxOrderChars) {
    auto [rune, used] = utf8::Decode(orderNumber);
    bool keep = (rune >= 'a' && rune <= 'z') || (rune >= 'A' && rune <= 'Z') || (rune >= '0' && rune <= '9') ||
                rune == '.' || rune == '-' || rune == '_';
    // An invalid byte decodes as U+FFFD over one byte: one "_" per byte.
    out.push_back(keep ? static_cast<char>(rune) : '_');
    orderNumber.remove_prefix(used);
    ++chars;
  }
  // "order" applies only to an order whose number is empty. A save with no order passes an empty
  // part itself.
  return out.empty() ? "order" : out;
}

std::string dayFolderName(SysTime t) {
  // ToGMT7 shifts to the civil time of GMT+7, so 17:30 UTC already falls on the next day.
  CivilTime c = ToGMT7(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string fileStamp(SysTime t) {
  CivilTime c = ToGMT7(t);
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

Result<std::string> claimBaseName(const stdfs::path& dayDir, std::string_view stamp, std::string_view orderPart) {
  for (int n = 1;; ++n) {
    // The first name has no counter, and the later ones count from 2. With an empty order part the
    // name ends in "_".
    std::string base = n == 1 ? fmt::format("{}_{}", stamp, orderPart) : fmt::format("{}_{}_{}", stamp, orderPart, n);
    stdfs::path json = dayDir / (base + ".json");
    // Only the JSON name decides. A PCD with the same base does not block it.
    if (present(json)) continue;
    stdfs::path tmp = dayDir / (base + ".json.tmp");
    if (int e = createExclusive(tmp, saved::kFileMode)) {
      if (e == EEXIST) continue;  // another save holds this name
      return Fail(fs::PathError("open", tmp, e));
    }
    // A save that held the claim may have finished between the test and the
    // claim: the name is then taken after all.
    if (present(json)) {
      std::error_code ec;
      stdfs::remove(tmp, ec);
      continue;
    }
    // The claim file stays in place. writeFileAtomic writes base + ".json" + ".tmp", the same
    // name, and renames it away.
    return base;
  }
}

Error writeFileAtomic(const stdfs::path& path, std::string_view data) {
  stdfs::path tmp = path;
  tmp += ".tmp";
  return fs::AtomicWriteVia(path, tmp, data, saved::kFileMode);
}

void writeSavedCalibration(json::Writer& w, const CalibrationResult& c) {
  w.BeginObject();
  // Keys are written in alphabetical order, and box, ref_roi and roi appear only when set.
  if (c.Box) {
    w.Key("box");
    c.Box->WriteJSON(w);
  }
  w.Field("height_offset_mm", c.heightOffsetMM());
  w.Key("plane").BeginArray().Double(c.PlaneA).Double(c.PlaneB).Double(c.PlaneC).Double(c.PlaneD).EndArray();
  if (c.RefROI) {
    w.Key("ref_roi");
    c.RefROI->WriteJSON(w);
  }
  if (c.ROI) {
    w.Key("roi");
    c.ROI->WriteJSON(w);
  }
  w.Field("table_distance_mm", c.TableDistanceMM);
  w.Field("tilt_angle_deg", c.TiltAngleDeg);
  w.EndObject();
}

namespace {

// The entries of a folder, listed before any is removed; none when it cannot be listed.
std::optional<std::vector<stdfs::path>> listFolder(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<stdfs::path> out;
  // An error partway through the listing gives no list at all, rather than a partial one.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    out.push_back(it->path());
  }
  return out;
}

}  // namespace

int pruneDays(const stdfs::path& saveDir, int days, SysTime now) {
  // Zero means keep for good.
  if (days <= 0) return 0;
  CivilTime today = ToGMT7(now);
  // Example: on 2026-12-14 in GMT+7 with 30 days, the cutoff is 2026-11-14. The folder 2026-11-13
  // goes and 2026-11-14 stays.
  int64_t cutoff = daysFromCivil(today.year, today.month, today.day) - days;
  auto entries = listFolder(saveDir);
  if (!entries) return 0;
  int removed = 0;
  for (const stdfs::path& day : *entries) {
    // Judged by the entry itself: a link named like a day is never entered.
    if (!fs::IsPlainFolder(day)) continue;
    auto date = parseDayName(day.filename().string());
    if (!date || *date >= cutoff) continue;
    auto files = listFolder(day);
    if (!files) continue;
    for (const stdfs::path& f : *files) {
      // A link goes as a link, never its target.
      if (fs::IsPlainFolder(f) || !savedFileExtension(lowerExtension(f.filename().string()))) continue;
      std::error_code ec;
      stdfs::remove(f, ec);
    }
    // Succeeds only when nothing else was in it.
    std::error_code ec;
    // Removing a folder that is not empty fails and sets ec, so only emptied folders are counted.
    if (stdfs::remove(day, ec) && !ec) ++removed;
  }
  return removed;
}

namespace {

// The members of an indented object, without its braces: "\n  \"a\": 1,\n  \"b\": 2".
std::string_view members(std::string_view object) {
  // This expects the writer's indented layout, which opens with "{" and ends with "\n}". An empty
  // object such as "{}" is too short and yields nothing.
  if (object.size() < 4 || object.front() != '{' || !object.ends_with("\n}")) return {};
  // This drops the leading "{" and the closing "\n}" and keeps the leading line feed of the first
  // member.
  return object.substr(1, object.size() - 3);
}

// Removes a name claim that was not taken over by the JSON's write.
struct ClaimRelease {
  stdfs::path tmp;
  // Cleared once writeFileAtomic owns the temporary file.
  bool armed = true;
  ~ClaimRelease() {
    if (!armed) return;
    std::error_code ec;
    stdfs::remove(tmp, ec);
  }
};

Result<std::string> saveInto(const stdfs::path& dayDir, bool withPCD, const identity& id,
                             const MeasurementResult& r, const OrderMeta* order, const CalibrationResult* cal,
                             SysTime now, const LogFunc& log) {
  auto fail = [&](const Error& err) {
    log(fmt::format("Save failed: {}", err));
    return Fail(err);
  };
  // No order gives an empty part and the name "stamp_".
  std::string orderPart = order != nullptr ? safeFileName(order->OrderNumber) : std::string();
  auto base = claimBaseName(dayDir, fileStamp(now), orderPart);
  if (!base) return fail(base.error());
  stdfs::path jsonPath = dayDir / (*base + ".json");
  // Until it is disarmed, the destructor releases the claim on every early return and on any
  // exception.
  ClaimRelease claim{dayDir / (*base + ".json.tmp")};

  DimensionJSON payload = id.json(&r, order, now);
  std::string cloudFile;
  // A failed cloud is only logged. The JSON is still written, without cloud keys.
  if (withPCD && !r.Cloud.empty()) {
    std::string name = *base + ".pcd";
    if (Error err = writePCDFile(dayDir / name, r.Cloud.span(), r.CloudWidth, r.CloudHeight)) {
      log(fmt::format("Save failed (point cloud): {}", err));
    } else {
      cloudFile = name;
    }
  }
  auto text = savedJSON(payload, cal, cloudFile);
  if (!text) return fail(text.error());
  // From here the write owns the claimed temporary file, and removes it on failure.
  claim.armed = false;
  if (Error err = writeFileAtomic(jsonPath, *text)) return fail(err);
  return jsonPath.string();
}

}  // namespace

Result<std::string> savedJSON(const DimensionJSON& payload, const CalibrationResult* cal,
                              std::string_view cloudFile) {
  // Two-space indentation for both writers, so the members merge at the same depth.
  json::Writer main("  ");
  payload.WriteJSON(main);
  auto head = main.Finish();
  // A non-finite number in the payload fails here.
  if (!head) return head;
  json::Writer extra("  ");
  extra.BeginObject();
  if (cal != nullptr) {
    extra.Key("calibration");
    writeSavedCalibration(extra, *cal);
  }
  if (!cloudFile.empty()) {
    extra.Field("cloud_file", cloudFile);
    extra.Field("cloud_format", saved::kCloudFormat);
  }
  extra.EndObject();
  auto tail = extra.Finish();
  if (!tail) return tail;
  // The added keys continue the payload's object at the same level.
  std::string_view more = members(*tail);
  // With no calibration and no cloud, the payload text is returned unchanged.
  if (more.empty()) return head;
  std::string out = *head;
  // Example: the head "{\n  \"a\": 1\n}" becomes "{\n  \"a\": 1," plus the extra members and then
  // "\n}".
  out.resize(out.size() - 2);  // "\n}"
  out += ',';
  out += more;
  out += "\n}";
  return out;
}

Result<std::string> saveMeasurement(const std::string& saveDir, bool withPCD, const identity& id,
                                    const MeasurementResult& r, const OrderMeta* order,
                                    const CalibrationResult* cal, SysTime now, const LogFunc& log,
                                    const std::function<void()>& prune) {
  // say drops lines when no log function was given.
  LogFunc say = [&](const std::string& line) {
    if (log) log(line);
  };
  bool dayMade = false;
  std::optional<std::string> fault;
  // Any exception is caught here, and only the first fault's message is kept.
  auto guarded = [&](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      if (!fault) fault = e.what();
    } catch (...) {
      if (!fault) fault = "unknown exception";
    }
  };
  Result<std::string> out;
  guarded([&] {
    stdfs::path dayDir = stdfs::path(saveDir) / dayFolderName(now);
    if (Error err = fs::MkdirAll(dayDir, saved::kFolderMode)) {
      say(fmt::format("Save failed: {}", err));
      out = Fail(err);
      return;
    }
    // Set only once the day folder exists, so prune never runs when the folder could not be made.
    dayMade = true;
    out = saveInto(dayDir, withPCD, id, r, order, cal, now, say);
  });
  // Pruning runs after a failed save as well, and a fault inside it is caught the same way.
  if (dayMade && prune) guarded(prune);
  if (!fault) return out;
  // A caught fault overrides whatever result was stored.
  say(fmt::format("PANIC while saving measurement recovered: {}", *fault));
  return Fail(Errorf("save failed: {}", *fault));
}

PrunePass takePrunePass(SaveSettings& s, SysTime now) {
  PrunePass pass{s.saveDir, s.saveDays, false};
  // A zero time means never. A pass 59 minutes after the last is not due, and one after 60 minutes
  // is.
  if (s.lastPrune == SysTime{} || now - s.lastPrune >= saved::kPruneEvery) {
    // The gate moves even when no folder or zero days is set, so the next attempt waits another
    // hour.
    s.lastPrune = now;
    pass.due = true;
  }
  return pass;
}

void runPrunePass(const PrunePass& pass, SysTime now, const LogFunc& log) {
  // A pass that is not due, or has no folder or no days, does nothing.
  if (!pass.due || pass.saveDir.empty() || pass.days <= 0) return;
  int n = pruneDays(pass.saveDir, pass.days, now);
  if (n > 0 && log) {
    log(fmt::format("Removed {} day folder(s) of saved measurements older than {} days", n, pass.days));
  }
}

}  // namespace zenu::dimension
