// Printing on Windows: hidden PowerShell scripts that send raw bytes to the
// spooler through a small C# helper or print PDF through a chain of three
// methods, and the printer list from PowerShell with WMIC as its fallback.
//
// The script texts are fixed: every value from outside (file path, printer
// name, helper and PDF program paths) reaches the script through an
// environment variable, so no name can end a quoted string and run code.
// The builders are pure and tested on every platform; the backend itself only
// starts programs and runs here too against stand-ins on PATH.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/printer/backend.h"

namespace zenu::printer {

// A path as UTF-8 text (the runner turns it into UTF-16 on Windows; the
// narrow form there would be the ANSI code page).
inline std::string utf8(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// A script and the environment it reads its values from.
struct Script {
  std::string text;
  std::map<std::string, std::string> env;
};

// A child whose window is hidden by the start-up flag.
struct Cmd {
  std::vector<std::string> argv;
  proc::Options opts;
};
Cmd hiddenCmd(std::string program, std::vector<std::string> args);
// "powershell -NoProfile -NonInteractive -WindowStyle Hidden -Command <text>".
Cmd powershellCmd(const Script& script);

// The raw script exits with this code when the compiled helper cannot be
// loaded; nothing has been sent to the printer then.
inline constexpr int kHelperLoadFailed = 3;

Script buildRawPrintScript(const std::filesystem::path& file, const std::string& printer,
                           const std::filesystem::path& helperDll);
Script buildRawPrintScriptInline(const std::filesystem::path& file, const std::string& printer);
Script buildCompileScript(const std::filesystem::path& output);
Script buildPdfPrintScript(const std::filesystem::path& file, const std::string& printer,
                           const std::filesystem::path& pdfProgram);
extern const std::string_view kListPrintersScript;

// "Name|Default" lines from the PowerShell listing.
std::vector<Printer> parsePowerShellPrinters(std::string_view out);
// "Node,Default,Name" CSV from WMIC.
std::vector<Printer> parseWMICPrinters(std::string_view out);

// Where the helper library and the PDF program copy live: "ZenuPrint" under
// LOCALAPPDATA; without it the executable's folder; without that the
// temporary folder.
std::filesystem::path dataFolder(std::string_view localAppData, const std::optional<std::filesystem::path>& exeDir,
                                 const std::filesystem::path& tempDir);

class WindowsBackend final : public PrintBackend {
 public:
  struct Options {
    std::filesystem::path dataDir;
    std::span<const unsigned char> pdfProgram;  // the carried copy
    std::string pdfProgramSha256;               // its SHA-256, lower-case hex
    Duration printLimit = kPrintTimeLimit;
    Duration compileLimit = kCompileTimeLimit;
    Duration listLimit = kListTimeLimit;
  };
  // The process's folders and the carried PDF program.
  static Options DefaultOptions();
  explicit WindowsBackend(Options opts) : opts_(std::move(opts)) {}

  proc::Outcome printFile(Method method, const std::filesystem::path& file, const std::string& printer) override;
  Result<std::vector<Printer>> listPrinters() override;
  Result<std::vector<Printer>> listPrintersWMIC();

  // Once per backend (the process has one): the compiled helper's path, or
  // empty when compiling failed and every raw job uses the inline script.
  std::filesystem::path ensureRawPrinterDLL();
  // Once per backend: the checked PDF program copy's path, or empty.
  std::filesystem::path ensureSumatraPDF();

 private:
  void dropRawPrinterDLL(const std::filesystem::path& dll);
  bool matchesCarriedCopy(const std::filesystem::path& path) const;

  Options opts_;
  std::mutex dllMu_;
  bool dllDone_ = false;
  std::filesystem::path dll_;
  std::mutex pdfMu_;
  bool pdfDone_ = false;
  std::filesystem::path pdf_;
};

}  // namespace zenu::printer
