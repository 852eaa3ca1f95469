/*
 * Drives a Scale through a pseudo-terminal pair whose port name a PortList can plug and unplug,
 * with a ManualClock standing in for the timer behind the health check's ticks. The fixture builds
 * its ports from the list's lister and the scale from those ports and the clock. Tests write bytes
 * into the pty, then watch what comes out: readings on the queue, the event log (stamps stripped
 * by events), the raw-line ring, the process log and the callbacks. CountedPorts wraps the opener
 * to record each successful read, so a test can pace its writes one byte per read. Waits go
 * through Eventually, BlockUntil or next's bounded receive.
 */
#include "agent/scale/scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "testing/eventually.h"
#include "testing/serial_pty/port_list.h"
#include "testing/serial_pty/pty_pair.h"

namespace zenu::scale {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::PortList;
using testing::PtyPair;

// The event log without its "[15:04:05] " stamps.
std::vector<std::string> events(const Scale& s) {
  std::vector<std::string> out;
  // "[15:04:05] " is 11 characters, so substr(11) leaves the event text; an entry of 11 characters
  // or fewer is kept whole.
  for (const auto& e : s.GetLogs()) out.push_back(e.size() > 11 ? e.substr(11) : e);
  return out;
}

bool hasEvent(const Scale& s, std::string_view text) {
  auto ev = events(s);
  return std::find(ev.begin(), ev.end(), text) != ev.end();
}

// Position of an event in the log, or -1.
int eventIndex(const Scale& s, std::string_view text) {
  auto ev = events(s);
  auto it = std::find(ev.begin(), ev.end(), text);
  // The iterator distance is the index of the first match, so a repeated event reports its
  // earliest position.
  return it == ev.end() ? -1 : static_cast<int>(it - ev.begin());
}

// The system's way of opening ports, with every read of an opened port
// recorded, so a test can wait until the scale has taken what was sent.
class CountedPorts final : public platform::SerialPorts {
 public:
  explicit CountedPorts(platform::SerialPorts& inner) : inner_(inner) {}
  Result<std::vector<std::string>> List() override { return inner_.List(); }
  // Each port that opens is wrapped so its reads are counted; a failed open passes the inner error
  // on unchanged.
  Result<std::unique_ptr<platform::SerialPort>> Open(const std::string& name) override {
    auto port = inner_.Open(name);
    if (!port) return Fail(port.error());
    return std::unique_ptr<platform::SerialPort>(std::make_unique<countedPort>(std::move(*port), *this));
  }
  // The sizes of the reads that returned data, in order.
  std::vector<size_t> Reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }
  // Failed reads are never recorded, so this counts only bytes actually delivered to the scale.
  size_t BytesRead() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (size_t r : reads_) n += r;
    return n;
  }

 private:
  class countedPort final : public platform::SerialPort {
   public:
    countedPort(std::unique_ptr<platform::SerialPort> inner, CountedPorts& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    // Reads run on the scale's read task while the test polls Reads and BytesRead, hence the
    // owner's mutex around the record.
    Result<size_t> Read(std::span<char> buf) override {
      auto n = inner_->Read(buf);
      if (n) {
        std::lock_guard lk(owner_.mu_);
        owner_.reads_.push_back(*n);
      }
      return n;
    }
    // Interrupt and Close are forwarded unchanged, so the scale's waking and closing still reach
    // the real port.
    void Interrupt() override { inner_->Interrupt(); }
    Error Close() override { return inner_->Close(); }

   private:
    std::unique_ptr<platform::SerialPort> inner_;
    CountedPorts& owner_;
  };

  platform::SerialPorts& inner_;
  mutable std::mutex mu_;
  std::vector<size_t> reads_;
};

// The device Scan reports for a serial port; tests compare Scan results, callback names and event
// texts against it.
ScaleDevice usbScale(const std::string& port) { return {"USB Scale (" + port + ")", port, "serial"}; }

