// The server over loopback with real WebSocket clients; printing is faked.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/wsserver/wsserver.h"
#include "base/log.h"
#include "base/task_group.h"
#include "testing/raw_conn.h"
#include "testing/raw_ws.h"
#include "testing/wstest/wsclient.h"

namespace zenu::wsserver {
namespace {

using testing::WsClient;
using testing::WsDialOptions;
using namespace std::chrono_literals;

// A printer seam that records jobs and can hold a print until released.
struct FakePrinters {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<printer::PrintJob> jobs;
  std::pair<bool, std::string> result{true, ""};
  bool hold = false;
  bool listFails = false;
  std::vector<std::string> names{"Label 1", "Office"};

  std::pair<bool, std::string> Print(const printer::PrintJob& j) {
    std::unique_lock lk(mu);
    jobs.push_back(j);
    cv.notify_all();
    cv.wait(lk, [&] { return !hold; });
    return result;
  }
  Result<std::vector<printer::Printer>> List() {
    std::lock_guard lk(mu);
    if (listFails) return Fail(Error::New("no spooler"));
    std::vector<printer::Printer> out;
    for (auto& n : names) out.push_back({n, false, {}});
    return out;
  }
  void Release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  void WaitJobs(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return jobs.size() >= n; });
  }
};

// Callback reports in arrival order.
struct Reports {
  std::mutex mu;
  std::vector<int> counts;
  void Add(int n) {
    std::lock_guard lk(mu);
    counts.push_back(n);
  }
  std::vector<int> Get() {
    std::lock_guard lk(mu);
    return counts;
  }
};

class WsServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    printers.Release();
    StopServer();
  }

  void StartServer(Options o = {}, int port = 0) {
    o.clock = &clock;
    o.Print = [this](const printer::PrintJob& j) { return printers.Print(j); };
    o.ListPrinters = [this] { return printers.List(); };
    o.workers = 4;
    srv = Server::New(port, std::move(o));
    serving = std::thread([this] { startErr = srv->Start(); });
    for (int i = 0; i < 5000 && srv->BoundPort() == 0; i++) std::this_thread::sleep_for(1ms);
    ASSERT_NE(srv->BoundPort(), 0);
    WaitLog(fmt::format("Server starting on ws://localhost:{}", port));
  }

  void StopServer() {
    if (!srv) return;
    srv->Stop();
    if (serving.joinable()) serving.join();
    srv.reset();
  }

  std::unique_ptr<WsClient> Dial(WsDialOptions o = {}) {
    auto c = WsClient::Dial(srv->BoundPort(), std::move(o));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().String());
    return c ? std::move(*c) : nullptr;
  }

  // A client that has connected and whose CONNECT line is logged.
  std::unique_ptr<WsClient> Connect() {
    int before = srv->ConnectionCount();
    auto c = Dial();
    WaitFor([&] { return srv->ConnectionCount() > before; });
    return c;
  }

  static void WaitFor(const std::function<bool()>& ok) {
    for (int i = 0; i < 5000 && !ok(); i++) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(ok());
  }

  // The first log line holding text, waiting for it to appear.
  std::string WaitLog(std::string_view text) {
    std::string found;
    WaitFor([&] {
      for (auto& l : srv->GetLogs()) {
        if (l.find(text) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  int CountLogs(std::string_view text) {
    int n = 0;
    for (auto& l : srv->GetLogs()) n += l.find(text) != std::string::npos;
    return n;
  }

  // Sends msg, then an envelope ping; returns what came before the pong
  // (messages are handled in order, so anything msg caused comes first).
  std::vector<std::string> Exchange(WsClient& c, std::string_view msg) {
    std::vector<std::string> got;
    EXPECT_FALSE(c.Send(msg));
    EXPECT_FALSE(c.Send(R"({"type":"ping"})"));
    for (;;) {
      auto m = c.Read();
      if (!m) {
        ADD_FAILURE() << "no pong after " << msg << ": " << m.error().String();
        return got;
      }
      if (*m == R"({"type":"pong"})") return got;
      got.push_back(*m);
    }
  }

  ManualClock clock;
  log::Capture logs;
  FakePrinters printers;
  std::shared_ptr<Server> srv;
  std::thread serving;
  Error startErr;
};

TEST_F(WsServerTest, DispatchTable) {
  StartServer();
  auto c = Connect();
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  const std::string badFormat = R"({"type":"error","payload":{"error":"Invalid message format"}})";
  const std::string badPrint = R"({"type":"error","payload":{"error":"Invalid print command"}})";
  const Case cases[] = {
      {"null", {}},  // relayed; nobody else is here
      {"[]", {badFormat}},
      {"\"x\"", {badFormat}},
      {R"({"type":5})", {badFormat}},
      {"not json", {badFormat}},
      {R"({"cmd":"ping"})", {}},  // the legacy ping is relayed, not answered
      {R"({"type":"","cmd":"status"})",
       {R"({"type":"status","payload":{"status":"connected","printers":["Label 1","Office"],"connections":1}})"}},
      {R"({"type":"status","cmd":"ping"})",
       {R"({"type":"status","payload":{"status":"connected","printers":["Label 1","Office"],"connections":1}})"}},
      {R"({"type":"print","payload":{"printerName":5}})", {badPrint}},
      {R"({"type":"print","payload":{"printerId":1.5,"printerName":"P"}})", {badPrint}},
      {R"({"type":"print","payload":[]})", {badPrint}},
      {R"({"type":"print","payload":null})", {badPrint}},
      {R"({"type":"print"})", {badPrint}},
      {R"({"type":"ping/server"})", {R"({"cmd":"pong/server"})"}},
      {R"({"cmd":"get-printer-list"})", {R"({"cmd":"get-printer-list/reply","printers":["Label 1","Office"]})"}},
      {R"({"type":"scale_status"})", {R"({"type":"scale_status"})"}},
      {R"({"type":"print-zpl","printer":"Z","zpl":""})",
       {R"({"type":"error","payload":{"error":"Invalid print-zpl command"}})"}},
      {R"({"type":"print-zpl","printer":5,"zpl":"^XA"})",
       {R"({"type":"error","payload":{"error":"Invalid print-zpl command"}})"}},
      {R"({"type":"boxmeasure","order_number":"A<1>"})",
       {R"({"type":"boxmeasure_result","payload":{"error":"Box measurement is not available on this computer","error_code":"not_available","order_number":"A\u003c1\u003e","status":"error"}})"}},
      {R"({"type":"set-name","msg":""})", {}},
      {R"({"type":"Ping"})", {}},  // types are case-sensitive: relayed
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(Exchange(*c, cs.in), cs.out) << cs.in;
  }
  EXPECT_TRUE(printers.jobs.empty());
  EXPECT_EQ(CountLogs("DROPPED: no other client connected"), 3);
  EXPECT_EQ(CountLogs("Device named"), 0);
  // The connection stayed open through all of it.
  EXPECT_EQ(srv->ConnectionCount(), 1);
}

TEST_F(WsServerTest, ListingFailureGivesEmptyLists) {
  printers.listFails = true;
  StartServer();
  auto c = Connect();
  EXPECT_EQ(Exchange(*c, R"({"cmd":"get-printer-list"})"),
            std::vector<std::string>{R"({"cmd":"get-printer-list/reply","printers":[]})"});
  EXPECT_EQ(Exchange(*c, R"({"type":"status"})"),
            std::vector<std::string>{
                R"({"type":"status","payload":{"status":"connected","printers":[],"connections":1}})"});
}

TEST_F(WsServerTest, PrintAnswersSenderThenEveryone) {
  printers.result = {false, "printer offline"};
  StartServer();
  auto a = Connect();
  auto b = Connect();
  ASSERT_FALSE(a->Send(
      R"({"type":"print","payload":{"printerId":7,"printerName":"Label 1","content":"XkFYXlha","contentType":"raw_base64","title":"T"}})"));
  const std::string result = R"({"error":"printer offline","success":false})";
  EXPECT_EQ(*a->Read(), R"({"type":"print_result","payload":)" + result + "}");
  EXPECT_EQ(*a->Read(), R"({"type":"print_status","payload":)" + result + "}");
  EXPECT_EQ(*b->Read(), R"({"type":"print_status","payload":)" + result + "}");
  ASSERT_EQ(printers.jobs.size(), 1u);
  const auto& j = printers.jobs[0];
  EXPECT_EQ(j.ID, 0);
  EXPECT_EQ(j.Title, "T");
  EXPECT_EQ(j.PrinterName, "Label 1");
  EXPECT_EQ(j.ContentType, "raw_base64");
  EXPECT_EQ(j.Content, "XkFYXlha");

  // The legacy ZPL form prints base64 of the text and answers nothing.
  printers.result = {true, ""};
  EXPECT_TRUE(Exchange(*a, R"({"type":"print-zpl","printer":"Zebra","zpl":"^XA^XZ"})").empty());
  ASSERT_EQ(printers.jobs.size(), 2u);
  EXPECT_EQ(printers.jobs[1].Title, "ZPL (legacy)");
  EXPECT_EQ(printers.jobs[1].PrinterName, "Zebra");
  EXPECT_EQ(printers.jobs[1].ContentType, "raw_base64");
  EXPECT_EQ(printers.jobs[1].Content, "XlhBXlha");
  WaitLog("print-zpl (legacy) → Zebra (6 bytes)");
}

TEST_F(WsServerTest, RelayIsByteExactAndNeverEchoed) {
  StartServer();
  auto a = Connect();
  auto b = Connect();
  auto c = Connect();
  ASSERT_FALSE(b->Send(R"({"type":"set-name","msg":"Scanner"})"));
  WaitLog("Device named: Scanner");
  const std::string odd = "{ \"type\" : \"custom\",\n \"n\": 1.50E+1, \"s\":\"<&>\" }";
  // Anything a sees before its pong would be an echo.
  EXPECT_TRUE(Exchange(*a, odd).empty());
  EXPECT_EQ(*b->Read(), odd);
  EXPECT_EQ(*c->Read(), odd);
  std::string relay = WaitLog("RELAY from #1");
  EXPECT_NE(relay.find("→ 2 peer(s): "), std::string::npos) << relay;
  EXPECT_NE(relay.find("Scanner(#2)"), std::string::npos) << relay;

  // A peer that dropped does not stop the others from getting broadcasts.
  c->Drop();
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(a->Send(R"({"type":"print","payload":{"printerName":"P"}})"));
    EXPECT_EQ(*b->ReadUntil([](const std::string& m) { return m.find("print_status") != std::string::npos; }),
              R"({"type":"print_status","payload":{"success":true}})");
  }
  WaitLog("○ DISCONNECT  #3 127.0.0.1:");
  srv->Broadcast("hello", "", R"({"x":1})");
  EXPECT_EQ(*b->ReadUntil([](const std::string& m) { return m.find("hello") != std::string::npos; }),
            R"({"type":"hello","payload":{"x":1}})");
}

TEST_F(WsServerTest, ScaleSubscriptions) {
  Reports scale;
  StartServer();
  srv->SetScaleSubChangeCallback([&](int n) { scale.Add(n); });
  auto a = Connect();
  auto b = Connect();
  const std::vector<std::string> ok{R"({"type":"subscribe_scale_ok"})"};
  EXPECT_EQ(Exchange(*a, R"({"type":"subscribe_scale"})"), ok);
  EXPECT_EQ(Exchange(*a, R"({"type":"subscribe_scale"})"), ok);  // twice: one membership, two reports
  EXPECT_EQ(Exchange(*b, R"({"type":"unsubscribe_scale"})"),
            std::vector<std::string>{R"({"type":"unsubscribe_scale_ok"})"});  // not a member: reported anyway
  EXPECT_EQ(scale.Get(), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(CountLogs("Scale subscriber added. Total: 1"), 2);
  EXPECT_EQ(CountLogs("Scale subscriber removed. Total: 1"), 1);

  srv->BroadcastScale("scale_data", "", R"({"weight_kg":1.5})");
  EXPECT_EQ(*a->Read(), R"({"type":"scale_data","payload":{"weight_kg":1.5}})");
  EXPECT_TRUE(Exchange(*b, R"({"type":"scale_status"})").size() == 1);  // b got no scale_data

  // A member that leaves reports the new count; a non-member reports nothing.
  b->Drop();
  WaitLog("DISCONNECT  #2");
  EXPECT_EQ(scale.Get().size(), 3u);
  a->Drop();
  WaitLog("DISCONNECT  #1");
  EXPECT_EQ(scale.Get(), (std::vector<int>{1, 1, 1, 0}));
}

TEST_F(WsServerTest, BoxLiveAndDimensionSubscriptions) {
  Reports live;
  StartServer();
  srv->SetBoxLiveSubChangeCallback([&](int n) { live.Add(n); });
  auto a = Connect();
  auto b = Connect();
  const std::vector<std::string> ok{R"({"type":"subscribe_boxmeasure_live_ok"})"};
  EXPECT_EQ(Exchange(*a, R"({"type":"subscribe_boxmeasure_live"})"), ok);
  EXPECT_EQ(Exchange(*a, R"({"type":"subscribe_boxmeasure_live"})"), ok);
  EXPECT_EQ(Exchange(*b, R"({"type":"unsubscribe_boxmeasure_live"})"),
            std::vector<std::string>{R"({"type":"unsubscribe_boxmeasure_live_ok"})"});
  EXPECT_EQ(live.Get(), std::vector<int>{1});  // only changes are reported
  EXPECT_EQ(Exchange(*b, R"({"type":"subscribe_dimension"})"),
            std::vector<std::string>{R"({"type":"subscribe_dimension_ok"})"});
  WaitLog("Dimension subscriber added. Total: 1");

  srv->BroadcastBoxLive("boxmeasure_live", "", "{}");
  srv->BroadcastDimension("dimension_data", "", "{}");
  EXPECT_EQ(*a->Read(), R"({"type":"boxmeasure_live","payload":{}})");
  EXPECT_EQ(*b->Read(), R"({"type":"dimension_data","payload":{}})");

  // Stop reports the emptied live set once; the disconnects that follow report nothing.
  StopServer();
  EXPECT_EQ(live.Get(), (std::vector<int>{1, 0}));
}

TEST_F(WsServerTest, StopWithOnlyScaleSubscribersReportsNothing) {
  Reports scale, live;
  StartServer();
  srv->SetScaleSubChangeCallback([&](int n) { scale.Add(n); });
  srv->SetBoxLiveSubChangeCallback([&](int n) { live.Add(n); });
  auto a = Connect();
  Exchange(*a, R"({"type":"subscribe_scale"})");
  StopServer();
  EXPECT_EQ(scale.Get(), std::vector<int>{1});
  EXPECT_TRUE(live.Get().empty());
}

TEST_F(WsServerTest, CloseReasons) {
  StartServer();
  auto a = Connect();
  auto b = Connect();
  auto c = Connect();
  ASSERT_FALSE(a->Close(1000));
  std::string gone = WaitLog("○ DISCONNECT  #1");
  EXPECT_NE(gone.find("— read error: websocket: peer closed with code 1000 — total now"), std::string::npos) << gone;
  WaitLog("✖ READ ERROR  #1 127.0.0.1:");
  ASSERT_FALSE(b->Close(1001));
  gone = WaitLog("○ DISCONNECT  #2");
  EXPECT_NE(gone.find("— peer closed connection — total now"), std::string::npos) << gone;
  c->Drop();
  gone = WaitLog("○ DISCONNECT  #3");
  EXPECT_NE(gone.find("— peer closed connection — total now 0"), std::string::npos) << gone;
  EXPECT_EQ(CountLogs("READ ERROR"), 1);
}

TEST_F(WsServerTest, SilentPeerIsDroppedAndAnsweringPeerStays) {
  StartServer();
  auto silent = Connect();  // never reads, so never answers a ping
  auto alive = Connect();
  ASSERT_TRUE(clock.BlockUntil(3));  // the ping timer and two read deadlines
  clock.Advance(30s);
  ASSERT_FALSE(alive->WaitPing());
  EXPECT_TRUE(Exchange(*alive, R"({"type":"scale_status"})").size() == 1);  // its pong has been read
  EXPECT_TRUE(srv->IsHealthy());
  clock.Advance(30s);
  std::string gone = WaitLog("○ DISCONNECT  #1");
  EXPECT_NE(gone.find("— no pong within timeout (peer unresponsive) — total now 1"), std::string::npos) << gone;
  auto end = silent->WaitEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(Exchange(*alive, R"({"type":"scale_status"})").size(), 1u);
  EXPECT_EQ(srv->ConnectionCount(), 1);
}

TEST_F(WsServerTest, LongPrintDoesNotStopPongsAndKeepsOrder) {
  printers.hold = true;
  StartServer();
  auto c = Connect();
  ASSERT_FALSE(c->Send(R"({"type":"print","payload":{"printerName":"P"}})"));
  ASSERT_FALSE(c->Send(R"({"type":"ping"})"));
  printers.WaitJobs(1);
  // Two ping periods pass while the print runs; the peer's pongs keep it.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(clock.BlockUntil(2));
    clock.Advance(30s);
    ASSERT_FALSE(c->WaitPing());
    ASSERT_FALSE(c->PingServer());  // the server has read our pong
    ASSERT_FALSE(c->Send(R"({"type":"scale_status"})"));
  }
  printers.Release();
  EXPECT_EQ(*c->Read(), R"({"type":"print_result","payload":{"success":true}})");
  EXPECT_EQ(*c->Read(), R"({"type":"print_status","payload":{"success":true}})");
  EXPECT_EQ(*c->Read(), R"({"type":"pong"})");
  EXPECT_EQ(*c->Read(), R"({"type":"scale_status"})");
  EXPECT_EQ(srv->ConnectionCount(), 1);
  EXPECT_EQ(CountLogs("DISCONNECT"), 0);
}

TEST_F(WsServerTest, BoxMeasureHandlerAnswersThroughTheHandle) {
  std::mutex mu;
  std::vector<std::tuple<std::string, int64_t, std::string>> calls;
  ConnHandle kept;
  TaskGroup tasks;
  Options o;
  o.tasks = &tasks;
  StartServer(o);
  srv->SetBoxMeasureHandler([&](ConnHandle h, std::string order, int64_t delay, std::string ts) {
    {
      std::lock_guard lk(mu);
      calls.emplace_back(order, delay, ts);
      kept = h;
    }
    if (order == "boom") throw std::runtime_error("camera gone");
    srv->SendToConn(h, "boxmeasure_result", R"({"order_number":")" + order + R"("})");
  });
  auto c = Connect();
  ASSERT_FALSE(c->Send(R"({"type":"boxmeasure","payload":{"order_number":" A-1 ","delay":"3","timestamp":"t"}})"));
  EXPECT_EQ(*c->Read(), R"({"type":"boxmeasure_ack","payload":{"order_number":"A-1"}})");
  EXPECT_EQ(*c->Read(), R"({"type":"boxmeasure_result","payload":{"order_number":"A-1"}})");
  WaitLog("Box measure requested: order=A-1 delay=3s");
  ASSERT_FALSE(c->Send(R"({"type":"boxmeasure"})"));
  EXPECT_EQ(*c->Read(), R"({"type":"boxmeasure_ack","payload":{"order_number":""}})");
  EXPECT_EQ(*c->Read(), R"({"type":"boxmeasure_result","payload":{"order_number":""}})");
  ASSERT_FALSE(c->Send(R"({"type":"boxmeasure","order_number":"boom"})"));
  EXPECT_EQ(*c->Read(), R"({"type":"boxmeasure_ack","payload":{"order_number":"boom"}})");
  WaitLog("boxmeasure handler panic recovered: camera gone");
  tasks.Wait();
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], std::make_tuple(std::string("A-1"), int64_t{3}, std::string("t")));
  }

  // After a restart the old handle reaches nobody, not even the client that
  // took the old connection's place.
  StopServer();
  StartServer();
  auto d = Connect();
  srv->SendToConn(kept, "boxmeasure_result", "{}");
  EXPECT_TRUE(Exchange(*d, R"({"type":"scale_status"})").size() == 1);
}

