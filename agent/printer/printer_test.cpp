#include "agent/printer/printer.h"

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "agent/printer/backend.h"
#include "agent/printer/cups_backend.h"
#include "base/base64.h"
#include "base/json.h"
#include "testing/fake_tools.h"
#include "testing/tempdir.h"

namespace zenu::printer {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
using testing::TempDir;

// The leading bytes are checked first and the content type second, ignoring case. Only the exact
// four bytes "%PDF" mark a PDF: "%pdf" and "%PD" do not. Printer languages and octet-stream give
// .raw, and an empty, text or unknown type gives .txt.
TEST(DetectFileType, MagicBytesThenContentType) {
  struct Case {
    std::string contentType;
    std::string data;
    FileType want;
  };
  // Both non-PDF kinds use the raw method and differ only in the temporary file's extension.
  const FileType pdf{".pdf", Method::Pdf}, raw{".raw", Method::Raw}, txt{".txt", Method::Raw};
  const Case cases[] = {
      {"raw_base64", "%PDF-1.7 ...", pdf},  // the bytes win over a raw type
      {"", "%PDF", pdf},
      {"application/pdf", "^XA^XZ", pdf},  // the type alone is enough
      {"Application/PDF", "", pdf},
      {"ZPL", "^XA", raw},
      {"zpl", "%PD", raw},  // three bytes are never taken for PDF
      {"escpos", "\x1b@", raw},
      {"application/octet-stream", "abc", raw},
      {"raw_base64", "%pdf", raw},
      {"", "hello", txt},
      {"text/plain", "%PD", txt},
      {"image/png", "\x89PNG", txt},
  };
  for (const auto& c : cases) {
    // Streaming the type and data shows which case failed.
    EXPECT_EQ(detectFileType(c.contentType, c.data), c.want) << c.contentType << " / " << c.data;
  }
}

TEST(PrinterJSON, CapabilitiesAlwaysAnObject) {
  json::Writer w;
  Printer p{"Zebra <ZD420>", true, {}};
  p.WriteJSON(w);
  EXPECT_EQ(w.str(), R"({"name":"Zebra \u003cZD420\u003e","default":true,"capabilities":{}})");
}

// Builds a job titled "label" whose content is the given bytes in base64, the form Print decodes.
PrintJob job(int64_t id, std::string printer, std::string type, std::string_view bytes) {
  PrintJob j;
  j.ID = id;
  j.Title = "label";
  j.PrinterName = std::move(printer);
  j.ContentType = std::move(type);
  j.Content = base64::Encode(bytes);
  return j;
}

// Lists the names left in a folder, so a test can show that no temporary file remains.
std::vector<std::string> listDir(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Print above the seam, through a real child: `lp` stands in on PATH.
class PrintThroughLp : public ::testing::Test {
 protected:
  FakeTools tools{{"lp", "lpstat"}};
  TempDir tmp;
  ManualClock clock;
  // Default Options give the usual print time limit; only the hang tests build a quicker backend.
  CupsBackend backend{CupsBackend::Options{}};

  // Calls executePrint directly so the print uses this fixture's clock and temporary folder.
  std::pair<bool, std::string> print(const PrintJob& j) {
    return executePrint(j, PrintEnv{backend, clock, tmp.path()});
  }
};

TEST_F(PrintThroughLp, RawJobSucceeds) {
  // The explicit length keeps the string going past the NUL byte, which would otherwise end it; lp
  // must receive the binary bytes unchanged.
  const std::string zpl("^XA^FO50,50^FDHello\0\xff^FS^XZ", 26);
  auto [ok, msg] = print(job(42, "Zebra ZD420", "zpl", zpl));
  EXPECT_TRUE(ok);
  EXPECT_EQ(msg, "");
  ASSERT_EQ(tools.calls("lp"), 1);
  auto argv = tools.argv("lp", 1);
  // The arguments are lp, -d, the printer, -o and raw, with the file path last.
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1),
            (std::vector<std::string>{"lp", "-d", "Zebra ZD420", "-o", "raw"}));
  auto file = std::filesystem::path(argv.back());
  EXPECT_EQ(file.parent_path(), tmp.path());
  // printjob_<id>_<unix nanoseconds>.raw
  std::string name = file.filename().string();
  ASSERT_TRUE(name.starts_with("printjob_42_") && name.ends_with(".raw")) << name;
  // "printjob_42_" is 12 characters and ".raw" is 4, so substr(12, size - 16) leaves only the
  // clock part. At least 19 digits fits a present-day Unix time in nanoseconds.
  std::string nanos = name.substr(12, name.size() - 16);
  EXPECT_TRUE(nanos.size() >= 19 && nanos.find_first_not_of("0123456789") == std::string::npos) << name;
  EXPECT_EQ(tools.data("lp", 1), zpl);
  EXPECT_EQ(tools.mode("lp", 1), "600");
  EXPECT_TRUE(listDir(tmp.path()).empty()) << "temporary file left behind";
}

