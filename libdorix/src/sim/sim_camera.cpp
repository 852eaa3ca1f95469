/*
 * Answers the library's extension-unit requests the way the bridge would and records every
 * deviation as a violation text. KsProperty checks each 32-byte request and its 4 data bytes, then
 * hands a set to handleSet and a get to handleGet; a set with direction 0xFF latches a register
 * for the next get, one with 0x00 writes it through writeRegister. Writing 0x10 to the live map's
 * start register runs runTransaction, which calls transact on the sensor or EEPROM and leaves the
 * status in the control register for the library to poll. Every public method takes mu_, so this
 * state changes under one lock.
 */
#include "libdorix/src/sim/sim_camera.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace libdorix::sim {
namespace {

// Results the device gives; kDeviceNotConnected is what every request gets once unplugged or past
// disconnect_at_request.
constexpr HResult kOk = 0;
constexpr HResult kInvalidArg = 0x80070057;
constexpr HResult kNotFound = 0x80070490;
constexpr HResult kDeviceNotConnected = 0x8007048F;

// The flags word at request bytes 20 to 23; any other value is refused.
constexpr uint32_t kFlagGet = 0x10000001;
constexpr uint32_t kFlagSet = 0x10000002;
// The direction byte of a set, data[3]: 0xFF names a register to read, 0x00 writes one.
constexpr uint8_t kDirectionRead = 0xFF;
constexpr uint8_t kDirectionWrite = 0x00;
// Status bits 0x0C; a transaction whose (status & 0x0C) is 0x04 counts as acknowledged.
constexpr uint8_t kStatusNack = 0x0C;
// The value that, written to the start register, starts an I2C transaction.
constexpr uint8_t kStart = 0x10;
// I2C slave addresses of the image sensor and the EEPROM; every other slave gets a NACK.
constexpr uint8_t kSensor = 0x10;
constexpr uint8_t kEeprom = 0x50;
// Holds the integration time as a big-endian word in 0x0202 and 0x0203.
constexpr uint16_t kIntegrationRegister = 0x0202;

// The bridge's registers as the chip families lay them out.
struct Layout {
  // The chip id, the I2C control and status register, the two enables, the start register, the
  // slave address and the first of five data registers.
  uint16_t chip_id, control, enable1, start, enable2, slave, data;
};
// Indexed by i2c_map & 1: both maps answer their chip id register, but only the indexed map's
// start register runs a transaction.
constexpr Layout kLayouts[2] = {
    {0x101F, 0x10D0, 0x10D9, 0x10D7, 0x10D8, 0x10D1, 0x10D2},
    {0x80F0, 0x8600, 0x8609, 0x8607, 0x8608, 0x8601, 0x8602},
};

// Little-endian; the top byte is widened first so its shift into bit 31 stays unsigned, e.g. bytes
// 01 00 00 10 give 0x10000001, kFlagGet.
uint32_t le32(std::span<const uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Lowercase without padding for violation texts, e.g. 0x10d0.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

}  // namespace

// Node ids 0 to 4; nodes 2 and 3 are both device-specific, and kDefaultExtensionUnitNode picks 3,
// so node 2 answers the probe with probe_failure_hr.
std::vector<platform::Guid> DefaultTopology() {
  using platform::MakeGuid;
  // Camera terminal, processing unit, another vendor unit that does not speak
  // the bridge's property, the bridge's unit, output terminal.
  return {
      MakeGuid(0xDFF229E1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}),
      MakeGuid(0xDFF229E2, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}),
      platform::kNodeTypeDevSpecific,
      platform::kNodeTypeDevSpecific,
      MakeGuid(0xDFF229E3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}),
  };
}

