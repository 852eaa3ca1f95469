/*
 * Keeps the process log in two places: each line written through RingWriter is parsed into an
 * Entry and stored in a bounded in-memory ring, then appended to a size-rotating file once Init
 * has made the folder. The ring numbers lines with a running total, so a poller can fetch
 * everything after a cursor with GetSince. RotatingFile's Impl writes under one mutex and renames
 * the file with a UTC millisecond stamp when the next block would pass maxBytes. The rename wakes
 * a background thread that deletes surplus backups and gzips the rest, and WaitIdle and FlushFile
 * block until that thread is idle. Package state is a leaked singleton whose shared mutex lets
 * writers copy the file pointer without holding the lock while they write.
 */
#include "agent/applog/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace zenu::applog {

namespace stdfs = std::filesystem;

void Entry::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("time", Time).Field("level", Level).Field("message", Message).EndObject();
}

// Cuts the line at the fixed 19-character timestamp. After it, "[INFO]" and "[WARN]" take 6
// characters and the level is the 4 letters inside the brackets, while "[ERROR]" takes 7. Anything
// else, such as "[DEBUG] detail", stays whole as an INFO message with its tag kept.
Entry parseLine(std::string_view line) {
  // A 19-character line such as "1234567890123456789" is shorter than a stamp plus one character,
  // so it keeps no time and becomes an INFO message.
  if (line.size() < 20) return Entry{"", "INFO", std::string(line)};
  Entry e;
  e.Time = std::string(line.substr(0, 19));
  std::string_view rest = TrimSpace(line.substr(19));
  auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
  if (starts("[INFO]") || starts("[WARN]")) {
    // For "[WARN]  careful ", substr(1, 4) gives "WARN", and the text after position 6 is trimmed
    // to "careful".
    e.Level = std::string(rest.substr(1, 4));
    e.Message = std::string(TrimSpace(rest.substr(6)));
  } else if (starts("[ERROR]")) {
    e.Level = "ERROR";
    e.Message = std::string(TrimSpace(rest.substr(7)));
  } else {
    e.Level = "INFO";
    e.Message = std::string(rest);
  }
  return e;
}

// The buffer grows by push_back until it holds cap_ entries. After that, each entry overwrites the
// slot at head_ and moves head_ on, so head_ always names the oldest entry. total_ counts every
// call, including those whose entries were later overwritten.
void Ring::Add(Entry e) {
  std::unique_lock lk(mu_);
  if (buf_.size() < cap_) {
    buf_.push_back(std::move(e));
  } else {
    buf_[head_] = std::move(e);
    head_ = (head_ + 1) % cap_;
  }
  ++total_;
}

std::pair<std::vector<Entry>, int64_t> Ring::GetSince(int64_t cursor) const {
  std::shared_lock lk(mu_);
  std::vector<Entry> out;
  int64_t held = static_cast<int64_t>(buf_.size());
  int64_t first = total_ - held;  // number of the oldest line held
  if (cursor < 0) cursor = 0;
  // A cursor at or past the total, for example 9999, yields no entries plus the current total,
  // which the caller can use as its next cursor.
  if (cursor >= total_) return {out, total_};
  int64_t from = std::max(cursor, first);
  out.reserve(static_cast<size_t>(total_ - from));
  for (int64_t n = from; n < total_; ++n) {
    size_t idx = (head_ + static_cast<size_t>(n - first)) % buf_.size();
    out.push_back(buf_[idx]);
  }
  return {out, total_};
}

// ---- Rotating file ----

struct RotatingFile::Impl {
  Options opt;
  std::mutex mu;  // guards fd and size
  int fd = -1;
  int64_t size = 0;

  // Background compression and clean-up.
  std::mutex millMu;
  std::condition_variable millCv;
  // Set by rotate and cleared when the mill thread takes the work. millBusy is true while millOnce
  // runs outside the lock, and waitIdle waits until both are false.
  bool millPending = false;
  bool millBusy = false;
  bool stopping = false;
  std::thread mill;

  // The mill thread starts with the object and runs millLoop until the destructor sets stopping.
  explicit Impl(Options o) : opt(std::move(o)) {
    mill = std::thread([this] { millLoop(); });
  }

  // stopping is set under millMu before the join. millLoop returns only when no pass is pending,
  // so a rotation flagged just before destruction is still milled.
  ~Impl() {
    {
      std::lock_guard lk(millMu);
      stopping = true;
      millCv.notify_all();
    }
    mill.join();
    if (fd >= 0) ::close(fd);
  }

  std::string stem() const { return opt.path.stem().string(); }
  std::string ext() const { return opt.path.extension().string(); }

