// The platform seam of the camera binding: loading a shared library and
// looking its exports up, and the two file steps that writing out the carried
// copy needs done safely (a private folder, a file created exclusively).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "base/error.h"

namespace dorix::camera {

class DynLib {
 public:
  virtual ~DynLib() = default;
  // Loads a library. A path with a folder loads that file; a plain name goes
  // through the system's library search. The failure is the system's text.
  virtual zenu::Result<void*> Open(const std::filesystem::path& path) = 0;
  // The address of an export of a library that Open returned; the system's
  // text when there is none.
  virtual zenu::Result<void*> Symbol(void* library, const char* name) = 0;
};

// dlopen here, LoadLibraryExW on Windows.
std::shared_ptr<DynLib> SystemDynLib();

// The file name of the library on this platform.
extern const char* const kLibraryName;

// Makes dir (its parent must exist) or takes the existing one, and makes sure
// that it is a real folder, not a link, owned by this user and closed to
// everyone else (0700).
zenu::Error privateFolder(const std::filesystem::path& dir);

// Creates path, which must not exist yet, and writes bytes to it (flushed to
// disk); the mode applies on POSIX. A half-written file is removed.
zenu::Error createExclusive(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                            unsigned mode);

}  // namespace dorix::camera