// config_ is declared before video_, so video_ is built from the already moved config. Both maps'
// chip id registers are preset, but only the live map's control register gets control_initial. The
// EEPROM is set to exactly 64 KiB, padded with 0xFF, so every 16-bit address transact uses is in
// range even when a scenario supplied less.
SimCamera::SimCamera(SimCameraConfig config) : config_(std::move(config)), video_(config_.stream) {
  regs_[kLayouts[0].chip_id] = config_.chip_id_map0;
  regs_[kLayouts[1].chip_id] = config_.chip_id_map1;
  regs_[kLayouts[config_.i2c_map & 1].control] = config_.control_initial;
  config_.eeprom.resize(65536, 0xFF);
  video_.setIntegration(config_.sensor[kIntegrationRegister] << 8 | config_.sensor[kIntegrationRegister + 1]);
}

// Counts every call, unplugged ones too, so with present_for_enumerations 2 the first two calls
// list the device and the third does not.
bool SimCamera::enumerate() {
  std::lock_guard lock(mu_);
  ++enumerations_;
  if (video_.unplugged()) return false;
  return !config_.present_for_enumerations || enumerations_ <= *config_.present_for_enumerations;
}

void SimCamera::violation(std::string text) { violations_.push_back(std::move(text)); }

// The request is counted before anything else, so the armed request numbers are 1-based; a throw
// leaves through the lock_guard, which releases mu_. Malformed requests return an error before the
// register file is touched.
HResult SimCamera::KsProperty(std::span<const uint8_t> request, std::span<uint8_t> data) {
  std::lock_guard lock(mu_);
  ++requests_;
  // A throw_at_request of 0 never matches, as requests_ is at least 1 here.
  if (config_.throw_at_request == requests_) throw std::runtime_error("simulated driver fault");
  // The comparison is >=, so from the disconnect request on every later one fails as well.
  if (video_.unplugged() || (config_.disconnect_at_request != 0 && requests_ >= config_.disconnect_at_request)) {
    return kDeviceNotConnected;
  }
  // Also keeps the le32 reads below within the 32 bytes.
  if (request.size() != 32 || data.size() != 4) {
    violation("request of " + std::to_string(request.size()) + " bytes with " +
              std::to_string(data.size()) + " data bytes");
    return kInvalidArg;
  }
  if (!std::equal(request.begin(), request.begin() + 16, platform::kExtensionUnitPropertySet.bytes.begin())) {
    violation("request for another property set");
    return kNotFound;
  }
  // After the 16-byte property set: id at 16, flags at 20, node at 24, a reserved word at 28.
  uint32_t id = le32(request, 16), flags = le32(request, 20), node = le32(request, 24);
  if (id != 1) violation("property id " + std::to_string(id));
  if (flags != kFlagGet && flags != kFlagSet) violation("flags " + hex(flags));
  if (le32(request, 28) != 0) violation("reserved field not 0");
  // The three checks above all log before this return, so one bad request can add several
  // violations; a nonzero reserved word alone is logged but the request still runs.
  if (id != 1 || (flags != kFlagGet && flags != kFlagSet)) return kInvalidArg;
  if (node >= config_.nodes.size() || config_.nodes[node] != platform::kNodeTypeDevSpecific) {
    violation("request to node " + std::to_string(node) + ", which is no extension unit");
    return kNotFound;
  }
  // extension_unit is optional; when empty, every device-specific node takes this branch, so no
  // node answers the probe.
  if (node != config_.extension_unit) {
    // Probing a vendor unit that does not speak this property is expected.
    if (flags == kFlagSet) violation("set on node " + std::to_string(node));
    return config_.probe_failure_hr;
  }
  if (flags == kFlagGet) return handleGet(data);
  // Data bytes are [register low, register high, value, direction].
  return handleSet(static_cast<uint16_t>(data[0] | data[1] << 8), data[2], data[3]);
}

// A read request only latches the register; any other set clears the latch, so a get must follow
// its read request with no set between.
HResult SimCamera::handleSet(uint16_t reg, uint8_t value, uint8_t direction) {
  if (direction == kDirectionRead) {
    if (value != 0) violation("read request for " + hex(reg) + " carries data " + hex(value));
    latched_ = reg;
    return kOk;
  }
  latched_.reset();
  if (direction != kDirectionWrite) {
    violation("direction byte " + hex(direction));
    return kInvalidArg;
  }
  writeRegister(reg, value);
  return kOk;
}

