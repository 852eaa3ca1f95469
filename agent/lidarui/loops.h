// The live half of the lidar console's state: its viewers, the preview's
// frame channel and gain, and the live subscription. Private to the console
// (and its tests).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/dimension/captured_frame.h"
#include "agent/dimension/live_frame.h"
#include "agent/lidarui/app.h"
#include "base/channel.h"
#include "base/net/server.h"
#include "base/task_group.h"

namespace zenu::lidarui {

// One viewer of the live socket.
struct client {
  std::shared_ptr<net::WsConn> conn;
};

struct App::Loops {
  // What the viewers' connections, the frame hook and the webhook results
  // reach; they may outlive the App, so they find it only through here while
  // it lives.
  struct Hub {
    std::mutex mu;  // held across each call into the App; before the App lock
    App* app = nullptr;
  };

  App& app;
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  Channel<std::shared_ptr<const dimension::CapturedFrame>> irFrames{1};

  // Under the App lock.
  std::vector<std::shared_ptr<client>> clients;
  double irGain = 0;
  std::optional<SteadyTime> levelAt;
  std::shared_ptr<dimension::LiveSub> liveSub;

  // Serialises updateLive: held across the decision and the subscribe or close.
  std::mutex liveMu;
  std::thread forwarder;  // the running forwardLive, under liveMu

  TaskGroup tasks;  // the loops and the subscription updates

  explicit Loops(App& a) : app(a) { hub->app = &a; }

  // Detaches the viewers and the frame hook, ends the subscription and joins
  // every task. The App's stop is raised already.
  void shutdown();

  void onFrame(const dimension::CapturedFrame& f);
  void irLoop();
  void sendLevel(const dimension::CapturedFrame& f);
  void broadcastText(std::shared_ptr<const std::string> text);
  void forwardLive(std::shared_ptr<dimension::LiveSub> sub);
  // The viewer set changed: update the subscription on a task of its own.
  void updateSoon();
  void leave(const std::shared_ptr<client>& c);

  class Viewer;
};

}  // namespace zenu::lidarui