// An empty result means either 5 real seconds passed or the queue was closed and drained; tests
// use it to show a read loop has ended.
std::optional<ScaleReading> next(Channel<ScaleReading>& q) {
  return q.RecvFor(Context::Background(), Clock::Real(), 5s);
}

class ScaleTest : public ::testing::Test {
 protected:
  // Without a working pty pair, no test of this fixture can run.
  void SetUp() override { ASSERT_FALSE(pty_.Err()) << pty_.Err().Message(); }

  // Connects the scale to the pseudo-terminal and starts reading.
  std::shared_ptr<Channel<ScaleReading>> connectAndRead() {
    // The test at OnlyListedPortsAreOpened shows that these ports refuse to open an unlisted name,
    // so the port is plugged before connecting.
    list_.Plug(pty_.Port());
    EXPECT_FALSE(scale_.Connect(usbScale(pty_.Port())));
    return scale_.StartReading(Context::Background());
  }

  log::Capture logs_;
  PtyPair pty_;
  PortList list_;
  // Members are built in order and destroyed in reverse: scale_ uses ports_ and clock_, and ports_
  // uses list_, so scale_ is destroyed first and joins its tasks while the pty, list and clock
  // still exist.
  std::unique_ptr<platform::SerialPorts> ports_ = platform::SerialPorts::WithLister(list_.Lister());
  ManualClock clock_;
  Scale scale_{*ports_, clock_};
};

// On Windows only COM ports other than COM1 qualify; on POSIX systems only the ttyUSB and ttyACM
// prefixes do, so a plain serial port or a pseudo-terminal does not.
TEST(ScalePortRule, PerSystem) {
  EXPECT_TRUE(windowsScalePort("COM4"));
  EXPECT_TRUE(windowsScalePort("COM10"));
  EXPECT_FALSE(windowsScalePort("COM1"));
  EXPECT_FALSE(windowsScalePort("LPT1"));
  EXPECT_TRUE(posixScalePort("/dev/ttyUSB0"));
  EXPECT_TRUE(posixScalePort("/dev/ttyACM1"));
  EXPECT_FALSE(posixScalePort("/dev/ttyS0"));
  EXPECT_FALSE(posixScalePort("/dev/pts/3"));
}

// One Scale is reused across the cases, so the checks look only at the tail of its growing event
// log.
TEST(ScaleScan, FirstQualifyingPortInListOrder) {
  PortList list;
  auto ports = platform::SerialPorts::WithLister(list.Lister());
  ManualClock clock;
  Scale s(*ports, clock);
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    Error listErr;
    const char* wantPort;  // null: not found
    const char* wantEvent;
  };
  // In the found case /dev/ttyACM2 is listed before /dev/ttyUSB0, so the expected result is the
  // first qualifying port in list order.
  const Case cases[] = {
      {"found", {"/dev/ttyS0", "/dev/ttyACM2", "/dev/ttyUSB0"}, {}, "/dev/ttyACM2",
       "✅ Found scale via serial: /dev/ttyACM2"},
      {"none qualifies", {"/dev/ttyS0"}, {}, nullptr, "ℹ️ No scale found on serial ports"},
      {"listing fails", {}, Error::New("boom"), nullptr,
       "⚠️ Serial scan: failed to list serial ports: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    list.Set(c.listed, c.listErr);
    auto dev = s.Scan();
    auto ev = events(s);
    if (c.wantPort != nullptr) {
      ASSERT_TRUE(dev.has_value());
      EXPECT_EQ(*dev, usbScale(c.wantPort));
      EXPECT_EQ(ev.back(), c.wantEvent);
    } else {
      ASSERT_FALSE(dev.has_value());
      EXPECT_EQ(dev.error().Message(), "no scale device found");
      // After a failed serial scan come a USB step, its warning in a build without libusb and the
      // final verdict, so the last four events are compared as one block.
      std::vector<std::string> tail(ev.end() - 4, ev.end());
      EXPECT_EQ(tail, (std::vector<std::string>{
                          c.wantEvent, "🔌 Step 2: Scanning USB devices...",
                          "⚠️ USB scan: USB direct access not available (built without libusb)",
                          "❌ Scale not found"}));
    }
    // ListPorts returns the listing unfiltered; when listing fails it returns an empty list
    // (c.listed is empty in that case) and logs its own warning.
    EXPECT_EQ(s.ListPorts(), c.listed);
    if (c.listErr) {
      EXPECT_EQ(events(s).back(), "⚠️ Failed to list ports: boom");
    }
    EXPECT_FALSE(s.IsConnected());  // a scan opens nothing
  }
}