HResult SimCamera::handleGet(std::span<uint8_t> data) {
  // Without a latched register the get is the probe and returns 0 with data left as it was.
  if (!latched_) {
    // The extension-unit probe: a get of zeros.
    if (data[0] || data[1] || data[2] || data[3]) violation("get without a read request");
    return kOk;
  }
  uint16_t reg = *latched_;
  // The latch is used up here even when the read then fails.
  latched_.reset();
  if (data[0] != (reg & 0xFF) || data[1] != (reg >> 8) || data[2] != 0 || data[3] != 0) {
    violation("get for " + hex(reg) + " with data other than [low, high, 0, 0]");
  }
  // read_failures_used_ is keyed by register, so entries for one register share one counter; with
  // times 2 the first two reads fail and the third returns the value. A failing read is not
  // logged.
  for (const auto& failure : config_.read_failures) {
    if (failure.reg != reg) continue;
    uint32_t& used = read_failures_used_[reg];
    if (failure.times == 0 || used < failure.times) {
      ++used;
      return failure.hr;
    }
  }
  const Layout& live = kLayouts[config_.i2c_map & 1];
  uint8_t value = regs_[reg];
  // After each transaction the live control register reads 0x00 busy_polls times before the status
  // shows.
  if (reg == live.control && busy_left_ > 0) {
    --busy_left_;
    value = 0x00;
  }
  data[2] = value;
  log_.push_back({Access::Read, reg, value});
  return kOk;
}

// The write is logged before the chip id check, so refused writes show in the log too; both maps'
// chip id registers are refused whichever map is live.
void SimCamera::writeRegister(uint16_t reg, uint8_t value) {
  log_.push_back({Access::Write, reg, value});
  if (reg == kLayouts[0].chip_id || reg == kLayouts[1].chip_id) {
    violation("chip id register " + hex(reg) + " written");
    return;
  }
  const Layout& live = kLayouts[config_.i2c_map & 1];
  regs_[reg] = value;
  // Only the live map's start register with value 0x10 runs a transaction; on the idle map the
  // values are just stored.
  if (reg == live.start && value == kStart) runTransaction();
}

// Control bits: 7 must be set, 1 marks a read, 4 to 6 give the byte count; e.g. 0xA0 is a 2-byte
// write, 0xC2 a 4-byte read, 0xC0 a 4-byte write.
void SimCamera::runTransaction() {
  const Layout& live = kLayouts[config_.i2c_map & 1];
  if (regs_[live.enable1] != 0x01 || regs_[live.enable2] != 0x01) violation("I2C start without both enables");
  uint8_t control = regs_[live.control];
  bool read = control & 0x02;
  uint32_t count = (control >> 4) & 0x07;
  if (!(control & 0x80)) violation("I2C control " + hex(control) + " without bit 7");
  if (count < 1 || count > 5) violation("I2C count " + std::to_string(count));
  std::array<uint8_t, 5> data{};
  for (uint32_t i = 0; i < 5; ++i) data[i] = regs_[live.data + i];
  // For a write, the data registers from count on must be 0; for a read, all five must be.
  for (uint32_t i = read ? 0 : count; i < 5; ++i) {
    if (data[i] != 0) violation("I2C data register " + std::to_string(i) + " not cleared");
  }
  uint8_t status = transact(regs_[live.slave], read, count, data);
  // Read data goes back to the data registers only when acknowledged; a done_status of 5 still
  // passes, as 5 & 0x0C is 0x04.
  if (read && (status & 0x0C) == 0x04) {
    for (uint32_t i = 0; i < 5; ++i) regs_[live.data + i] = data[i];
  }
  // Each transaction leaves the enables cleared, so the next one must set both again.
  regs_[live.enable1] = 0;
  regs_[live.enable2] = 0;
  regs_[live.control] = status;
  busy_left_ = config_.busy_polls;
}

