// The job store: one small JSON record per cloud job whose outcome the server
// has not yet acknowledged, so that a restart neither loses an outcome nor
// prints a job twice. One mutex serialises every file operation; write,
// rename, delete and read failures are silent (a record that cannot be read
// stays on disk and is ignored).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace zenu::json {
class Writer;
using Value = nlohmann::json;
}  // namespace zenu::json

namespace zenu::jobs {

// A record's phase: "received" (fetched, nothing printed), "printing" (print
// attempts under way) or a final one, "done", "error", "uncertain" (outcome
// known, report not yet acknowledged).
using jobPhase = std::string;
inline constexpr std::string_view phaseReceived = "received";
inline constexpr std::string_view phasePrinting = "printing";
inline constexpr std::string_view phaseDone = "done";
inline constexpr std::string_view phaseError = "error";
inline constexpr std::string_view phaseUncertain = "uncertain";

bool isFinalPhase(std::string_view phase);

struct jobRecord {
  int64_t JobID = 0;     // job_id
  jobPhase Phase;        // phase
  std::string ErrorMsg;  // error_msg, left out when empty
  // updated_at: RFC 3339 with fraction in local time. Absent reads as the epoch.
  SysTime UpdatedAt{};

  void WriteJSON(json::Writer& w) const;
  Error DecodeJSON(const json::Value& v);
};

class jobStore {
 public:
  explicit jobStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }
  // Writes the record "<id>.json" through "<id>.json.tmp", synced before the
  // rename so that a power cut leaves the old record or the new one.
  void setPhase(int64_t id, std::string_view phase, const std::string& errorText, SysTime now);
  void remove(int64_t id);
  // Every readable record, in file-name order ("10.json" before "9.json").
  std::vector<jobRecord> list();
  // The record of one job, when there is a readable one.
  std::optional<jobRecord> get(int64_t id);

 private:
  std::filesystem::path path(int64_t id) const;
  std::optional<jobRecord> readLocked(const std::filesystem::path& p);

  const std::filesystem::path dir_;
  std::mutex mu_;
};

// The store in ~/.zenuprint/queue, made with its parents (0755). Either a
// missing home folder or a folder that cannot be made is an error.
Result<std::unique_ptr<jobStore>> newJobStore();
// The same in dir.
Result<std::unique_ptr<jobStore>> newJobStoreAt(const std::filesystem::path& dir);

}  // namespace zenu::jobs
