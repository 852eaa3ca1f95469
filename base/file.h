// File helpers: whole-file reads, atomic replacement, private modes, the home folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zenu::fs {

namespace stdfs = std::filesystem;

// Sentinel found by Is() when a file does not exist.
extern const Error ErrNotExist;

Result<std::string> ReadFile(const stdfs::path& path);

// Replaces path with data so that a crash leaves either the old or the new
// file: a temporary file in the same folder, written, flushed and fsynced, then
// renamed over path (and the folder fsynced). mode applies on POSIX (0600 = private).
Error AtomicWrite(const stdfs::path& path, std::string_view data, unsigned mode = 0600);
// As AtomicWrite, through the given temporary path in the same folder
// (created or truncated), for callers that serialise their own writes and
// want a known name for a leftover after a crash.
Error AtomicWriteVia(const stdfs::path& path, const stdfs::path& tmp, std::string_view data, unsigned mode = 0600);

// Writes in place (create or truncate) with mode on POSIX.
Error WriteFile(const stdfs::path& path, std::string_view data, unsigned mode = 0644);

// Makes path and its missing parents with mode on POSIX; a folder that
// already exists is no error.
Error MkdirAll(const stdfs::path& path, unsigned mode = 0755);

// Whether path is a folder in itself: false for a link to one (and on Windows
// for any reparse point, junctions included), so walks never leave the tree.
bool IsPlainFolder(const stdfs::path& path);

// The user's home folder ($HOME on POSIX, %USERPROFILE% on Windows).
Result<stdfs::path> HomeDir();
// The per-user cache folder ($XDG_CACHE_HOME or ~/.cache; %LocalAppData% on Windows).
Result<stdfs::path> UserCacheDir();

// Error text "<op> <path>: <reason>", the reason as the C library words it
// ("no such file or directory" for a missing one, found again with ErrNotExist).
Error PathError(std::string_view op, const stdfs::path& path, int errnum);

}  // namespace zenu::fs
