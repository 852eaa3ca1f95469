/*
 * Performs a camera's Sonix bridge traffic: register reads, four-byte register writes through the
 * extension unit's property, and I2C transactions built from them. BridgeSession binds a runtime
 * to one bridge; an I2C transaction is a fixed series of register writes (enables, control byte,
 * slave, five data registers, start) followed by status polling. The Camera methods reach the
 * bridge only through withBridge, which returns the stored setup failure or else holds the bridge
 * lock for the whole body, so transactions from several threads never interleave. EEPROM reads are
 * split into chunks of at most five bytes with retries, and a calibration read checks its block
 * header before reading the payload.
 */
#include "libdorix/src/sonix.h"

#include <algorithm>
#include <array>
#include <string>

#include "libdorix/src/camera.h"
#include "libdorix/src/discovery.h"

namespace libdorix {
namespace {

using namespace sonix;

// One camera's register and I2C transactions; the caller holds the bridge lock.
class BridgeSession {
 public:
  // The session only holds references; the caller must keep the runtime and bridge alive and hold
  // the bridge lock while using it.
  BridgeSession(Runtime& runtime, Bridge& bridge) : runtime_(runtime), bridge_(bridge) {}

  LibResult<uint8_t> readRegister(uint16_t reg) {
    return libdorix::asic_read(runtime_, *bridge_.control, bridge_.node_id, reg);
  }

  Status writeRegister(uint16_t reg, uint8_t value) {
    // The property payload is register low byte, register high byte, value, then zero: register
    // 0x10D9 with value 1 sends D9 10 01 00.
    std::array<uint8_t, 4> data{static_cast<uint8_t>(reg & 0xFF), static_cast<uint8_t>(reg >> 8), value,
                                0x00};
    return ks_property(runtime_, *bridge_.control, bridge_.node_id, kBridgePropertyId, KsDirection::Set,
                       data);
  }

  // Polls up to kStatusPolls (10) times with 1 ms after each busy poll. Success needs the done bit
  // set and the failure bit clear: 0x04 and 0x05 pass, 0x0C fails, and after ten busy polls the
  // last status is reported.
  Status wait() {
    uint8_t status = 0;
    for (uint32_t poll = 0; poll < kStatusPolls; ++poll) {
      auto value = readRegister(map().i2c_control);
      if (!value) return Fail(value.error());
      status = *value;
      if (status & kStatusDone) break;
      runtime_.platform().SleepMs(kStatusPollSleepMs);
    }
    if ((status & kStatusMask) == kStatusDone) return {};
    return Fail(ErrorKind::Io, "I2C transaction failed (status 0x" + hex2(status) + ")");
  }

  Status write(uint8_t slave, uint16_t reg, uint32_t address_length, std::span<const uint8_t> data) {
    // Data may only go to the sensor's integration register, two bytes at a time; an address-only
    // write (empty data) is allowed for any slave and sets a read's start.
    bool integration = slave == kSensorAddress && reg == kIntegrationRegister && data.size() == 2;
    if (!data.empty() && !integration) {
      return Fail(ErrorKind::Argument, "only the sensor's integration time register is ever written");
    }
    std::array<uint8_t, kMaxChunk> payload{};
    std::size_t n = 0;
    // A two-byte address goes big-endian; any other length sends only the low byte. Register
    // 0x0202 with value 28 gives the payload 02 02 00 1C, so n is 4.
    if (address_length == 2) payload[n++] = static_cast<uint8_t>(reg >> 8);
    payload[n++] = static_cast<uint8_t>(reg & 0xFF);
    for (uint8_t b : data) payload[n++] = b;
    return launch(slave, static_cast<uint32_t>(n), /*read=*/false, payload);
  }

  LibResult<std::array<uint8_t, kMaxChunk>> read(uint8_t slave, uint16_t reg, uint32_t n) {
    // Sizes are checked before anything is sent, so a refused read leaves no traffic.
    if (n < 1 || n > kMaxChunk) {
      return Fail(ErrorKind::Argument, "I2C reads take 1-5 data bytes and a 1-2 byte address");
    }
    // The read address is always sent as two bytes, as an address-only write.
    if (auto addressed = write(slave, reg, 2, {}); !addressed) return Fail(addressed.error());
    if (auto done = launch(slave, n, /*read=*/true, {}); !done) return Fail(done.error());
    std::array<uint8_t, kMaxChunk> bytes{};
    // All five data registers are read back, whatever n is.
    for (uint32_t i = 0; i < kMaxChunk; ++i) {
      auto value = readRegister(static_cast<uint16_t>(map().first_data + i));
      if (!value) return Fail(value.error());
      bytes[i] = *value;
    }
    return bytes;  // the data sits in the last n registers
  }