TEST_F(PrintThroughLp, FailedChildReportsItsOutput) {
  tools.setExits("lp", {1});
  tools.setStdout("lp", "out line\n");
  tools.setStderr("lp", "lp: The printer or class does not exist.\n");
  auto [ok, msg] = print(job(7, "Nowhere", "", "hello"));
  EXPECT_FALSE(ok);
  // On failure the text is the exit status, then stdout followed by stderr exactly as written,
  // after "output: ".
  EXPECT_EQ(msg, "print command failed: exit status 1, output: out line\nlp: The printer or class does not exist.\n");
  // A job with an empty type and plain text goes out as a .txt file.
  EXPECT_EQ(tools.argv("lp", 1).back().substr(tools.argv("lp", 1).back().size() - 4), ".txt");
  EXPECT_TRUE(listDir(tmp.path()).empty()) << "temporary file left behind";
}

// Even when tagged raw_base64, a PDF job is sent without -o raw. Print then sleeps one second on
// the clock before returning. BlockUntil(1) waits for that sleeper, the 50ms wait shows the call
// is still blocked, and Advance releases it.
TEST_F(PrintThroughLp, PdfJobReturnsAfterTheExtraSecond) {
  auto fut = std::async(std::launch::async, [&] { return print(job(9, "Office", "raw_base64", "%PDF-1.4 x")); });
  ASSERT_TRUE(clock.BlockUntil(1)) << "the PDF job did not wait";
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  auto argv = tools.argv("lp", 1);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1), (std::vector<std::string>{"lp", "-d", "Office"}));
  EXPECT_TRUE(argv.back().ends_with(".pdf"));
  clock.Advance(1s);
  auto [ok, msg] = fut.get();
  EXPECT_TRUE(ok) << msg;
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

// Each case fails before lp starts and before any file is written. Bad base64 reports the input
// byte where decoding stopped. A double quote, CR or LF in the printer name is refused, and the
// name is quoted with Go-style escapes.
TEST_F(PrintThroughLp, RefusedBeforeAnyChildStarts) {
  struct Case {
    PrintJob j;
    std::string want;
  };
  PrintJob badContent = job(1, "Zebra", "zpl", "x");
  badContent.Content = "XlhB!";
  const Case cases[] = {
      {badContent, "failed to decode content: illegal base64 data at input byte 4"},
      {job(2, "Zebra\" -o evil=1 \"", "zpl", "^XA"),
       R"(invalid printer name "Zebra\" -o evil=1 \"": control characters and double quotes are not allowed)"},
      {job(3, "Zebra\r\nsecond", "zpl", "^XA"),
       R"(invalid printer name "Zebra\r\nsecond": control characters and double quotes are not allowed)"},
  };
  for (const auto& c : cases) {
    auto [ok, msg] = print(c.j);
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg, c.want);
  }
  EXPECT_EQ(tools.calls("lp"), 0);
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

TEST_F(PrintThroughLp, HangingChildIsKilledAtTheLimit) {
  tools.hang("lp");
  CupsBackend quick{CupsBackend::Options{.env = {}, .printLimit = 300ms}};
  auto start = std::chrono::steady_clock::now();
  auto [ok, msg] = executePrint(job(5, "Zebra", "zpl", "^XA"), PrintEnv{quick, clock, tmp.path()});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(msg.starts_with("print command failed: killed at the time limit of 300ms, output: ")) << msg;
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

// Only a print killed at its limit is cut off: its outcome is unknown, where
// a child that failed on its own or never started printed nothing.
TEST_F(PrintThroughLp, OnlyAPrintKilledAtTheLimitIsCutOff) {
  // Only the hanging print meets the short limit; the others run under the
  // usual one, so a slow start on a busy machine is not taken for a cut-off.
  CupsBackend quick{CupsBackend::Options{.env = {}, .printLimit = 300ms}};
  // Each case sets up the fake lp and then prints with its own backend, so only the hanging case
  // runs under the short limit.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    CupsBackend* with;
    bool cutOff;
  };
  const Case cases[] = {
      {"exits 1", [&] { tools.setExits("lp", {1}); }, &backend, false},
      {"hangs", [&] { tools.hang("lp"); }, &quick, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    PrintOutcome o = executePrintOutcome(job(5, "Zebra", "zpl", "^XA"), PrintEnv{*c.with, clock, tmp.path()});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.cutOff, c.cutOff) << o.message;
  }
  // A job refused for its name never started a child, so it is not cut off either.
  PrintOutcome refused = executePrintOutcome(job(6, "Bad\"name", "zpl", "^XA"), PrintEnv{backend, clock, tmp.path()});
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.cutOff);
}