TEST_F(WsServerTest, LifecycleAndHealth) {
  StartServer();
  EXPECT_TRUE(srv->IsRunning());
  EXPECT_TRUE(srv->IsHealthy());
  auto h = testing::HttpGet(srv->BoundPort(), "/health");
  ASSERT_TRUE(h.has_value()) << h.error().String();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->contentType, "application/json");
  EXPECT_EQ(h->body, "{\"connections\":0,\"status\":\"ok\"}\n");
  // A second Start returns at once.
  EXPECT_FALSE(srv->Start());
  // A plain request to the socket path is a failed upgrade.
  auto plain = testing::HttpGet(srv->BoundPort(), "/");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 400);
  WaitLog("Upgrade error: ");
  uint16_t port = srv->BoundPort();

  // The port is held: a second server fails to start and is neither running nor healthy.
  auto other = Server::New(port, Options{.clock = &clock});
  Error e = other->Start();
  ASSERT_TRUE(e);
  EXPECT_NE(e.String().find("address already in use"), std::string::npos) << e.String();
  EXPECT_FALSE(other->IsRunning());
  EXPECT_FALSE(other->IsHealthy());

  StopServer();
  // Stop before Start: the later Start does nothing.
  auto never = Server::New(0, Options{.clock = &clock});
  EXPECT_FALSE(never->Stop());
  EXPECT_FALSE(never->Start());
  EXPECT_FALSE(never->IsRunning());
  EXPECT_EQ(never->BoundPort(), 0);
}

