/*
 * Tests the ring's cursor paging, parseLine's stamp and level rules, a line's full path through
 * the GMT+7 writer, fan-out and ring, and RotatingFile's rollover, oversize refusal, gzip and
 * pruning. A ManualClock drives time, and the end-to-end test swaps the process log output and TZ
 * and puts both back.
 */
#include "agent/applog/applog.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>

#include "base/file.h"
#include "testing/tempdir.h"

namespace zenu::applog {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

Entry line(int n) { return Entry{"", "INFO", std::to_string(n)}; }

TEST(Ring, GetSinceTable) {
  Ring r;
  for (int i = 0; i < 501; ++i) r.Add(line(i));
  struct Case {
    int64_t cursor;
    size_t count;
    std::string first;
  } cases[] = {
      {0, 500, "1"},     // the first line has been dropped
      {-5, 500, "1"},    // below 0 counts as 0
      {498, 3, "498"},   // the page's next poll
      {501, 0, ""},      // at the total
      {9999, 0, ""},     // beyond: the agent restarted while the page stayed open
  };
  for (const auto& c : cases) {
    auto [entries, total] = r.GetSince(c.cursor);
    EXPECT_EQ(total, 501) << c.cursor;
    ASSERT_EQ(entries.size(), c.count) << c.cursor;
    if (c.count > 0) {
      EXPECT_EQ(entries.front().Message, c.first);
      EXPECT_EQ(entries.back().Message, "500");
    }
  }
  for (int i = 501; i < 504; ++i) r.Add(line(i));
  auto [after, total] = r.GetSince(501);
  EXPECT_EQ(total, 504);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].Message, "501");
}

TEST(ParseLine, Table) {
  // t is exactly 19 characters, the stamp length parseLine cuts.
  const std::string t = "2026/01/02 03:04:05";
  struct Case {
    std::string in;
    Entry want;
  } cases[] = {
      {t + " [ERROR] Web server error: x", {t, "ERROR", "Web server error: x"}},
      {t + " [INFO]  hello", {t, "INFO", "hello"}},
      {t + " [WARN]  careful ", {t, "WARN", "careful"}},
      {t + " [DEBUG] detail", {t, "INFO", "[DEBUG] detail"}},
      {t + " Scale: [03:04:05] raw", {t, "INFO", "Scale: [03:04:05] raw"}},
      {"short line", {"", "INFO", "short line"}},
      {"1234567890123456789", {"", "INFO", "1234567890123456789"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLine(c.in), c.want) << c.in;
}

TEST(ProcessLog, LineThroughTheRealWritersInGMT7) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // TZ is set to a zone other than GMT+7, so the expected 10:04:05 stamps show the writer's time
  // does not follow the local zone.
  setenv("TZ", "America/New_York", 1);
  tzset();
  // 2026-01-02 03:04:05 UTC is 10:04:05 in GMT+7.
  ManualClock clock(FromUnixNanos(1767323045LL * 1000000000LL));
  auto mem = std::make_shared<log::MemoryWriter>();
  auto prev = log::Output();
  log::SetOutput(std::make_shared<log::GMT7Writer>(
      std::make_shared<log::FanOut>(std::vector<std::shared_ptr<log::Writer>>{RingWriter(), mem}), clock));
  // With no arguments Info does no formatting, so "%d" stays literal.
  Info("100%d literal");
  Warn("{} of {}", 1, 2);
  log::SetOutput(prev);
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();

  EXPECT_EQ(mem->Text(), "2026/01/02 10:04:05 [INFO]  100%d literal\n"
                         "2026/01/02 10:04:05 [WARN]  1 of 2\n");
  // GetSince(0) reads the shared package ring, so only the last two entries are checked.
  auto [entries, total] = GetSince(0);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2], (Entry{"2026/01/02 10:04:05", "INFO", "100%d literal"}));
  EXPECT_EQ(entries.back(), (Entry{"2026/01/02 10:04:05", "WARN", "1 of 2"}));
}

std::string gunzip(const stdfs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// With maxBytes 10, "old\n" (4) plus "12345\n" (6) makes exactly 10 and is appended. The 13-byte
// block is refused. Each following 10-byte write would pass 10, so it rotates at :06, :07, :08 and
// :09. Pruning keeps :07 to :09 gzipped, and the :09 copy holds "abcdefgh2\n".
TEST(RotatingFile, RollsOverCompressesAndKeepsNewestThree) {
  testing::TempDir dir;
  ManualClock clock(FromUnixNanos(1767323045123LL * 1000000LL));  // 2026-01-02T03:04:05.123Z
  auto path = dir.path() / "zenuprint.log";
  ASSERT_FALSE(fs::WriteFile(path, "old\n"));  // an existing file is appended to
  RotatingFile f({.path = path, .maxBytes = 10, .maxBackups = 3, .compress = true, .clock = &clock});
  EXPECT_EQ(f.Write("12345\n").first, 6u);
  EXPECT_EQ(*fs::ReadFile(path), "old\n12345\n");

  // Too large for any file: refused, nothing rotates.
  auto [n, err] = f.Write("0123456789ABC");
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err);

  for (int i = 0; i < 4; ++i) {
    clock.Advance(1s);
    ASSERT_FALSE(f.Write("abcdefgh" + std::to_string(i) + "\n").second);
    // Waiting after each write lets each rotation's mill pass finish before the next rotation.
    f.WaitIdle();
  }
  EXPECT_EQ(*fs::ReadFile(path), "abcdefgh3\n");
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"zenuprint-2026-01-02T03-04-07.123.log.gz",
                                             "zenuprint-2026-01-02T03-04-08.123.log.gz",
                                             "zenuprint-2026-01-02T03-04-09.123.log.gz",
                                             "zenuprint.log"}));
  EXPECT_EQ(gunzip(dir.path() / "zenuprint-2026-01-02T03-04-09.123.log.gz"), "abcdefgh2\n");
}

}  // namespace
}  // namespace zenu::applog
