// The records of the weighing scale: the device it is connected to and one
// reading parsed from one of its lines.
#pragma once

#include <string>

#include "base/json.h"
#include "base/timefmt.h"

namespace zenu::scale {

struct ScaleDevice {
  std::string Name;    // shown to people
  std::string Port;    // serial port name, e.g. COM3 or /dev/ttyUSB0
  std::string Method;  // "serial" or "usb"

  friend bool operator==(const ScaleDevice&, const ScaleDevice&) = default;
};

struct ScaleReading {
  std::string Status;  // "stable" or "unstable"
  double WeightKg = 0;
  std::string Unit;    // the unit found on the line or assumed, not converted
  std::string Raw;     // the line as read, blanks trimmed at both ends
  SysTime Timestamp;   // local time when the line was parsed

  // {"status","weight_kg","unit","raw","timestamp"} with the time as RFC 3339
  // in local time.
  void WriteJSON(json::Writer& w) const;
};

}  // namespace zenu::scale
