#include "agent/updater/updater.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "agent/client/api.h"
#include "agent/config/config.h"
#include "base/executable.h"
#include "base/file.h"
#include "base/json_value.h"
#include "base/log.h"
#include "base/process.h"
#include "base/ticker.h"

namespace zenu::updater {

namespace stdfs = std::filesystem;

Error VersionInfo::DecodeJSON(const nlohmann::json& v) {
  if (Error e = json::Field(v, "version", Version)) return e;
  if (Error e = json::Field(v, "mac_url", MacURL)) return e;
  return json::Field(v, "win_url", WindowsURL);
}

std::vector<uint64_t> parseVersion(std::string_view v) {
  std::vector<uint64_t> out;
  for (size_t start = 0;;) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    size_t i = 0;
    while (i < part.size() && (part[i] < '0' || part[i] > '9')) ++i;
    uint64_t n = 0;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
      const uint64_t digit = static_cast<uint64_t>(part[i] - '0');
      // A number too long to hold counts as the largest one.
      if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        n = std::numeric_limits<uint64_t>::max();
      } else {
        n = n * 10 + digit;
      }
    }
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool isNewerVersion(std::string_view candidate, std::string_view current) {
  const std::vector<uint64_t> a = parseVersion(candidate);
  const std::vector<uint64_t> b = parseVersion(current);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return a.size() > b.size();
}

