// The console's scale routes over loopback, on a real Scale whose ports are a
// pseudo-terminal (and whatever else a test lists).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cfloat>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/client/client.h"
#include "agent/config/config.h"
#include "agent/scale/scale.h"
#include "agent/server/server.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/task_group.h"
#include "base/timefmt.h"
#include "testing/eventually.h"
#include "testing/serial_pty/pty_pair.h"
#include "testing/tempdir.h"
#include "testing/wstest/wsclient.h"

namespace zenu::server {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// The ports the system "lists".
class PortList {
 public:
  // Replaces the listed names; the mutex is needed because the lister runs on the console's
  // threads while a test changes the list.
  void Set(std::vector<std::string> names) {
    std::lock_guard lk(mu_);
    names_ = std::move(names);
  }
  // The lister captures this, so the PortList must outlive the SerialPorts built from it. Each
  // call returns a copy taken under the lock.
  platform::SerialPorts::Lister Lister() {
    return [this]() -> Result<std::vector<std::string>> {
      std::lock_guard lk(mu_);
      return names_;
    };
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

// Sets TZ for the test's duration; the zone is read again at once.
class Zone {
 public:
  // Remembers an existing TZ for the destructor; when TZ was unset, old_ stays empty and TZ is
  // unset again.
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(tz);
  }
  ~Zone() { set(old_ ? old_->c_str() : nullptr); }
  // tzset makes the C library reread TZ, so local time formatting follows the new zone
  // immediately.
  static void set(const char* tz) {
    if (tz != nullptr) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A console on a free loopback port with a Scale on the listed ports. The
// scale-connect callback stands in for the shell's coordinator: it starts
// reading and keeps the last reading.
class ScaleAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty.Err()) << pty.Err().Message();
    // A directory that is listed as a port but cannot be opened as a terminal; it drives the
    // scan's connect failure.
    unopenable = dir.path() / "ttyUSB-folder";
    ASSERT_TRUE(std::filesystem::create_directory(unopenable));
    // Lets a scan take the pseudo-terminal and the folder for scales.
    ::setenv("ZENUPRINT_SERIAL_PORTS", (pty.Port() + ":" + unopenable.string()).c_str(), 1);
    list.Set({pty.Port()});
    // Ports come from the PortList, so list.Set changes what the ports route and later scans see.
    ports = platform::SerialPorts::WithLister(list.Lister());
    // The scale uses the manual clock, so a reading's timestamp equals clock.Now() unless the test
    // advances it.
    device = std::make_shared<scale::Scale>(*ports, clock);
  }

  // accountDisabled writes the account flag into the config file; attach false leaves the console
  // with no scale, as before the shell attaches one.
  void start(bool accountDisabled = false, bool attach = true) {
    ASSERT_FALSE(fs::WriteFile(dir.path() / "config.json",
                               std::string(R"({"account_disabled": )") + (accountDisabled ? "true" : "false") + "}"));
    // Configuration lives in the temporary directory, so saved settings land in dir/config.json,
    // where ModelTable reads them back.
    ASSERT_FALSE(config::InitAt(dir.path()));
    cloud = client::New(client::Options{});
    Deps deps;
    deps.listPrinters = [] { return Result<std::vector<printer::Printer>>(std::vector<printer::Printer>{}); };
    // Port 0 lets the system pick a free port. Start runs on its own thread, so BoundPort is
    // polled until it is nonzero.
    auto s = New("127.0.0.1:0", cloud.get(), nullptr, deps);
    ASSERT_TRUE(s.has_value()) << s.error();
    srv = std::move(*s);
    th = std::thread([this] { served = srv->Start(); });
    ASSERT_TRUE(Eventually([&] { return srv->BoundPort() != 0; }));
    port = srv->BoundPort();
    if (!attach) return;
    srv->SetScale(device);
    // Stands in for the shell: counts connects, starts reading under readCtx, and has a pump copy
    // each reading into the scale's last reading until Recv returns nothing.
    srv->SetScaleConnectCallback([this] {
      connects++;
      auto queue = device->StartReading(readCtx);
      pumps.Go("last reading", [this, queue] {
        while (auto r = queue->Recv(Context::Background())) device->SetLastReading(*r);
      });
    });
  }

  // Order matters. The console stops first, so no route touches the scale. Then cancelling readCtx
  // stops the reading the callback started, and pumps.Wait joins the pump before the scale it
  // writes to is released.
  void TearDown() override {
    // srv is null when start was not called or a test already reset it.
    if (srv) {
      EXPECT_FALSE(srv->Shutdown(5s));
      th.join();
      EXPECT_FALSE(served);
      srv.reset();  // joins the console's tasks
    }
    cancelRead();
    pumps.Wait();
    device.reset();
    ::unsetenv("ZENUPRINT_SERIAL_PORTS");
  }

