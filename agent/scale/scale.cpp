/*
 * Scale owns one serial connection to a weighing scale and the tasks that use it. Connect or
 * ConnectToPort opens a listed port under mu_. StartReading launches readLoop on tasks_, which
 * logs each line to a raw ring, parses it with model settings copied under mu_ and sends readings
 * to a bounded channel. StartHealthCheck polls the port list and disconnects when the port
 * vanishes. detachLocked clears the state under mu_, while closing the port and the connect or
 * disconnect callbacks happen after mu_ is released; the destructor detaches, closes and then
 * waits for all tasks.
 */
#include "agent/scale/scale.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include "agent/scale/parse.h"
#include "agent/scale/serial_conn.h"
#include "base/log.h"

namespace zenu::scale {
namespace {

// Counts an event callback as delivered when it returns, also by a throw.
struct EventDone {
  // Scale's eventsInFlight_, raised by whoever started the callback task.
  std::atomic<int>& inFlight;
  ~EventDone() { --inFlight; }
};

constexpr std::string_view kUSBUnavailable = "USB direct access not available (built without libusb)";

void trimFront(std::vector<std::string>& v, size_t max) {
  // Drops the oldest entries so at most max remain; e.g. 101 entries with max 100 lose the first
  // one.
  if (v.size() > max) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - max));
}

bool isScalePort(std::string_view name) {
#ifdef _WIN32
  return windowsScalePort(name);
#else
  // Besides /dev/ttyUSB* and /dev/ttyACM*, ports named by platform::ConfiguredSerialPorts also
  // count.
  if (posixScalePort(name)) return true;
  auto extra = platform::ConfiguredSerialPorts();
  return std::find(extra.begin(), extra.end(), name) != extra.end();
#endif
}

}  // namespace

// COM1 is excluded, so any other COM port qualifies.
bool windowsScalePort(std::string_view name) { return name.starts_with("COM") && name != "COM1"; }

bool posixScalePort(std::string_view name) {
  return name.starts_with("/dev/ttyUSB") || name.starts_with("/dev/ttyACM");
}

Scale::Scale(platform::SerialPorts& ports, Clock& clock) : ports_(ports), clock_(clock) {}

Scale::~Scale() {
  // Detach under the lock, close outside it, then wait, because read, health and event tasks still
  // use this object until tasks_.Wait returns.
  std::shared_ptr<serialConn> conn;
  {
    std::unique_lock lk(mu_);
    conn = detachLocked();
    healthCancel_();
  }
  if (conn) conn->Close();
  tasks_.Wait();
}

// New settings apply from the next line, since readLoop copies them under mu_ for every line.
void Scale::SetModel(std::string model, std::string customRegex, std::string defaultUnit) {
  std::unique_lock lk(mu_);
  model_ = std::move(model);
  customRegex_ = std::move(customRegex);
  defaultUnit_ = std::move(defaultUnit);
}

void Scale::SetOnConnect(NameCallback f) {
  std::unique_lock lk(mu_);
  onConnect_ = std::move(f);
}

void Scale::SetOnDisconnect(NameCallback f) {
  std::unique_lock lk(mu_);
  onDisconnect_ = std::move(f);
}

// ---- events and raw lines ----

void Scale::AddLog(std::string_view text) {
  // The time comes from the injected clock and is shown as local HH:MM:SS.
  CivilTime t = ToLocal(clock_.Now());
  std::string entry = fmt::format("[{:02}:{:02}:{:02}] {}", t.hour, t.minute, t.second, text);
  // logsMu_ is separate from mu_, so AddLog can be called while mu_ is held, as Connect and
  // disconnect do.
  std::unique_lock lk(logsMu_);
  log::Print("Scale: " + entry);
  logs_.push_back(std::move(entry));
  trimFront(logs_, kMaxLogs);
}

std::vector<std::string> Scale::GetLogs() const {
  std::shared_lock lk(logsMu_);
  return logs_;
}

void Scale::addRawLine(std::string line) {
  std::unique_lock lk(rawMu_);
  rawLines_.push_back(std::move(line));
  trimFront(rawLines_, kMaxRawLines);
}

