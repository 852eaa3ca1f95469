/*
 * Implements the loader seam and the two file steps on POSIX. PosixDynLib wraps dlopen and dlsym
 * under one lock so each failure's dlerror text is read before another call can clear it.
 * privateFolder makes or takes a folder, then checks and tightens it through a descriptor opened
 * without following links. createExclusive creates a file that must not exist yet, writes it in
 * full, sets its mode, syncs it and removes it on any failure.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/file.h"
#include "dorix/camera/dynlib.h"

namespace dorix::camera {

using zenu::Error;
using zenu::Errorf;
using zenu::Fail;
using zenu::Result;

const char* const kLibraryName = "libdorix.so";

namespace {

// dlerror's text is per thread but a second caller may clear it between our
// call and the read: loads are rare, so one lock keeps the pair together.
std::mutex dlMu;

class PosixDynLib final : public DynLib {
 public:
  Result<void*> Open(const std::filesystem::path& path) override {
    std::lock_guard lock(dlMu);
    ::dlerror();
    // dlerror was cleared just above, so any text read below belongs to this dlopen. RTLD_NOW
    // resolves every symbol now, so a missing dependency fails here and not at a later call;
    // RTLD_LOCAL keeps the library's symbols away from later loads.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = ::dlerror();
      // dlerror can give null, so a built text names the path instead.
      return Fail(Error::New(why ? why : "dlopen " + path.string() + ": failed"));
    }
    return h;
  }

  Result<void*> Symbol(void* library, const char* name) override {
    std::lock_guard lock(dlMu);
    ::dlerror();
    void* p = ::dlsym(library, name);
    if (p == nullptr) {
      const char* why = ::dlerror();
      return Fail(Error::New(why ? why : std::string("dlsym ") + name + ": not found"));
    }
    return p;
  }
};

}  // namespace

std::shared_ptr<DynLib> SystemDynLib() { return std::make_shared<PosixDynLib>(); }

Error privateFolder(const std::filesystem::path& dir) {
  // EEXIST takes the existing folder; the checks below then decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return zenu::fs::PathError("mkdir", dir, errno);
  // Opened without following a link, so the checks and the mode change apply
  // to the folder itself and not to whatever a link points at.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Errorf("{}: not a folder of its own (a link?)", dir.string());
    return zenu::fs::PathError("open", dir, errno);
  }
  struct stat st{};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = zenu::fs::PathError("stat", dir, errno);
  } else if (st.st_uid != ::geteuid()) {
    err = Errorf("{}: owned by user {}, not by this user", dir.string(), st.st_uid);
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    err = zenu::fs::PathError("chmod", dir, errno);
  }
  ::close(fd);
  return err;
}

Error createExclusive(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode) {
  // O_EXCL with O_NOFOLLOW fails on any existing name, a link included. The mode given here is cut
  // by the umask, which is why fchmod sets it again below.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return zenu::fs::PathError("open", path, errno);
  Error err;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0 && !err) {
    ssize_t n = ::write(fd, p, left);
    // A write interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 would loop forever, so it is reported as EIO.
      err = zenu::fs::PathError("write", path, n < 0 ? errno : EIO);
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (!err && ::fchmod(fd, mode) != 0) err = zenu::fs::PathError("chmod", path, errno);
  if (!err && ::fsync(fd) != 0) err = zenu::fs::PathError("sync", path, errno);
  // A close failure is reported only when nothing failed before it.
  if (::close(fd) != 0 && !err) err = zenu::fs::PathError("close", path, errno);
  // Any failure removes the file, so no half-written copy is left at path.
  if (err) ::unlink(path.c_str());
  return err;
}

}  // namespace dorix::camera
