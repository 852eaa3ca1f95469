// Finding, writing out and loading the library, over the real libdorix.so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/executable.h"
#include "base/file.h"
#include "base/sha256.h"
#include "dorix/camera/camera.h"
#include "dorix/camera/test_support.h"
#include "testing/tempdir.h"

namespace dorix::camera {
namespace {

namespace stdfs = std::filesystem;
using testing::LibraryFolder;
using testing::RecordingDynLib;

// SHA-256 of the library bytes carried in the binary. The cache folder name and the final file
// check are both derived from it, so any change to the carried bytes moves the expected cache
// path.
std::string carriedSha() {
  auto b = embeddedLibrary();
  return zenu::crypto::Sha256Hex({reinterpret_cast<const char*>(b.data()), b.size()});
}

// Expected write-out location: base/dorix/<first 12 hex digits of the carried digest>/<library
// name>. The tests compare against this exact layout, so extractEmbedded and this helper must
// agree on it.
stdfs::path cachedCopy(const stdfs::path& base) { return base / "dorix" / carriedSha().substr(0, 12) / kLibraryName; }

// Uses stat, which follows links. A failed stat is recorded as a test failure and returns the
// zeroed inode. Comparing inodes tells a reused file from one that was replaced by a new file.
ino_t inodeOf(const stdfs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Uses lstat, so a link reports its own permission bits rather than its target's. Only the rwx
// bits (mask 0777) are kept.
unsigned modeOf(const stdfs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Loader, CarriesTheBuiltLibrary) {
  auto carried = embeddedLibrary();
  auto built = zenu::fs::ReadFile(DORIX_SO_PATH);
  ASSERT_TRUE(built) << built.error();
  // Sizes are asserted equal first, so the memcmp below never reads past the shorter buffer.
  ASSERT_EQ(carried.size(), built->size());
  EXPECT_EQ(std::memcmp(carried.data(), built->data(), carried.size()), 0);
}

// Where the one load comes from, and that a failure ends the search.
TEST(Loader, SearchOrder) {
  // The copy beside the executable: removed, left as the valid copy LibraryFolder makes, or
  // overwritten with text that cannot load.
  enum Beside { kNone, kGood, kBroken };
  enum Cache { kUsable, kLinked, kNoExtract };
  enum Expect { kFromBeside, kFromCache, kPlainName };
  struct Case {
    const char* name;
    Beside beside;
    bool exeDirKnown;
    Cache cache;
    Expect from;
    bool loads;
  };
  // In each row exactly one path is opened. The fourth row has a good copy beside the executable,
  // but the executable's folder is unknown, so the search skips straight to the carried copy.
  const Case cases[] = {
      {"a copy beside the executable loads", kGood, true, kUsable, kFromBeside, true},
      {"a broken copy beside ends the search", kBroken, true, kUsable, kFromBeside, false},
      {"nothing beside: the carried copy", kNone, true, kUsable, kFromCache, true},
      {"no executable folder: the carried copy", kGood, false, kUsable, kFromCache, true},
      {"a linked cache folder: the plain name", kNone, true, kLinked, kPlainName, false},
      {"nothing carried: the plain name", kNone, true, kNoExtract, kPlainName, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryFolder exe;
    zenu::testing::TempDir cache, elsewhere;
    // LibraryFolder always places a valid copy, so kNone has to delete it and kBroken truncates it
    // to plain text.
    if (c.beside == kNone) stdfs::remove(exe.path() / kLibraryName);
    if (c.beside == kBroken) std::ofstream(exe.path() / kLibraryName, std::ios::trunc) << "not a library";
    // A link stands where the cache's dorix folder would be created. Write-out must refuse it,
    // leaving only the plain name to try.
    if (c.cache == kLinked) stdfs::create_directory_symlink(elsewhere.path(), cache.path() / "dorix");

    auto dynlib = std::make_shared<RecordingDynLib>();
    int extracts = 0;
    // Left empty for kNoExtract, so the loader has no carried copy to fall back on.
    Loader::PathFn extract;
    if (c.cache != kNoExtract) {
      extract = [&]() {
        extracts++;
        return extractEmbedded(embeddedLibrary(), cache.path());
      };
    }
    Loader::PathFn exeDir = exe.exeDir();
    // Stands for a system where the executable's folder cannot be found; the copy beside it is
    // then never considered.
    if (!c.exeDirKnown) exeDir = [] { return zenu::Result<stdfs::path>(zenu::Fail(zenu::Error::New("no /proc"))); };
    Loader loader(dynlib, exeDir, extract);

    // Version is the first call here and triggers the single load.
    auto version = loader.Version();
    stdfs::path want = c.from == kFromBeside  ? exe.path() / kLibraryName
                       : c.from == kFromCache ? cachedCopy(cache.path())
                                              : stdfs::path(kLibraryName);
    EXPECT_EQ(loader.LoadedPath(), want);
    EXPECT_EQ(dynlib->Opened(), std::vector<stdfs::path>{want}) << "one candidate only";
    // Worked by row: a good or broken copy beside stops the search before extraction, so 0.
    // Without an extract function it is 0. Every other row extracts once, including the linked
    // folder where extraction runs and fails.
    EXPECT_EQ(extracts, c.from == kFromBeside ? 0 : c.cache == kNoExtract ? 0 : 1);
    if (c.loads) {
      ASSERT_TRUE(version) << version.error();
      EXPECT_EQ(*version, DORIX_VERSION);
    } else {
      ASSERT_FALSE(version);
      // The one result is final: no second attempt, the same error.
      auto again = loader.Open(0);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), version.error());
      EXPECT_EQ(dynlib->Opened().size(), 1u);
    }
    if (c.cache == kLinked) {
      EXPECT_TRUE(stdfs::is_empty(elsewhere.path())) << "nothing written through the link";
    }
  }
}

TEST(Loader, WriteOutIsPrivateReusedAndRewritten) {
  zenu::testing::TempDir base;
  const stdfs::path target = cachedCopy(base.path());
  auto carried = embeddedLibrary();
  auto sameAsCarried = [&] {
    auto got = zenu::fs::ReadFile(target);
    return got && got->size() == carried.size() && std::memcmp(carried.data(), got->data(), carried.size()) == 0;
  };

  // The first write-out creates both folder levels with mode 0700 and returns the target path.
  auto first = extractEmbedded(carried, base.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, target);
  EXPECT_TRUE(sameAsCarried());
  EXPECT_EQ(modeOf(base.path() / "dorix"), 0700u);
  EXPECT_EQ(modeOf(target.parent_path()), 0700u);
  const ino_t written = inodeOf(target);

  auto second = extractEmbedded(carried, base.path());
  ASSERT_TRUE(second) << second.error();
  // An unchanged inode shows a matching file is left in place, not rewritten.
  EXPECT_EQ(inodeOf(target), written) << "a good copy is used as it is";

  struct Case {
    const char* name;
    std::string content;
  };
  // The second plant matches in size but not in content, so a size check alone cannot accept it.
  const Case plants[] = {
      {"another size", "short"},
      {"planted content of the right size", std::string(carried.size(), 'x')},
  };
  for (const Case& c : plants) {
    SCOPED_TRACE(c.name);
    stdfs::remove(target);
    std::ofstream(target, std::ios::binary) << c.content;
    const ino_t planted = inodeOf(target);
    auto again = extractEmbedded(carried, base.path());
    ASSERT_TRUE(again) << again.error();
    // A new inode means the bad file was replaced by a new file, not patched in place.
    EXPECT_NE(inodeOf(target), planted);
    EXPECT_TRUE(sameAsCarried());
    // Only the library itself may remain in the folder after the rewrite.
    for (const auto& e : stdfs::directory_iterator(target.parent_path())) {
      EXPECT_EQ(e.path().filename(), kLibraryName) << "no temporary file left";
    }
  }

  // A folder opened to others (an older version's 0755) is closed again.
  ASSERT_EQ(::chmod(target.parent_path().c_str(), 0755), 0);
  // Running write-out again over the existing copy also restores 0700 on its folder.
  ASSERT_TRUE(extractEmbedded(carried, base.path()));
  EXPECT_EQ(modeOf(target.parent_path()), 0700u);
}

TEST(Loader, WriteOutFailuresNameTheFile) {
  zenu::testing::TempDir base, elsewhere;
  const std::string sha12 = carriedSha().substr(0, 12);
  stdfs::create_directories(base.path() / "dorix");
  // The digest-named folder is a link to elsewhere. Write-out must fail, and its error must start
  // with "extracting <name>: ".
  stdfs::create_directory_symlink(elsewhere.path(), base.path() / "dorix" / sha12);
  auto got = extractEmbedded(embeddedLibrary(), base.path());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().String().starts_with(std::string("extracting ") + kLibraryName + ": ")) << got.error();
  EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));

  // A file where the folder should be.
  zenu::testing::TempDir other;
  // A regular file occupies base/dorix, so the folder cannot be made there.
  std::ofstream(other.path() / "dorix") << "x";
  EXPECT_FALSE(extractEmbedded(embeddedLibrary(), other.path()));
}