std::vector<std::string> Scale::GetRawLines() const {
  std::shared_lock lk(rawMu_);
  return rawLines_;
}

// ---- discovery ----

std::vector<std::string> Scale::ListPorts() {
  auto ports = ports_.List();
  if (!ports) {
    AddLog("⚠️ Failed to list ports: {}", ports.error());
    return {};
  }
  return std::move(*ports);
}

Result<ScaleDevice> Scale::scanSerial() {
  auto ports = ports_.List();
  if (!ports) return Fail(Wrap(ports.error(), "failed to list serial ports"));
  for (const auto& p : *ports) {
    // The first qualifying port in list order wins.
    if (isScalePort(p)) return ScaleDevice{"USB Scale (" + p + ")", p, "serial"};
  }
  // Success with an empty Port means nothing was found; Scan checks Port to tell this from a hit.
  return ScaleDevice{};  // none qualified: an empty Port
}

Result<ScaleDevice> Scale::Scan() {
  AddLog("🔍 Scanning for scale...");
  AddLog("📡 Step 1: Scanning serial ports...");
  auto dev = scanSerial();
  if (dev && !dev->Port.empty()) {
    AddLog("✅ Found scale via serial: {}", dev->Port);
    return dev;
  }
  if (dev) {
    AddLog("ℹ️ No scale found on serial ports");
  } else {
    AddLog("⚠️ Serial scan: {}", dev.error());
  }
  AddLog("🔌 Step 2: Scanning USB devices...");
  // USB always reports unavailable, so a miss on serial ends the scan in failure.
  AddLog("⚠️ USB scan: {}", kUSBUnavailable);
  AddLog("❌ Scale not found");
  return Fail(Error::New("no scale device found"));
}

// ---- connection ----

Result<std::shared_ptr<serialConn>> Scale::connectSerial(const std::string& port) {
  // Only a port the system lists is opened: the name may come from the console,
  // and must not reach any other file.
  auto listed = ports_.List();
  Error err;
  if (!listed) {
    err = Wrap(listed.error(), "failed to list serial ports");
  } else if (std::find(listed->begin(), listed->end(), port) == listed->end()) {
    err = Error::New("no such serial port");
  } else if (auto opened = ports_.Open(port); !opened) {
    err = opened.error();
  } else {
    return std::make_shared<serialConn>(std::move(*opened));
  }
  return Fail(Wrapf(err, "failed to open serial port {}", port));
}

Error Scale::Connect(const ScaleDevice& device) {
  std::unique_lock lk(mu_);
  // Connect refuses while connected, unlike ConnectToPort, which replaces the connection.
  if (connected_) return Error::New("already connected");
  AddLog("🔌 Connecting to {} ({})...", device.Name, device.Method);
  Result<std::shared_ptr<serialConn>> conn;
  if (device.Method == "serial") {
    // connectSerial runs with mu_ held, so state queries wait while the port list is read and the
    // port opened.
    conn = connectSerial(device.Port);
  } else if (device.Method == "usb") {
    conn = Fail(Error::New(std::string(kUSBUnavailable)));
  } else {
    return Errorf("unknown connection method: {}", device.Method);
  }
  if (!conn) {
    AddLog("❌ Connection failed: {}", conn.error());
    return conn.error();
  }
  conn_ = std::move(*conn);
  device_ = device;
  connected_ = true;
  AddLog("✅ Connected to {}", device.Name);
  // The callback is copied into a task and runs outside mu_; eventsInFlight_ rises before the task
  // starts and EventDone lowers it when the task ends.
  if (onConnect_) {
    ++eventsInFlight_;
    tasks_.Go("scale onConnect", [this, cb = onConnect_, name = device.Name] {
      EventDone done{eventsInFlight_};
      cb(name);
    });
  }
  return {};
}

