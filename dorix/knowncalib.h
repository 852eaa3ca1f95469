// The built-in calibrations the program carries: bare payloads named
// "knowncalib/<serial>_<W>x<H>.pb", one per depth mode of each known unit.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace dorix {

struct KnownCalibration {
  std::string_view Name;  // "knowncalib/<serial>_<W>x<H>.pb"
  std::span<const std::uint8_t> Payload;
};

// Every carried file, in name order.
std::span<const KnownCalibration> AllKnownCalibrations();
// The files matching "knowncalib/*_<width>x<height>.pb", in name order.
std::vector<KnownCalibration> KnownCalibrations(int width, int height);

}  // namespace dorix