TEST_F(WsServerTest, LogRingAndMirror) {
  StartServer();
  for (int i = 0; i < 205; i++) srv->AddLog(fmt::format("line {}", i));
  auto lines = srv->GetLogs();
  ASSERT_EQ(lines.size(), 200u);
  // 2026-01-02 03:04:05 UTC is 10:04:05 in GMT+7.
  EXPECT_EQ(lines.back(), "[10:04:05.000] line 204");
  EXPECT_EQ(lines.front(), "[10:04:05.000] line 5");
  EXPECT_TRUE(logs.Contains("[WS] line 204\n"));
}

// The log's own texts for faults, byte for byte and in order.
TEST_F(WsServerTest, FaultLinesAsWritten) {
  printers.result = {false, "paper out"};
  StartServer();
  auto c = Connect();
  std::string connect = WaitLog("● CONNECT  #1 ");
  const size_t from = connect.find("#1 "), to = connect.find(" — ");
  ASSERT_NE(to, std::string::npos) << connect;
  const std::string lbl = connect.substr(from, to - from);
  // Every log line from `start` on, without its "[hh:mm:ss.mmm] " stamp.
  auto linesFrom = [&](size_t start) {
    std::vector<std::string> out;
    auto all = srv->GetLogs();
    for (size_t i = start; i < all.size(); i++) out.push_back(all[i].substr(all[i].find("] ") + 2));
    return out;
  };
  // Whether want appears in lines in this order, each line whole.
  auto inOrder = [](const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    size_t w = 0;
    for (const auto& l : lines) {
      if (w < want.size() && l == want[w]) w++;
    }
    return w == want.size();
  };
  struct Case {
    const char* sent;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"not json",
       {"◀ IN  " + lbl + "  ✖ invalid JSON: not json", "   ↳ ✖ ERROR to " + lbl + ": Invalid message format",
        "   ↳ ▶ OUT  " + lbl + "  reply=error"}},
      {"{\"a\":\n1",
       {"◀ IN  " + lbl + "  ✖ invalid JSON: {\"a\": 1", "   ↳ ✖ ERROR to " + lbl + ": Invalid message format"}},
      {R"({"type":"print-zpl","printer":"Zebra","zpl":"^XA"})",
       {"print-zpl (legacy) → Zebra (3 bytes)", "print-zpl failed: paper out"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.sent);
    const size_t start = srv->GetLogs().size();
    ASSERT_FALSE(c->Send(cs.sent));
    WaitFor([&] { return inOrder(linesFrom(start), cs.lines); });
  }

  const size_t beforeStop = srv->GetLogs().size();
  srv->Stop();
  serving.join();
  EXPECT_TRUE(inOrder(linesFrom(beforeStop), {"Server stopping..."})) << ::testing::PrintToString(linesFrom(beforeStop));
}