  testing::HttpResult call(const std::string& method, const std::string& target, std::string body = {}) {
    auto r = testing::HttpDo(port, method, target, {}, std::move(body));
    // A transport failure records a test failure and returns an empty result, so the test goes on
    // to its other checks.
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": " << (r ? "" : r.error().String());
    return r ? *r : testing::HttpResult{};
  }
  // The answer of a route that must be JSON with status 200.
  nlohmann::json okJSON(const std::string& method, const std::string& target, std::string body = {}) {
    auto r = call(method, target, std::move(body));
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    EXPECT_EQ(r.contentType, "application/json") << target;
    EXPECT_TRUE(!r.body.empty() && r.body.back() == '\n') << target;
    // Parses without throwing; a body that is not JSON gives a discarded value that compares
    // unequal to any expected object.
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  std::string connectBody(const std::string& p) { return nlohmann::json({{"port", p}}).dump(); }

  // The event log without the "[15:04:05] " stamps.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Strips the 11-character "[hh:mm:ss] " prefix; shorter entries are kept whole.
    for (const auto& e : device->GetLogs()) out.push_back(e.size() > 11 ? e.substr(11) : e);
    return out;
  }
  int eventIndex(std::string_view text) {
    auto ev = events();
    auto it = std::find(ev.begin(), ev.end(), text);
    // Gives -1 when absent, so tests can both require an event and compare the order of two
    // events.
    return it == ev.end() ? -1 : static_cast<int>(it - ev.begin());
  }

  testing::TempDir dir;
  testing::PtyPair pty;
  std::filesystem::path unopenable;
  PortList list;
  std::unique_ptr<platform::SerialPorts> ports;
  ManualClock clock;
  std::shared_ptr<scale::Scale> device;
  std::unique_ptr<client::Client> cloud;
  std::unique_ptr<Server> srv;
  std::thread th;
  Error served;
  uint16_t port = 0;
  std::atomic<int> connects{0};
  // readCtx and cancelRead refer into this pair, so the pair must be declared before them.
  std::pair<Context, CancelFunc> reading = WithCancel(Context::Background());
  const Context& readCtx = reading.first;
  const CancelFunc& cancelRead = reading.second;
  TaskGroup pumps;
};

// The last reading in its own unit, as exact text, in two local zones.
TEST_F(ScaleAPI, ReadingTable) {
  start();
  auto none = call("GET", "/api/scale-reading");
  EXPECT_EQ(none.body, "{\"has_reading\":false}\n");
  const SysTime at = FromUnixNanos(1797296523120000000LL);  // 2026-12-15 01:02:03.12 UTC
  struct Case {
    std::string unit;
    std::string weight;
  };
  // Always 1.5 kg. Only exact "g", "lb" and "oz" convert (1.5 → 1500 g), so "kg", "G" and "" keep
  // 1.5.
  const Case cases[] = {
      {"g", "1500"}, {"lb", "3.306936630275666"}, {"oz", "52.91098608441066"},
      {"kg", "1.5"}, {"G", "1.5"},                {"", "1.5"},
  };
  // The same instant in two zones; Asia/Bangkok is seven hours ahead of UTC.
  const std::pair<const char*, std::string> zones[] = {
      {"Asia/Bangkok", "2026-12-15T08:02:03.12+07:00"},
      {"UTC", "2026-12-15T01:02:03.12Z"},
  };
  for (const auto& [tz, stamp] : zones) {
    // The Zone's destructor restores TZ at the end of each iteration.
    Zone zone(tz);
    for (const auto& c : cases) {
      device->SetLastReading(scale::ScaleReading{"stable", 1.5, c.unit, "ST,GS,<1.5>", at});
      auto r = call("GET", "/api/scale-reading");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.contentType, "application/json");
      EXPECT_EQ(r.body, R"({"has_reading":true,"raw":"ST,GS,\u003c1.5\u003e","status":"stable","timestamp":")" +
                            stamp + R"(","unit":")" + c.unit + R"(","weight":)" + c.weight +
                            R"(,"weight_kg":1.5})" + "\n")
          << tz << " " << c.unit;
    }
  }
  // Kilograms that no number in grams can hold.
  device->SetLastReading(scale::ScaleReading{"stable", DBL_MAX, "g", "huge", at});
  // DBL_MAX times 1000 overflows to infinity, so the writer fails and the route answers 500.
  EXPECT_EQ(call("GET", "/api/scale-reading").status, 500);
}

