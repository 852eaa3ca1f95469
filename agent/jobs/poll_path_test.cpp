// The poll path end to end: the running client's fallback poll, the pipeline,
// the POSIX print backend into a private CUPS queue, and the report.
#include "agent/jobs/jobs_fixture.h"
#include "testing/private_cups.h"

namespace zenu::jobs {
namespace {

using PollPathTest = PipelineFixture;

TEST_F(PollPathTest, PolledJobIsPrintedIntoACupsQueueAndReported) {
  testing::PrivateCups cups;
  ZENU_REQUIRE_PRIVATE_CUPS(cups);
  testing::SocketPrinter label;
  ASSERT_GT(label.port(), 0);
  ASSERT_TRUE(
      cups.admin({"lpadmin", "-p", "zenu_zpl", "-E", "-v", "socket://127.0.0.1:" + std::to_string(label.port())})
          .Ok());
  testing::ScopedEnv server("CUPS_SERVER", cups.server());

  const std::string zpl = "^XA^FO40,40^A0N,50,50^FDShip 77^FS^XZ\r\n";
  srv.AddJob(FakeJob{77, "Ship 77", "zenu_zpl", "ZPL", base64::Encode(zpl), ""});
  realPrint = true;
  make();
  run();
  // Connected: the event loop's two tickers and poll timer, and the flusher, wait on the clock.
  ASSERT_TRUE(clock.BlockUntil(4));
  EXPECT_TRUE(srv.RequestsTo("GET", "/client/jobs").empty());
  clock.Advance(10s);

  auto arrived = label.job(30s);
  ASSERT_TRUE(arrived.has_value()) << "the job never reached the printer";
  EXPECT_EQ(*arrived, zpl);
  ASSERT_TRUE(waitReports(77, 1));
  EXPECT_EQ(reports(77), std::vector<std::string>{"done|"});
  EXPECT_EQ(srv.RequestsTo("GET", "/client/jobs")[0].query, "hostname=test-host");
  EXPECT_EQ(cli->GetStatus().LastJob, "Ship 77");
  ASSERT_TRUE(settled());
  EXPECT_TRUE(srv.PendingJobs().empty());
  EXPECT_FALSE(stored(77));
}

}  // namespace
}  // namespace zenu::jobs