TEST(Loader, LoadKeepsTheFirstPath) {
  LibraryFolder first, second;
  auto dynlib = std::make_shared<RecordingDynLib>();
  Loader loader(dynlib, first.exeDir(), nullptr);
  const stdfs::path a = first.path() / kLibraryName, b = second.path() / kLibraryName;
  // Load returns an error value that is false on success. Loading the same path again is also
  // accepted.
  EXPECT_FALSE(loader.Load(a));
  EXPECT_FALSE(loader.Load(a)) << "the same path again";
  auto other = loader.Load(b);
  ASSERT_TRUE(other);
  // A different path is refused, and the message names the first path.
  EXPECT_EQ(other.String(), "libdorix already loaded from " + a.string());
  auto v = loader.Version();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(dynlib->Opened(), std::vector<stdfs::path>{a});

  // A failed Load is the one result for every later call, whatever the path.
  zenu::testing::TempDir empty;
  Loader failing(std::make_shared<RecordingDynLib>(), first.exeDir(), nullptr);
  // The folder is empty, so opening this path fails, and that failure is returned from then on.
  auto err = failing.Load(empty.path() / kLibraryName);
  ASSERT_TRUE(err);
  EXPECT_EQ(failing.Load(a), err);
  EXPECT_EQ(failing.Version().error(), err);
}

