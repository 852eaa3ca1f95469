// The program as a whole: started as a child with HOME in a temporary folder.
#include <gtest/gtest.h>

#include <regex>

#include "base/file.h"
#include "testing/child_process.h"
#include "testing/fake_tools.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/tempdir.h"

namespace zenu {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

std::map<std::string, std::string> envFor(const testing::TempDir& home) {
  return {{"HOME", home.path().string()}, {"TZ", "America/New_York"},
          {"XDG_CONFIG_HOME", (home.path() / ".config").string()}};
}

TEST(Program, BadConfigurationEndsWithCodeOne) {
  testing::TempDir home;
  ASSERT_FALSE(fs::MkdirAll(home.path() / ".zenuprint"));
  ASSERT_FALSE(fs::WriteFile(home.path() / ".zenuprint" / "config.json", "{not json"));
  testing::ChildProcess p({ZENUPRINT_BIN}, envFor(home));
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Wait(20s), 1);
  EXPECT_NE(p.Stderr().find("[ERROR] Failed to initialize config: "), std::string::npos);
  EXPECT_FALSE(stdfs::exists(home.path() / ".zenuprint" / "logs" / "zenuprint.log"));
}

TEST(Program, StartWritesGMT7LinesToTheLogFile) {
  testing::TempDir home;
  testing::ChildProcess p({ZENUPRINT_BIN}, envFor(home));
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.WaitForStderr("log file: ", 20s)) << p.Stderr();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitForStderr("Shutdown signal received", 20s)) << p.Stderr();
  p.Signal(SIGKILL);
  p.Wait(20s);

  auto log = fs::ReadFile(home.path() / ".zenuprint" / "logs" / "zenuprint.log");
  ASSERT_TRUE(log) << log.error();
  // The first line reaches standard error only; every stored line starts with
  // 19 characters of time and one blank.
  EXPECT_EQ(log->find("ZenuPrint Client starting..."), std::string::npos);
  EXPECT_NE(p.Stderr().find("[INFO]  ZenuPrint Client starting..."), std::string::npos);
  std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\]  .*$)");
  size_t start = 0;
  int lines = 0;
  while (start < log->size()) {
    size_t nl = log->find('\n', start);
    std::string line = log->substr(start, nl - start);
    EXPECT_TRUE(std::regex_match(line, stamp)) << line;
    start = nl + 1;
    ++lines;
  }
  EXPECT_GE(lines, 2);
  EXPECT_NE(log->find("[INFO]  ZenuPrint Client v3.3.0 — log file: " +
                      (home.path() / ".zenuprint" / "logs" / "zenuprint.log").string()),
            std::string::npos);
}

TEST(Program, StampIsGMT7WhateverTheZone) {
  // The stamp must be seven hours ahead of UTC, not the child's New York time.
  testing::TempDir home;
  testing::ChildProcess p({ZENUPRINT_BIN}, envFor(home));
  ASSERT_TRUE(p.WaitForStderr("log file: ", 20s));
  p.Signal(SIGKILL);
  p.Wait(20s);
  std::string err = p.Stderr();
  ASSERT_GE(err.size(), 19u);
  std::tm tm{};
  ASSERT_NE(strptime(err.substr(0, 19).c_str(), "%Y/%m/%d %H:%M:%S", &tm), nullptr);
  time_t stamped = timegm(&tm) - 7 * 3600;
  EXPECT_LT(std::abs(static_cast<long>(stamped - time(nullptr))), 60L);
}

TEST(Program, ConnectsToTheCloudAndSyncsItsPrinters) {
  testing::FakeCloud cloud;
  cloud.SetAPIKey("zp_program_key");
  cloud.SetCompanyName("Program Co");
  testing::FakeTools tools({"lpstat"});
  tools.setStdout("lpstat", "Label\nOffice\nsystem default destination: Office\n");
  testing::TempDir home;
  ASSERT_FALSE(fs::MkdirAll(home.path() / ".zenuprint"));
  ASSERT_FALSE(fs::WriteFile(home.path() / ".zenuprint" / "config.json",
                             "{\"server_url\": \"" + cloud.URL() + "\", \"api_key\": \"zp_program_key\"}"));
  testing::ChildProcess p({ZENUPRINT_BIN}, envFor(home));
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.WaitForStderr("Printer list synced with server", 20s)) << p.Stderr();
  p.Signal(SIGKILL);
  p.Wait(20s);

  EXPECT_NE(p.Stderr().find("[INFO]  Connected to server — company: Program Co (computerID: 1)"), std::string::npos);
  auto init = cloud.RequestsTo("POST", "/client/init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_NE(init[0].body.find("\"version\":\"3.3.0\""), std::string::npos) << init[0].body;
  auto sync = cloud.RequestsTo("POST", "/client/printers/sync");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0].body,
            R"({"computer_id":1,"printers":[{"name":"Label","default":false,"capabilities":{}},)"
            R"({"name":"Office","default":true,"capabilities":{}}]})");
}

}  // namespace
}  // namespace zenu
