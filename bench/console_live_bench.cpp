// The console's live feed to loopback viewers: a 2,457,616-byte point-cloud
// frame (640 x 480 with the infrared plane) with its status JSON, to 1 and 4
// viewers, over one I/O thread. Each iteration offers the next frame to every
// viewer's subscription and waits until every viewer has read it, so the
// rate is what the feed sustains with one frame in flight per viewer. The
// frame's bytes are one shared buffer: no viewer gets a copy.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/server/dimension_live.h"
#include "base/net/server.h"
#include "testing/wstest/wsclient.h"

namespace {

using namespace zenu;
using namespace std::chrono_literals;

constexpr size_t kFrameBytes = 2457616;

// The server side: a feed per viewer over a subscription the bench feeds.
struct Feeds {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<dimension::LiveSub>> subs;
  std::vector<std::thread> writers;
};

void BM_LiveFeed(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  Feeds feeds;
  auto [ctx, stop] = WithCancel(Context::Background());
  net::Options o;
  o.ioThreads = 1;
  net::Server srv(o);
  srv.HandleUpgrade("/api/dimension/live", [&, ctx = ctx](std::shared_ptr<net::WsConn> c, const net::Request&) {
    auto feed = std::make_shared<server::LiveFeed>(c, ctx);
    auto sub = std::make_shared<dimension::LiveSub>(dimension::LiveSub::Token{}, std::weak_ptr<dimension::Coordinator>{});
    std::lock_guard lk(feeds.mu);
    feeds.subs.push_back(sub);
    feeds.writers.emplace_back([feed, sub] { feed->Run([sub] { return sub; }); });
    feeds.cv.notify_all();
    return feed;
  });
  if (srv.Listen()) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread io([&] { srv.Serve(); });

  // The viewers: each reads every message and notes the last frame's seq.
  std::vector<std::unique_ptr<testing::WsClient>> clients;
  for (int i = 0; i < viewers; i++) {
    auto c = testing::WsClient::Dial(srv.BoundPort(), {.path = "/api/dimension/live"});
    if (!c) {
      state.SkipWithError("dial failed");
      break;
    }
    clients.push_back(std::move(*c));
  }
  {
    std::unique_lock lk(feeds.mu);
    feeds.cv.wait_for(lk, 10s, [&] { return feeds.subs.size() == size_t(viewers); });
  }
  std::vector<std::atomic<uint64_t>> seen(viewers);
  std::mutex seenMu;
  std::condition_variable seenCv;
  std::atomic<bool> reading{true};
  std::vector<std::thread> readers;
  for (int i = 0; i < viewers && i < int(clients.size()); i++) {
    readers.emplace_back([&, i] {
      while (reading) {
        auto m = clients[i]->Read(2s);
        if (!m) continue;
        if (m->size() != kFrameBytes) continue;
        uint64_t seq = 0;
        std::memcpy(&seq, m->data() + 8, 4);
        seen[i].store(seq);
        std::lock_guard lk(seenMu);
        seenCv.notify_all();
      }
    });
  }

  auto bytes = std::make_shared<std::vector<uint8_t>>(kFrameBytes, uint8_t{7});
  std::memcpy(bytes->data(), "KPLV", 4);
  auto binary = std::shared_ptr<const std::vector<uint8_t>>(bytes);
  auto json = std::make_shared<const std::string>(std::string(3000, ' ').insert(0, "{\"type\":\"live\"}"));
  uint64_t seq = 0;
  for (auto _ : state) {
    seq++;
    uint32_t s32 = static_cast<uint32_t>(seq);
    std::memcpy(bytes->data() + 8, &s32, 4);  // nobody reads it while the last frame is out
    dimension::LiveFrame f{.Version = seq, .Seq = seq, .JSON = json, .Binary = binary};
    {
      std::lock_guard lk(feeds.mu);
      for (auto& sub : feeds.subs) {
        (void)sub->Frames().TryRecv();
        (void)sub->Frames().TrySend(f);
      }
    }
    std::unique_lock lk(seenMu);
    bool all = seenCv.wait_for(lk, 10s, [&] {
      for (auto& v : seen) {
        if (v.load() < seq) return false;
      }
      return true;
    });
    if (!all) {
      state.SkipWithError("a viewer fell behind for 10 s");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(seq));
  state.SetBytesProcessed(int64_t(seq) * int64_t(kFrameBytes) * viewers);
  state.counters["viewers"] = viewers;

  reading = false;
  stop();
  for (auto& t : readers) t.join();
  {
    std::lock_guard lk(feeds.mu);
    for (auto& sub : feeds.subs) sub->Close();
  }
  for (auto& t : feeds.writers) t.join();
  clients.clear();
  srv.Close();
  io.join();
}
BENCHMARK(BM_LiveFeed)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