uint8_t SimCamera::transact(uint8_t slave, bool read, uint32_t count, std::array<uint8_t, 5>& data) {
  // Listed slaves and any address but 0x10 and 0x50 get a NACK without a pointer moving.
  if (config_.nack_slaves.contains(slave) || (slave != kSensor && slave != kEeprom)) return kStatusNack;
  // Each slave keeps its own address pointer across transactions.
  uint16_t& pointer = slave == kSensor ? sensor_pointer_ : eeprom_pointer_;
  if (!read) {
    // The first two data bytes are the big-endian address and count includes them, so a count of 2
    // only moves the pointer and 4 carries two value bytes.
    uint16_t address = static_cast<uint16_t>(data[0] << 8 | data[1]);
    if (count == 2) {
      pointer = address;
    } else if (slave == kSensor && count == 4 && address == kIntegrationRegister) {
      config_.sensor[address] = data[2];
      config_.sensor[address + 1] = data[3];
      video_.setIntegration(data[2] << 8 | data[3]);
    } else {
      violation("I2C write of " + std::to_string(count) + " bytes to " + hex(slave) + " at " + hex(address));
      return kStatusNack;
    }
    return config_.done_status;
  }
  // The 3-bit count can reach 7; at most five bytes fit.
  count = std::min<uint32_t>(count, 5);
  std::array<uint8_t, 5> bytes{};
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t address = static_cast<uint16_t>(pointer + i);
    if (slave == kSensor) {
      bytes[i] = config_.sensor[address];
      continue;
    }
    // An unreadable or flaky byte NACKs the whole read and the pointer stays put; a flaky count of
    // 2 NACKs the first two reads touching that address. The count lives in config_, so config()
    // shows it going down.
    if (config_.unreadable_eeprom.contains(address)) return kStatusNack;
    if (auto flaky = config_.flaky_eeprom.find(address); flaky != config_.flaky_eeprom.end() && flaky->second > 0) {
      --flaky->second;
      return kStatusNack;
    }
    bytes[i] = config_.eeprom[address];
  }
  // Bytes are right-aligned: a 4-byte read fills data[1] to data[4] and leaves data[0].
  for (uint32_t i = 0; i < count; ++i) data[5 - count + i] = bytes[i];
  // The pointer moves past the bytes read and wraps at 16 bits.
  pointer = static_cast<uint16_t>(pointer + count);
  return config_.done_status;
}

// Returns a copy taken under the lock.
std::vector<Access> SimCamera::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void SimCamera::clearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

uint64_t SimCamera::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

uint32_t SimCamera::violations() const {
  std::lock_guard lock(mu_);
  return static_cast<uint32_t>(violations_.size());
}

std::vector<std::string> SimCamera::violationTexts() const {
  std::lock_guard lock(mu_);
  return violations_;
}

uint32_t SimCamera::shutdowns() const {
  std::lock_guard lock(mu_);
  return shutdowns_;
}

void SimCamera::noteShutdown() {
  std::lock_guard lock(mu_);
  ++shutdowns_;
}

// requests_ counts from construction, so a throw number already passed never fires, while a
// disconnect number already passed takes effect on the next request.
void SimCamera::throwAtRequest(uint64_t n) {
  std::lock_guard lock(mu_);
  config_.throw_at_request = n;
}

void SimCamera::disconnectAtRequest(uint64_t n) {
  std::lock_guard lock(mu_);
  config_.disconnect_at_request = n;
}

uint8_t SimCamera::reg(uint16_t address) const {
  std::lock_guard lock(mu_);
  return regs_[address];
}

// Writes the register file directly: no log entry, no chip id check and no transaction.
void SimCamera::setReg(uint16_t address, uint8_t value) {
  std::lock_guard lock(mu_);
  regs_[address] = value;
}

uint8_t SimCamera::sensorByte(uint16_t address) const {
  std::lock_guard lock(mu_);
  return config_.sensor[address];
}

// Big-endian, with address + 1 wrapping at 16 bits.
uint16_t SimCamera::sensorWord(uint16_t address) const {
  std::lock_guard lock(mu_);
  return static_cast<uint16_t>(config_.sensor[address] << 8 | config_.sensor[static_cast<uint16_t>(address + 1)]);
}

}  // namespace libdorix::sim