// Twenty-five events go into a ring of 20, so events 1 to 5 are dropped and the ring runs from
// event 6 to event 25.
TEST(ScaleLogs, EventLogKeepsTheNewestTwenty) {
  log::Capture cap;
  PortList list;
  auto ports = platform::SerialPorts::WithLister(list.Lister());
  ManualClock clock;
  Scale s(*ports, clock);
  for (int i = 1; i <= 25; ++i) s.AddLog("event {}", i);
  auto ev = events(s);
  ASSERT_EQ(ev.size(), 20u);
  EXPECT_EQ(ev.front(), "event 6");
  EXPECT_EQ(ev.back(), "event 25");
  // The manual clock has not moved, so the stamp computed here is the one AddLog used: local hour,
  // minute and second, each with two digits.
  CivilTime t = ToLocal(clock.Now());
  EXPECT_EQ(s.GetLogs().back(),
            fmt::format("[{:02}:{:02}:{:02}] event 25", t.hour, t.minute, t.second));
  EXPECT_TRUE(cap.Contains("Scale: " + s.GetLogs().back() + "\n"));
}

// Each step's event must appear after the previous step's event; the last step reconnects while a
// read loop and a health check are still running.
TEST_F(ScaleTest, EventLinesOfConnectingReadingAndWatching) {
  scale_.SetModel("QARV-K7", "", "g");
  list_.Plug(pty_.Port());
  const std::string port = pty_.Port();
  std::shared_ptr<Channel<ScaleReading>> q;
  struct Step {
    const char* name;
    std::function<void()> act;
    std::string line;
  };
  const Step steps[] = {
      {"connect", [&] { ASSERT_FALSE(scale_.Connect(usbScale(port))); },
       "🔌 Connecting to USB Scale (" + port + ") (serial)..."},
      {"read", [&] { q = scale_.StartReading(Context::Background()); },
       "📊 Started reading weight data (model: QARV-K7)"},
      {"watch", [&] { scale_.StartHealthCheck(Context::Background()); },
       "🩺 Health check started for USB Scale (" + port + ")"},
      {"connect by port", [&] { ASSERT_FALSE(scale_.ConnectToPort(port)); }, "🔌 Connecting to port " + port + "..."},
  };
  // Starting at -1 lets the first event sit at index 0.
  int last = -1;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.act();
    int at = eventIndex(scale_, st.line);
    EXPECT_GT(at, last) << ::testing::PrintToString(events(scale_));
    last = at;
  }
}