// Before the shell attaches the scale every route answers as if there were none.
TEST_F(ScaleAPI, NoScaleTable) {
  start(false, false);
  struct Case {
    std::string method, target, body;
    std::string want;
  };
  // With no scale, connect's body is still checked first, and the settings routes work as usual.
  const Case cases[] = {
      {"GET", "/api/scale-status", "", R"({"connected":false,"name":"","reading":false})"},
      {"POST", "/api/scale-scan", "", R"({"error":"Scale not initialized","success":false})"},
      {"POST", "/api/scale-disconnect", "", R"({"success":true})"},
      {"GET", "/api/scale-logs", "", R"({"logs":[]})"},
      {"GET", "/api/scale-ports", "", R"({"ports":[]})"},
      {"POST", "/api/scale-connect", "{}", R"({"error":"port is required","success":false})"},
      {"POST", "/api/scale-connect", R"({"port":"/dev/ttyUSB0"})", R"({"error":"Scale not initialized","success":false})"},
      {"GET", "/api/scale-reading", "", R"({"has_reading":false})"},
      {"GET", "/api/scale-config", "", R"({"custom_regex":"","default_unit":"","model":""})"},
      {"POST", "/api/scale-config", R"({"model":"QARV-K7"})", R"({"success":true})"},
      {"GET", "/api/scale-raw", "", R"({"lines":[]})"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(r.contentType, "application/json") << c.target;
    EXPECT_EQ(r.body, c.want + "\n") << c.method << " " << c.target << " " << c.body;
  }
  // The settings POST had no default_unit, so "g" was stored.
  EXPECT_EQ(config::Get().ScaleModel, "QARV-K7");
  EXPECT_EQ(config::Get().ScaleDefaultUnit, "g");
  // The scan route takes only POST, so a GET gets 405.
  EXPECT_EQ(call("GET", "/api/scale-scan").status, 405);
}

// While the account is disabled the four routes that reach the device answer
// the guard's 403 and touch nothing; the others still answer.
TEST_F(ScaleAPI, AccountDisabled) {
  start(true);
  const std::string refused = "{\"error\":\"Company disabled — contact ZenuPrint support\",\"success\":false}\n";
  const std::pair<std::string, std::string> guarded[] = {{"POST", "/api/scale-scan"},
                                                         {"POST", "/api/scale-connect"},
                                                         {"GET", "/api/scale-reading"},
                                                         {"GET", "/api/scale-raw"}};
  for (const auto& [method, target] : guarded) {
    // Each guarded call carries a body naming the pseudo-terminal, so connect would succeed if the
    // guard let it through.
    auto r = call(method, target, connectBody(pty.Port()));
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.body, refused) << target;
  }
  // The refused calls left the scale unconnected and never ran the callback.
  EXPECT_FALSE(device->IsConnected());
  EXPECT_EQ(connects, 0);
  EXPECT_EQ(okJSON("GET", "/api/scale-status")["connected"], false);
  EXPECT_EQ(okJSON("GET", "/api/scale-ports")["ports"], nlohmann::json({pty.Port()}));
  EXPECT_TRUE(okJSON("GET", "/api/scale-logs")["logs"].is_array());
  EXPECT_EQ(okJSON("POST", "/api/scale-disconnect")["success"], true);
  EXPECT_TRUE(okJSON("GET", "/api/scale-config").is_object());
}

