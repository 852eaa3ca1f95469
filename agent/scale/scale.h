// The one serial weighing scale of the process: finding its port, connecting,
// reading its lines on a task of its own into readings, watching the port once
// a second, and the two small rings the operator sees (events and raw lines).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/platform/serial.h"
#include "agent/scale/reading.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"

namespace zenu::scale {

class serialConn;

// Whether a listed port may be the scale: on Windows any COM port but COM1; on
// other systems the USB serial adapters /dev/ttyUSB* and /dev/ttyACM*.
bool windowsScalePort(std::string_view name);
bool posixScalePort(std::string_view name);

class Scale {
 public:
  using NameCallback = std::function<void(const std::string& name)>;

  static constexpr size_t kMaxLogs = 20;
  static constexpr size_t kMaxRawLines = 50;
  static constexpr size_t kQueueSize = 10;

  // Model "QARV-K7", default unit "g", no custom expression, disconnected.
  Scale() : Scale(platform::SerialPorts::System(), Clock::Real()) {}
  // ports and clock must outlive the Scale.
  Scale(platform::SerialPorts& ports, Clock& clock);
  // Ends the read loop and the health check, closes the port (without the
  // disconnect event) and waits for every task.
  ~Scale();
  Scale(const Scale&) = delete;
  Scale& operator=(const Scale&) = delete;

  void SetModel(std::string model, std::string customRegex, std::string defaultUnit);
  void SetOnConnect(NameCallback f);
  void SetOnDisconnect(NameCallback f);

  // Finds the scale's port in the listing (on POSIX systems also a port named
  // in platform::ConfiguredSerialPorts); opens nothing.
  Result<ScaleDevice> Scan();
  std::vector<std::string> ListPorts();

  Error Connect(const ScaleDevice& device);
  // Connects to a port chosen by the operator; only listed ports are accepted.
  Error ConnectToPort(const std::string& port);
  void Disconnect();

  // A queue of readings with room for 10, closed when reading ends; closed at
  // once when not connected or already reading.
  std::shared_ptr<Channel<ScaleReading>> StartReading(const Context& ctx);
  void StopReading();
  void StartHealthCheck(const Context& ctx);

  bool IsConnected() const;
  bool IsReading() const;
  // Whether every connect and disconnect callback started so far has returned
  // (they run on tasks of their own), for callers that must order after them.
  bool EventsDelivered() const { return eventsInFlight_.load() == 0; }
  std::optional<ScaleDevice> Device() const;
  std::string DeviceName() const;
  std::optional<ScaleReading> LastReading() const;
  void SetLastReading(const ScaleReading& r);

  // One event: "[15:04:05] text" in the event log and "Scale: " + that in the
  // process log.
  void AddLog(std::string_view text);
  template <class A0, class... A>
  void AddLog(fmt::format_string<A0, A...> f, A0&& a0, A&&... args) {
    AddLog(std::string_view(fmt::format(f, std::forward<A0>(a0), std::forward<A>(args)...)));
  }
  std::vector<std::string> GetLogs() const;
  std::vector<std::string> GetRawLines() const;

 private:
  Result<std::shared_ptr<serialConn>> connectSerial(const std::string& port);
  Result<ScaleDevice> scanSerial();
  // Takes the current connection apart under mu_ (the caller holds it) and
  // returns it for closing once mu_ is released.
  std::shared_ptr<serialConn> detachLocked();
  // Disconnect, or (with `only`) disconnect only while `only` is still the
  // current connection: a late failure of an old connection leaves a newer one alone.
  void disconnect(const serialConn* only);
  void readLoop(Context ctx, uint64_t gen, std::shared_ptr<serialConn> conn,
                std::shared_ptr<Channel<ScaleReading>> out);
  void healthLoop(Context ctx, ScaleDevice device, std::shared_ptr<serialConn> conn);
  void addRawLine(std::string line);

  platform::SerialPorts& ports_;
  Clock& clock_;

  mutable std::shared_mutex mu_;  // guards the fields down to onDisconnect_
  std::optional<ScaleDevice> device_;
  std::shared_ptr<serialConn> conn_;
  bool connected_ = false;
  bool reading_ = false;
  uint64_t readGen_ = 0;  // which read loop `reading_` describes
  CancelFunc readCancel_;
  CancelFunc healthCancel_;
  std::optional<ScaleReading> lastReading_;
  std::string model_ = "QARV-K7";
  std::string customRegex_;
  std::string defaultUnit_ = "g";
  NameCallback onConnect_;
  NameCallback onDisconnect_;
  std::atomic<int> eventsInFlight_{0};

  mutable std::shared_mutex logsMu_;
  std::vector<std::string> logs_;
  mutable std::shared_mutex rawMu_;
  std::vector<std::string> rawLines_;

  TaskGroup tasks_;  // last: joined before the fields above go away
};

}  // namespace zenu::scale
