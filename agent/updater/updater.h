// Self-update: asks the cloud print server every five minutes whether a newer
// agent exists, remembers the newest one seen and tells the shell; on request
// downloads the new Windows executable beside the running one, checks its
// signature, writes a script that swaps the two once the agent has ended,
// starts it and ends the process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/platform/signature.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/task_group.h"

namespace zenu::updater {

// The reply of the version check.
struct VersionInfo {
  std::string Version;     // version
  std::string MacURL;      // mac_url (read, not used)
  std::string WindowsURL;  // win_url

  Error DecodeJSON(const nlohmann::json& v);
};

inline constexpr Duration kCheckInterval = std::chrono::seconds(300);
inline constexpr Duration kCheckTimeout = std::chrono::seconds(30);
inline constexpr Duration kDownloadTimeout = std::chrono::minutes(10);
inline constexpr size_t kMaxDownloadBytes = size_t{256} << 20;

// Names of the files written beside the running executable.
inline constexpr std::string_view kNewExeName = "ZenuPrint-new.exe";
inline constexpr std::string_view kScriptName = "update.bat";

// Starts a program detached, in a folder, without waiting.
using Launcher = std::function<Error(const std::vector<std::string>& argv, const std::filesystem::path& dir)>;

struct Options {
  Clock* clock = nullptr;  // none: the real clock
  Duration checkTimeout = kCheckTimeout;
  Duration downloadTimeout = kDownloadTimeout;
  size_t maxDownloadBytes = kMaxDownloadBytes;
  // The platform seams; each empty one takes the real facility.
  std::function<Result<std::filesystem::path>()> executablePath;  // fs::ExecutablePath
  std::shared_ptr<platform::SignatureVerifier> verifier;           // platform::NewSignatureVerifier
  Launcher launch;                                                 // proc::StartDetached
  // Ends the process once the script runs: flushes the log and exits with 0.
  // (A test's stand-in may return; ApplyUpdate then returns nil.)
  std::function<void()> exit;
};

class Updater {
 public:
  // Use New.
  explicit Updater(Options opts);
  // Ends the checking task.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The update-found callback; set once before Start.
  void SetCallback(std::function<void(const std::string& version)> cb);
  // One check at once on the calling task, then one every 300 s on a task of
  // the updater's own.
  void Start();
  // One check at once on the calling task.
  void CheckNow();
  bool HasUpdate() const;
  std::string LatestVersion() const;
  // Downloads, verifies and starts the update, then ends the process; returns
  // only on failure, having removed what it wrote. One update at a time: a
  // second caller waits for the first to fail.
  Error ApplyUpdate();

 private:
  friend struct UpdaterTestPeer;

  void checkForUpdate();
  void checkLoop();
  Error applyLocked();

  Options opts_;
  Clock* clock_;
  http::Client checkClient_;
  http::Client downloadClient_;

  mutable std::shared_mutex mu_;
  std::string latestVersion_;
  bool updateAvailable_ = false;  // never cleared
  std::string downloadURL_;
  std::function<void(const std::string&)> onUpdateFound_;

  // Held from the download to the launch.
  std::mutex applyMu_;

  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool tick_ = false;
  bool stopping_ = false;
  TaskGroup tasks_;  // last: joined before the rest goes away
};

std::unique_ptr<Updater> New();
std::unique_ptr<Updater> New(Options opts);

// Whether candidate is newer than current: dot-separated parts compared as
// numbers (a part's first run of digits; none counts 0), then the longer
// list wins a tie.
bool isNewerVersion(std::string_view candidate, std::string_view current);
std::vector<uint64_t> parseVersion(std::string_view v);

// The script that swaps exe for newExe once the agent has ended, starts the
// new one and deletes itself; a "%" in a path is doubled so cmd reads it as is.
std::string UpdateScript(const std::filesystem::path& exe, const std::filesystem::path& newExe);

}  // namespace zenu::updater
