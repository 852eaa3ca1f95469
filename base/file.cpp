/*
 * POSIX file helpers over raw descriptors: reads and writes retry on EINTR and loop until every
 * byte has moved. Failures become PathError texts, and a missing file also matches ErrNotExist.
 * Atomic replacement writes a temporary file beside the target, syncs it, renames it over the
 * target and then syncs the folder.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace zenu::fs {

const Error ErrNotExist = Error::New("file does not exist");

Error PathError(std::string_view op, const stdfs::path& path, int errnum) {
  // Example: PathError("open", "/a/b", ENOENT) gives "open /a/b: no such file or directory", and
  // Is(err, ErrNotExist) holds for it; any other code gives a plain error with strerror's text.
  std::string reason = errnum == ENOENT ? "no such file or directory" : std::strerror(errnum);
  if (errnum == ENOENT) {
    return Error::Wrapping(fmt::format("{} {}: {}", op, path.string(), reason), ErrNotExist);
  }
  return Error::New(fmt::format("{} {}: {}", op, path.string(), reason));
}

Result<std::string> ReadFile(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read moved no bytes, so it is retried; errno is saved first because close
      // may overwrite it.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

Error writeAll(int fd, std::string_view data, const stdfs::path& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes tmp (opened with flags), syncs it, renames it over path and syncs
// the folder, so a crash leaves the old file or the whole new one.
Error replaceVia(const stdfs::path& path, const stdfs::path& tmp, int flags, std::string_view data, unsigned mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
  if (fd < 0) return PathError("open", tmp, errno);
  Error err = writeAll(fd, data, tmp);
  // fchmod applies mode even to a temporary file that already existed, where open's mode argument
  // has no effect.
  if (!err && ::fchmod(fd, mode) != 0) err = PathError("chmod", tmp, errno);
  if (!err && ::fsync(fd) != 0) err = PathError("sync", tmp, errno);
  // close runs even after an earlier error so the descriptor never leaks; its own error counts
  // only when nothing failed before it.
  if (::close(fd) != 0 && !err) err = PathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = PathError("rename", path, errno);
  // Any failure, the rename's included, removes the temporary file; the target itself is left
  // untouched.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  stdfs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the folder makes the rename itself durable; a failure here is ignored because the new
  // file is already in place.
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Error AtomicWrite(const stdfs::path& path, std::string_view data, unsigned mode) {
  stdfs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // A per-thread generator gives each temporary name 16 random hex digits; with O_EXCL, open fails
  // rather than reuse a name that already exists.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  stdfs::path tmp = dir / fmt::format(".{}.tmp-{:016x}", path.filename().string(), rng());
  return replaceVia(path, tmp, O_EXCL, data, mode);
}

Error AtomicWriteVia(const stdfs::path& path, const stdfs::path& tmp, std::string_view data, unsigned mode) {
  return replaceVia(path, tmp, O_TRUNC, data, mode);
}

Error WriteFile(const stdfs::path& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  Error err = writeAll(fd, data, path);
  if (::close(fd) != 0 && !err) err = PathError("close", path, errno);
  return err;
}

Error MkdirAll(const stdfs::path& path, unsigned mode) {
  std::error_code ec;
  if (stdfs::is_directory(path, ec)) return {};
  stdfs::path cur;
  for (const auto& part : path) {
    cur /= part;
    // Builds the path part by part: for "a/b/c", cur becomes "a", then "a/b", then "a/b/c".
    // Existing folders are skipped, and EEXIST from a racing mkdir is accepted if the entry is a
    // folder.
    if (cur.empty() || stdfs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", cur, errno);
    if (!stdfs::is_directory(cur, ec)) return PathError("mkdir", cur, ENOTDIR);
  }
  return {};
}

bool IsPlainFolder(const stdfs::path& path) {
  struct stat st {};
  // lstat reads the entry itself, so a symbolic link to a folder does not count as a folder.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<stdfs::path> HomeDir() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return Fail(Error::New("$HOME is not defined"));
  return stdfs::path(h);
}

Result<stdfs::path> UserCacheDir() {
  const char* x = std::getenv("XDG_CACHE_HOME");
  if (x != nullptr && *x != '\0') {
    stdfs::path p(x);
    if (!p.is_absolute()) return Fail(Error::New("path in $XDG_CACHE_HOME is relative"));
    return p;
  }
  auto home = HomeDir();
  if (!home) return Fail(Error::New("neither $XDG_CACHE_HOME nor $HOME are defined"));
  return *home / ".cache";
}

}  // namespace zenu::fs