  // Runs on the first write, when no descriptor is open. A missing file or a failed open starts a
  // new file, and an existing file that cannot take the next block is rotated first. Otherwise the
  // file is appended to, with size taken from stat. Example: an existing 4-byte file, maxBytes 10
  // and a 6-byte block make 10, which is not over 10, so the block is appended.
  zenu::Error openExisting(size_t next) {
    struct stat st {};
    if (::stat(opt.path.c_str(), &st) != 0) return openNew();
    if (st.st_size + static_cast<int64_t>(next) > opt.maxBytes) return rotate();
    fd = ::open(opt.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return openNew();
    size = st.st_size;
    return {};
  }

  zenu::Error openNew() {
    if (zenu::Error e = fs::MkdirAll(opt.path.parent_path(), 0755)) return e;
    // O_TRUNC matters only when the path is missing, unopenable, or has just been renamed away by
    // rotate.
    fd = ::open(opt.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fs::PathError("open", opt.path, errno);
    size = 0;
    return {};
  }

  zenu::Error rotate() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    // Offset 0 gives UTC. At 2026-01-02T03:04:07.123Z, "zenuprint.log" is renamed to
    // "zenuprint-2026-01-02T03-04-07.123.log", whose 23-character stamp is what backups() accepts.
    CivilTime t = ToCivil(opt.clock->Now(), 0);
    std::string name = fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem(), t.year, t.month,
                                   t.day, t.hour, t.minute, t.second, t.nanos / 1000000, ext());
    std::error_code ec;
    if (stdfs::exists(opt.path, ec)) {
      // On failure fd stays -1, so the next write goes through openExisting again.
      if (::rename(opt.path.c_str(), (opt.path.parent_path() / name).c_str()) != 0) {
        return fs::PathError("rename", opt.path, errno);
      }
    }
    zenu::Error e = openNew();
    {
      // The mill is flagged even when openNew failed, because the rename has already produced a
      // backup.
      std::lock_guard lk(millMu);
      millPending = true;
      millCv.notify_all();
    }
    return e;
  }

  // Runs under mu, so concurrent blocks never interleave. A block larger than maxBytes is refused
  // with 0 written and no rotation. Rotation happens when size+n would exceed maxBytes, so a file
  // can fill to exactly maxBytes. The loop continues after EINTR and partial writes; on an error,
  // size counts only the bytes already written.
  std::pair<size_t, zenu::Error> write(std::string_view block) {
    std::lock_guard lk(mu);
    auto n = static_cast<int64_t>(block.size());
    if (n > opt.maxBytes) {
      return {0, Errorf("write length {} exceeds maximum file size {}", n, opt.maxBytes)};
    }
    if (fd < 0) {
      if (zenu::Error e = openExisting(block.size())) return {0, e};
    } else if (size + n > opt.maxBytes) {
      if (zenu::Error e = rotate()) return {0, e};
    }
    size_t done = 0;
    while (done < block.size()) {
      ssize_t w = ::write(fd, block.data() + done, block.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        size += static_cast<int64_t>(done);
        return {done, fs::PathError("write", opt.path, errno)};
      }
      done += static_cast<size_t>(w);
    }
    size += n;
    return {done, {}};
  }