// One connection serves both models, and each pass starts its own read loop. From the expected
// results: under QARV-K7 only "1234" yields a reading, 1.234 kg with the default unit g; under
// QARV-40B/QARV-220 only the ST,GS line yields one, 1.234 kg.
TEST_F(ScaleTest, ReadingsPerModelAndEveryLineInTheRawRing) {
  struct Case {
    const char* model;
    std::vector<std::pair<double, std::string>> want;  // kg, unit
  };
  const Case cases[] = {
      {"QARV-K7", {{1.234, "g"}}},
      {"QARV-40B/QARV-220", {{1.234, "kg"}}},
  };
  std::atomic<int> connects = 0;
  scale_.SetOnConnect([&](const std::string& name) {
    EXPECT_EQ(name, usbScale(pty_.Port()).Name);
    ++connects;
  });
  list_.Plug(pty_.Port());
  ASSERT_FALSE(scale_.Connect(usbScale(pty_.Port())));
  const std::vector<std::string> lines = {"1234", "ST,GS,+0001.234kg", "", "junk"};
  size_t rawSeen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    scale_.SetModel(c.model, "", "g");
    auto q = scale_.StartReading(Context::Background());
    for (const auto& l : lines) ASSERT_FALSE(pty_.Write(l + "\r\n"));
    // The raw ring keeps lines from earlier passes, so the expected size accumulates: 4, then 8,
    // well under the ring's 50.
    rawSeen += lines.size();
    ASSERT_TRUE(Eventually([&] { return scale_.GetRawLines().size() == rawSeen; }));
    auto raw = scale_.GetRawLines();
    EXPECT_EQ(std::vector<std::string>(raw.end() - 4, raw.end()), lines);
    // Stopping closes the queue, so the drain loop below ends once the queued readings are taken.
    scale_.StopReading();
    std::vector<std::pair<double, std::string>> got;
    while (auto r = q->Recv(Context::Background())) got.emplace_back(r->WeightKg, r->Unit);
    EXPECT_EQ(got, c.want);
  }
  // The connect callback runs on a task of its own, so its count is polled; it must be 1 because
  // Connect was called once.
  EXPECT_TRUE(Eventually([&] { return connects == 1; }));
  EXPECT_TRUE(logs_.Contains("Scale: ["));
}

// A second Scale over CountedPorts lets each read be counted. Sending the next byte only after the
// previous one is read forces 19 one-byte reads, so the line has to be assembled across reads.
TEST_F(ScaleTest, WeightSentOneByteAtATimeIsOneReading) {
  CountedPorts counted(*ports_);
  Scale scale(counted, clock_);
  scale.SetModel("QARV-40B/QARV-220", "", "g");
  list_.Plug(pty_.Port());
  ASSERT_FALSE(scale.Connect(usbScale(pty_.Port())));
  auto q = scale.StartReading(Context::Background());
  const std::string sent = "ST,GS,+0002.500kg\r\n";
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_FALSE(pty_.Write(sent.substr(i, 1)));
    // The next byte goes out only once the scale has read this one.
    ASSERT_TRUE(Eventually([&] { return counted.BytesRead() == i + 1; })) << i;
  }
  EXPECT_EQ(counted.Reads(), std::vector<size_t>(sent.size(), 1));
  auto r = next(*q);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Raw, "ST,GS,+0002.500kg");
  EXPECT_DOUBLE_EQ(r->WeightKg, 2.5);
  // The reading is stamped from the Scale's clock, and the manual clock has not moved.
  EXPECT_EQ(r->Timestamp, clock_.Now());
  EXPECT_EQ(scale.GetRawLines(), (std::vector<std::string>{"ST,GS,+0002.500kg"}));
}

// Thirty lines go out at once into a queue with room for 10. The loop records the 11th line's raw
// text and then blocks on sending it, so one sender waits and the raw ring holds 11. Receiving all
// 30 in order shows a full queue delays readings without losing any.
TEST_F(ScaleTest, FullQueueHoldsTenAndLosesNothing) {
  auto q = connectAndRead();
  for (int i = 1; i <= 30; ++i) ASSERT_FALSE(pty_.Write(fmt::format("{}kg\n", i)));
  // The loop has read the 11th line and waits for room.
  ASSERT_TRUE(Eventually([&] { return q->Waiting() == 1; }));
  EXPECT_EQ(q->Len(), 10u);
  EXPECT_EQ(scale_.GetRawLines().size(), 11u);
  for (int i = 1; i <= 30; ++i) {
    auto r = next(*q);
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(r->WeightKg, i);
  }
  EXPECT_EQ(scale_.GetRawLines().size(), 30u);
}

