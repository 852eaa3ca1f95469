/*
 * Tests the config module through its public functions, each test against a fresh temporary
 * folder. The tests cover: InitAt on a missing, partial or malformed file; the exact text and 0600
 * mode that Update writes, and reading it back; a plain key rewritten in protected form; and a
 * failed write that still keeps the change. Each test calls InitAt, which resets the shared
 * process-wide state, so values set in one test do not carry into the next.
 */
#include "agent/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "testing/tempdir.h"

namespace zenu::config {
namespace {

namespace stdfs = std::filesystem;

// Dereferences the read result unchecked, so the file must exist when this is called.
std::string fileText(const testing::TempDir& d) { return *fs::ReadFile(d.path() / "config.json"); }

TEST(Config, MissingFileGivesDefaultsAndWritesNothing) {
  testing::TempDir dir;
  ASSERT_FALSE(InitAt(dir.path()));
  Config c = Get();
  EXPECT_EQ(c.ServerURL, "http://localhost:8000");
  EXPECT_EQ(c.WSPort, 8181);
  EXPECT_EQ(c.ScaleModel, "QARV-K7");
  EXPECT_EQ(c.ScaleDefaultUnit, "g");
  EXPECT_FALSE(c.SelectedPrinters);
  EXPECT_FALSE(IsConfigured());
  // Load on a missing file must not create it; only Update writes.
  EXPECT_FALSE(stdfs::exists(dir.path() / "config.json"));
  EXPECT_EQ(Dir(), dir.path());
}

// InitAt resets to a blank Config before decoding, so keys the file lacks stay zero or empty
// (WSPort 0, ScaleModel "") rather than taking the defaults. A null dimension_pcd_ws stays
// nullopt, and the unknown key is ignored.
TEST(Config, FileKeysOnlyNoDefaultsFilledIn) {
  testing::TempDir dir;
  ASSERT_FALSE(fs::WriteFile(dir.path() / "config.json",
                             R"({"api_key":"plain-key","dimension_pcd_ws":null,"unknown":1})"));
  ASSERT_FALSE(InitAt(dir.path()));
  Config c = Get();
  EXPECT_EQ(c.APIKey, "plain-key");
  EXPECT_EQ(c.WSPort, 0);
  EXPECT_EQ(c.ScaleModel, "");
  EXPECT_FALSE(c.DimensionPcdWS);
  EXPECT_TRUE(IsConfigured());
}

TEST(Config, UpdateWritesTheWholeFileInOrder) {
  testing::TempDir dir;
  ASSERT_FALSE(InitAt(dir.path()));
  ASSERT_FALSE(Update([](Config& c) {
    c.DimensionWebhookURL = "http://hook/x?a=1&b=<2>";
    c.SelectedPrinters = std::vector<std::string>{"Zebra"};
    c.DimensionPresetTolMM = 20.5;
    c.DimensionPresets = std::vector<DimensionPreset>{{"S", 100, 200, 50.0}};
  }));
  EXPECT_EQ(fileText(dir), R"({
  "server_url": "http://localhost:8000",
  "api_key": "",
  "auto_start": false,
  "ws_enabled": false,
  "ws_port": 8181,
  "selected_printers": [
    "Zebra"
  ],
  "scale_model": "QARV-K7",
  "scale_custom_regex": "",
  "scale_default_unit": "g",
  "dimension_webhook_enabled": false,
  "dimension_webhook_url": "http://hook/x?a=1\u0026b=\u003c2\u003e",
  "dimension_filter_config": "",
  "dimension_pcd_webhook": false,
  "dimension_pcd_ws": null,
  "dimension_save_dir": "",
  "dimension_save_pcd": false,
  "dimension_save_days": null,
  "dimension_presets_enabled": false,
  "dimension_preset_tolerance_mm": 20.5,
  "dimension_presets": [
    {
      "alias": "S",
      "width_mm": 100,
      "length_mm": 200,
      "height_mm": 50
    }
  ],
  "account_disabled": false,
  "ws_allowed_origins": null
})");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "config.json").c_str(), &st), 0);
  // The written file must be private to its owner (0600).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reads back to the same value.
  ASSERT_FALSE(Load());
  EXPECT_EQ(Get().DimensionWebhookURL, "http://hook/x?a=1&b=<2>");
  EXPECT_EQ(Get().DimensionPresets->at(0).L, 200);
}

// A key read as plain text must not appear in the file after the next Update, yet Get still
// returns the plain key, both in memory and after a fresh InitAt. The test also requires the
// protector's secret.key in the same folder with mode 0600.
TEST(Config, PlainKeyIsStoredProtectedAtNextUpdate) {
  testing::TempDir dir;
  ASSERT_FALSE(fs::WriteFile(dir.path() / "config.json", R"({"api_key":"sk_live_123"})"));
  ASSERT_FALSE(InitAt(dir.path()));
  EXPECT_EQ(Get().APIKey, "sk_live_123");
  ASSERT_FALSE(Update([](Config& c) { c.WSEnabled = true; }));
  std::string text = fileText(dir);
  EXPECT_EQ(text.find("sk_live_123"), std::string::npos);
  EXPECT_EQ(Get().APIKey, "sk_live_123");
  // A fresh start reads the protected value back to the plain key.
  ASSERT_FALSE(InitAt(dir.path()));
  EXPECT_EQ(Get().APIKey, "sk_live_123");
  EXPECT_TRUE(Get().WSEnabled);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Config, BadFilesFailInit) {
  // Each text fails differently: broken syntax, a string where an integer is expected, a number
  // for a bool, a top-level array, and a string for a preset's double.
  for (const char* text : {"{bad json", R"({"ws_port":"8181"})", R"({"ws_enabled":1})", "[1,2]",
                           R"({"dimension_presets":[{"width_mm":"x"}]})"}) {
    testing::TempDir dir;
    ASSERT_FALSE(fs::WriteFile(dir.path() / "config.json", text));
    EXPECT_TRUE(InitAt(dir.path())) << text;
  }
}

TEST(Config, FailedWriteIsReturnedAndTheChangeStays) {
  testing::TempDir dir;
  ASSERT_FALSE(InitAt(dir.path()));
  // With a directory at the file's path, the atomic replace cannot succeed.
  stdfs::create_directory(dir.path() / "config.json");  // nothing can replace a folder
  Error e = Update([](Config& c) { c.WSPort = 9000; });
  EXPECT_TRUE(e);
  EXPECT_EQ(Get().WSPort, 9000);
}

}  // namespace
}  // namespace zenu::config
