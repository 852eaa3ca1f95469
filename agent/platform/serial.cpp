/*
 * Lists serial port names through libserialport and adds the names from ConfiguredSerialPorts,
 * leaving opening to the per-system OpenSerialPort. SerialPorts::System hands out one shared
 * instance that uses this listing. WithLister builds a fresh instance whose List calls the given
 * function instead, while opening stays unchanged.
 */
#include "agent/platform/serial.h"

#include <libserialport.h>

#include <algorithm>

namespace zenu::platform {

// SerialPort::Read returns this object when Interrupt ended the read, so callers can compare
// against it.
const Error ErrInterrupted = Error::New("serial read interrupted");

// Opening differs per system (posix/, win/); listing and the injection are shared.
Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name);

namespace {

// Turns each libserialport failure code into text. SP_ERR_FAIL carries the library's last message,
// which is freed after it is copied.
Result<std::vector<std::string>> listSystemPorts() {
  struct sp_port** list = nullptr;
  enum sp_return r = sp_list_ports(&list);
  if (r != SP_OK) {
    std::string why;
    if (r == SP_ERR_FAIL) {
      char* msg = sp_last_error_message();
      why = msg != nullptr ? msg : "failure";
      sp_free_error_message(msg);
    } else if (r == SP_ERR_MEM) {
      why = "out of memory";
    } else if (r == SP_ERR_SUPP) {
      why = "listing not supported on this system";
    } else {
      why = "invalid argument";
    }
    return Fail(Errorf("list serial ports: {}", why));
  }
  std::vector<std::string> names;
  // The list ends at a null pointer; ports without a name are skipped.
  for (size_t i = 0; list[i] != nullptr; ++i) {
    if (const char* n = sp_get_port_name(list[i])) names.emplace_back(n);
  }
  sp_free_port_list(list);
  return names;
}

// The system's listing with the configured ports added (each once); those
// alone when the system cannot list.
Result<std::vector<std::string>> listWithConfigured() {
  std::vector<std::string> extra = ConfiguredSerialPorts();
  auto names = listSystemPorts();
  if (!names) {
    // A listing failure surfaces only when no configured port exists; otherwise the configured
    // ports alone are returned. Example: the listing fails and the configured list is
    // ["/dev/pts/3"], so the result is ["/dev/pts/3"].
    if (extra.empty()) return names;
    names = std::vector<std::string>{};
  }
  for (auto& e : extra) {
    if (std::find(names->begin(), names->end(), e) == names->end()) names->push_back(std::move(e));
  }
  return names;
}

class SystemPorts final : public SerialPorts {
 public:
  explicit SystemPorts(Lister list) : list_(std::move(list)) {}
  // An empty Lister, as System passes, selects the system listing.
  Result<std::vector<std::string>> List() override { return list_ ? list_() : listWithConfigured(); }
  Result<std::unique_ptr<SerialPort>> Open(const std::string& name) override {
    return OpenSerialPort(name);
  }

 private:
  Lister list_;
};

}  // namespace

SerialPorts& SerialPorts::System() {
  // Allocated once and never freed, so it outlives static destruction while other threads may
  // still call it.
  static SystemPorts* ports = new SystemPorts(nullptr);  // never destroyed: used from any task
  return *ports;
}

std::unique_ptr<SerialPorts> SerialPorts::WithLister(Lister list) {
  return std::make_unique<SystemPorts>(std::move(list));
}

}  // namespace zenu::platform