TEST_F(ScaleTest, RawRingKeepsTheNewestFifty) {
  auto q = connectAndRead();
  std::string burst;
  for (int i = 1; i <= 55; ++i) burst += fmt::format("{}\n", i);
  ASSERT_FALSE(pty_.Write(burst));
  for (int i = 1; i <= 55; ++i) ASSERT_TRUE(next(*q).has_value());
  auto raw = scale_.GetRawLines();
  ASSERT_EQ(raw.size(), 50u);
  EXPECT_EQ(raw.front(), "6");
  EXPECT_EQ(raw.back(), "55");
}

// The 5000 nines keep their first 4096 bytes as one raw line, and 5000 − 4096 = 904 bytes are
// reported dropped in a single event. The first reading received is "1kg", so the cut line yields
// no reading.
TEST_F(ScaleTest, OverlongLineIsCutWithOneEvent) {
  auto q = connectAndRead();
  ASSERT_FALSE(pty_.Write(std::string(5000, '9') + "\n1kg\n"));
  auto r = next(*q);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Raw, "1kg");
  auto raw = scale_.GetRawLines();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0], std::string(4096, '9'));
  auto ev = events(scale_);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "⚠️ Line longer than 4096 bytes: 904 bytes dropped"), 1);
}

// BlockUntil(1) waits until the health check waits on the manual clock, so each Advance(1s) fires
// exactly one tick. The second BlockUntil shows the loop waiting again after a tick that found the
// port still listed.
TEST_F(ScaleTest, UnpluggedPortIsFoundByTheHealthCheck) {
  std::atomic<int> disconnects = 0;
  std::string gotName;
  scale_.SetOnDisconnect([&](const std::string& name) {
    gotName = name;
    ++disconnects;
  });
  auto q = connectAndRead();
  scale_.StartHealthCheck(Context::Background());
  const std::string port = pty_.Port();
  // A tick with the port still listed changes nothing.
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.BlockUntil(1));
  EXPECT_TRUE(scale_.IsConnected());

  // The next tick finds the port missing. It logs the disappearance, disconnects, calls back with
  // the device name, and wakes the read loop so its queue closes.
  list_.Unplug(port);
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return disconnects == 1; }));
  EXPECT_FALSE(scale_.IsConnected());
  EXPECT_FALSE(scale_.Device().has_value());
  EXPECT_EQ(gotName, "USB Scale (" + port + ")");
  int gone = eventIndex(scale_, "🩺 Port " + port + " disappeared — disconnecting");
  int disc = eventIndex(scale_, "🔌 Disconnected from USB Scale (" + port + ")");
  ASSERT_GE(gone, 0);
  EXPECT_GT(disc, gone);
  // The read loop was woken, not left waiting on the closed port.
  EXPECT_FALSE(next(*q).has_value());
  EXPECT_TRUE(q->Closed());
  EXPECT_TRUE(hasEvent(scale_, "📊 Stopped reading"));
  EXPECT_FALSE(scale_.IsReading());
  // Later ticks report no second disconnect, because the health check ended with the disconnect.
  clock_.Advance(5s);
  EXPECT_EQ(disconnects, 1);
}

// Killing the peer makes the port read fail. The loop logs a read error and disconnects, and it
// never logs "Stopped reading", which belongs to a stop or cancel.
TEST_F(ScaleTest, KilledPeerTakesTheReadErrorPath) {
  std::atomic<int> disconnects = 0;
  scale_.SetOnDisconnect([&](const std::string&) { ++disconnects; });
  auto q = connectAndRead();
  ASSERT_FALSE(pty_.Write("5kg\n"));
  ASSERT_TRUE(next(*q).has_value());
  pty_.Kill();
  ASSERT_TRUE(Eventually([&] { return disconnects == 1; }));
  // End of file or an input/output error, by kernel.
  auto ev = events(scale_);
  EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [&](const std::string& e) {
    return e.starts_with("❌ Read error (disconnected?): read " + pty_.Port() + ": ");
  }));
  EXPECT_FALSE(scale_.IsConnected());
  EXPECT_FALSE(next(*q).has_value());
  EXPECT_FALSE(hasEvent(scale_, "📊 Stopped reading"));
}

