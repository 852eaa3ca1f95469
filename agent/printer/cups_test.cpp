// A raw job through a real CUPS scheduler: a private cupsd (its own folder,
// its own local socket), a raw queue whose device is an AppSocket printer
// played by a loopback listener here, and the bytes compared on arrival.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "agent/printer/cups_backend.h"
#include "base/base64.h"
#include "testing/private_cups.h"
#include "testing/tempdir.h"

namespace zenu::printer {
namespace {

using testing::PrivateCups;
using testing::ScopedEnv;
using testing::SocketPrinter;

using namespace std::chrono_literals;

TEST(LpstatParse, Table) {
  struct Case {
    std::string out;
    std::vector<std::pair<std::string, bool>> want;
  };
  const Case cases[] = {
      {"", {}},
      {"no system default destination\n", {}},
      {"system default destination: zebra\nzebra\noffice\n", {{"zebra", true}, {"office", false}}},
      {"no system default destination\nzebra\n", {{"zebra", false}}},
      {"system default destination: office/2up\noffice\noffice/2up\n", {{"office", false}, {"office/2up", true}}},
      {"system default destination: gone\nzebra\n", {{"zebra", false}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& p : parseLpstat(c.out)) got.emplace_back(p.Name, p.IsDefault);
    EXPECT_EQ(got, c.want) << c.out;
  }
}

// Raw queues in CUPS run no filter, and a file: device without a filter
// writes nothing; an AppSocket device runs the socket backend, which passes
// the job on byte for byte, as to a network label printer.
TEST(CupsEndToEnd, RawJobArrivesUnchangedAndQueueIsListed) {
  PrivateCups cups;
  ZENU_REQUIRE_PRIVATE_CUPS(cups);
  SocketPrinter printer;
  ASSERT_GT(printer.port(), 0);
  auto add = cups.admin(
      {"lpadmin", "-p", "zenu_zpl", "-E", "-v", "socket://127.0.0.1:" + std::to_string(printer.port())});
  ASSERT_TRUE(add.Ok()) << add.Failure().Message() << ": " << add.output;
  ASSERT_TRUE(cups.admin({"lpadmin", "-p", "zenu_office", "-E", "-v", "file:///dev/null"}).Ok());
  ASSERT_TRUE(cups.admin({"lpadmin", "-d", "zenu_zpl"}).Ok());

  // The public entry points, as the agent calls them, with this scheduler
  // as the process's CUPS server.
  ScopedEnv server("CUPS_SERVER", cups.server());
  auto printers = ListPrinters();
  ASSERT_TRUE(printers.has_value()) << printers.error().Message();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& p : *printers) got.emplace_back(p.Name, p.IsDefault);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"zenu_office", false}, {"zenu_zpl", true}}));

  std::string zpl = "^XA\r\n^CI28^FO40,40^A0N,50,50^FDZenuPrint \xe0\xb8\x97\xe0\xb8\x94^FS\r\n";
  zpl += std::string("\0\x01\x1b\xff\xfe%PDF-not-first", 19);
  zpl += "^XZ\r\n";
  auto [ok, msg] = Print(PrintJob{77, "label", "zenu_zpl", "ZPL", base64::Encode(zpl)});
  ASSERT_TRUE(ok) << msg;
  auto arrived = printer.job(30s);
  ASSERT_TRUE(arrived.has_value()) << "the job never reached the printer";
  EXPECT_EQ(*arrived, zpl);

  CupsBackend backend{CupsBackend::Options{.env = cups.env()}};
  testing::TempDir tmp;
  ManualClock clock;
  auto [bad, badMsg] = executePrint(PrintJob{78, "", "no_such_queue", "zpl", base64::Encode("^XA^XZ")},
                                    PrintEnv{backend, clock, tmp.path()});
  EXPECT_FALSE(bad);
  EXPECT_TRUE(badMsg.starts_with("print command failed: exit status 1, output: lp: ")) << badMsg;
}

}  // namespace
}  // namespace zenu::printer
