#include "agent/jobs/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "base/file.h"
#include "testing/tempdir.h"

namespace zenu::jobs {
namespace {

namespace stdfs = std::filesystem;

// Sets TZ for a scope, so local times have a known offset.
class ScopedTZ {
 public:
  // Keeps any earlier TZ value so the destructor can restore it; tzset must run after setenv
  // because local-time conversion picks up TZ only then.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Restores the earlier zone, or unsets TZ when there was none, and re-runs tzset so later tests
  // see the original offset.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset on entry, which keeps "unset" apart from "set to an empty string".
  std::optional<std::string> old_;
};

// Reduces records to their job IDs so list order can be compared as one vector.
std::vector<int64_t> ids(const std::vector<jobRecord>& recs) {
  std::vector<int64_t> out;
  for (const auto& r : recs) out.push_back(r.JobID);
  return out;
}

TEST(JobStore, RecordIsCompactLocalTimeJSONWrittenThroughItsTemporaryName) {
  // A fixed zone makes the expected text carry -05:00, so 20:30:05 UTC is written as 15:30:05
  // local.
  ScopedTZ tz("America/New_York");
  testing::TempDir dir;
  jobStore s(dir.path());
  const SysTime at = FromUnixNanos(1798749005120000000LL);  // 2026-12-31 20:30:05.12 UTC
  // A leftover temporary file from a crash is simply replaced.
  ASSERT_FALSE(fs::WriteFile(dir.path() / "42.json.tmp", "torn"));
  // An empty error text leaves the error_msg key out, as the expected JSON shows.
  s.setPhase(42, "printing", "", at);
  EXPECT_EQ(*fs::ReadFile(dir.path() / "42.json"),
            R"({"job_id":42,"phase":"printing","updated_at":"2026-12-31T15:30:05.12-05:00"})");
  // The rename consumed the temporary name, including the torn leftover.
  EXPECT_FALSE(stdfs::exists(dir.path() / "42.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "42.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  s.setPhase(42, "error", "printer <offline> & \"jammed\"", at + std::chrono::seconds(1));
  EXPECT_EQ(*fs::ReadFile(dir.path() / "42.json"),
            R"({"job_id":42,"phase":"error","error_msg":"printer \u003coffline\u003e \u0026 \"jammed\"",)"
            R"("updated_at":"2026-12-31T15:30:06.12-05:00"})");
  auto rec = s.get(42);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Phase, "error");
  EXPECT_EQ(rec->ErrorMsg, "printer <offline> & \"jammed\"");
  // The .12 fraction survives writing and reading, so the time compares exactly equal.
  EXPECT_EQ(rec->UpdatedAt, at + std::chrono::seconds(1));

  s.remove(42);
  EXPECT_FALSE(stdfs::exists(dir.path() / "42.json"));
  EXPECT_FALSE(s.get(42));
  // Removing a record that no longer exists raises nothing.
  s.remove(42);  // already gone: silent
}

TEST(JobStore, ListTakesReadableJSONFilesInNameOrder) {
  testing::TempDir dir;
  jobStore s(dir.path());
  const SysTime at = FromUnixNanos(1767323045LL * 1000000000LL);
  s.setPhase(9, "done", "", at);
  s.setPhase(10, "received", "", at);
  ASSERT_FALSE(fs::WriteFile(dir.path() / "bad.json", "{not json"));
  ASSERT_FALSE(fs::WriteFile(dir.path() / "x.txt", R"({"job_id":3,"phase":"done"})"));
  ASSERT_FALSE(fs::MkdirAll(dir.path() / "sub.json"));
  ASSERT_FALSE(fs::WriteFile(dir.path() / "5.json.tmp", R"({"job_id":5,"phase":"done"})"));
  // Records that cannot be taken for a job's record.
  ASSERT_FALSE(fs::WriteFile(dir.path() / "6.json", R"({"job_id":"6","phase":"done"})"));
  ASSERT_FALSE(fs::WriteFile(dir.path() / "7.json", R"({"job_id":7,"phase":"done","updated_at":"yesterday"})"));
  ASSERT_FALSE(fs::WriteFile(dir.path() / "8.json", "null"));

  // Names compare as strings, so "10.json" sorts before "9.json"; every malformed, wrongly typed,
  // wrongly named or directory entry is skipped.
  EXPECT_EQ(ids(s.list()), (std::vector<int64_t>{10, 9}));
  // Unreadable entries stay where they are.
  for (const char* name : {"bad.json", "x.txt", "5.json.tmp", "6.json", "7.json", "8.json"}) {
    EXPECT_TRUE(stdfs::exists(dir.path() / name)) << name;
  }
  // A record without a time is as old as can be.
  ASSERT_FALSE(fs::WriteFile(dir.path() / "11.json", R"({"job_id":11,"phase":"uncertain","extra":1})"));
  // "11.json" falls between "10.json" and "9.json" by name; the unknown key "extra" is ignored and
  // the missing updated_at reads as the epoch.
  auto recs = s.list();
  ASSERT_EQ(ids(recs), (std::vector<int64_t>{10, 11, 9}));
  EXPECT_EQ(recs[1].UpdatedAt, SysTime{});
}

// A store over a folder that was never made lists nothing, and setPhase fails silently without
// creating the folder.
TEST(JobStore, MissingFolderListsNothing) {
  testing::TempDir dir;
  jobStore s(dir.path() / "never-made");
  EXPECT_TRUE(s.list().empty());
  s.setPhase(1, "done", "", SysTime{});  // silent
  EXPECT_FALSE(stdfs::exists(dir.path() / "never-made"));
}

TEST(JobStore, NewStoreMakesTheQueueFolderUnderHome) {
  testing::TempDir dir;
  const char* old = std::getenv("HOME");
  // Copies HOME before setenv, since the pointer getenv returned may not stay valid.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOME", dir.path().c_str(), 1);
  auto s = newJobStore();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->dir(), dir.path() / ".zenuprint" / "queue");
  EXPECT_TRUE(stdfs::is_directory(dir.path() / ".zenuprint" / "queue"));
  ::unsetenv("HOME");
  // Without HOME there is no queue folder to derive, so the factory fails.
  EXPECT_FALSE(newJobStore());
  if (saved) ::setenv("HOME", saved->c_str(), 1);

  ASSERT_FALSE(fs::WriteFile(dir.path() / "file", "x"));
  // "file" is a regular file, so a folder beneath it cannot be made and the error names the mkdir
  // step.
  auto blocked = newJobStoreAt(dir.path() / "file" / "queue");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Message().find("mkdir "), std::string_view::npos) << blocked.error();
}

}  // namespace
}  // namespace zenu::jobs
