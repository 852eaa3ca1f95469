// A temporary folder removed with its contents when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace zenu::testing {

class TempDir {
 public:
  // Without mkdtemp, up to 100 random names are tried, and the process aborts if none could be
  // created.
  TempDir() {
#ifdef _WIN32
    // No mkdtemp: try fresh random names until one is created.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() / ("zenu-test-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
    }
    if (path_.empty()) std::abort();
#else
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer; any failure aborts, so
    // path_ is never empty.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zenu-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) std::abort();
    path_ = p;
#endif
  }
  // Owner permissions are restored first so that a test which made the folder unwritable does not
  // block its removal; errors are ignored.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zenu::testing
