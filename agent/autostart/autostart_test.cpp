/*
 * Exercises the XDG autostart entry against the real process environment: path choice from
 * XDG_CONFIG_HOME and HOME, enable and disable round trips, the entry's permission bits, error
 * texts for blocked paths, and Exec quoting. The tests set and unset environment variables without
 * putting them back.
 */
#include "agent/autostart/autostart.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/tempdir.h"

namespace zenu::autostart {
namespace {

namespace stdfs = std::filesystem;

std::string msg(const Error& e) { return e.String(); }

TEST(Autostart, RoundTrip) {
  testing::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const stdfs::path entry = dir.path() / "autostart" / "WendroClient.desktop";
  EXPECT_EQ(*EntryPath(), entry);
  EXPECT_FALSE(IsEnabled());

  ASSERT_FALSE(Enable()) << msg(Enable());
  EXPECT_TRUE(IsEnabled());
  auto text = fs::ReadFile(entry);
  ASSERT_TRUE(text);
  // /proc/self/exe names the running test binary, which the written Exec line is expected to
  // match.
  const std::string exe = stdfs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(*text, DesktopEntry(exe));
  EXPECT_NE(text->find("\nExec=\"" + exe + "\"\n"), std::string::npos) << *text;
  // Only the owner may write; everyone may read, which is mode 0644.
  EXPECT_EQ(stdfs::status(entry).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                stdfs::perms::others_read);

  ASSERT_FALSE(Enable());  // again: same entry
  EXPECT_TRUE(IsEnabled());

  EXPECT_FALSE(Disable());
  EXPECT_FALSE(IsEnabled());
  EXPECT_FALSE(stdfs::exists(entry));
  EXPECT_FALSE(Disable()) << "disabling twice is no error";
}

TEST(Autostart, FallsBackToHomeConfig) {
  testing::TempDir dir;
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(*EntryPath(), dir.path() / ".config" / "autostart" / "WendroClient.desktop");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored
  EXPECT_EQ(*EntryPath(), dir.path() / ".config" / "autostart" / "WendroClient.desktop");
  ASSERT_FALSE(Enable());
  EXPECT_TRUE(IsEnabled());
}

TEST(Autostart, Failures) {
  testing::TempDir dir;
  // The configuration folder is a file: the folder cannot be made.
  ASSERT_FALSE(fs::WriteFile(dir.path() / "file", "x"));
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "file").c_str(), 1);
  Error e = Enable();
  EXPECT_TRUE(msg(e).starts_with("failed to open registry key: mkdir ")) << msg(e);
  EXPECT_FALSE(IsEnabled());
  EXPECT_FALSE(Disable());

  // The entry's name is taken by a folder: it cannot be written or removed,
  // and a folder is not an enabled entry.
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  // A non-empty folder at the entry's name can be neither unlinked nor replaced by a file.
  stdfs::create_directories(dir.path() / "autostart" / "WendroClient.desktop" / "x");
  EXPECT_FALSE(IsEnabled());
  e = Enable();
  EXPECT_TRUE(msg(e).starts_with("failed to set registry value: ")) << msg(e);
  e = Disable();
  EXPECT_TRUE(msg(e).starts_with("failed to delete registry value: remove ")) << msg(e);
  EXPECT_FALSE(IsEnabled());

  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With both variables unset, HomeDir fails and its message is wrapped with the key prefix.
  e = Enable();
  EXPECT_EQ(msg(e), "failed to open registry key: $HOME is not defined");
  EXPECT_FALSE(IsEnabled());
}

TEST(Autostart, Quoting) {
  struct Case {
    std::string path, exec;
  };
  const Case cases[] = {
      {"/opt/zenuprint/zenuprint", R"("/opt/zenuprint/zenuprint")"},
      {"/home/a b/zenu print", R"("/home/a b/zenu print")"},
      {"/x/\"q\"/$HOME/`id`", R"("/x/\\"q\\"/\\$HOME/\\`id\\`")"},
      {R"(/x\y)", R"("/x\\\\y")"},
      {"/100%/%f", R"("/100%%/%%f")"},
      {"/a\nb\tc", R"("/a\nb\tc")"},
  };
  // Two passes: `/x\y` first gets its backslash escaped inside quotes (`"/x\\y"`), then the file's
  // string escape doubles each backslash, giving four. A newline becomes the two characters \n,
  // and '%' is doubled.
  for (const auto& c : cases) EXPECT_EQ(QuoteExecArg(c.path), c.exec) << c.path;

  // The Run value only wraps the path in quotes; backslashes are not escaped.
  EXPECT_EQ(RunValueData(R"(C:\Program Files\ZenuPrint\ZenuPrint.exe)"),
            R"("C:\Program Files\ZenuPrint\ZenuPrint.exe")");
}

}  // namespace
}  // namespace zenu::autostart
