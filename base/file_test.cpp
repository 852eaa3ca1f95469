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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int n = 0;
  for (auto& e : stdfs::directory_iterator(dir.path())) { (void)e; ++n; }
  EXPECT_EQ(n, 1);
}

TEST(File, ErrorsNameTheOperation) {
  testing::TempDir dir;
  auto r = ReadFile(dir.path() / "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_NE(r.error().Message().find("open "), std::string::npos);
  Error e = AtomicWrite(dir.path() / "no" / "such" / "dir" / "f", "x");
  EXPECT_TRUE(e);
  ASSERT_FALSE(MkdirAll(dir.path() / "x" / "y"));
  EXPECT_TRUE(stdfs::is_directory(dir.path() / "x" / "y"));
}

}  // namespace
}  // namespace zenu::fs