// The expectations here: moving to another port closes the old read queue, clears the last
// reading, names the device after the port, and reports no disconnect event or callback for the
// old device.
TEST_F(ScaleTest, ConnectToPortMovesOnAndTheOldPortNoLongerMatters) {
  PtyPair other;
  ASSERT_FALSE(other.Err()) << other.Err().Message();
  std::atomic<int> disconnects = 0;
  scale_.SetOnDisconnect([&](const std::string&) { ++disconnects; });
  auto oldQ = connectAndRead();
  scale_.StartHealthCheck(Context::Background());
  scale_.SetLastReading(ScaleReading{"stable", 1, "kg", "1", clock_.Now()});
  list_.Plug(other.Port());

  ASSERT_FALSE(scale_.ConnectToPort(other.Port()));
  EXPECT_TRUE(scale_.IsConnected());
  EXPECT_EQ(scale_.DeviceName(), "Scale (" + other.Port() + ")");
  EXPECT_FALSE(scale_.LastReading().has_value());
  EXPECT_FALSE(next(*oldQ).has_value());

  // The first port vanishes: nothing watches it any more. The old health check
  // has ended, so no tick is left to find the port gone.
  list_.Unplug(pty_.Port());
  pty_.Kill();
  // With nothing pending on the clock, the old health check no longer waits for a tick, so
  // advancing time cannot reach the killed port.
  ASSERT_TRUE(Eventually([&] { return clock_.Pending() == 0; }));
  clock_.Advance(3s);
  EXPECT_TRUE(scale_.IsConnected());
  EXPECT_EQ(disconnects, 0);

  // Reading has to be started again on the new connection; "250" under the default QARV-K7 model
  // and unit g gives 0.25 kg.
  auto q = scale_.StartReading(Context::Background());
  ASSERT_FALSE(other.Write("250\n"));
  auto r = next(*q);
  ASSERT_TRUE(r.has_value());
  EXPECT_DOUBLE_EQ(r->WeightKg, 0.25);
  EXPECT_EQ(eventIndex(scale_, "🔌 Disconnected from USB Scale (" + pty_.Port() + ")"), -1);
}

// Reconnecting to the same port ends the old loop's queue; a new loop then reads from the reopened
// port.
TEST_F(ScaleTest, ConnectToPortReopensTheSamePort) {
  auto q = connectAndRead();
  ASSERT_FALSE(scale_.ConnectToPort(pty_.Port()));
  EXPECT_FALSE(next(*q).has_value());
  auto q2 = scale_.StartReading(Context::Background());
  ASSERT_FALSE(pty_.Write("7kg\n"));
  auto r = next(*q2);
  ASSERT_TRUE(r.has_value());
  EXPECT_DOUBLE_EQ(r->WeightKg, 7);
}

