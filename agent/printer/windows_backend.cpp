/*
 * Prints on Windows by running one hidden PowerShell script per job under printLimit. PDF files go
 * through the extracted PDF program, and raw bytes go through a helper DLL compiled once into
 * dataDir, or through an inline script when there is no DLL. The DLL and the PDF program are each
 * prepared the first time they are needed, under their own mutex and done flag. Later jobs reuse
 * that result, including a failure, which is an empty path. If a raw job's helper cannot be
 * loaded, the DLL is dropped and the job is run again inline. Listing tries PowerShell first and
 * falls back to WMIC.
 */
#include "agent/printer/windows_backend.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/executable.h"
#include "base/file.h"
#include "base/sha256.h"
#include "base/log.h"
#include "zenu_printer_pdfprogram.h"

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef ZENU_PDF_PROGRAM_SHA256
#error "the build must define ZENU_PDF_PROGRAM_SHA256 (the carried PDF program's SHA-256)"
#endif

namespace zenu::printer {
namespace {

namespace stdfs = std::filesystem;

// A failed lookup becomes none, so dataFolder moves on to the temporary folder.
std::optional<stdfs::path> executableDir() {
  auto dir = fs::ExecutableDir();
  if (!dir) return std::nullopt;
  return *dir;
}

proc::Outcome runScript(const Script& script, proc::Output output, Duration limit) {
  Cmd c = powershellCmd(script);
  c.opts.output = output;
  c.opts.timeLimit = limit;
  return proc::Run(c.argv, c.opts);
}

}  // namespace

WindowsBackend::Options WindowsBackend::DefaultOptions() {
  Options o;
  // A missing LOCALAPPDATA is passed as "", so dataFolder uses the executable's folder. The error
  // from temp_directory_path is only stored in ec; on failure that call returns an empty path.
  const char* lad = std::getenv("LOCALAPPDATA");
  std::error_code ec;
  o.dataDir = dataFolder(lad != nullptr ? lad : "", executableDir(), stdfs::temp_directory_path(ec));
  o.pdfProgram = embedded::SumatraPDF();
  o.pdfProgramSha256 = ZENU_PDF_PROGRAM_SHA256;
  return o;
}

proc::Outcome WindowsBackend::printFile(Method method, const stdfs::path& file, const std::string& printer) {
  if (method == Method::Pdf) {
    return runScript(buildPdfPrintScript(file, printer, ensureSumatraPDF()), proc::Output::Combined,
                     opts_.printLimit);
  }
  stdfs::path dll = ensureRawPrinterDLL();
  if (dll.empty()) {
    return runScript(buildRawPrintScriptInline(file, printer), proc::Output::Combined, opts_.printLimit);
  }
  proc::Outcome out = runScript(buildRawPrintScript(file, printer, dll), proc::Output::Combined, opts_.printLimit);
  // The job is run again only when the script ran, exited without a start error and returned
  // kHelperLoadFailed, the one case in which nothing was sent. Any other failure, including a
  // timeout, is returned unchanged, because running the job again could print it twice.
  if (out.started && !out.timedOut && out.err.IsNil() && out.exitCode == kHelperLoadFailed) {
    dropRawPrinterDLL(dll);
    out = runScript(buildRawPrintScriptInline(file, printer), proc::Output::Combined, opts_.printLimit);
  }
  return out;
}

Result<std::vector<Printer>> WindowsBackend::listPrinters() {
  proc::Outcome out = runScript(Script{std::string(kListPrintersScript), {}}, proc::Output::StdoutOnly,
                                opts_.listLimit);
  // Any PowerShell failure, including a timeout, falls back to WMIC. A successful run is parsed
  // even if it lists no printers.
  if (!out.Ok()) return listPrintersWMIC();
  return parsePowerShellPrinters(out.output);
}

Result<std::vector<Printer>> WindowsBackend::listPrintersWMIC() {
  Cmd c = hiddenCmd("wmic", {"printer", "get", "name,default", "/format:csv"});
  c.opts.output = proc::Output::StdoutOnly;
  c.opts.timeLimit = opts_.listLimit;
  proc::Outcome out = proc::Run(c.argv, c.opts);
  if (!out.Ok()) return Fail(Wrap(out.Failure(), "failed to list printers"));
  return parseWMICPrinters(out.output);
}

stdfs::path WindowsBackend::ensureRawPrinterDLL() {
  std::lock_guard lk(dllMu_);
  if (dllDone_) return dll_;
  // The flag is set before the work, so a failed compile is not tried again and later calls return
  // the empty dll_.
  dllDone_ = true;
  stdfs::path path = opts_.dataDir / "zenuprint_rawprinter.dll";
  std::error_code ec;
  // Any existing file with this name is used as it is; its contents are not checked.
  if (stdfs::exists(path, ec)) {
    log::Print(fmt::format("✅ Raw printer DLL cache hit: {}", utf8(path)));
    dll_ = path;
    return dll_;
  }
  log::Print("🔨 Compiling raw printer helper DLL (one-time)...");
  // Compiled under a name of its own and renamed, so a half-written library
  // is never found in place.
  stdfs::path tmp = opts_.dataDir / fmt::format("zenuprint_rawprinter.{}.tmp.dll",
                                               UnixNanos(std::chrono::system_clock::now()));
  proc::Outcome out;
  // The steps are chained through err: make the folder, compile, then rename. The first failure
  // skips the rest, and the temporary file is then removed.
  Error err = fs::MkdirAll(opts_.dataDir, 0755);
  if (!err) {
    out = runScript(buildCompileScript(tmp), proc::Output::Combined, opts_.compileLimit);
    err = out.Failure();
  }
  if (!err) {
    stdfs::rename(tmp, path, ec);
    if (ec) err = Errorf("rename {}: {}", utf8(path), ec.message());
  }
  if (err) {
    stdfs::remove(tmp, ec);
    log::Print(fmt::format("⚠️ Failed to compile raw printer DLL: {}, output: {}", err, out.output));
    return dll_;
  }
  log::Print(fmt::format("✅ Raw printer DLL compiled: {}", utf8(path)));
  dll_ = path;
  return dll_;
}

void WindowsBackend::dropRawPrinterDLL(const stdfs::path& dll) {
  std::lock_guard lk(dllMu_);
  if (dll_ != dll) return;  // another job already dropped it
  std::error_code ec;
  stdfs::remove(dll, ec);
  // dllDone_ stays set, so every later raw job goes straight to the inline script.
  dll_.clear();
  log::Print(fmt::format("⚠️ Raw printer DLL could not be loaded and was removed: {}", utf8(dll)));
}

bool WindowsBackend::matchesCarriedCopy(const stdfs::path& path) const {
  std::error_code ec;
  auto size = stdfs::file_size(path, ec);
  // The size is checked first, so a file of another size is rejected without hashing it. An empty
  // expected hash, or a file that cannot be read, never matches.
  if (ec || size != opts_.pdfProgram.size()) return false;
  return !opts_.pdfProgramSha256.empty() && crypto::Sha256FileHex(path).value_or("") == opts_.pdfProgramSha256;
}

stdfs::path WindowsBackend::ensureSumatraPDF() {
  std::lock_guard lk(pdfMu_);
  if (pdfDone_) return pdf_;
  pdfDone_ = true;
  stdfs::path path = opts_.dataDir / "SumatraPDF.exe";
  // A file of the right name is not enough: it must be our copy, byte for byte.
  if (matchesCarriedCopy(path)) {
    pdf_ = path;
    return pdf_;
  }
  if (Error err = fs::MkdirAll(opts_.dataDir, 0755)) {
    log::Print(fmt::format("⚠️ SumatraPDF: cannot create {}: {}", utf8(opts_.dataDir), err));
    return pdf_;
  }
  std::string_view bytes(reinterpret_cast<const char*>(opts_.pdfProgram.data()), opts_.pdfProgram.size());
  // A file that does not match is replaced with the carried bytes. If this write fails, pdf_ stays
  // empty for the life of the backend.
  if (Error err = fs::AtomicWrite(path, bytes, 0755)) {
    log::Print(fmt::format("⚠️ SumatraPDF: cannot write {}: {}", utf8(path), err));
    return pdf_;
  }
  log::Print(fmt::format("✅ SumatraPDF extracted: {} ({} bytes)", utf8(path), bytes.size()));
  pdf_ = path;
  return pdf_;
}

}  // namespace zenu::printer
