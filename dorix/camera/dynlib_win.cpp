/*
 * Implements the loader seam and the two file steps on Windows. WinDynLib loads with
 * LoadLibraryExW limited to the system folders, and the library's own folder when the path is
 * absolute. It looks exports up with GetProcAddress, and systemText turns each error code into the
 * system's message. privateFolder refuses only a folder that is a link or not a folder.
 * createExclusive creates a new file, writes it in chunks, flushes it and deletes it on failure;
 * the mode argument is ignored here.
 */
#include <windows.h>

#include <string>

#include <fmt/format.h>

#include "dorix/camera/dynlib.h"

namespace dorix::camera {

using zenu::Error;
using zenu::Errorf;
using zenu::Fail;
using zenu::Result;

const char* const kLibraryName = "dorix.dll";

namespace {

// FormatMessageW allocates the wide buffer itself, and it is freed with LocalFree. The text is
// converted to UTF-8 and stripped of trailing CR, LF and spaces; an empty result becomes "error
// <code>".
std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf != nullptr) {
    // The first call only measures the UTF-8 length; the second writes into the string sized to
    // it.
    int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(len));
    ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  }
  if (buf != nullptr) ::LocalFree(buf);
  if (out.empty()) out = fmt::format("error {}", code);
  return out;
}

class WinDynLib final : public DynLib {
 public:
  Result<void*> Open(const std::filesystem::path& path) override {
    // Neither the library nor what it depends on may come from the current
    // folder or PATH: only the system folders, plus the library's own folder
    // when it is loaded by its full path.
    DWORD flags = LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR needs a fully qualified path, so it is added only for
    // absolute ones; a plain name searches just the default folders.
    if (path.is_absolute()) flags |= LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;
    HMODULE h = ::LoadLibraryExW(path.c_str(), nullptr, flags);
    if (h == nullptr) {
      DWORD code = ::GetLastError();
      return Fail(Errorf("LoadLibraryExW {}: {}", path.string(), systemText(code)));
    }
    return reinterpret_cast<void*>(h);
  }

  Result<void*> Symbol(void* library, const char* name) override {
    FARPROC p = ::GetProcAddress(static_cast<HMODULE>(library), name);
    if (p == nullptr) {
      DWORD code = ::GetLastError();
      return Fail(Errorf("GetProcAddress {}: {}", name, systemText(code)));
    }
    return reinterpret_cast<void*>(p);
  }
};

}  // namespace

std::shared_ptr<DynLib> SystemDynLib() { return std::make_shared<WinDynLib>(); }

Error privateFolder(const std::filesystem::path& dir) {
  // The per-user local application data folder is closed to other users
  // already; what is left to refuse is a folder that is a link or junction.
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return Errorf("mkdir {}: {}", dir.string(), systemText(code));
  }
  DWORD attrs = ::GetFileAttributesW(dir.c_str());
  // A failed attribute read reports the system text for the folder.
  if (attrs == INVALID_FILE_ATTRIBUTES) return Errorf("stat {}: {}", dir.string(), systemText(::GetLastError()));
  // A reparse point covers both symbolic links and junctions.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Errorf("{}: not a folder of its own (a link?)", dir.string());
  }
  return {};
}

Error createExclusive(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned) {
  // CREATE_NEW fails when the name exists. A share mode of 0 keeps any other open out while the
  // file is written.
  HANDLE f = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Errorf("open {}: {}", path.string(), systemText(::GetLastError()));
  Error err;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // WriteFile takes a DWORD length, so at most 1 GiB is passed per call; a 3 GiB buffer would
    // take three calls.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    // A zero-byte write counts as a failure, so the loop cannot spin without progress.
    if (!::WriteFile(f, p, chunk, &written, nullptr) || written == 0) {
      err = Errorf("write {}: {}", path.string(), systemText(::GetLastError()));
      break;
    }
    p += written;
    left -= written;
  }
  if (!err && !::FlushFileBuffers(f)) err = Errorf("sync {}: {}", path.string(), systemText(::GetLastError()));
  ::CloseHandle(f);
  // A failed copy is deleted, so only a complete, flushed file stays at path.
  if (err) ::DeleteFileW(path.c_str());
  return err;
}

}  // namespace dorix::camera
