// Test helpers for the binding: a DynLib over the system's loader that records
// what is loaded and looked up and can hide exports, and a private folder
// holding a fresh copy of the built libdorix.so (each copy loads as a library
// of its own, so each test starts with fresh library state) with the simulated
// camera's scenario.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dorix/camera/camera.h"
#include "testing/tempdir.h"

namespace dorix::camera::testing {

class RecordingDynLib : public DynLib {
 public:
  zenu::Result<void*> Open(const std::filesystem::path& path) override {
    {
      std::lock_guard lock(mu);
      opened.push_back(path);
    }
    // The plain name would search the system: this machine has no such
    // library installed, and a test must not depend on whether it has.
    if (!path.has_parent_path()) return zenu::Fail(zenu::Error::New(path.string() + ": not on the search path"));
    return real->Open(path);
  }
  zenu::Result<void*> Symbol(void* library, const char* name) override {
    {
      std::lock_guard lock(mu);
      looked.push_back(name);
      if (hidden.contains(name)) return zenu::Fail(zenu::Error::New(std::string("undefined symbol: ") + name));
      if (auto it = replaced.find(name); it != replaced.end()) return it->second;
    }
    return real->Symbol(library, name);
  }

  std::vector<std::filesystem::path> Opened() {
    std::lock_guard lock(mu);
    return opened;
  }
  std::vector<std::string> Looked() {
    std::lock_guard lock(mu);
    return looked;
  }

  std::set<std::string> hidden;
  std::map<std::string, void*> replaced;

 private:
  std::shared_ptr<DynLib> real = SystemDynLib();
  std::mutex mu;
  std::vector<std::filesystem::path> opened;
  std::vector<std::string> looked;
};

// A folder standing for the executable's, with a fresh copy of the library
// beside the "executable", and DORIX_SIM_SCENARIO set for it.
class LibraryFolder {
 public:
  explicit LibraryFolder(const std::string& scenarioJson = "") {
    std::filesystem::copy_file(DORIX_SO_PATH, dir.path() / kLibraryName);
    if (scenarioJson.empty()) {
      ::unsetenv("DORIX_SIM_SCENARIO");
    } else {
      auto scenario = dir.path() / "scenario.json";
      std::ofstream(scenario) << scenarioJson;
      ::setenv("DORIX_SIM_SCENARIO", scenario.c_str(), 1);
    }
  }
  ~LibraryFolder() { ::unsetenv("DORIX_SIM_SCENARIO"); }

  const std::filesystem::path& path() const { return dir.path(); }
  Loader::PathFn exeDir() const {
    return [p = dir.path()]() -> zenu::Result<std::filesystem::path> { return p; };
  }

 private:
  zenu::testing::TempDir dir;
};

}  // namespace dorix::camera::testing
