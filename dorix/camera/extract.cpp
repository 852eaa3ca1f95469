// Writing out the carried library copy, and the process-wide loader.
#include <random>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/executable.h"
#include "base/file.h"
#include "base/sha256.h"
#include "dorix/camera/camera.h"
#include "dorix_camera_library.h"

namespace dorix::camera {

using zenu::Fail;
using zenu::Result;
namespace stdfs = std::filesystem;

namespace {

// Views the bytes as characters for the hash, without copying them.
std::string_view asChars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whether path is a plain file holding exactly these bytes.
bool holds(const stdfs::path& path, std::uintmax_t size, const std::string& sha256) {
  // symlink_status does not follow links, so a link at path never counts as holding the bytes. The
  // size is compared before hashing, so a wrong-sized file is never read.
  std::error_code ec;
  auto st = stdfs::symlink_status(path, ec);
  if (ec || !stdfs::is_regular_file(st)) return false;
  if (stdfs::file_size(path, ec) != size || ec) return false;
  auto sum = zenu::crypto::Sha256FileHex(path);
  return sum && *sum == sha256;
}

Result<stdfs::path> writeOut(std::span<const std::uint8_t> bytes, const stdfs::path& base) {
  // The full hex digest is compared in holds; its first 12 digits name the folder, so different
  // carried copies get different folders.
  const std::string sha256 = zenu::crypto::Sha256Hex(asChars(bytes));
  if (auto err = zenu::fs::MkdirAll(base, 0700)) return Fail(err);
  const stdfs::path top = base / "dorix";
  const stdfs::path folder = top / sha256.substr(0, 12);
  // Both levels are made private, so a link or another user's folder at either level stops the
  // write-out.
  if (auto err = privateFolder(top)) return Fail(err);
  if (auto err = privateFolder(folder)) return Fail(err);
  const stdfs::path target = folder / kLibraryName;
  // Checked before every load: a copy of the right size but other content
  // is written again, never loaded.
  if (holds(target, bytes.size(), sha256)) return target;

  // A fresh file under a name nobody else can have guessed, then renamed.
  std::random_device rd;
  zenu::Error err;
  // A random 8-hex-digit suffix from one rd() value; createExclusive fails on a taken name. After
  // eight failures the last error is returned.
  for (int attempt = 0; attempt < 8; attempt++) {
    stdfs::path tmp = target;
    tmp += fmt::format(".tmp.{:08x}", rd());
    err = createExclusive(tmp, bytes, 0755);
    if (err) continue;
    std::error_code ec;
    // The copy appears under the target name only once it is complete and synced.
    stdfs::rename(tmp, target, ec);
    if (ec) {
      stdfs::remove(tmp, ec);
      return Fail(zenu::Error::New(fmt::format("rename {}: {}", target.string(), ec.message())));
    }
    // Checked again after the rename, so the path is returned only when the file there hashes as
    // the carried bytes.
    if (!holds(target, bytes.size(), sha256)) {
      return Fail(zenu::Errorf("{}: written copy does not match the carried library", target.string()));
    }
    return target;
  }
  return Fail(err);
}

}  // namespace

Result<stdfs::path> extractEmbedded(std::span<const std::uint8_t> bytes, const stdfs::path& base) {
  auto path = writeOut(bytes, base);
  // Each failure is wrapped with the library's file name, so the message says which extraction
  // failed.
  if (!path) return Fail(zenu::Wrapf(path.error(), "extracting {}", kLibraryName));
  return path;
}

std::span<const std::uint8_t> embeddedLibrary() { return carried::library(); }

Loader& processLoader() {
  // A function-local static: built on the first call, once per process, even with several threads
  // calling at the same time.
  static Loader loader(
      SystemDynLib(), [] { return zenu::fs::ExecutableDir(); },
      []() -> Result<stdfs::path> {
        // With no user cache folder, the system's temporary folder is used as the base instead.
        auto base = zenu::fs::UserCacheDir();
        if (!base) {
          std::error_code ec;
          stdfs::path tmp = stdfs::temp_directory_path(ec);
          if (ec) return Fail(zenu::Error::New("no cache folder and no temporary folder"));
          base = tmp;
        }
        return extractEmbedded(embeddedLibrary(), *base);
      });
  return loader;
}

// These three forward to the single process loader, so every caller shares one load and its
// result.
zenu::Error Load(const stdfs::path& path) { return processLoader().Load(path); }
Result<int> Version() { return processLoader().Version(); }
Result<std::unique_ptr<Device>> Open(std::uint32_t location) { return processLoader().Open(location); }

}  // namespace dorix::camera
