#include "base/sha256.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/executable.h"
#include "base/file.h"

namespace zenu::crypto {
namespace {

// FIPS 180-2 reference vectors, plus a file spanning several read blocks.
TEST(Sha256, ReferenceVectorsAndFiles) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  auto dir = std::filesystem::temp_directory_path() / ("sha256_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex);
    auto f = dir / "f";
    ASSERT_FALSE(fs::WriteFile(f, c.in));
    auto h = Sha256FileHex(f);
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(*h, c.hex);
  }
  EXPECT_FALSE(Sha256FileHex(dir / "missing"));
  std::filesystem::remove_all(dir);
}

TEST(Executable, PathNamesThisTest) {
  auto exe = fs::ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(exe->filename(), "crypto_test");
  auto dir = fs::ExecutableDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, exe->parent_path());
}

}  // namespace
}  // namespace zenu::crypto
