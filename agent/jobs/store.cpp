/*
 * Keeps one JSON file per job, named by its id, holding the job's phase, error text and update
 * time. setPhase writes a record through a ".tmp" path, remove deletes it, and get and list read
 * records back, with one mutex serialising all file access. Files that cannot be read, parsed or
 * decoded, or that lack a positive job id, are skipped without an error. newJobStore creates the
 * directory under the home directory before handing out the store.
 */
#include "agent/jobs/store.h"

#include <algorithm>

#include "base/file.h"
#include "base/json.h"
#include "base/json_value.h"

namespace zenu::jobs {

namespace stdfs = std::filesystem;

// Done, error and uncertain are final; any other phase, such as "printing", is still in progress.
bool isFinalPhase(std::string_view phase) {
  return phase == phaseDone || phase == phaseError || phase == phaseUncertain;
}

void jobRecord::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("job_id", static_cast<long long>(JobID));
  w.Field("phase", Phase);
  if (!ErrorMsg.empty()) w.Field("error_msg", ErrorMsg);
  // The time is written as local RFC 3339 with nanoseconds, and DecodeJSON parses it back.
  w.Field("updated_at", FormatRFC3339Nano(ToLocal(UpdatedAt)));
  w.EndObject();
}

Error jobRecord::DecodeJSON(const json::Value& v) {
  if (Error e = json::Field(v, "job_id", JobID)) return e;
  if (Error e = json::Field(v, "phase", Phase)) return e;
  if (Error e = json::Field(v, "error_msg", ErrorMsg)) return e;
  std::string at;
  if (Error e = json::Field(v, "updated_at", at)) return e;
  // The time is reset first, so an empty updated_at leaves the zero time rather than a value left
  // over from an earlier decode.
  UpdatedAt = SysTime{};
  if (!at.empty()) {
    auto t = ParseRFC3339(at);
    if (!t) return Errorf("updated_at: not an RFC 3339 time: {}", at);
    UpdatedAt = *t;
  }
  return {};
}

stdfs::path jobStore::path(int64_t id) const { return dir_ / (std::to_string(id) + ".json"); }

// The JSON is built before taking the lock, so the lock covers only the file write; the write's
// result is discarded.
void jobStore::setPhase(int64_t id, std::string_view phase, const std::string& errorText, SysTime now) {
  jobRecord rec{id, std::string(phase), errorText, now};
  json::Writer w;
  rec.WriteJSON(w);
  std::lock_guard lk(mu_);
  stdfs::path p = path(id);
  (void)fs::AtomicWriteVia(p, stdfs::path(p).concat(".tmp"), w.str(), 0644);
}

void jobStore::remove(int64_t id) {
  std::lock_guard lk(mu_);
  std::error_code ec;
  // The error_code overload keeps a missing file from throwing.
  stdfs::remove(path(id), ec);
}

std::optional<jobRecord> jobStore::readLocked(const stdfs::path& p) {
  auto data = fs::ReadFile(p);
  if (!data) return std::nullopt;
  auto v = json::Parse(*data);
  if (!v) return std::nullopt;
  jobRecord rec;
  // A record must name its job ("null" decodes to an empty one).
  if (json::Decode(*v, "jobRecord", rec) || rec.JobID <= 0) return std::nullopt;
  return rec;
}

std::vector<jobRecord> jobStore::list() {
  std::lock_guard lk(mu_);
  std::vector<std::string> names;
  std::error_code ec;
  // Iteration stops at the first error; directories are skipped, and names are sorted as strings,
  // so "10.json" comes before "9.json".
  for (stdfs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    std::string name = it->path().filename().string();
    if (name.ends_with(".json")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::vector<jobRecord> out;
  for (const auto& name : names) {
    if (auto rec = readLocked(dir_ / name)) out.push_back(std::move(*rec));
  }
  return out;
}

std::optional<jobRecord> jobStore::get(int64_t id) {
  std::lock_guard lk(mu_);
  return readLocked(path(id));
}

Result<std::unique_ptr<jobStore>> newJobStoreAt(const stdfs::path& dir) {
  // The directory is created with mode 0755 before the store is built, and a failure is returned
  // instead of a store.
  if (Error e = fs::MkdirAll(dir, 0755)) return Fail(e);
  return std::make_unique<jobStore>(dir);
}

Result<std::unique_ptr<jobStore>> newJobStore() {
  auto home = fs::HomeDir();
  if (!home) return Fail(home.error());
  return newJobStoreAt(*home / ".zenuprint" / "queue");
}

}  // namespace zenu::jobs