// Both names are unlisted, so both fail the same way, whether or not they look like a scale port;
// each failure is also logged as "❌ Connection failed: " followed by the message.
TEST_F(ScaleTest, OnlyListedPortsAreOpened) {
  list_.Plug(pty_.Port());
  for (std::string port : {"/etc/passwd", "/dev/ttyUSB9"}) {
    SCOPED_TRACE(port);
    Error err = scale_.ConnectToPort(port);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "failed to open serial port " + port + ": no such serial port");
    EXPECT_EQ(events(scale_).back(), "❌ Connection failed: " + std::string(err.Message()));
    EXPECT_FALSE(scale_.IsConnected());
  }
  // A listed name that is no terminal is refused by the opening itself.
  list_.Plug("/dev/null");
  Error err = scale_.Connect(usbScale("/dev/null"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to open serial port /dev/null: "));
  EXPECT_FALSE(scale_.IsConnected());
}

// Covers the refusals: USB is unavailable in this build, an unknown method is named in the error,
// a second Connect fails and keeps the first device, and a second StartReading gets a closed
// queue. Disconnect then ends the loop and clears the name, and a repeat Disconnect does nothing.
TEST_F(ScaleTest, ConnectRules) {
  auto closed = scale_.StartReading(Context::Background());
  EXPECT_TRUE(closed->Closed());  // not connected: delivers nothing

  Error usb = scale_.Connect({"Scale", "", "usb"});
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb.Message(), "USB direct access not available (built without libusb)");
  Error bad = scale_.Connect({"Scale", "", "bluetooth"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(), "unknown connection method: bluetooth");

  list_.Plug(pty_.Port());
  ASSERT_FALSE(scale_.Connect(usbScale(pty_.Port())));
  EXPECT_EQ(events(scale_).back(), "✅ Connected to USB Scale (" + pty_.Port() + ")");
  Error again = scale_.Connect(usbScale("/dev/ttyUSB7"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "already connected");
  EXPECT_EQ(scale_.Device(), usbScale(pty_.Port()));

  auto q = scale_.StartReading(Context::Background());
  EXPECT_TRUE(scale_.IsReading());
  EXPECT_TRUE(scale_.StartReading(Context::Background())->Closed());  // one loop at a time
  scale_.Disconnect();
  EXPECT_FALSE(next(*q).has_value());
  EXPECT_FALSE(scale_.IsConnected());
  EXPECT_FALSE(scale_.IsReading());
  EXPECT_EQ(scale_.DeviceName(), "");
  scale_.Disconnect();  // a second time: nothing to do
}

// After a stop and restart, data written later reaches the new queue in order, and the first loop
// has ended without a reading.
TEST_F(ScaleTest, RestartedReadingTakesOverTheConnection) {
  auto q1 = connectAndRead();
  scale_.StopReading();
  // The first loop was waiting for data; it ends without any arriving.
  EXPECT_FALSE(next(*q1).has_value());
  EXPECT_TRUE(hasEvent(scale_, "📊 Stopped reading"));

  auto q2 = scale_.StartReading(Context::Background());
  ASSERT_FALSE(pty_.Write("3kg\n4kg\n"));
  for (double want : {3.0, 4.0}) {
    auto r = next(*q2);
    ASSERT_TRUE(r.has_value());
    EXPECT_DOUBLE_EQ(r->WeightKg, want);
  }
  EXPECT_TRUE(scale_.IsReading());
}

// Cancelling the context ends the loop but keeps the connection. A line written while no loop runs
// waits at the port and is the first one the next loop reads.
TEST_F(ScaleTest, ReadingEndsWithItsContext) {
  list_.Plug(pty_.Port());
  ASSERT_FALSE(scale_.Connect(usbScale(pty_.Port())));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto q = scale_.StartReading(ctx);
  ASSERT_FALSE(pty_.Write("1\n"));
  ASSERT_TRUE(next(*q).has_value());
  cancel();  // ends the loop while it waits for data
  EXPECT_FALSE(next(*q).has_value());
  EXPECT_TRUE(hasEvent(scale_, "📊 Stopped reading"));
  // IsReading turns false only once the loop has finished, so it is polled.
  EXPECT_TRUE(Eventually([&] { return !scale_.IsReading(); }));
  EXPECT_TRUE(scale_.IsConnected());
  // What arrives next is there for the next loop.
  ASSERT_FALSE(pty_.Write("2\n"));
  auto q2 = scale_.StartReading(Context::Background());
  auto r = next(*q2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Raw, "2");
}

}  // namespace
}  // namespace zenu::scale
