/*
 * Tests the Windows printing backend at two levels: the script builders and listing parsers called
 * directly, and WindowsBackend run against programs named powershell and wmic found on PATH, which
 * record each call's arguments, environment and data and return the exit codes and output the test
 * sets. The script tests check that printer names and paths reach PowerShell only through ZP_*
 * environment variables and never inside the script text, and they pin the order of the PDF
 * methods. The run tests follow the raw helper library through first compile, reuse, failed
 * compile, an unloadable file and concurrent first use, then the PDF program copy and the printer
 * listing fallback.
 */
#include "agent/printer/windows_backend.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/log.h"
#include "testing/fake_tools.h"
#include "testing/tempdir.h"

namespace zenu::printer {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
using testing::TempDir;

// Names and paths a cloud job or a web page could send: PowerShell ends a
// single-quoted string at ' and at the typographic quotes, and expands $ and
// backticks in double-quoted ones.
const std::vector<std::string> kHostile = {
    "O'Brien's Zebra",
    "Zebra \xe2\x80\x99; Remove-Item C:\\ -Recurse; \xe2\x80\x98",
    "Lab $(Stop-Computer) `whoami` ${env:PATH}",
    "a;b & c | d",
    "@'\n'@",
};

// Each hostile value goes into the printer name and into both paths, and each builder's output is
// compared with the same builder fed harmless values. Equal text proves the value changes only the
// environment map. Each env value must then be absent from the text, and its variable must be read
// as $env:NAME, so PowerShell treats it as data and never parses it.
TEST(WindowsScripts, OutsideValuesOnlyTravelInTheEnvironment) {
  const std::filesystem::path plainFile = "C:\\Temp\\printjob_1_2.raw";
  for (const auto& value : kHostile) {
    // The value sits in a directory component, so paths are checked as well as printer names.
    const std::filesystem::path file = "C:\\Users\\" + value + "\\AppData\\Local\\Temp\\printjob_1_2.raw";
    const std::filesystem::path other = "C:\\Users\\" + value + "\\AppData\\Local\\ZenuPrint\\x";
    // first is built from hostile values and second from harmless ones; the checks below read
    // pairs[0] to pairs[3] by index, so the order of entries matters.
    const std::pair<Script, Script> pairs[] = {
        {buildRawPrintScript(file, value, other), buildRawPrintScript(plainFile, "P", "C:\\h.dll")},
        {buildRawPrintScriptInline(file, value), buildRawPrintScriptInline(plainFile, "P")},
        {buildPdfPrintScript(file, value, other), buildPdfPrintScript(plainFile, "P", "C:\\s.exe")},
        {buildCompileScript(other), buildCompileScript("C:\\h.dll")},
    };
    for (const auto& [hostile, plain] : pairs) {
      // The text does not depend on the values at all.
      EXPECT_EQ(hostile.text, plain.text);
      for (const auto& [k, v] : hostile.env) {
        // The variable name k in the failure message shows which value leaked.
        EXPECT_EQ(hostile.text.find(v), std::string::npos) << k;
        EXPECT_NE(hostile.text.find("$env:" + k), std::string::npos) << k;
      }
    }
    // Spot-checks that each argument lands under its expected variable: printer and file, the
    // helper library, the PDF program and the compile output.
    EXPECT_EQ(pairs[0].first.env.at("ZP_PRINTER"), value);
    EXPECT_EQ(pairs[0].first.env.at("ZP_FILE"), file.string());
    EXPECT_EQ(pairs[0].first.env.at("ZP_HELPER"), other.string());
    EXPECT_EQ(pairs[2].first.env.at("ZP_SUMATRA"), other.string());
    EXPECT_EQ(pairs[3].first.env.at("ZP_OUTPUT"), other.string());
  }
}

TEST(WindowsScripts, Shape) {
  Script raw = buildRawPrintScript("f", "p", "h");
  // Stop makes cmdlet errors terminating, so a failed step ends the script with a non-zero exit
  // instead of running on.
  EXPECT_TRUE(raw.text.starts_with("$ErrorActionPreference = 'Stop'\n"));
  // A helper that will not load exits 3, the value of kHelperLoadFailed, which the backend takes
  // as the cue to delete the library and print inline.
  EXPECT_NE(raw.text.find("try { Add-Type -Path $env:ZP_HELPER } catch { exit 3 }"), std::string::npos);
  EXPECT_NE(raw.text.find("[RawPrinterHelper]::SendBytesToPrinter($printer, $bytes, 'ZenuPrint Raw Job')"),
            std::string::npos);
  // The script ends by turning SendBytesToPrinter's bool into exit 1 or exit 0.
  EXPECT_TRUE(raw.text.ends_with("if (-not $result) { Write-Error 'WritePrinter failed'; exit 1 }\nexit 0\n"));

  Script inl = buildRawPrintScriptInline("f", "p");
  Script compile = buildCompileScript("o");
  // Extracts the here-string body assigned to $var. For var "cs" the marker "$cs = @'" plus
  // newline is 9 characters and the offset 2 + 6 = 8 lands on its newline, so each extracted text
  // runs from that newline to the newline before '@; both sides are cut the same way.
  auto source = [](const std::string& text, const std::string& var) {
    auto start = text.find("$" + var + " = @'\n");
    auto end = text.find("\n'@\n", start);
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    return text.substr(start + var.size() + 6, end - start - var.size() - 6);
  };
  // One helper source for the compiled library and the inline fallback.
  EXPECT_EQ(source(inl.text, "RawPrinterHelper"), source(compile.text, "cs"));
  EXPECT_NE(source(inl.text, "RawPrinterHelper").find("public static bool SendBytesToPrinter("), std::string::npos);
  EXPECT_NE(inl.text.find("Add-Type -TypeDefinition $RawPrinterHelper -Language CSharp\n"), std::string::npos);
  EXPECT_NE(compile.text.find("Add-Type -TypeDefinition $cs -Language CSharp -OutputAssembly $env:ZP_OUTPUT\nexit 0"),
            std::string::npos);

  // The PDF methods in order; the unchecked copy's fixed path is no candidate.
  Script pdf = buildPdfPrintScript("f", "p", "");
  // A missing marker yields npos, which is larger than any position, so it fails each check where
  // it stands on the left.
  auto at = [&](std::string_view s) { return pdf.text.find(s); };
  // Orientation is chosen first, then the methods follow in order: -print-to for the PDF program,
  // /t for the second viewer, page rendering last.
  EXPECT_LT(at("'fit,landscape'"), at("-print-to "));
  EXPECT_LT(at("-print-to "), at("'/t '"));
  EXPECT_LT(at("'/t '"), at("PdfPageRenderOptions"));
  EXPECT_NE(at("'SumatraPDF exited ' + $proc.ExitCode + ' - falling back'"), std::string::npos);
  EXPECT_NE(at("'PDF printing failed: ' + $_.Exception.Message"), std::string::npos);
  EXPECT_NE(at("$proc.WaitForExit()"), std::string::npos);
  // The copy in the data folder is offered only through ZP_SUMATRA, which the backend fills only
  // after checking the copy's bytes.
  EXPECT_EQ(at("ZenuPrint\\SumatraPDF.exe"), std::string::npos);
  EXPECT_EQ(pdf.env.at("ZP_SUMATRA"), "");
}

// The last-resort PDF method deletes its page images in a finally block, so
// a render or print that fails leaves none in the temporary folder: no exit
// lies between the first image and that block, and the images are deleted
// nowhere else.
TEST(WindowsScripts, PdfPageImagesAreDeletedHoweverTheLastMethodEnds) {
  const std::string text = buildPdfPrintScript("f", "p", "").text;
  // Only the text from the method 3 marker on is searched, so try, finally and exit in earlier
  // methods are not counted.
  const size_t method = text.find("# Method 3:");
  ASSERT_NE(method, std::string::npos);
  const std::string last = text.substr(method);
  const size_t list = last.find("$script:pngs = New-Object");
  const size_t tryAt = last.find("\ntry {");
  // rfind takes the last finally, the outer one; the inner finally in the page handler opens with
  // a different line.
  const size_t finallyAt = last.rfind("} finally {\n    foreach ($png in $script:pngs) { Remove-Item -LiteralPath $png");
  ASSERT_NE(list, std::string::npos);
  ASSERT_NE(finallyAt, std::string::npos) << last;
  EXPECT_LT(list, tryAt);  // the finally block sees the list however early the try ends
  const std::string guarded = last.substr(tryAt, finallyAt - tryAt);
  EXPECT_EQ(guarded.find("exit"), std::string::npos) << guarded;
  // The first Remove-Item in the whole section is the one after finallyAt, so images are deleted
  // in that block and nowhere earlier.
  EXPECT_EQ(last.find("Remove-Item"), last.find("Remove-Item", finallyAt));
  // The exit code set in try or catch is returned only after the cleanup has run.
  EXPECT_NE(last.find("exit $code", finallyAt), std::string::npos);
  // The image a page drew is released even when drawing fails.
  EXPECT_NE(guarded.find("} finally {\n                # An open image holds its file"), std::string::npos);
}

TEST(WindowsScripts, PowerShellCommandLine) {
  Script s{"exit 0", {{"ZP_PRINTER", "Zebra"}}};
  Cmd c = powershellCmd(s);
  // The script text is a single -Command argument, never split into words, and values travel only
  // in opts.env.
  EXPECT_EQ(c.argv, (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                              "-Command", "exit 0"}));
  EXPECT_TRUE(c.opts.hidden);
  EXPECT_EQ(c.opts.env, s.env);
  Cmd w = hiddenCmd("wmic", {"printer", "get"});
  EXPECT_EQ(w.argv, (std::vector<std::string>{"wmic", "printer", "get"}));
  EXPECT_TRUE(w.opts.hidden);
}

