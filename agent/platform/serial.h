// Serial ports: listing their names and opening one for reading, with a read
// that another thread can wake. Listing is injectable so tests can present
// pseudo-terminals as ports and make them vanish.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace zenu::platform {

// A Read ended by Interrupt rather than by data.
extern const Error ErrInterrupted;  // "serial read interrupted"

// One open port, 9600 baud, 8 data bits, no parity, 1 stop bit, raw, no flow
// control, no read time-out.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Waits until data arrives and returns what is there (at least 1 byte, at most
  // buf.size()). Fails with ErrInterrupted after Interrupt, or with the system's
  // error when the port fails (a vanished device, end of file).
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Ends the Read waiting now or, when none is, the next one. Never blocks; safe
  // from any thread. Several calls before a Read count as one.
  virtual void Interrupt() = 0;
  // Releases the port. No Read may be running or start afterwards.
  virtual Error Close() = 0;
};

class SerialPorts {
 public:
  using Lister = std::function<Result<std::vector<std::string>>()>;
  virtual ~SerialPorts() = default;
  // The port names as the system lists them.
  virtual Result<std::vector<std::string>> List() = 0;
  virtual Result<std::unique_ptr<SerialPort>> Open(const std::string& name) = 0;

  // The system's ports (listed with libserialport, plus ConfiguredSerialPorts).
  static SerialPorts& System();
  // The system's way of opening, with `list` in place of the system's listing.
  static std::unique_ptr<SerialPorts> WithLister(Lister list);
};

// The ports named in the environment variable ZENUPRINT_SERIAL_PORTS (paths
// separated by ":") that exist, read at each call. On POSIX systems the
// system's listing adds them and a scan takes them for a scale, so a
// pseudo-terminal can stand in for a USB scale in whole-program tests and
// trials. Empty on Windows.
std::vector<std::string> ConfiguredSerialPorts();

}  // namespace zenu::platform