  // Old copies: "<stem>-<stamp><ext>" or the same plus ".gz", newest first by stamp.
  std::vector<stdfs::path> backups() const {
    // Accepts only "<stem>-<stamp><ext>" or the same plus ".gz", where the stamp is 23 characters
    // with 'T' at index 10. Because every stamp field is zero-padded, descending string order is
    // newest first.
    std::vector<std::pair<std::string, stdfs::path>> found;
    std::error_code ec;
    std::string prefix = stem() + "-";
    for (const auto& ent : stdfs::directory_iterator(opt.path.parent_path(), ec)) {
      std::string fname = ent.path().filename().string();
      if (fname.rfind(prefix, 0) != 0) continue;
      std::string rest = fname.substr(prefix.size());
      std::string stamp;
      if (rest.size() > ext().size() + 3 && rest.ends_with(ext() + ".gz")) {
        stamp = rest.substr(0, rest.size() - ext().size() - 3);
      } else if (rest.ends_with(ext())) {
        stamp = rest.substr(0, rest.size() - ext().size());
      } else {
        continue;
      }
      if (stamp.size() != 23 || stamp[10] != 'T') continue;
      found.emplace_back(stamp, ent.path());
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<stdfs::path> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }

  // Reads the whole source into memory and writes one gzip stream. On any failure the partial .gz
  // is deleted and the source kept; on success the source is removed. An empty source counts as
  // written.
  static bool gzipFile(const stdfs::path& src, const stdfs::path& dst) {
    auto data = fs::ReadFile(src);
    if (!data) return false;
    gzFile gz = gzopen(dst.c_str(), "wb");
    if (gz == nullptr) return false;
    bool ok = data->empty() ||
              gzwrite(gz, data->data(), static_cast<unsigned>(data->size())) == static_cast<int>(data->size());
    ok = gzclose(gz) == Z_OK && ok;
    if (!ok) {
      ::unlink(dst.c_str());
      return false;
    }
    ::unlink(src.c_str());
    return true;
  }

  // Deletes every backup after the newest maxBackups, then, if compress is set, gzips the kept
  // ones not yet ending in ".gz". In the test, four rotations with maxBackups 3 drop the oldest
  // and gzip the other three.
  void millOnce() {
    auto all = backups();
    for (size_t i = opt.maxBackups; i < all.size(); ++i) ::unlink(all[i].c_str());
    if (!opt.compress) return;
    for (size_t i = 0; i < std::min(all.size(), opt.maxBackups); ++i) {
      if (all[i].extension() != ".gz") gzipFile(all[i], stdfs::path(all[i].string() + ".gz"));
    }
  }

  // millOnce runs with millMu released, so rotate can flag another pass meanwhile. Several
  // rotations during one pass collapse into a single further pass. The notify after each pass
  // wakes waitIdle.
  void millLoop() {
    std::unique_lock lk(millMu);
    for (;;) {
      millCv.wait(lk, [&] { return millPending || stopping; });
      if (!millPending && stopping) return;
      millPending = false;
      millBusy = true;
      lk.unlock();
      millOnce();
      lk.lock();
      millBusy = false;
      millCv.notify_all();
    }
  }

  // Returns once no pass is pending or running. A rotation after it returns can start a new pass.
  void waitIdle() {
    std::unique_lock lk(millMu);
    millCv.wait(lk, [&] { return !millPending && !millBusy; });
  }
};

RotatingFile::RotatingFile(Options o) : impl_(std::make_unique<Impl>(std::move(o))) {}
RotatingFile::~RotatingFile() = default;
std::pair<size_t, zenu::Error> RotatingFile::Write(std::string_view block) { return impl_->write(block); }
void RotatingFile::WaitIdle() { impl_->waitIdle(); }

// ---- Package state ----

namespace {

// ring has its own lock; mu covers only initialised and file.
struct State {
  Ring ring;
  std::shared_mutex mu;  // guards initialised and file
  bool initialised = false;
  std::shared_ptr<RotatingFile> file;
};

State& state() {
  static State* s = new State();  // leaked: written to by every task until exit
  return *s;
}

class RingWriterImpl final : public log::Writer {
 public:
  // Trailing newlines are stripped for the ring only; the file receives the block as given. A
  // block of only newlines goes to neither. The file pointer is copied under a shared lock and the
  // write happens outside it. File errors are dropped and the whole block is always reported
  // written.
  std::pair<size_t, zenu::Error> Write(std::string_view block) override {
    std::string_view text = block;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty()) return {block.size(), {}};
    State& s = state();
    s.ring.Add(parseLine(text));
    std::shared_ptr<RotatingFile> file;
    {
      std::shared_lock lk(s.mu);
      file = s.file;
    }
    if (file) (void)file->Write(block);
    return {block.size(), {}};
  }
};

}  // namespace

// initialised is set before MkdirAll, so a folder that fails is not retried and the agent runs
// without a file. The file uses RotatingFile's default limits.
void Init(const stdfs::path& folder) {
  State& s = state();
  zenu::Error failed;
  {
    std::unique_lock lk(s.mu);
    if (s.initialised) return;
    s.initialised = true;
    failed = fs::MkdirAll(folder, 0755);
    if (!failed) {
      s.file = std::make_shared<RotatingFile>(RotatingFile::Options{.path = folder / "zenuprint.log"});
    }
  }
  // Logged with the lock released, so the ring's own writer can never wait on it.
  if (failed) log::Printf("[WARN] applog: could not create log dir {}: {}", folder.string(), failed);
}

std::shared_ptr<log::Writer> RingWriter() { return std::make_shared<RingWriterImpl>(); }

std::pair<std::vector<Entry>, int64_t> GetSince(int64_t cursor) { return state().ring.GetSince(cursor); }

// When HomeDir fails, the base is empty and the result is the relative path
// ".zenuprint/logs/zenuprint.log".
stdfs::path LogFilePath() {
  auto home = fs::HomeDir();
  stdfs::path base = home ? *home : stdfs::path();
  return base / ".zenuprint" / "logs" / "zenuprint.log";
}

// Does nothing before Init or when the folder could not be made, since file is then null.
void FlushFile() {
  State& s = state();
  std::shared_ptr<RotatingFile> file;
  {
    std::shared_lock lk(s.mu);
    file = s.file;
  }
  if (file) file->WaitIdle();
}

}  // namespace zenu::applog