TEST_F(WsServerTest, SetNameChangesTheLabel) {
  StartServer();
  auto c = Connect();
  WaitLog("● CONNECT  #1 127.0.0.1:");
  Exchange(*c, R"({"type":"set-name","msg":"Packing PC"})");
  WaitLog("Device named: Packing PC");
  WaitLog("◀ IN  Packing PC(#1)  cmd=ping ");
  WaitLog("   ↳ ▶ OUT  Packing PC(#1)  reply=pong");
}

TEST_F(WsServerTest, OriginAndHostTable) {
  struct Case {
    std::vector<std::string> allowed;
    std::string host;    // empty: 127.0.0.1:<port>
    std::string origin;  // empty: none sent
    bool ok;
  };
  const Case cases[] = {
      {{}, "", "", true},
      {{}, "", "http://localhost:19999", true},
      {{}, "", "https://app.example.com", true},
      {{"https://partner.test"}, "", "https://partner.test", true},
      {{"*"}, "", "https://evil.test", true},
      {{}, "", "https://evil.test", false},
      {{}, "localhost", "", true},
      {{}, "[::1]:8181", "", true},
      {{}, "evil.test:8181", "", false},  // a rebound name
      {{"*"}, "127.0.0.1.evil.test", "", false},
  };
  for (const auto& cs : cases) {
    Options o;
    o.ServerURL = "https://api.example.com";
    o.AllowedOrigins = cs.allowed;
    StartServer(o);
    WsDialOptions d;
    d.host = cs.host;
    if (!cs.origin.empty()) d.headers.emplace_back("Origin", cs.origin);
    auto c = WsClient::Dial(srv->BoundPort(), d);
    EXPECT_EQ(c.has_value(), cs.ok) << cs.host << " " << cs.origin;
    if (!cs.ok) {
      EXPECT_EQ(c.error().String(), "handshake refused: 403");
      if (!cs.origin.empty()) WaitLog("Upgrade refused: Origin \"" + cs.origin + "\" is not allowed");
      if (!cs.host.empty()) WaitLog("Request refused: Host \"" + cs.host + "\" is not this computer");
    }
    StopServer();
  }
}