// A manual connection starts reading through the callback once; the written
// weight then shows in the reading, the raw lines and the state.
TEST_F(ScaleAPI, ConnectThenReadTheWrittenWeight) {
  start();
  EXPECT_EQ(okJSON("GET", "/api/scale-ports"), nlohmann::json({{"ports", {pty.Port()}}}));
  const std::string name = "Scale (" + pty.Port() + ")";
  EXPECT_EQ(okJSON("POST", "/api/scale-connect", connectBody(pty.Port())),
            nlohmann::json({{"name", name}, {"success", true}}));
  // Reading starts on the callback's task after connect has answered, so the test waits for it.
  ASSERT_TRUE(Eventually([&] { return device->IsReading(); }));
  EXPECT_EQ(okJSON("GET", "/api/scale-status"),
            nlohmann::json({{"connected", true}, {"name", name}, {"reading", true}}));
  // Writes to the far end of the pseudo-terminal, which the connected scale reads as 1500 g, that
  // is 1.5 kg.
  ASSERT_FALSE(pty.Write("1500\r\n"));
  nlohmann::json got;
  ASSERT_TRUE(Eventually([&] {
    got = okJSON("GET", "/api/scale-reading");
    return got.value("has_reading", false);
  }));
  EXPECT_EQ(got["raw"], "1500");
  EXPECT_EQ(got["status"], "stable");
  EXPECT_EQ(got["unit"], "g");
  EXPECT_EQ(got["weight"], 1500);
  EXPECT_EQ(got["weight_kg"], 1.5);
  // The manual clock was not advanced, so the local RFC 3339 stamp parses back to clock.Now().
  EXPECT_EQ(ParseRFC3339(got["timestamp"].get<std::string>()), clock.Now()) << got;
  EXPECT_EQ(okJSON("GET", "/api/scale-raw"), nlohmann::json({{"lines", {"1500"}}}));
  EXPECT_GE(eventIndex("✅ Connected to " + pty.Port()), 0);

  // Bodies without a usable port, and a port the system does not list.
  for (const char* body : {"{}", R"({"port":""})", R"({"port":5})", "[]", "port=/dev/ttyUSB0", ""}) {
    EXPECT_EQ(okJSON("POST", "/api/scale-connect", body),
              nlohmann::json::parse(R"({"error":"port is required","success":false})"))
        << body;
  }
  EXPECT_TRUE(device->IsConnected()) << "a refused body changes nothing";
  EXPECT_EQ(okJSON("POST", "/api/scale-disconnect"), nlohmann::json({{"success", true}}));
  EXPECT_EQ(okJSON("GET", "/api/scale-status"), nlohmann::json({{"connected", false}, {"name", ""}, {"reading", false}}));
  // A path the system does not list is refused by the scale itself, with its own message.
  EXPECT_EQ(okJSON("POST", "/api/scale-connect", connectBody("/etc/passwd")),
            nlohmann::json::parse(
                R"({"error":"failed to open serial port /etc/passwd: no such serial port","success":false})"));

  // The callback runs on a console task, so the console is shut down and reset, joining its tasks,
  // before the count is checked.
  EXPECT_FALSE(srv->Shutdown(5s));
  th.join();
  srv.reset();
  EXPECT_EQ(connects, 1) << "only the successful connect runs the callback";
}

// A scan starts from no connection, also when it then finds nothing; it
// connects without the console's callback.
TEST_F(ScaleAPI, Scan) {
  std::atomic<int> disconnected{0};
  // Set before start so that every disconnect, including the one a scan makes, is counted.
  device->SetOnDisconnect([&](const std::string&) { disconnected++; });
  start();
  // A direct connect, not through the route, so the callback does not run.
  ASSERT_FALSE(device->ConnectToPort(pty.Port()));
  // An empty list makes the scan find nothing.
  list.Set({});
  EXPECT_EQ(okJSON("POST", "/api/scale-scan"),
            nlohmann::json::parse(R"({"error":"no scale device found","success":false})"));
  EXPECT_FALSE(device->IsConnected());
  int gone = eventIndex("🔌 Disconnected from Scale (" + pty.Port() + ")");
  ASSERT_GE(gone, 0);
  // The scan's disconnect is logged before its scanning message.
  EXPECT_LT(gone, eventIndex("🔍 Scanning for scale..."));
  EXPECT_TRUE(Eventually([&] { return disconnected == 1; }));

  // The directory is listed first, so the scan picks it and fails to open it.
  list.Set({unopenable.string(), pty.Port()});
  auto failed = okJSON("POST", "/api/scale-scan");
  EXPECT_EQ(failed["success"], false);
  const std::string prefix = "Found but failed to connect: failed to open serial port " + unopenable.string() + ": ";
  // rfind at 0 equals 0 only when the text starts with the prefix; the rest is the system's error
  // text.
  EXPECT_EQ(failed["error"].get<std::string>().rfind(prefix, 0), 0u) << failed;
  EXPECT_FALSE(device->IsConnected());

  // Found and connected, twice: the second scan lets go of the first connection.
  list.Set({pty.Port()});
  const auto found = nlohmann::json({{"method", "serial"},
                                     {"name", "USB Scale (" + pty.Port() + ")"},
                                     {"port", pty.Port()},
                                     {"success", true}});
  EXPECT_EQ(okJSON("POST", "/api/scale-scan"), found);
  // The second scan disconnects the first connection, which is the second counted disconnect.
  EXPECT_EQ(okJSON("POST", "/api/scale-scan"), found);
  EXPECT_TRUE(device->IsConnected());
  EXPECT_TRUE(Eventually([&] { return disconnected == 2; }));
  // Neither scan ran the console's callback.
  EXPECT_EQ(connects, 0);
}