Error Scale::ConnectToPort(const std::string& port) {
  std::unique_lock lk(mu_);
  // The old port is closed with mu_ released (its reader may still be leaving),
  // and before the new one is opened: it may be the same port.
  while (connected_) {
    // Loops because another caller may connect while mu_ is released for Close.
    auto old = detachLocked();
    lk.unlock();
    if (old) old->Close();
    lk.lock();
  }
  AddLog("🔌 Connecting to port {}...", port);
  auto conn = connectSerial(port);
  if (!conn) {
    AddLog("❌ Connection failed: {}", conn.error());
    return conn.error();
  }
  conn_ = std::move(*conn);
  device_ = ScaleDevice{"Scale (" + port + ")", port, "serial"};
  connected_ = true;
  // Unlike Connect, this clears the last reading and raises no onConnect event.
  lastReading_.reset();
  AddLog("✅ Connected to {}", port);
  return {};
}

std::shared_ptr<serialConn> Scale::detachLocked() {
  // Cancels the health loop and marks reading stopped here, so an ending readLoop whose generation
  // is stale will not clear a newer loop's flag.
  healthCancel_();
  healthCancel_ = {};
  if (reading_) {
    readCancel_();
    reading_ = false;
  }
  // The connection leaves conn_ but stays alive in the shared_ptr copies held by running loops.
  auto conn = std::move(conn_);
  conn_.reset();
  connected_ = false;
  if (conn) conn->Shut();  // wakes a waiting read now; the port closes later
  return conn;
}

void Scale::Disconnect() { disconnect(nullptr); }

void Scale::disconnect(const serialConn* only) {
  std::shared_ptr<serialConn> conn;
  std::string name;
  NameCallback cb;
  {
    std::unique_lock lk(mu_);
    // With only set, a read or health loop of an earlier connection cannot tear down a newer one,
    // because its pointer must still be the current conn_.
    if (!connected_ || (only != nullptr && conn_.get() != only)) return;
    conn = detachLocked();
    name = device_ ? device_->Name : "";
    AddLog("🔌 Disconnected from {}", name);
    device_.reset();
    cb = onDisconnect_;
  }
  if (conn) conn->Close();
  // No event is raised when no device name was recorded.
  if (cb && !name.empty()) {
    ++eventsInFlight_;
    tasks_.Go("scale onDisconnect", [this, cb = std::move(cb), name] {
      EventDone done{eventsInFlight_};
      cb(name);
    });
  }
}

// ---- reading ----

std::shared_ptr<Channel<ScaleReading>> Scale::StartReading(const Context& ctx) {
  // When not connected or already reading, the channel comes back closed, so the caller sees a
  // stream that has already ended instead of an error.
  auto out = std::make_shared<Channel<ScaleReading>>(kQueueSize);
  std::unique_lock lk(mu_);
  if (!connected_ || !conn_ || reading_) {
    lk.unlock();
    out->Close();
    return out;
  }
  auto [rctx, cancel] = WithCancel(ctx);
  readCancel_ = cancel;
  reading_ = true;
  // Each start gets a new generation, so its loop clears reading_ only if no newer loop has
  // started since.
  uint64_t gen = ++readGen_;
  std::string model = model_;
  auto conn = conn_;
  lk.unlock();
  AddLog("📊 Started reading weight data (model: {})", model);
  tasks_.Go("scale read loop", [this, rctx, gen, conn, out] { readLoop(rctx, gen, conn, out); });
  return out;
}

void Scale::StopReading() {
  std::unique_lock lk(mu_);
  if (!reading_) return;
  readCancel_();  // the loop's context wakes its waiting read
  reading_ = false;
}

