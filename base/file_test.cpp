/*
 * Tests in a temporary folder: AtomicWrite replaces a file with mode 0600 and leaves no temporary
 * file behind. AtomicWriteVia truncates a longer leftover and cleans up after a failed rename.
 * Errors name their operation and match ErrNotExist.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/tempdir.h"

namespace zenu::fs {
namespace {

TEST(File, AtomicWriteReplacesAndIsPrivate) {
  testing::TempDir dir;
  auto p = dir.path() / "a.json";
  ASSERT_FALSE(AtomicWrite(p, "one"));
  ASSERT_FALSE(AtomicWrite(p, "two"));
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int n = 0;
  for (auto& e : stdfs::directory_iterator(dir.path())) { (void)e; ++n; }
  // Only a.json should remain; any leftover temporary file would raise the count.
  EXPECT_EQ(n, 1);
}

TEST(File, AtomicWriteViaReusesALeftoverTemporaryFile) {
  testing::TempDir dir;
  auto p = dir.path() / "5.json";
  auto tmp = dir.path() / "5.json.tmp";
  // A crash between writing and renaming left a longer temporary file.
  ASSERT_FALSE(WriteFile(tmp, "a torn and much longer leftover", 0600));
  ASSERT_FALSE(AtomicWriteVia(p, tmp, "{}", 0644));
  EXPECT_EQ(*ReadFile(p), "{}");
  EXPECT_FALSE(stdfs::exists(tmp));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A failed write leaves the old file and no temporary one.
  ASSERT_FALSE(MkdirAll(dir.path() / "blocked"));
  // Renaming a file over an existing folder fails, which exercises the cleanup path.
  EXPECT_TRUE(AtomicWriteVia(dir.path() / "blocked", tmp, "x", 0644));
  EXPECT_EQ(*ReadFile(p), "{}");
  EXPECT_FALSE(stdfs::exists(tmp));
}

TEST(File, ErrorsNameTheOperation) {
  testing::TempDir dir;
  auto r = ReadFile(dir.path() / "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_NE(r.error().Message().find("open "), std::string::npos);
  // The missing parent folders make opening the temporary file fail, because AtomicWrite does not
  // create them.
  Error e = AtomicWrite(dir.path() / "no" / "such" / "dir" / "f", "x");
  EXPECT_TRUE(e);
  ASSERT_FALSE(MkdirAll(dir.path() / "x" / "y"));
  EXPECT_TRUE(stdfs::is_directory(dir.path() / "x" / "y"));
}

}  // namespace
}  // namespace zenu::fs
