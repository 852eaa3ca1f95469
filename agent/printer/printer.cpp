#include "agent/printer/printer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "agent/printer/backend.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"

#ifdef _WIN32
#include "agent/printer/windows_backend.h"
#else
#include "agent/printer/cups_backend.h"
#endif

namespace zenu::printer {

void Printer::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.Field("default", IsDefault);
  w.Key("capabilities").BeginObject();
  for (const auto& [k, v] : Capabilities) w.Field(k, v);
  w.EndObject();
  w.EndObject();
}

FileType detectFileType(std::string_view contentType, std::string_view data) {
  std::string type = AsciiLower(contentType);
  auto has = [&](std::string_view s) { return type.find(s) != std::string::npos; };
  if ((data.size() >= 4 && data.substr(0, 4) == "%PDF") || has("pdf")) return {".pdf", Method::Pdf};
  if (has("raw") || has("zpl") || has("escpos") || has("octet-stream")) return {".raw", Method::Raw};
  return {".txt", Method::Raw};
}

namespace {

// The PDF program receives the name inside double quotes on its command
// line, so a quote or a control character could end the name early and
// smuggle in options of its own.
Error checkPrinterName(std::string_view name) {
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"') {
      return Errorf("invalid printer name {}: control characters and double quotes are not allowed", Quote(name));
    }
  }
  return {};
}

// Creates path for this job alone: never an existing file, never through a
// planted link, readable by this user only.
Error writeNewFile(const std::filesystem::path& path, std::string_view data, bool& exists) {
#ifdef _WIN32
  int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
#endif
  if (fd < 0) {
    exists = errno == EEXIST;
    return fs::PathError("open", path, errno);
  }
  size_t done = 0;
  Error err;
  while (done < data.size()) {
    auto n = ::write(fd, data.data() + done, static_cast<unsigned>(std::min<size_t>(data.size() - done, 1u << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = fs::PathError("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = fs::PathError("close", path, errno);
  if (err) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return err;
}

// "printjob_<id>_<unix nanoseconds><ext>"; two calls in the same nanosecond
// (a coarse clock) take the next free number instead of sharing a file.
Result<std::filesystem::path> writePrintFile(const PrintJob& job, const FileType& type, std::string_view data,
                                             const std::filesystem::path& dir) {
  int64_t nanos = UnixNanos(std::chrono::system_clock::now());
  for (int attempt = 0;; ++attempt) {
    auto path = dir / fmt::format("printjob_{}_{}{}", job.ID, nanos + attempt, type.extension);
    bool exists = false;
    Error err = writeNewFile(path, data, exists);
    if (!err) return path;
    if (!exists || attempt >= 64) return Fail(err);
  }
}

}  // namespace

PrintOutcome executePrintOutcome(const PrintJob& job, const PrintEnv& env) {
  auto data = base64::Decode(job.Content);
  if (!data) return {false, fmt::format("failed to decode content: {}", data.error())};
  if (Error err = checkPrinterName(job.PrinterName)) return {false, err.String()};
  FileType type = detectFileType(job.ContentType, *data);

  auto file = writePrintFile(job, type, *data, env.tempDir);
  if (!file) return {false, fmt::format("failed to write temp file: {}", file.error())};

  proc::Outcome out = env.backend.printFile(type.method, *file, job.PrinterName);
  std::error_code ec;
  if (!out.Ok()) {
    std::filesystem::remove(*file, ec);
    return {false, fmt::format("print command failed: {}, output: {}", out.Failure(), out.output), out.timedOut};
  }
  // The spooler may still be reading the file a PDF program handed over.
  if (type.method == Method::Pdf) Context::Background().Sleep(env.clock, std::chrono::seconds(1));
  std::filesystem::remove(*file, ec);
  return {true, ""};
}

std::pair<bool, std::string> executePrint(const PrintJob& job, const PrintEnv& env) {
  PrintOutcome o = executePrintOutcome(job, env);
  return {o.ok, std::move(o.message)};
}

PrintBackend& defaultBackend() {
  // Never destroyed: printing may still run on some task while the process exits.
#ifdef _WIN32
  static auto* backend = new WindowsBackend(WindowsBackend::DefaultOptions());
#else
  static auto* backend = new CupsBackend(CupsBackend::Options{});
#endif
  return *backend;
}

PrintOutcome PrintWithOutcome(const PrintJob& job) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return {false, fmt::format("failed to write temp file: {}", ec.message())};
  return executePrintOutcome(job, PrintEnv{defaultBackend(), Clock::Real(), tmp});
}

std::pair<bool, std::string> Print(const PrintJob& job) {
  PrintOutcome o = PrintWithOutcome(job);
  return {o.ok, std::move(o.message)};
}

Result<std::vector<Printer>> ListPrinters() { return defaultBackend().listPrinters(); }

}  // namespace zenu::printer