// Each connection's messages are handled on a thread of their own while they
// block: eight hanging prints leave a ninth client answered, and a client that
// leaves behind its hanging print is released at once, its waiting print dropped.
TEST_F(WsServerTest, SlowHandlerHoldsOnlyItsOwnConnection) {
  printers.hold = true;
  Reports scale;
  StartServer();
  srv->SetScaleSubChangeCallback([&](int n) { scale.Add(n); });
  std::vector<std::unique_ptr<WsClient>> busy;
  for (int i = 0; i < 8; i++) {
    busy.push_back(Connect());
    ASSERT_FALSE(busy.back()->Send(R"({"type":"print","payload":{"printerName":"P"}})"));
  }
  printers.WaitJobs(8);
  ASSERT_EQ(printers.jobs.size(), 8u);

  auto ninth = Connect();
  EXPECT_EQ(Exchange(*ninth, R"({"type":"subscribe_scale"})"),
            std::vector<std::string>{R"({"type":"subscribe_scale_ok"})"});
  EXPECT_EQ(Exchange(*ninth, R"({"type":"status"})").size(), 1u);

  // The first busy client subscribes and queues a second print behind its
  // hanging one, then leaves: it is gone from the count and the scale set
  // while its print still hangs.
  ASSERT_FALSE(busy[0]->Send(R"({"type":"subscribe_scale"})"));
  ASSERT_FALSE(busy[0]->Send(R"({"type":"print","payload":{"printerName":"Q"}})"));
  busy[0]->Drop();
  WaitFor([&] { return srv->ConnectionCount() == 8; });
  EXPECT_EQ(scale.Get(), std::vector<int>{1});
  EXPECT_EQ(CountLogs("DISCONNECT  #1 "), 0);  // logged once its print returns

  // The ninth leaves: its subscription ends at once.
  ninth->Drop();
  WaitLog("○ DISCONNECT  #9 ");
  EXPECT_EQ(scale.Get(), (std::vector<int>{1, 0}));

  printers.Release();
  WaitLog("○ DISCONNECT  #1 ");
  for (int i = 1; i < 8; i++) EXPECT_TRUE(busy[i]->ReadUntil([](const std::string& m) {
    return m.find("print_result") != std::string::npos;
  }));
  std::lock_guard lk(printers.mu);
  EXPECT_EQ(printers.jobs.size(), 8u);  // the print queued behind the first never ran
}

