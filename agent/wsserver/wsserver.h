// The local WebSocket server: browser pages and programs on this computer
// print, list printers, name their connection, subscribe to scale weights,
// measurements and live box sizes, ask for box measurements and pass messages
// to each other. One Server per run; a restart makes a new one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/printer/printer.h"
#include "base/clock.h"
#include "base/error.h"

namespace zenu {
class TaskGroup;
}

namespace zenu::wsserver {

// The envelope of every message: "type" always, "cmd" and "payload" (raw JSON
// bytes) only when not empty.
struct Message {
  std::string Type;
  std::string Cmd;
  std::string Payload;

  Result<std::string> Encode() const;
};

// Reads raw bytes as an envelope. null gives the empty envelope; anything but
// an object or null, or a "type"/"cmd" that is not a string, fails. The legacy
// form (no type, a cmd) is left for the caller to apply.
Result<Message> ParseMessage(std::string_view raw);

// The fields of a "boxmeasure" request.
struct BoxMeasureRequest {
  std::string OrderNumber;
  int64_t Delay = 0;  // seconds; -1 when not a whole number up to 1,000,000 in magnitude
  std::string Timestamp;
};
BoxMeasureRequest ParseBoxMeasure(std::string_view raw);

// The text of one raw JSON value: "" for absent or null, a string trimmed, a
// number exactly as written, "" for anything else.
std::string JSONText(std::optional<std::string_view> raw);

// The raw message for a log line: line breaks as blanks, cut at 140 characters.
std::string Preview(std::string_view raw);
// "cmd=<cmd or type, 20 columns> <preview>".
std::string MsgSummary(const Message& m, std::string_view raw);

// Names one connection for a box-measure handler; give it back to SendToConn.
// It does not keep the connection alive and never reaches another server's clients.
class Conn;
using ConnHandle = std::weak_ptr<Conn>;

using SubChangeFunc = std::function<void(int count)>;
using BoxMeasureFunc =
    std::function<void(ConnHandle conn, std::string orderNumber, int64_t delay, std::string timestamp)>;
using PrintFunc = std::function<std::pair<bool, std::string>(const printer::PrintJob&)>;
using ListPrintersFunc = std::function<Result<std::vector<printer::Printer>>()>;

struct Options {
  // Upgrades are accepted from pages on the same site as this URL ...
  std::string ServerURL;
  // ... and from these exact origins ("*": any origin).
  std::vector<std::string> AllowedOrigins;
  PrintFunc Print;                // printer::Print when unset
  ListPrintersFunc ListPrinters;  // printer::ListPrinters when unset
  Clock* clock = nullptr;         // pings, read deadlines, log times; the real clock when null
  TaskGroup* tasks = nullptr;     // owns the box-measure tasks; the server's own group when null
  size_t workers = 8;             // threads for message handling (prints block)
};

class Server {
 public:
  static std::shared_ptr<Server> New(int port, Options opts = {});
  // Stops, then waits for the server's threads. Must not run on one of them
  // (a callback or handler must not drop the last reference).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetScaleSubChangeCallback(SubChangeFunc f);
  void SetBoxMeasureHandler(BoxMeasureFunc f);
  void SetBoxLiveSubChangeCallback(SubChangeFunc f);

  // Listens on 127.0.0.1:port and serves until Stop; blocks. A second call, or
  // one after Stop, returns at once without an error.
  Error Start();
  Error Stop();
  bool IsRunning() const;
  bool IsHealthy() const;
  int ConnectionCount() const;
  // The port listened on (the chosen one when the port was 0); 0 before.
  uint16_t BoundPort() const;

  void AddLog(std::string_view msg);
  template <class A0, class... A>
  void AddLog(fmt::format_string<A0, A...> f, A0&& a0, A&&... args) {
    AddLog(std::string_view(fmt::format(f, std::forward<A0>(a0), std::forward<A>(args)...)));
  }
  std::vector<std::string> GetLogs() const;

  // payload is raw JSON (empty: none).
  void Broadcast(std::string_view type, std::string_view cmd, std::string_view payload);
  void BroadcastScale(std::string_view type, std::string_view cmd, std::string_view payload);
  void BroadcastDimension(std::string_view type, std::string_view cmd, std::string_view payload);
  void BroadcastBoxLive(std::string_view type, std::string_view cmd, std::string_view payload);
  void SendToConn(const ConnHandle& conn, std::string_view type, std::string_view payload);

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a WebSocket upgrade from this Origin is accepted (absent Origin is
// checked by the caller): the console's own origins, the same site as
// serverURL, the listed origins, or any when the list holds "*".
class OriginPolicy {
 public:
  OriginPolicy(std::string_view serverURL, std::vector<std::string> allowed);
  bool Allowed(std::string_view origin) const;

 private:
  std::string scheme_, host_, site_;  // of serverURL; site_ empty: same host only
  std::vector<std::string> allowed_;
  bool any_ = false;
};

}  // namespace zenu::wsserver