TEST(Loader, RequiredExportsInOrderOptionalOnesMayBeMissing) {
  const std::vector<std::string> order = {
      "dorix_version",   "dorix_list",        "dorix_open",        "dorix_close",
      "dorix_get_info",  "dorix_chip",        "dorix_read_eeprom", "dorix_read_calibration",
      "dorix_start",     "dorix_read_frame",  "dorix_stop",        "dorix_last_error",
      "dorix_sensor_read", "dorix_set_integration"};
  {
    LibraryFolder exe;
    auto dynlib = std::make_shared<RecordingDynLib>();
    Loader loader(dynlib, exe.exeDir(), nullptr);
    ASSERT_TRUE(loader.Version());
    EXPECT_EQ(dynlib->Looked(), order);
  }
  {
    LibraryFolder exe;
    auto dynlib = std::make_shared<RecordingDynLib>();
    // dorix_chip is the sixth name in order. Lookup stops at that first failure, so exactly six
    // names are looked up and dorix_stop is never reached.
    dynlib->hidden = {"dorix_chip", "dorix_stop"};
    Loader loader(dynlib, exe.exeDir(), nullptr);
    auto v = loader.Version();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().String(), "undefined symbol: dorix_chip");
    EXPECT_EQ(dynlib->Looked(), std::vector<std::string>(order.begin(), order.begin() + 6));
  }
}

TEST(Loader, ConcurrentFirstCallsLoadOnce) {
  LibraryFolder exe;
  auto dynlib = std::make_shared<RecordingDynLib>();
  Loader loader(dynlib, exe.exeDir(), nullptr);
  std::atomic<int> good{0};
  {
    // The jthreads join when this block ends, so all six calls are finished before good is read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 6; i++) {
      callers.emplace_back([&] {
        if (auto v = loader.Version(); v && *v == DORIX_VERSION) good++;
      });
    }
  }
  EXPECT_EQ(good.load(), 6);
  EXPECT_EQ(dynlib->Opened().size(), 1u);
}

// The program as shipped: nothing beside the executable, so the carried copy
// is written to a private cache folder, checked and loaded.
TEST(Loader, ProcessLoaderWritesOutTheCarriedCopy) {
  auto exeDir = zenu::fs::ExecutableDir();
  ASSERT_TRUE(exeDir);
  // The process-wide loader searches beside the real test program first; a copy there would bypass
  // the write-out this test checks.
  ASSERT_FALSE(stdfs::exists(*exeDir / kLibraryName)) << "this test needs nothing beside the test program";
  zenu::testing::TempDir cache;
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  ::unsetenv("DORIX_SIM_SCENARIO");

  auto v = Version();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, 256);
  const stdfs::path target = cachedCopy(cache.path());
  // The process loader must have opened the copy written under the cache set in XDG_CACHE_HOME.
  EXPECT_EQ(processLoader().LoadedPath(), target);
  EXPECT_EQ(modeOf(target.parent_path()), 0700u);
  EXPECT_EQ(zenu::crypto::Sha256FileHex(target).value_or(""), carriedSha());

  auto dev = Open(0);
  ASSERT_TRUE(dev) << dev.error();
  auto inf = (*dev)->Info();
  ASSERT_TRUE(inf) << inf.error();
  EXPECT_EQ(inf->VendorID, 0x2222);
  EXPECT_EQ(inf->ProductID, 0x0002);
  ASSERT_FALSE((*dev)->Start(1280, 960, 0));
  // 1280 × 2 × 960 = 2,457,600 bytes. The read must report filling all of them.
  std::vector<std::uint8_t> frame(1280 * 2 * 960);
  auto got = (*dev)->ReadFrame(frame, std::chrono::seconds(5));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Bytes, frame.size());
  EXPECT_EQ(got->Width, 1280u);
  (*dev)->Close();
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace dorix::camera