// Reduces printers to (name, default) pairs for comparison and checks that the parsers leave
// Capabilities empty.
std::vector<std::pair<std::string, bool>> flat(const std::vector<Printer>& ps) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& p : ps) {
    EXPECT_TRUE(p.Capabilities.empty());
    out.emplace_back(p.Name, p.IsDefault);
  }
  return out;
}

TEST(WindowsListings, PowerShellLines) {
  struct Case {
    std::string out;
    std::vector<std::pair<std::string, bool>> want;
  };
  // Empty output; CRLF lines whose \r is trimmed; padded fields, blank lines and true in any case;
  // a third field dropped; and lines without '|', with an empty name, or with an empty default
  // field, which counts as false.
  const Case cases[] = {
      {"", {}},
      {"Zebra ZD420|True\r\nMicrosoft Print to PDF|False\r\n", {{"Zebra ZD420", true}, {"Microsoft Print to PDF", false}}},
      {"  Office | TRUE \n\nLabel|true\n", {{"Office", true}, {"Label", true}}},
      {"Odd|Name|True\n", {{"Odd", false}}},  // a name with "|" is cut there
      {"NoSeparator\n|True\nFax|\n", {{"Fax", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(flat(parsePowerShellPrinters(c.out)), c.want) << c.out;
}

TEST(WindowsListings, WmicCsv) {
  struct Case {
    std::string out;
    std::vector<std::pair<std::string, bool>> want;
  };
  // Columns are Node, Default, Name and the Node header is skipped. Only uppercase TRUE counts, so
  // True is false; "Label, Large" keeps only Label; lines with fewer than three fields or a blank
  // name are dropped.
  const Case cases[] = {
      {"", {}},
      {"\r\nNode,Default,Name\r\nPC1,TRUE,Zebra ZD420\r\nPC1,FALSE,Fax\r\n", {{"Zebra ZD420", true}, {"Fax", false}}},
      {"PC1,True,Office\nPC1,TRUE,Label, Large\n", {{"Office", false}, {"Label", true}}},
      {"PC1,TRUE\nPC1,TRUE, \n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(flat(parseWMICPrinters(c.out)), c.want) << c.out;
}

// Preference order: LOCALAPPDATA plus the app folder, then the executable's folder, then the
// temporary folder; empty values count as absent.
TEST(WindowsBackendFolders, DataFolderFallbacks) {
  EXPECT_EQ(dataFolder("C:\\Users\\a\\AppData\\Local", std::nullopt, "/tmp"),
            std::filesystem::path("C:\\Users\\a\\AppData\\Local") / "ZenuPrint");
  EXPECT_EQ(dataFolder("", std::filesystem::path("/opt/zenu"), "/tmp"), std::filesystem::path("/opt/zenu"));
  EXPECT_EQ(dataFolder("", std::nullopt, "/tmp"), std::filesystem::path("/tmp"));
}

// The backend against a stand-in `powershell` and `wmic` on PATH.
class WindowsBackendRun : public ::testing::Test {
 protected:
  // Calls to each program are counted and numbered from 1 in argv, env and data.
  FakeTools tools{{"powershell", "wmic"}};
  TempDir data;
  TempDir tmp;
  // Holds the backend's log lines during the test so messages can be matched exactly.
  log::Capture logs;

  // Keeps the helper library and program copy inside the test's own temporary folder.
  WindowsBackend::Options options() {
    WindowsBackend::Options o = WindowsBackend::DefaultOptions();
    o.dataDir = data.path() / "ZenuPrint";
    return o;
  }
  // Index 6 of powershellCmd's argv is the -Command argument, the script text.
  std::string script(int call) { return tools.argv("powershell", call).at(6); }
  std::filesystem::path dllPath() { return data.path() / "ZenuPrint" / "zenuprint_rawprinter.dll"; }
  std::vector<std::string> dataFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(data.path() / "ZenuPrint")) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
};

// Call 1 compiles the library and call 2 prints through it; the second job costs one call; a new
// backend finds the file, logs a cache hit and runs nothing.
TEST_F(WindowsBackendRun, CompilesTheHelperOnceThenReusesIt) {
  WindowsBackend b(options());
  ManualClock clock;
  auto [ok, msg] = executePrint(PrintJob{1, "t", "O'Brien", "zpl", base64::Encode("^XA^XZ")},
                                PrintEnv{b, clock, tmp.path()});
  EXPECT_TRUE(ok) << msg;
  ASSERT_EQ(tools.calls("powershell"), 2);
  EXPECT_NE(script(1).find("-OutputAssembly"), std::string::npos);
  EXPECT_NE(script(2).find("Add-Type -Path $env:ZP_HELPER"), std::string::npos);
  auto env = tools.env("powershell", 2);
  EXPECT_EQ(env["ZP_HELPER"], dllPath().string());
  EXPECT_EQ(env["ZP_PRINTER"], "O'Brien");
  // The base64 payload reaches the print call decoded.
  EXPECT_EQ(tools.data("powershell", 2), "^XA^XZ");
  // Only the library remains in the data folder; no job file is written there.
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"zenuprint_rawprinter.dll"});
  EXPECT_TRUE(logs.Contains("🔨 Compiling raw printer helper DLL (one-time)...\n"));
  EXPECT_TRUE(logs.Contains("✅ Raw printer DLL compiled: " + dllPath().string() + "\n"));

  EXPECT_TRUE(executePrint(PrintJob{2, "", "P", "", base64::Encode("x")}, PrintEnv{b, clock, tmp.path()}).first);
  EXPECT_EQ(tools.calls("powershell"), 3);

  // The next run of the program finds it in place.
  logs.Clear();
  WindowsBackend again(options());
  EXPECT_EQ(again.ensureRawPrinterDLL(), dllPath());
  EXPECT_EQ(logs.Text(), "✅ Raw printer DLL cache hit: " + dllPath().string() + "\n");
  // The count is unchanged from the second job, so the cache check ran no PowerShell.
  EXPECT_EQ(tools.calls("powershell"), 3);
}

// Exit 1 on the first call fails the compile; the job still prints inline, and the failure is
// remembered, so the next job goes inline without another compile.
TEST_F(WindowsBackendRun, FailedCompileFallsBackToTheInlineScript) {
  tools.setExits("powershell", {1});
  tools.setStderr("powershell", "Add-Type : compiler missing\n");
  WindowsBackend b(options());
  auto out = b.printFile(Method::Raw, tmp.path() / "job.raw", "Zebra");
  EXPECT_TRUE(out.Ok());
  EXPECT_TRUE(logs.Contains("⚠️ Failed to compile raw printer DLL: exit status 1, output: Add-Type : compiler missing\n"));
  EXPECT_NE(script(2).find("Add-Type -TypeDefinition $RawPrinterHelper -Language CSharp"), std::string::npos);
  b.printFile(Method::Raw, tmp.path() / "job.raw", "Zebra");
  ASSERT_EQ(tools.calls("powershell"), 3);  // no second compile in this process
  EXPECT_NE(script(3).find("Add-Type -TypeDefinition $RawPrinterHelper"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dllPath()));
  // A failed compile leaves no partial library behind.
  EXPECT_EQ(dataFiles(), std::vector<std::string>{});
}

// A file that is present but will not load makes the print script exit kHelperLoadFailed; the
// backend deletes it, retries the same job inline, and later jobs stay inline.
TEST_F(WindowsBackendRun, HelperThatWillNotLoadIsRemoved) {
  std::filesystem::create_directories(dllPath().parent_path());
  std::ofstream(dllPath()) << "not a library";
  // Call 1, through the library, exits kHelperLoadFailed; call 2, the inline retry, exits 0.
  tools.setExits("powershell", {kHelperLoadFailed, 0});
  WindowsBackend b(options());
  auto out = b.printFile(Method::Raw, tmp.path() / "job.raw", "Zebra");
  EXPECT_TRUE(out.Ok()) << out.Failure().Message();
  ASSERT_EQ(tools.calls("powershell"), 2);
  EXPECT_NE(script(1).find("Add-Type -Path $env:ZP_HELPER"), std::string::npos);
  EXPECT_NE(script(2).find("Add-Type -TypeDefinition $RawPrinterHelper"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dllPath()));
  EXPECT_TRUE(logs.Contains("⚠️ Raw printer DLL could not be loaded and was removed: " + dllPath().string()));
  b.printFile(Method::Raw, tmp.path() / "job.raw", "Zebra");
  EXPECT_NE(script(3).find("Add-Type -TypeDefinition $RawPrinterHelper"), std::string::npos);
}

// Six threads ask for the library at once; one compile runs and all get the same path, so first
// use is serialized inside the backend.
TEST_F(WindowsBackendRun, ConcurrentFirstJobsShareOneCompile) {
  WindowsBackend b(options());
  std::vector<std::future<std::filesystem::path>> all;
  for (int i = 0; i < 6; ++i) all.push_back(std::async(std::launch::async, [&] { return b.ensureRawPrinterDLL(); }));
  for (auto& f : all) EXPECT_EQ(f.get(), dllPath());
  EXPECT_EQ(tools.calls("powershell"), 1);
}

// The message joins standard output and then standard error after the exit status, and the job's
// temporary file is removed even when printing fails.
TEST_F(WindowsBackendRun, FailedPrintCarriesCombinedOutput) {
  tools.setExits("powershell", {1});
  tools.setStdout("powershell", "SumatraPDF exited 1 - falling back\n");
  tools.setStderr("powershell", "PDF printing failed: bad file\n");
  WindowsBackend b(options());
  ManualClock clock;
  auto [ok, msg] = executePrint(PrintJob{3, "", "Office", "application/pdf", base64::Encode("%PDF-1.4")},
                                PrintEnv{b, clock, tmp.path()});
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg,
            "print command failed: exit status 1, output: SumatraPDF exited 1 - falling back\n"
            "PDF printing failed: bad file\n");
  EXPECT_NE(script(1).find("-print-to "), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Each step builds a fresh backend from the same options, as a new run of the program would.
TEST_F(WindowsBackendRun, PdfProgramCopyIsCheckedByContent) {
  auto opts = options();
  ASSERT_FALSE(opts.pdfProgram.empty());
  const std::string carried(reinterpret_cast<const char*>(opts.pdfProgram.data()), opts.pdfProgram.size());
  const auto exe = opts.dataDir / "SumatraPDF.exe";
  auto contents = [&] {
    std::ifstream in(exe, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };

  // Missing: written, executable, logged.
  EXPECT_EQ(WindowsBackend(opts).ensureSumatraPDF(), exe);
  EXPECT_EQ(contents(), carried);
  // 0755 lets the owner write and everyone read and run the copy.
  EXPECT_EQ(std::filesystem::status(exe).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));
  EXPECT_TRUE(logs.Contains(fmt::format("✅ SumatraPDF extracted: {} ({} bytes)\n", exe.string(), carried.size())));

  // Our own copy: kept as it is.
  logs.Clear();
  auto before = std::filesystem::last_write_time(exe);
  struct stat st1;
  ::stat(exe.c_str(), &st1);
  EXPECT_EQ(WindowsBackend(opts).ensureSumatraPDF(), exe);
  struct stat st2;
  ::stat(exe.c_str(), &st2);
  // Same inode and modification time show a copy with matching bytes is neither rewritten nor
  // replaced.
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(std::filesystem::last_write_time(exe), before);
  EXPECT_EQ(logs.Text(), "");

  // Same size, other bytes: replaced.
  std::string planted(carried.size(), 'X');
  std::ofstream(exe, std::ios::binary | std::ios::trunc) << planted;
  EXPECT_EQ(WindowsBackend(opts).ensureSumatraPDF(), exe);
  EXPECT_EQ(contents(), carried);

  // Folder cannot be made: logged, no path, and the script gets no candidate.
  auto blocked = opts;
  // A regular file at this name makes any folder below it impossible to create.
  std::ofstream(data.path() / "file") << "x";
  blocked.dataDir = data.path() / "file" / "ZenuPrint";
  logs.Clear();
  WindowsBackend b(blocked);
  EXPECT_EQ(b.ensureSumatraPDF(), std::filesystem::path());
  EXPECT_TRUE(logs.Contains("⚠️ SumatraPDF: cannot create " + blocked.dataDir.string() + ": ")) << logs.Text();
  b.printFile(Method::Pdf, tmp.path() / "a.pdf", "Office");
  // With ZP_SUMATRA empty, the PDF script checks only the installed locations.
  EXPECT_EQ(tools.env("powershell", 1)["ZP_SUMATRA"], "");
}

// The PowerShell listing is used whenever it exits 0, even with empty output; wmic runs only when
// PowerShell fails, and an error comes back only when both fail.
TEST_F(WindowsBackendRun, ListPrintersFallsBackToWmic) {
  WindowsBackend b(options());
  tools.setStdout("powershell", "Zebra ZD420|True\nFax|False\n");
  tools.setStderr("powershell", "Stray|True\n");  // standard error never reaches the parser
  auto got = b.listPrinters();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(flat(*got), (std::vector<std::pair<std::string, bool>>{{"Zebra ZD420", true}, {"Fax", false}}));
  EXPECT_EQ(script(1), kListPrintersScript);
  EXPECT_EQ(tools.calls("wmic"), 0);

  tools.setStdout("powershell", "");
  got = b.listPrinters();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(tools.calls("wmic"), 0);

  tools.setExits("powershell", {1});
  tools.setStdout("wmic", "Node,Default,Name\r\nPC,TRUE,Zebra\r\n");
  got = b.listPrinters();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(flat(*got), (std::vector<std::pair<std::string, bool>>{{"Zebra", true}}));
  // wmic is asked for name and default in CSV form, which parseWMICPrinters reads.
  EXPECT_EQ(tools.argv("wmic", 1),
            (std::vector<std::string>{"wmic", "printer", "get", "name,default", "/format:csv"}));

  tools.setExits("powershell", {1});
  tools.setExits("wmic", {2});
  got = b.listPrinters();
  ASSERT_FALSE(got.has_value());
  // The error carries the exit status of wmic, the last command tried.
  EXPECT_EQ(got.error().Message(), "failed to list printers: exit status 2");
}

}  // namespace
}  // namespace zenu::printer
