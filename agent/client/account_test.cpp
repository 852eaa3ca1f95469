/*
 * Tests AccountState against a real temporary configuration and a scripted fake cloud. It checks
 * that repeated and concurrent changes act once, that a failed save still changes the flag, and
 * that only a success or a disabled reply moves it. Recorder gathers status calls and
 * announcements under its own mutex because they can arrive from several threads.
 */
#include "agent/client/account.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agent/client/api.h"
#include "agent/config/config.h"
#include "base/file.h"
#include "base/log.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/tempdir.h"

namespace zenu::client {
namespace {

using testing::FakeCloud;
using testing::Reply;

// The two spaces after "[WARN]" and "[INFO]" match the level prefixes applog writes.
constexpr std::string_view kDisabledLine =
    "[WARN]  Server reports this company is disabled — pausing printing, WebSocket, scale and dimension";
constexpr std::string_view kEnabledLine =
    "[INFO]  Company enabled again — resuming printing, WebSocket, scale and dimension";

size_t count(const std::vector<std::string>& lines, std::string_view what) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != l.npos; }));
}

struct Recorder {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> statuses;
  std::vector<bool> announced;
};

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(config::InitAt(dir.path())); }

  std::unique_ptr<AccountState> make(bool disabled) {
    auto a = std::make_unique<AccountState>(disabled, [this](bool connected, const std::string& msg) {
      std::lock_guard lk(rec.mu);
      rec.statuses.emplace_back(connected, msg);
    });
    // The callback runs while accountMu_ is held, so this read works only because
    // IsAccountDisabled uses the atomic alone.
    a->SetAccountDisabledCallback([this, raw = a.get()](bool v) {
      EXPECT_EQ(raw->IsAccountDisabled(), v);  // already stored; reading does not block
      std::lock_guard lk(rec.mu);
      rec.announced.push_back(v);
    });
    return a;
  }

  testing::TempDir dir;
  Recorder rec;
};

TEST_F(AccountTest, EachRealChangeIsSavedLoggedAndAnnouncedOnce) {
  log::Capture logs;
  auto a = make(false);
  a->setAccountDisabled(true);
  // The repeated value must not save, log or announce again.
  a->setAccountDisabled(true);
  EXPECT_TRUE(a->IsAccountDisabled());
  EXPECT_TRUE(config::Get().AccountDisabled);
  auto file = fs::ReadFile(dir.path() / "config.json");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"account_disabled\": true"), std::string::npos) << *file;
  EXPECT_EQ(count(logs.Lines(), kDisabledLine), 1u) << logs.Text();
  EXPECT_EQ(rec.announced, std::vector<bool>{true});
  ASSERT_EQ(rec.statuses.size(), 1u);
  EXPECT_EQ(rec.statuses[0], std::pair(false, std::string("Company disabled — contact ZenuPrint support")));

  a->setAccountDisabled(false);
  a->setAccountDisabled(false);
  EXPECT_FALSE(a->IsAccountDisabled());
  EXPECT_FALSE(config::Get().AccountDisabled);
  EXPECT_EQ(count(logs.Lines(), kEnabledLine), 1u) << logs.Text();
  EXPECT_EQ(rec.announced, (std::vector<bool>{true, false}));
  EXPECT_EQ(rec.statuses.size(), 1u);  // the next good call sets the status back
}

TEST_F(AccountTest, AFailedSaveStillChangesTheState) {
  // A folder named config.json makes the configuration save fail.
  std::filesystem::create_directory(dir.path() / "config.json");  // nothing can replace a folder
  log::Capture logs;
  auto a = make(false);
  a->setAccountDisabled(true);
  EXPECT_TRUE(a->IsAccountDisabled());
  EXPECT_EQ(count(logs.Lines(), "[WARN]  Failed to persist company disabled state: "), 1u) << logs.Text();
  EXPECT_EQ(count(logs.Lines(), kDisabledLine), 1u);
  EXPECT_EQ(rec.announced, std::vector<bool>{true});
}

TEST_F(AccountTest, ServerRepliesDriveTheState) {
  FakeCloud srv;
  config::Config cfg;
  cfg.ServerURL = srv.URL();
  cfg.APIKey = "k";
  auto repo = NewHTTPServerRepository(http::Client());
  auto a = make(false);
  auto heavy = [&] {
    // Turns the call's result into an Error, empty on success, for observeServerReply.
    auto r = repo->HeartbeatHeavy(cfg, 1, std::nullopt, std::nullopt, std::nullopt, {}, "[]");
    return r ? Error() : r.error();
  };

  // A 403 with the account_disabled body is expected to yield an error wrapping
  // errCompanyDisabled.
  srv.Script("POST", "/client/heartbeat/light", Reply::JSON(403, R"({"error":"account_disabled"})"));
  a->observeServerReply(repo->HeartbeatLight(cfg, 1));
  EXPECT_TRUE(a->IsAccountDisabled());

  // Other failures leave it as it is.
  srv.Script("POST", "/client/heartbeat/heavy", Reply::Text(500, "boom"));
  a->observeServerReply(heavy());
  // A 403 without that body is an ordinary failure.
  srv.Script("POST", "/client/heartbeat/heavy", Reply::Text(403, "forbidden"));
  a->observeServerReply(heavy());
  srv.Script("POST", "/client/heartbeat/heavy", Reply::Text(404, ""));
  a->observeServerReply(heavy());
  EXPECT_TRUE(a->IsAccountDisabled());

  // A 200 heavy heartbeat that is not JSON is still a success.
  srv.Script("POST", "/client/heartbeat/heavy", Reply::Text(200, "not json"));
  a->observeServerReply(heavy());
  EXPECT_FALSE(a->IsAccountDisabled());
  EXPECT_EQ(rec.announced, (std::vector<bool>{true, false}));
}

TEST_F(AccountTest, ConcurrentRepliesAnnounceOnce) {
  log::Capture logs;
  auto a = make(false);
  Error disabled = http::NewStatusError(403, "x", errCompanyDisabled);
  std::vector<std::thread> threads;
  // All eight threads report the same disabled error, but only the first to take the lock sees a
  // change.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { a->observeServerReply(disabled); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(a->IsAccountDisabled());
  EXPECT_EQ(rec.announced, std::vector<bool>{true});
  EXPECT_EQ(count(logs.Lines(), kDisabledLine), 1u);
}

TEST_F(AccountTest, StartsFromTheSavedFlag) {
  // The constructor takes the saved flag without announcing it, so the first success announces
  // false.
  auto a = make(true);
  EXPECT_TRUE(a->IsAccountDisabled());
  a->observeServerReply(Error());
  EXPECT_FALSE(a->IsAccountDisabled());
  EXPECT_EQ(rec.announced, std::vector<bool>{false});
}

}  // namespace
}  // namespace zenu::client
