// The cloud print server's REST interface: the records exchanged with it, the
// repository that sends them, and the mapping of HTTP replies to errors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/config/config.h"
#include "agent/printer/printer.h"
#include "agent/sysinfo/sysinfo.h"
#include "base/error.h"
#include "base/http_client.h"

namespace zenu::json {
class Writer;
using Value = nlohmann::json;
}  // namespace zenu::json

namespace zenu::client {

// The one error every disabled-account reply wraps; test for it with Is.
extern const Error errCompanyDisabled;

// The program version sent at init and shown in the status (the project's
// version in the build).
inline constexpr const char* ClientVersion = ZENU_VERSION;
// The error-reporting address set at build time (ZENU_SENTRY_DSN); empty
// turns error reporting off.
inline constexpr const char* SentryDSN = ZENU_SENTRY_DSN;

// Time-outs of the client's two HTTP clients (one transport).
inline constexpr auto kHTTPTimeout = std::chrono::seconds(30);
inline constexpr auto kDownloadTimeout = std::chrono::seconds(60);
// Largest job content a download accepts: 50 MiB.
inline constexpr size_t kMaxDownloadBytes = 52428800;

// A job as the server sends it.
struct ServerJob {
  int64_t ID = 0;              // id
  std::string Title;           // title
  std::string PrinterName;     // printerName
  std::string ContentType;     // contentType
  std::string Content;         // content: base64, or a URL when the type ends in "_uri"
  std::string Authentication;  // authentication (left out when empty): a uriAuth's JSON text

  void WriteJSON(json::Writer& w) const;
  Error DecodeJSON(const json::Value& v);
};

// Credentials for a content URL, parsed from ServerJob::Authentication.
struct uriAuth {
  std::string Type;  // type; only "basic" is acted on
  struct {
    std::string Username;  // username
    std::string Password;  // password
  } Credentials;           // credentials

  Error DecodeJSON(const json::Value& v);
};
Result<uriAuth> ParseURIAuth(std::string_view text);

struct RemoteCmd {
  uint64_t ID = 0;      // id
  std::string Command;  // command

  Error DecodeJSON(const json::Value& v);
};

// The init call's reply. Status and LatestVersion are read and not used.
struct InitResponse {
  std::string Status;                                         // status
  int64_t ComputerID = 0;                                     // computerId
  std::string CompanyName;                                    // companyName
  bool ForceUpdate = false;                                   // forceUpdate
  std::string LatestVersion;                                  // latestVersion
  bool ScaleListening = false;                                // scaleListening
  std::vector<RemoteCmd> Commands;                            // commands
  std::optional<std::map<std::string, int64_t>> PrinterIDs;  // printerIds; none when absent

  Error DecodeJSON(const json::Value& v);
};

// A remote log line.
struct LogEntry {
  std::string Level;    // level
  std::string Message;  // message
  // context, left out when empty: each value is an encoded JSON value (so a
  // text must be given quoted); keys are written in sorted order.
  std::map<std::string, std::string> Context;

  void WriteJSON(json::Writer& w) const;
};

// The local WebSocket server's state in the heavy heartbeat.
struct WSStatus {
  bool Running = false;     // running
  bool Healthy = false;     // healthy
  int64_t Port = 0;         // port
  int64_t Connections = 0;  // connections

  void WriteJSON(json::Writer& w) const;
};

struct ScaleStatus {
  bool Connected = false;  // connected
  std::string Name;        // name

  void WriteJSON(json::Writer& w) const;
};

struct DimensionStatus {
  bool Connected = false;  // connected
  std::string SensorID;    // sensor_id

  void WriteJSON(json::Writer& w) const;
};

using PrinterIDMap = std::map<std::string, int64_t>;

// Every call the client makes to the server's REST interface. All but
// DownloadContent take the configuration and use its server_url (the base of
// every URL) and api_key (sent raw in Authorization). Safe to share between
// tasks; no operation retries.
class ServerRepository {
 public:
  virtual ~ServerRepository() = default;

  // GET url with its own 60-second time-out; Basic credentials only for the
  // type "basic"; never the API key. At most 50 MiB.
  virtual Result<std::string> DownloadContent(const std::string& url, const std::optional<uriAuth>& auth) = 0;
  virtual Result<std::vector<RemoteCmd>> FetchCommands(const config::Config& cfg, int64_t computerID) = 0;
  virtual Result<InitResponse> FetchInitData(const config::Config& cfg, const std::string& hostname,
                                             const std::string& version) = 0;
  virtual Result<ServerJob> FetchJobContent(const config::Config& cfg, int64_t jobID) = 0;
  virtual Result<std::vector<ServerJob>> FetchJobs(const config::Config& cfg, const std::string& hostname) = 0;
  virtual Result<std::string> FetchWSToken(const config::Config& cfg, const std::string& hostname) = 0;
  // The reply's scaleListening (false when the reply cannot be decoded).
  virtual Result<bool> HeartbeatHeavy(const config::Config& cfg, int64_t computerID,
                                      const std::optional<WSStatus>& ws, const std::optional<ScaleStatus>& scale,
                                      const std::optional<DimensionStatus>& dimension,
                                      const sysinfo::Stats& stats, const std::string& printQueue) = 0;
  virtual Error HeartbeatLight(const config::Config& cfg, int64_t computerID) = 0;
  virtual Error PushScaleEvent(const config::Config& cfg, const std::string& hostname, const std::string& event,
                               const std::string& name) = 0;
  virtual Error PushScaleWeight(const config::Config& cfg, const std::string& hostname, double weightKg,
                                const std::string& status, const std::string& unit, const std::string& raw) = 0;
  virtual Error ReportCommandResult(const config::Config& cfg, uint64_t commandID, const std::string& status,
                                    const std::string& result) = 0;
  // Sends LogEntry{level, message, context}.
  virtual Error SendLog(const config::Config& cfg, const std::string& hostname, const std::string& level,
                        const std::string& message, const std::map<std::string, std::string>& context) = 0;
  // The reply's printerIds; none when the reply holds no map.
  virtual Result<std::optional<PrinterIDMap>> SyncPrinters(const config::Config& cfg, int64_t computerID,
                                                           const std::vector<printer::Printer>& printers) = 0;
  virtual Error UpdateJobStatus(const config::Config& cfg, int64_t jobID, const std::string& status,
                                const std::string& errorText) = 0;
};

// The repository over HTTP(S); client is the 30-second client, whose
// transport the download shares with a 60-second time-out.
std::shared_ptr<ServerRepository> NewHTTPServerRepository(http::Client client);

}  // namespace zenu::client