  Status eepromRead(uint32_t address, std::span<uint8_t> buffer, uint32_t chunk_size) {
    // chunk_size 0 means 5 and larger sizes are capped at 5, so 24 bytes become chunks of 5, 5, 5,
    // 5 and 4. An empty buffer sends nothing and succeeds.
    uint32_t step = std::min(chunk_size == 0 ? kMaxChunk : chunk_size, kMaxChunk);
    for (std::size_t offset = 0; offset < buffer.size(); offset += step) {
      uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(buffer.size() - offset, step));
      uint64_t a = static_cast<uint64_t>(address) + offset;
      // Each chunk is checked against the 64 KiB EEPROM before it is sent; earlier chunks stay in
      // the buffer when a later one is refused.
      if (a + n > kEepromSize) return Fail(ErrorKind::Argument, "EEPROM address out of range");
      LibraryError last{ErrorKind::Io, ""};
      bool done = false;
      // Up to three attempts with a 2 ms sleep before each retry; a disconnect returns at once,
      // and any other error is kept for the final message.
      for (uint32_t attempt = 0; attempt < kEepromAttempts && !done; ++attempt) {
        if (attempt > 0) runtime_.platform().SleepMs(kEepromRetrySleepMs);
        auto bytes = read(kEepromAddress, static_cast<uint16_t>(a), n);
        if (bytes) {
          // The chunk's bytes are the last n of the five data registers.
          std::copy_n(bytes->end() - n, n, buffer.begin() + static_cast<std::ptrdiff_t>(offset));
          done = true;
        } else if (bytes.error().kind == ErrorKind::Disconnected) {
          return Fail(bytes.error());
        } else {
          last = bytes.error();
        }
      }
      if (!done) {
        // The last error's kind is kept, and its message is prefixed with the chunk's address.
        return Fail(last.kind, "EEPROM read at 0x" + hex4(static_cast<uint32_t>(a)) + ": " + last.message);
      }
    }
    return {};
  }

 private:
  const RegisterMap& map() const { return bridge_.map; }

  // Enables, control byte, slave, the five data registers, start, then the wait.
  Status launch(uint8_t slave, uint32_t count, bool read, std::span<const uint8_t> payload) {
    if (auto s = writeRegister(map().first_enable, 0x01); !s) return s;
    if (auto s = writeRegister(map().second_enable, 0x01); !s) return s;
    auto current = readRegister(map().i2c_control);
    if (!current) return Fail(current.error());
    // Bit 0 comes from the current value, the byte count goes in bits 4 to 6, 0x80 is always set
    // and 0x02 marks a read: a 2-byte read over 0x04 gives 0x20 | 0x82 = 0xA2.
    uint8_t control = static_cast<uint8_t>((*current & 0x01) | ((count * 16) & 0xFF) | (read ? 0x82 : 0x80));
    if (auto s = writeRegister(map().i2c_control, control); !s) return s;
    if (auto s = writeRegister(map().slave_address, slave); !s) return s;
    for (uint32_t i = 0; i < kMaxChunk; ++i) {
      // All five data registers are written, zero-padded, so no byte from an earlier transaction
      // stays in them.
      uint8_t value = i < payload.size() ? payload[i] : 0x00;
      if (auto s = writeRegister(static_cast<uint16_t>(map().first_data + i), value); !s) return s;
    }
    if (auto s = writeRegister(map().start, kStartTransaction); !s) return s;
    return wait();
  }

  Runtime& runtime_;
  Bridge& bridge_;
};

// Little-endian: bytes 01 02 03 04 give 0x04030201. The caller must keep at + size within bytes.
uint32_t readLe(std::span<const uint8_t> bytes, std::size_t at, std::size_t size) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
  return v;
}

}  // namespace

namespace sonix {

Status i2c_write(Runtime& runtime, Bridge& bridge, uint8_t slave, uint16_t reg, uint32_t address_length,
                 std::span<const uint8_t> data) {
  // Each call makes a fresh session; the caller holds the bridge lock, which these functions do
  // not take.
  return BridgeSession(runtime, bridge).write(slave, reg, address_length, data);
}

LibResult<std::array<uint8_t, kMaxChunk>> i2c_read(Runtime& runtime, Bridge& bridge, uint8_t slave,
                                                   uint16_t reg, uint32_t n) {
  return BridgeSession(runtime, bridge).read(slave, reg, n);
}

}  // namespace sonix

