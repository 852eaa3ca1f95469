/*
 * Builds a Coordinator over a ScriptedSession on a manual clock. Each clock step feeds the running
 * session one frame of the shown scene, cycling through the rendered frames.
 */
#include "testing/scene/scripted_coordinator.h"

namespace zenu::testing {

namespace {

Scene emptyTable() {
  Scene s;
  s.camera = Camera::Mode(640);
  s.tableDistance = 1000;
  s.artefacts.noiseSigma = 2;
  return s;
}

}  // namespace

ScriptedCoordinator::ScriptedCoordinator() : script(std::make_shared<ScriptedSession>(emptyTable())) {
  show(emptyTable());
  dimension::Coordinator::Options o;
  o.clock = &clock;
  o.library = script->Library();
  o.executableDir = "/nonexistent";
  c = dimension::NewCoordinator(std::move(o));
}

ScriptedCoordinator::~ScriptedCoordinator() {
  if (c) c->Shutdown();
}

void ScriptedCoordinator::show(const Scene& s, int count) {
  const SceneRenderer r(s);
  std::vector<Frame> fs;
  for (int k = 0; k < count; ++k) {
    fs.push_back(r.Render(static_cast<uint64_t>(k)));
    // Cleared because the session builds its clouds from depth itself.
    fs.back().cloud.clear();  // the session computes its own
  }
  std::lock_guard lk(mu_);
  // Published as a shared snapshot, so step can deliver outside the lock while show replaces it.
  frames_ = std::make_shared<const std::vector<Frame>>(std::move(fs));
}

void ScriptedCoordinator::blank() {
  std::lock_guard lk(mu_);
  frames_.reset();
}

std::shared_ptr<const std::vector<Frame>> ScriptedCoordinator::frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

void ScriptedCoordinator::step(Duration d) {
  std::shared_ptr<const std::vector<Frame>> fs;
  size_t k = 0;
  {
    std::lock_guard lk(mu_);
    fs = frames_;
    k = next_++;
  }
  // Frames go only to a running session. Deliver waits up to 2 s and its result is ignored; the
  // clock moves either way.
  if (fs && !fs->empty() && script->Recorded().running) {
    (void)script->Deliver((*fs)[k % fs->size()], std::chrono::seconds(2));
  }
  clock.Advance(d);
}

}  // namespace zenu::testing
