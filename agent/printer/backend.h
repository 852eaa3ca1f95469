// Inside the printer package: the seam between the platform-neutral part of
// printing (decoding, type detection, the temporary file, the result texts)
// and the backend that hands a file to the spooler and lists printers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/printer/printer.h"
#include "base/clock.h"
#include "base/process.h"

namespace zenu::printer {

enum class Method { Raw, Pdf };

struct FileType {
  std::string extension;  // ".pdf", ".raw", ".txt"
  Method method;
  bool operator==(const FileType&) const = default;
};

// The magic bytes win over the content type; content shorter than four bytes
// is never taken for PDF by its bytes.
FileType detectFileType(std::string_view contentType, std::string_view data);

// Time limits on the children (a child that never ends must not hold a cloud
// job slot for ever).
inline constexpr Duration kPrintTimeLimit = std::chrono::minutes(5);
inline constexpr Duration kCompileTimeLimit = std::chrono::minutes(2);
inline constexpr Duration kListTimeLimit = std::chrono::seconds(60);

class PrintBackend {
 public:
  virtual ~PrintBackend() = default;
  // Prints file on printer and reports how the print child ended.
  virtual proc::Outcome printFile(Method method, const std::filesystem::path& file, const std::string& printer) = 0;
  virtual Result<std::vector<Printer>> listPrinters() = 0;
};

struct PrintEnv {
  PrintBackend& backend;
  Clock& clock;                     // the pause after a PDF job
  std::filesystem::path tempDir;    // where the print file is written
};

// The body of Print.
std::pair<bool, std::string> executePrint(const PrintJob& job, const PrintEnv& env);
// The same, telling a print cut off at its time limit.
PrintOutcome executePrintOutcome(const PrintJob& job, const PrintEnv& env);

// The backend Print and ListPrinters use: PowerShell on Windows, CUPS elsewhere.
PrintBackend& defaultBackend();

}  // namespace zenu::printer
