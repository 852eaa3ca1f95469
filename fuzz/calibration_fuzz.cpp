// Any bytes, taken as an EEPROM block and as a bare calibration payload: the
// parsers must neither crash nor read out of bounds, and a payload that parses
// must read back the same from its canonical encoding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dorix/calibration.h"
#include "testing/camera/calib_builder.h"

namespace {

void checkPayload(std::span<const std::uint8_t> payload) {
  auto c = dorix::ParseCalibration(payload);
  if (!c) return;
  auto again = dorix::ParseCalibration(zenu::testing::camera::BuildCalibrationPayload(*c));
  if (!again || !(*again == *c)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto block = dorix::ParseEEPROMBlock(in)) {
    if (block->DigestGood && !dorix::sameMD5(in, block->Payload)) std::abort();
    checkPayload(block->Payload);
  }
  checkPayload(in);
  return 0;
}
