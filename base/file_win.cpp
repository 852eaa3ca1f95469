// File helpers that differ on Windows.
#ifdef _WIN32

#include <windows.h>

#include "base/file.h"

namespace zenu::fs {

bool IsPlainFolder(const stdfs::path& path) {
  // The entry's own attributes: a junction or symbolic link carries the
  // reparse-point flag and is never taken for the folder it leads to.
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace zenu::fs

#endif  // _WIN32