void Scale::readLoop(Context ctx, uint64_t gen, std::shared_ptr<serialConn> conn,
                     std::shared_ptr<Channel<ScaleReading>> out) {
  auto failed = [&] {
    // disconnect runs as its own task, limited to this loop's connection, so a newer connection is
    // left alone.
    tasks_.Go("scale disconnect", [this, c = conn.get()] { disconnect(c); });
  };
  // The loop's end (a stop, a disconnect, the caller's context) wakes a read
  // waiting for data; the connection and any partial line stay for a later loop.
  Registration wake = ctx.OnDone([conn] { conn->Interrupt(); });
  try {
    for (;;) {
      if (ctx.Done()) {
        AddLog("📊 Stopped reading");
        break;
      }
      auto line = conn->ReadLine();
      if (!line) {
        if (ctx.Done()) {
          AddLog("📊 Stopped reading");
          break;
        }
        // A wake-up meant for a loop that has already ended: read on.
        if (Is(line.error(), platform::ErrInterrupted)) continue;
        AddLog("❌ Read error (disconnected?): {}", line.error());
        failed();
        break;
      }
      // An over-long line is still processed; only the dropped byte count is reported.
      if (line->dropped > 0) {
        AddLog("⚠️ Line longer than {} bytes: {} bytes dropped", serialConn::kMaxLine, line->dropped);
      }
      addRawLine(line->text);
      std::string model, expr, unit;
      {
        std::shared_lock lk(mu_);
        model = model_;
        expr = customRegex_;
        unit = defaultUnit_;
      }
      auto reading = parseLineWithModel(line->text, model, expr, unit, clock_.Now());
      // Unparsable lines are skipped without a log; after the context ends, a parsed reading is
      // dropped instead of sent.
      if (!reading || ctx.Done()) continue;  // dropped; the raw ring still shows it
      // A failed Send ends the loop.
      if (!out->Send(ctx, std::move(*reading))) break;
    }
  } catch (const std::exception& e) {
    AddLog("⚠️ Read panic (port closed during read): {}", e.what());
    failed();
  } catch (...) {
    AddLog("⚠️ Read panic (port closed during read): {}", "unknown exception");
    failed();
  }
  // The wake-up is unregistered before the loop ends, so a later cancel of this context does not
  // interrupt another loop reading the same connection.
  wake.Reset();
  {
    std::unique_lock lk(mu_);
    if (readGen_ == gen) reading_ = false;
  }
  // Closing the channel tells the consumer that the stream ended, whatever the reason.
  out->Close();
}

// ---- health check ----

void Scale::StartHealthCheck(const Context& ctx) {
  std::optional<ScaleDevice> device;
  std::shared_ptr<serialConn> conn;
  Context hctx = ctx;
  {
    std::unique_lock lk(mu_);
    // Any previous health loop is cancelled before the new one is set up.
    healthCancel_();
    auto [c, cancel] = WithCancel(ctx);
    hctx = c;
    healthCancel_ = cancel;
    device = device_;
    conn = conn_;
  }
  // When not connected, no loop starts, but the new cancel is still stored.
  if (!device) return;
  AddLog("🩺 Health check started for {}", device->Name);
  tasks_.Go("scale health check", [this, hctx, dev = *device, conn] { healthLoop(hctx, dev, conn); });
}

void Scale::healthLoop(Context ctx, ScaleDevice device, std::shared_ptr<serialConn> conn) {
  using namespace std::chrono_literals;
  while (ctx.Sleep(clock_, 1s)) {
    // Ends once disconnected; a vanished port disconnects only the connection captured at start.
    if (!IsConnected() || !conn) return;
    if (device.Method != "serial" || device.Port.empty()) continue;
    auto ports = ports_.List();
    // A failed listing is not taken to mean the port has gone.
    if (!ports) continue;
    if (std::find(ports->begin(), ports->end(), device.Port) != ports->end()) continue;
    AddLog("🩺 Port {} disappeared — disconnecting", device.Port);
    disconnect(conn.get());
    return;
  }
}

// ---- state ----

bool Scale::IsConnected() const {
  std::shared_lock lk(mu_);
  return connected_;
}

bool Scale::IsReading() const {
  std::shared_lock lk(mu_);
  return reading_;
}

std::optional<ScaleDevice> Scale::Device() const {
  std::shared_lock lk(mu_);
  return device_;
}

std::string Scale::DeviceName() const {
  std::shared_lock lk(mu_);
  return device_ ? device_->Name : std::string();
}

std::optional<ScaleReading> Scale::LastReading() const {
  std::shared_lock lk(mu_);
  return lastReading_;
}

// Only stores the value; readLoop never updates lastReading_ itself.
void Scale::SetLastReading(const ScaleReading& r) {
  std::unique_lock lk(mu_);
  lastReading_ = r;
}

}  // namespace zenu::scale