template <class F>
auto Camera::withBridge(F&& body) -> decltype(body(std::declval<Bridge&>())) {
  // A bridge that failed to set up returns its stored error kind with a prefix, and sends nothing.
  if (auto* failure = std::get_if<LibraryError>(&bridge_)) {
    return Fail(failure->kind, "USB bridge not available: " + failure->message);
  }
  Bridge& bridge = *std::get<std::unique_ptr<Bridge>>(bridge_);
  // The lock spans the whole body, so a multi-transaction operation such as a calibration read
  // runs as one unit.
  std::lock_guard lock(bridge.lock);
  return body(bridge);
}

LibResult<std::pair<uint8_t, uint8_t>> Camera::chip() {
  return withBridge([](Bridge& b) -> LibResult<std::pair<uint8_t, uint8_t>> {
    // Answers from the stored fields, with no device traffic.
    return std::pair{b.chip_id, b.map_index};
  });
}

LibResult<uint8_t> Camera::asic_read(uint16_t reg) {
  return withBridge([&](Bridge& b) { return BridgeSession(*runtime_, b).readRegister(reg); });
}

LibResult<uint16_t> Camera::sensor_read(uint16_t reg) {
  return withBridge([&](Bridge& b) -> LibResult<uint16_t> {
    auto bytes = BridgeSession(*runtime_, b).read(kSensorAddress, reg, 2);
    if (!bytes) return Fail(bytes.error());
    // The two bytes land in data registers 3 and 4, high byte first: 0x01 and 0x9A give 0x019A.
    return static_cast<uint16_t>((*bytes)[3] << 8 | (*bytes)[4]);
  });
}

Status Camera::set_integration(uint16_t value) {
  return withBridge([&](Bridge& b) -> Status {
    // The range check sits inside withBridge, so a missing bridge is reported before a bad value.
    if (value > kIntegrationMax) {
      return Fail(ErrorKind::Argument,
                  "integration time register " + std::to_string(value) + ": at most 28");
    }
    // High byte first: 28 sends 00 1C.
    const uint8_t data[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
    return BridgeSession(*runtime_, b).write(kSensorAddress, kIntegrationRegister, 2, data);
  });
}

Status Camera::read_eeprom(uint32_t address, std::span<uint8_t> buffer, uint32_t chunk_size) {
  return withBridge([&](Bridge& b) { return BridgeSession(*runtime_, b).eepromRead(address, buffer, chunk_size); });
}

LibResult<std::vector<uint8_t>> Camera::read_calibration(uint32_t depth_width) {
  return withBridge([&](Bridge& b) -> LibResult<std::vector<uint8_t>> {
    // The depth width chooses the block: 320 at 0x0400, 640 at 0x0C00; any other width is refused
    // before any traffic.
    uint32_t base = 0;
    if (depth_width == 320) {
      base = kBlockAddress320;
    } else if (depth_width == 640) {
      base = kBlockAddress640;
    } else {
      return Fail(ErrorKind::Argument, "calibration exists for depth width 320 or 640");
    }
    BridgeSession session(*runtime_, b);
    std::vector<uint8_t> block(kBlockHeaderSize);
    // The 24-byte header is read first in five-byte chunks (5, 5, 5, 5, 4).
    if (auto s = session.eepromRead(base, block, kMaxChunk); !s) return Fail(s.error());
    if (readLe(block, kBlockMarkerOffset, 4) != kBlockMarker) {
      return Fail(ErrorKind::Format, "no calibration block at 0x" + hex4(base));
    }
    // The payload length is little-endian at bytes 22 and 23 and must be 1 to 2024, so a block is
    // at most 2048 bytes.
    uint32_t n = readLe(block, kBlockLengthOffset, 2);
    if (n == 0 || n > kBlockMaxPayload) {
      return Fail(ErrorKind::Format,
                  "calibration block at 0x" + hex4(base) + " has bad length " + std::to_string(n));
    }
    // The resize keeps the header bytes and makes room for the payload behind them.
    block.resize(kBlockHeaderSize + n);
    auto payload = std::span<uint8_t>(block).subspan(kBlockHeaderSize);
    if (auto s = session.eepromRead(base + kBlockHeaderSize, payload, kMaxChunk); !s) return Fail(s.error());
    // Header plus payload: a length of 789 returns 813 bytes.
    return block;
  });
}

}  // namespace libdorix