namespace {

// A path's UTF-8 text (the system's narrow form may be another code page).
std::string utf8(const stdfs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// cmd expands "%" inside double quotes in a batch file; "%%" is one "%".
std::string batchPath(const stdfs::path& p) {
  std::string out;
  for (char c : utf8(p)) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

std::string UpdateScript(const stdfs::path& exe, const stdfs::path& newExe) {
  const std::string e = "\"" + batchPath(exe) + "\"";
  const std::string n = "\"" + batchPath(newExe) + "\"";
  std::string s;
  s += "@echo off\n";
  s += "echo Updating ZenuPrint...\n";
  s += "timeout /t 2 /nobreak >nul\n";
  s += "del " + e + "\n";
  s += "if exist " + e + " (\n";
  s += "    timeout /t 1 /nobreak >nul\n";
  s += "    del " + e + "\n";
  s += ")\n";
  s += "move " + n + " " + e + "\n";
  s += "start \"\" " + e + "\n";
  s += "del \"%~f0\"\n";
  return s;
}

namespace {

http::Client::Options clientOptions(Duration timeout) {
  http::Client::Options o;
  o.timeout = timeout;
  return o;
}

Options withDefaults(Options o) {
  if (!o.executablePath) o.executablePath = [] { return fs::ExecutablePath(); };
  if (!o.verifier) o.verifier = platform::NewSignatureVerifier();
  if (!o.launch) {
    o.launch = [](const std::vector<std::string>& argv, const stdfs::path& dir) {
      return proc::StartDetached(argv, dir);
    };
  }
  if (!o.exit) {
    o.exit = [] {
      log::Flush();
      std::_Exit(0);
    };
  }
  return o;
}

int lastErrno() { return errno != 0 ? errno : EIO; }

// The new executable, written as the download arrives so that the update
// never sits in memory whole. The file is made at the first bytes (or at the
// end, for an empty body); anything but Finish removes it again.
class NewExeFile {
 public:
  explicit NewExeFile(stdfs::path path) : path_(std::move(path)) {}
  ~NewExeFile() { Discard(); }
  NewExeFile(const NewExeFile&) = delete;
  NewExeFile& operator=(const NewExeFile&) = delete;

  Error Write(std::string_view data) {
    if (Error err = open()) return err;
    errno = 0;
    if (!out_.write(data.data(), static_cast<std::streamsize>(data.size()))) return fail("write");
    return {};
  }

  // Makes sure the file exists, flushes and closes it; it stays.
  Error Finish() {
    if (Error err = open()) return err;
    errno = 0;
    if (!out_.flush()) return fail("write");
    errno = 0;
    out_.close();
    if (!out_) return fail("close");
    made_ = false;  // kept
    return {};
  }

  // Closes and removes a file made so far.
  void Discard() {
    if (!made_) return;
    made_ = false;
    out_.close();
    std::error_code ec;
    stdfs::remove(path_, ec);
  }

  // The failure that stopped the download, if the file caused it.
  const Error& Failure() const { return failure_; }

 private:
  Error open() {
    if (made_ || failure_) return failure_;
    errno = 0;
    out_.open(path_, std::ios::binary | std::ios::trunc);
    if (!out_) {
      failure_ = Wrap(fs::PathError("open", path_, lastErrno()), "failed to create new exe");
      return failure_;
    }
    made_ = true;
    return {};
  }
  Error fail(const char* op) {
    failure_ = Wrap(fs::PathError(op, path_, lastErrno()), "failed to write new exe");
    Discard();
    return failure_;
  }

  stdfs::path path_;
  std::ofstream out_;
  bool made_ = false;
  Error failure_;
};

}  // namespace

Updater::Updater(Options opts)
    : opts_(withDefaults(std::move(opts))),
      clock_(opts_.clock != nullptr ? opts_.clock : &Clock::Real()),
      checkClient_(clientOptions(opts_.checkTimeout)),
      downloadClient_(checkClient_.WithTimeout(opts_.downloadTimeout)) {}

Updater::~Updater() {
  {
    std::lock_guard lk(loopMu_);
    stopping_ = true;
  }
  loopCv_.notify_all();
  tasks_.Wait();
}

std::unique_ptr<Updater> New() { return New(Options{}); }
std::unique_ptr<Updater> New(Options opts) { return std::make_unique<Updater>(std::move(opts)); }

void Updater::SetCallback(std::function<void(const std::string&)> cb) {
  std::unique_lock lk(mu_);
  onUpdateFound_ = std::move(cb);
}

void Updater::Start() {
  checkForUpdate();
  tasks_.Go("updater", [this] { checkLoop(); });
}

void Updater::CheckNow() { checkForUpdate(); }

bool Updater::HasUpdate() const {
  std::shared_lock lk(mu_);
  return updateAvailable_;
}

std::string Updater::LatestVersion() const {
  std::shared_lock lk(mu_);
  return latestVersion_;
}

void Updater::checkLoop() {
  // The ticker goes after the lock is released: stopping it waits for a
  // tick that may be taking the lock.
  Ticker ticker(*clock_, kCheckInterval, [this] {
    std::lock_guard lk(loopMu_);
    tick_ = true;
    loopCv_.notify_all();
  });
  std::unique_lock lk(loopMu_);
  for (;;) {
    loopCv_.wait(lk, [this] { return tick_ || stopping_; });
    if (stopping_) return;
    tick_ = false;
    lk.unlock();
    checkForUpdate();
    lk.lock();
  }
}

// Failures end the check silently: nothing is logged and nothing changes.
void Updater::checkForUpdate() {
  const config::Config cfg = config::Get();
  if (cfg.ServerURL.empty()) return;
  http::Request req;
  req.url = http::JoinURL(cfg.ServerURL, "/client/version");
  req.maxBody = size_t{1} << 20;
  auto resp = checkClient_.Do(req);
  if (!resp || resp->status != 200 || resp->truncated) return;
  auto value = json::Parse(resp->body);
  if (!value) return;
  VersionInfo info;
  if (json::Decode(*value, "", info)) return;
  if (!isNewerVersion(info.Version, client::ClientVersion)) return;
  std::function<void(const std::string&)> cb;
  {
    std::unique_lock lk(mu_);
    latestVersion_ = info.Version;
    updateAvailable_ = true;
    downloadURL_ = info.WindowsURL;
    cb = onUpdateFound_;
  }
  if (cb) cb(info.Version);
}

Error Updater::ApplyUpdate() {
  // Two updates at once would rewrite the same new executable while the
  // first may already be ending the process.
  std::lock_guard lk(applyMu_);
  return applyLocked();
}

Error Updater::applyLocked() {
  std::string url;
  {
    std::shared_lock lk(mu_);
    url = downloadURL_;
  }
  if (url.empty()) return Error::New("no update URL available");

  auto exe = opts_.executablePath();
  if (!exe) return Wrap(exe.error(), "failed to get executable path");
  const stdfs::path dir = exe->parent_path();

  if (!url.starts_with("http://") && !url.starts_with("https://")) url = http::JoinURL(config::Get().ServerURL, url);
  const stdfs::path newExe = dir / kNewExeName;
  NewExeFile file(newExe);
  http::Request req;
  req.url = url;
  req.maxBody = opts_.maxDownloadBytes;
  req.bodySink = [&file](std::string_view chunk) { return file.Write(chunk); };
  auto resp = downloadClient_.Do(req);
  if (file.Failure()) return file.Failure();
  if (!resp) return Wrap(resp.error(), "failed to download update");
  if (resp->status != 200) return Errorf("download failed with status: {}", resp->status);
  // A cut body is a failed download, never a short executable.
  if (resp->truncated) {
    return Wrap(Errorf("update is larger than {} bytes", opts_.maxDownloadBytes), "failed to download update");
  }
  if (Error err = file.Finish()) return err;

  std::error_code ec;
  if (Error err = opts_.verifier->Verify(newExe, *exe)) {
    stdfs::remove(newExe, ec);
    return err;
  }

  const stdfs::path script = dir / kScriptName;
  if (Error err = fs::WriteFile(script, UpdateScript(*exe, newExe), 0755)) {
    if (stdfs::is_regular_file(script, ec)) stdfs::remove(script, ec);
    stdfs::remove(newExe, ec);
    return Wrap(err, "failed to write update script");
  }

  // start takes its first quoted argument as a window title, and a script
  // path with a blank is quoted: the empty title keeps the path a path.
  if (Error err = opts_.launch({"cmd.exe", "/C", "start", "", "/b", utf8(script)}, dir)) {
    stdfs::remove(script, ec);
    stdfs::remove(newExe, ec);
    return Wrap(err, "failed to launch update script");
  }
  opts_.exit();
  return {};
}

}  // namespace zenu::updater