// A sender that outpaces its handler waits in TCP: the server reads about a
// megabyte ahead of a hanging print, not everything it is sent.
TEST_F(WsServerTest, FloodBehindAHangingPrintWaitsInTheNetwork) {
  printers.hold = true;
  StartServer();
  testing::RawWs c(srv->BoundPort());
  ASSERT_FALSE(c.Err()) << c.Err().String();
  ASSERT_FALSE(c.Conn().Send(testing::WsTextFrame(R"({"type":"print","payload":{"printerName":"P"}})")));
  printers.WaitJobs(1);
  std::string flood;
  const std::string frame = testing::WsTextFrame(R"({"type":"x","pad":")" + std::string(64 << 10, 'a') + "\"}");
  for (int i = 0; i < 2048; i++) flood += frame;  // 128 MiB
  // Socket buffers on loopback hold a few megabytes; the server reads about
  // one more ahead of its handler. Had it read on, all of it would be taken.
  const size_t taken = c.SendUntilStalled(flood, 2000ms);
  EXPECT_LT(taken, size_t{32} << 20);
  printers.Release();
}

// Validity is checked without building the value, and no handler builds one
// from a list or object where it wants a single value.
TEST_F(WsServerTest, NestedListsAreRefusedWithoutBuildingThem) {
  StartServer();
  auto c = Connect();
  const size_t depth = 1 << 20;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  struct Case {
    std::string sent;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {nested, {R"({"type":"error","payload":{"error":"Invalid message format"}})"}},
      {std::string(depth, '['), {R"({"type":"error","payload":{"error":"Invalid message format"}})"}},
      {R"({"type":"print","payload":{"printerName":"P","content":)" + nested + "}}",
       {R"({"type":"error","payload":{"error":"Invalid print command"}})"}},
      {R"({"type":"print","payload":{"printerName":)" + nested + "}}",
       {R"({"type":"error","payload":{"error":"Invalid print command"}})"}},
      {R"({"type":"print-zpl","printer":"Z","zpl":)" + nested + "}",
       {R"({"type":"error","payload":{"error":"Invalid print-zpl command"}})"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.sent.substr(0, 60));
    EXPECT_EQ(Exchange(*c, cs.sent), cs.answers);
  }
  EXPECT_TRUE(printers.jobs.empty());
}

// Names and printer names from clients reach the log with their control
// characters escaped: a line feed cannot start a line of its own.
TEST_F(WsServerTest, ClientNamesAreLoggedEscaped) {
  printers.result = {false, "offline\n[ERROR] forged"};
  StartServer();
  auto c = Connect();
  Exchange(*c, R"({"type":"set-name","msg":"PC\n[ERROR] forged\u001b"})");
  Exchange(*c, R"({"type":"print-zpl","printer":"Z\r\n[WARN] x","zpl":"^XA"})");
  WaitLog("Device named: PC\\n[ERROR] forged\\u001b");
  WaitLog("◀ IN  PC\\n[ERROR] forged\\u001b(#1)  cmd=print-zpl");
  WaitLog("print-zpl (legacy) → Z\\r\\n[WARN] x (3 bytes)");
  WaitLog("print-zpl failed: offline\\n[ERROR] forged");
  for (const auto& l : srv->GetLogs()) EXPECT_EQ(l.find_first_of("\r\n\x1b"), std::string::npos) << l;
  const std::string text = logs.Text();
  for (const char* forged : {"\n[ERROR]", "\n[WARN]", "\x1b"}) EXPECT_EQ(text.find(forged), std::string::npos) << text;
}

// The server takes no request body: a request is judged on its headers, and
// a body past a few kilobytes ends the connection unanswered.
TEST_F(WsServerTest, HeadersAreCheckedBeforeAnyBody) {
  StartServer();
  const uint16_t port = srv->BoundPort();
  struct Case {
    std::string head;
    size_t body;
    std::string want;  // start of the answer; empty: the connection ends unanswered
  };
  const Case cases[] = {
      // Refused on its headers, its body never sent.
      {"POST /health HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 1000\r\n\r\n", 0, "HTTP/1.1 403"},
      {"POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 10\r\n\r\n", 10, "HTTP/1.1 200"},
      {"POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n", 100000, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.head);
    testing::RawConn conn(port);
    ASSERT_FALSE(conn.Err());
    ASSERT_FALSE(conn.Send(cs.head));
    if (cs.body != 0) (void)conn.Send(std::string(cs.body, 'x'));
    auto got = conn.ReadAll(5000ms);
    if (cs.want.empty()) {
      // Closed (or reset, the body being unread) without an answer.
      if (got) {
        EXPECT_EQ(*got, "");
      }
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().String();
      EXPECT_EQ(got->substr(0, cs.want.size()), cs.want) << *got;
    }
  }
}

}  // namespace
}  // namespace zenu::wsserver
