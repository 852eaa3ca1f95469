// Test helpers: install a simulated scene as the library's platform, and read
// the bridge's register log as I2C transactions.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "libdorix/src/runtime.h"
#include "libdorix/src/sim/scenario.h"
#include "libdorix/src/sim/sim_camera.h"
#include "libdorix/src/sim/sim_platform.h"

namespace libdorix::sim {

inline std::ostream& operator<<(std::ostream& os, const Access& a) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s 0x%04x %s 0x%02x", a.op == Access::Read ? "read" : "write", a.reg,
                a.op == Access::Read ? "=" : "<-", a.value);
  return os << buf;
}

// The scene installed for one test, with the devices kept for inspection.
struct InstalledScene {
  std::vector<std::shared_ptr<SimCamera>> devices;
  std::shared_ptr<SimPlatform::Stats> stats;

  SimCamera& camera(std::size_t i = 0) { return *devices.at(i); }
  // Every device's requests were well formed.
  void expectNoViolations() const {
    for (const auto& d : devices) {
      EXPECT_EQ(d->violations(), 0u) << ::testing::PrintToString(d->violationTexts());
    }
  }
};

inline InstalledScene Install(SimScene scene) {
  InstalledScene installed{scene.devices, nullptr};
  auto platform = std::make_unique<SimPlatform>(std::move(scene));
  installed.stats = platform->stats();
  InstallRuntimeForTesting(std::move(platform));
  return installed;
}

// One camera: the default one changed by `edit`.
inline InstalledScene InstallCamera(const std::function<void(SimCameraConfig&)>& edit = {}) {
  auto config = DefaultCameraConfig();
  if (edit) edit(config);
  SimScene scene;
  scene.devices.push_back(std::make_shared<SimCamera>(std::move(config)));
  return Install(std::move(scene));
}

// One I2C transaction as launched: the registers' values at the start write.
struct Transaction {
  uint8_t control;
  uint8_t slave;
  std::array<uint8_t, 5> data;
};

inline std::vector<Transaction> Transactions(const std::vector<Access>& log, uint8_t map_index) {
  const uint16_t control = map_index ? 0x8600 : 0x10D0, slave = map_index ? 0x8601 : 0x10D1,
                 data = map_index ? 0x8602 : 0x10D2, start = map_index ? 0x8607 : 0x10D7;
  std::array<uint8_t, 65536> regs{};
  std::vector<Transaction> out;
  for (const auto& a : log) {
    if (a.op != Access::Write) continue;
    regs[a.reg] = a.value;
    if (a.reg == start && a.value == 0x10) {
      out.push_back({regs[control], regs[slave], {regs[data], regs[data + 1], regs[data + 2], regs[data + 3], regs[data + 4]}});
    }
  }
  return out;
}

}  // namespace libdorix::sim