TEST_F(PrintThroughLp, TempFileFailures) {
  // A temporary folder that does not exist fails at the file write. The message holds the full
  // intended path, and lp is never called.
  auto [ok, msg] = executePrint(job(6, "Zebra", "zpl", "^XA"), PrintEnv{backend, clock, tmp.path() / "missing"});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(msg.starts_with("failed to write temp file: open " + (tmp.path() / "missing").string() + "/printjob_6_"))
      << msg;
  EXPECT_TRUE(msg.ends_with(".raw: no such file or directory")) << msg;
  EXPECT_EQ(tools.calls("lp"), 0);
}

TEST(PrintWithoutLp, ChildThatCannotStartIsAFailure) {
  // An empty list with onlyThese set leaves no lp on PATH. The start failure is reported with an
  // empty output part, and the file is still removed.
  FakeTools none({}, /*onlyThese=*/true);
  TempDir tmp;
  ManualClock clock;
  CupsBackend backend{CupsBackend::Options{}};
  auto [ok, msg] = executePrint(job(1, "Zebra", "zpl", "^XA"), PrintEnv{backend, clock, tmp.path()});
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg, "print command failed: exec: \"lp\": executable file not found in $PATH, output: ");
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

TEST_F(PrintThroughLp, ManyJobsAtOnceEachPrintTheirOwnFile) {
  // 8 threads each send 3 different payloads, 24 in all.
  constexpr int kThreads = 8, kJobs = 3;
  std::vector<std::string> sent;
  for (int t = 0; t < kThreads; ++t) {
    for (int j = 0; j < kJobs; ++j) sent.push_back("^XA^FD" + std::to_string(t) + "-" + std::to_string(j) + "^XZ");
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The same job number everywhere: only the clock part keeps the files apart.
      for (int j = 0; j < kJobs; ++j) {
        // t * kJobs + j picks this thread's own payloads; for example thread 2, job 1 uses
        // sent[7].
        if (!print(job(1, "Zebra", "zpl", sent[static_cast<size_t>(t * kJobs + j)])).first) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Comparing the sorted payloads shows that no job overwrote, lost or repeated another job's
  // file.
  auto got = tools.allData("lp");
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

TEST_F(PrintThroughLp, ListPrintersFromLpstat) {
  // The default-destination line only marks Office as the default and adds no entry. Each other
  // stdout line becomes a printer, in order.
  tools.setStdout("lpstat", "system default destination: Office\nZebra_ZD420\nOffice\n");
  // Stderr is ignored, so this line does not become a printer.
  tools.setStderr("lpstat", "Stray|True\n");
  auto printers = backend.listPrinters();
  ASSERT_TRUE(printers.has_value()) << printers.error().Message();
  ASSERT_EQ(printers->size(), 2u);
  EXPECT_EQ((*printers)[0].Name, "Zebra_ZD420");
  EXPECT_FALSE((*printers)[0].IsDefault);
  EXPECT_EQ((*printers)[1].Name, "Office");
  EXPECT_TRUE((*printers)[1].IsDefault);
  EXPECT_EQ(tools.argv("lpstat", 1), (std::vector<std::string>{"lpstat", "-d", "-e"}));
  // LC_ALL=C keeps lpstat's messages untranslated, in the form the parser matches.
  EXPECT_EQ(tools.env("lpstat", 1)["LC_ALL"], "C");

  // A report of no default and no printer lines is an empty list, not an error.
  tools.setStdout("lpstat", "no system default destination\n");
  printers = backend.listPrinters();
  ASSERT_TRUE(printers.has_value());
  EXPECT_TRUE(printers->empty());

  // Only a failing lpstat is an error, and the error carries its exit status.
  tools.setExits("lpstat", {1});
  printers = backend.listPrinters();
  ASSERT_FALSE(printers.has_value());
  EXPECT_EQ(printers.error().Message(), "failed to list printers: exit status 1");
}

}  // namespace
}  // namespace zenu::printer
