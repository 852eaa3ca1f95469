// Serial ports on Windows: libserialport opens and configures the port; reads
// are overlapped and wait on the read and a wake-up event together, so that
// Interrupt can end a waiting read.
#include <windows.h>

#include <libserialport.h>

#include <algorithm>
#include <string>

#include "agent/platform/serial.h"

namespace zenu::platform {
namespace {

// Turns a libserialport result into text. For SP_ERR_FAIL it copies and frees the library's last
// message, then strips trailing newlines, carriage returns and spaces.
std::string lastSpError(enum sp_return r) {
  switch (r) {
    case SP_ERR_ARG: return "invalid argument";
    case SP_ERR_MEM: return "out of memory";
    case SP_ERR_SUPP: return "not supported";
    case SP_ERR_FAIL: {
      char* msg = sp_last_error_message();
      std::string s = msg != nullptr ? msg : "failure";
      sp_free_error_message(msg);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
      return s;
    }
    default: return "failure";
  }
}

// FormatMessageA allocates the buffer itself. When no message is found, the text is "error"
// followed by the code. Trailing line breaks are stripped so the text fits inside one error line.
std::string windowsErrorText(DWORD err) {
  char* buf = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
  std::string s = n > 0 && buf != nullptr ? std::string(buf, n) : fmt::format("error {}", err);
  if (buf != nullptr) LocalFree(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

Error opError(std::string_view op, const std::string& name, DWORD err) {
  return Errorf("{} {}: {}", op, name, windowsErrorText(err));
}

// Owns the libserialport port and two events. readDone_ (manual reset) signals completion of the
// overlapped read, and wake_ (auto reset) carries Interrupt. h_ is the port's own handle, released
// by sp_close and never by CloseHandle here.
class WinSerialPort final : public SerialPort {
 public:
  WinSerialPort(std::string name, sp_port* port, HANDLE handle, HANDLE readDone, HANDLE wake)
      : name_(std::move(name)), port_(port), h_(handle), readDone_(readDone), wake_(wake) {}
  ~WinSerialPort() override { Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    // Caps the request at 1 << 20 = 1048576 bytes so it fits the DWORD length.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1 << 20));
    for (;;) {
      // A wake-up given while no read waited is taken here (auto-reset event).
      if (WaitForSingleObject(wake_, 0) == WAIT_OBJECT_0) return Fail(ErrInterrupted);
      OVERLAPPED ov{};
      ov.hEvent = readDone_;
      // The manual-reset event must be cleared before each read. Otherwise a completion left over
      // from the previous read would end this wait at once.
      ResetEvent(readDone_);
      DWORD got = 0;
      // A read that completes at once skips the wait, and GetOverlappedResult below collects its
      // count.
      if (!ReadFile(h_, buf.data(), want, nullptr, &ov)) {
        DWORD err = GetLastError();
        if (err != ERROR_IO_PENDING) return Fail(opError("read", name_, err));
        HANDLE waits[2] = {wake_, readDone_};
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // Interrupt won. CancelIoEx followed by a waiting GetOverlappedResult ensures the read has
        // finished before ov, which lives on the stack, goes out of scope.
        if (w == WAIT_OBJECT_0) {
          CancelIoEx(h_, &ov);
          if (!GetOverlappedResult(h_, &ov, &got, TRUE)) got = 0;
          if (got > 0) {
            SetEvent(wake_);  // bytes came in before the cancel: keep both
            return static_cast<size_t>(got);
          }
          return Fail(ErrInterrupted);
        }
        // Any result other than the two events is a failed wait. The read is still cancelled and
        // awaited before returning.
        if (w != WAIT_OBJECT_0 + 1) {
          DWORD werr = GetLastError();
          CancelIoEx(h_, &ov);
          GetOverlappedResult(h_, &ov, &got, TRUE);
          return Fail(opError("wait for", name_, werr));
        }
      }
      if (!GetOverlappedResult(h_, &ov, &got, FALSE)) {
        return Fail(opError("read", name_, GetLastError()));
      }
      // With these time-outs a read gives 0 bytes only after the total time-out of MAXDWORD - 1
      // milliseconds, about 49.7 days, and then the loop reads again.
      if (got > 0) return static_cast<size_t>(got);
      // The long total time-out passed without data: wait again.
    }
  }

  // wake_ resets automatically, so several calls before a Read leave one pending wake-up, which
  // that Read takes.
  void Interrupt() override { SetEvent(wake_); }

  // Each resource is cleared after it is released, so a second Close, such as the destructor's,
  // does nothing. When sp_close fails, its error is returned but the port is still freed.
  Error Close() override {
    Error err;
    if (port_ != nullptr) {
      if (auto r = sp_close(port_); r != SP_OK) err = Errorf("close {}: {}", name_, lastSpError(r));
      sp_free_port(port_);
      port_ = nullptr;
    }
    if (readDone_ != nullptr) CloseHandle(readDone_);
    if (wake_ != nullptr) CloseHandle(wake_);
    readDone_ = wake_ = nullptr;
    return err;
  }

 private:
  std::string name_;
  sp_port* port_;
  HANDLE h_;
  HANDLE readDone_;
  HANDLE wake_;
};

}  // namespace

// Windows has no configured ports, so the system listing alone is used.
std::vector<std::string> ConfiguredSerialPorts() { return {}; }

Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name) {
  // Frees (and, once opened, closes) the port on every way out but success.
  struct Guard {
    sp_port* port = nullptr;
    bool opened = false;
    HANDLE events[2] = {nullptr, nullptr};
    // Hands ownership to WinSerialPort by clearing every field, so the destructor then frees
    // nothing.
    void release() {
      port = nullptr;
      opened = false;
      events[0] = events[1] = nullptr;
    }
    ~Guard() {
      for (HANDLE e : events) {
        if (e != nullptr) CloseHandle(e);
      }
      if (opened) sp_close(port);
      if (port != nullptr) sp_free_port(port);
    }
  } g;
  auto spFail = [&](std::string_view op, enum sp_return r) {
    return Fail(Errorf("{} {}: {}", op, name, lastSpError(r)));
  };
  // sp_get_port_by_name allocates the port, and the guard frees it on failure. The opened flag
  // marks that sp_close is also needed.
  if (auto r = sp_get_port_by_name(name.c_str(), &g.port); r != SP_OK) return spFail("open", r);
  if (auto r = sp_open(g.port, SP_MODE_READ_WRITE); r != SP_OK) return spFail("open", r);
  g.opened = true;

  sp_port_config* cfg = nullptr;
  if (auto r = sp_new_config(&cfg); r != SP_OK) return spFail("configure", r);
  // Each setting runs only while the previous ones succeeded, so r keeps the first failure. cfg is
  // freed either way before r is checked.
  enum sp_return r = sp_set_config_baudrate(cfg, 9600);
  if (r == SP_OK) r = sp_set_config_bits(cfg, 8);
  if (r == SP_OK) r = sp_set_config_parity(cfg, SP_PARITY_NONE);
  if (r == SP_OK) r = sp_set_config_stopbits(cfg, 1);
  if (r == SP_OK) r = sp_set_config_flowcontrol(cfg, SP_FLOWCONTROL_NONE);
  if (r == SP_OK) r = sp_set_config(g.port, cfg);
  sp_free_config(cfg);
  if (r != SP_OK) return spFail("configure", r);

  HANDLE h = nullptr;
  if (auto hr = sp_get_port_handle(g.port, &h); hr != SP_OK) return spFail("open", hr);
  // A read returns what has arrived, or waits for the first byte to arrive.
  COMMTIMEOUTS t{};
  // With the interval and multiplier at MAXDWORD and the constant below MAXDWORD, ReadFile returns
  // at once with whatever is buffered. When nothing is buffered, it waits for the first byte or
  // for the constant, MAXDWORD - 1 milliseconds.
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = MAXDWORD;
  t.ReadTotalTimeoutConstant = MAXDWORD - 1;
  if (!SetCommTimeouts(h, &t)) return Fail(opError("configure", name, GetLastError()));
  g.events[0] = CreateEventW(nullptr, TRUE, FALSE, nullptr);   // read done (manual reset)
  g.events[1] = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // wake-up (auto reset)
  if (g.events[0] == nullptr || g.events[1] == nullptr) {
    return Fail(opError("open", name, GetLastError()));
  }
  // Ownership of the port, its handle and both events passes to WinSerialPort. release must follow
  // so the guard does not free them as well.
  auto port = std::make_unique<WinSerialPort>(name, g.port, h, g.events[0], g.events[1]);
  g.release();
  return std::unique_ptr<SerialPort>(std::move(port));
}

}  // namespace zenu::platform