// The parser settings: only the three models as written; a missing unit is
// "g"; what is stored is applied to the running scale at once, and a failed
// save leaves the scale as it was.
TEST_F(ScaleAPI, ModelTable) {
  start();
  struct Case {
    std::string body;
    int status;
    std::string error;  // the whole error text; "*": any non-empty text
    std::string model, expr, unit;  // stored afterwards
  };
  const std::string expr = R"(W=(?P<weight>[0-9.]+)(?P<unit>[a-z]*))";
  // The pattern, JSON-escaped so it can be embedded in a request body.
  const std::string exprJSON = nlohmann::json(expr).dump();
  // The first case sets the stored settings; each refused case must leave them unchanged; the last
  // case stores the custom pattern and turns a null unit into "g".
  const Case cases[] = {
      {R"({"model":"QARV-40B/QARV-220","default_unit":"kg","extra":[1]})", 200, "", "QARV-40B/QARV-220", "", "kg"},
      {R"({"model":"qarv-k7"})", 400, "invalid model", "QARV-40B/QARV-220", "", "kg"},
      {R"({})", 400, "invalid model", "QARV-40B/QARV-220", "", "kg"},
      {R"({"model":7})", 400, "*", "QARV-40B/QARV-220", "", "kg"},
      {R"({"model":"other","default_unit":1})", 400, "*", "QARV-40B/QARV-220", "", "kg"},
      {"not json", 400, "*", "QARV-40B/QARV-220", "", "kg"},
      {R"(["other"])", 400, "*", "QARV-40B/QARV-220", "", "kg"},
      {R"({"model":"other","custom_regex":)" + exprJSON + R"(,"default_unit":null})", 200, "", "other", expr, "g"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/scale-config", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(r.contentType, "application/json") << c.body;
    auto got = nlohmann::json::parse(r.body, nullptr, false);
    if (c.status == 200) {
      EXPECT_EQ(got, nlohmann::json({{"success", true}})) << c.body;
    } else if (c.error == "*") {
      ASSERT_TRUE(got.is_object() && got["error"].is_string()) << r.body;
      EXPECT_FALSE(got["error"].get<std::string>().empty()) << c.body;
      // Error bodies hold only the error key.
      EXPECT_EQ(got.size(), 1u) << r.body;
    } else {
      EXPECT_EQ(got, nlohmann::json({{"error", c.error}})) << c.body;
    }
    const auto want = nlohmann::json({{"custom_regex", c.expr}, {"default_unit", c.unit}, {"model", c.model}});
    EXPECT_EQ(okJSON("GET", "/api/scale-config"), want) << c.body;
    // Checks the file on disk as well as what the settings route reports.
    auto file = nlohmann::json::parse(fs::ReadFile(dir.path() / "config.json").value_or(""), nullptr, false);
    ASSERT_TRUE(file.is_object()) << c.body;
    EXPECT_EQ(file["scale_model"], c.model) << c.body;
    EXPECT_EQ(file["scale_custom_regex"], c.expr) << c.body;
    EXPECT_EQ(file["scale_default_unit"], c.unit) << c.body;
  }

  // The running scale parses with the custom pattern and the default unit.
  EXPECT_EQ(okJSON("POST", "/api/scale-connect", connectBody(pty.Port()))["success"], true);
  ASSERT_TRUE(Eventually([&] { return device->IsReading(); }));
  // The pattern's unit group matches nothing here, so the default "g" applies: 2500 g is 2.5 kg.
  ASSERT_FALSE(pty.Write("W=2500\r\n"));
  ASSERT_TRUE(Eventually([&] { return okJSON("GET", "/api/scale-reading").value("raw", "") == "W=2500"; }));
  EXPECT_EQ(okJSON("GET", "/api/scale-reading")["weight_kg"], 2.5);

  // A configuration file that cannot be replaced: 500, nothing changes.
  std::filesystem::remove(dir.path() / "config.json");
  // A directory in place of the file makes the save fail.
  std::filesystem::create_directory(dir.path() / "config.json");
  auto r = call("POST", "/api/scale-config", R"({"model":"QARV-K7","default_unit":"kg"})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.contentType, "application/json");
  auto failed = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(failed.is_object() && failed["error"].is_string()) << r.body;
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  // The failed save never reached the scale, so W=3000 still parses with the earlier pattern as
  // 3000 g, that is 3 kg.
  ASSERT_FALSE(pty.Write("W=3000\r\n"));
  ASSERT_TRUE(Eventually([&] { return okJSON("GET", "/api/scale-reading").value("raw", "") == "W=3000"; }))
      << "the scale still parses with the earlier pattern";
  EXPECT_EQ(okJSON("GET", "/api/scale-reading")["weight_kg"], 3);
}

}  // namespace
}  // namespace zenu::server
