/*
 * Tests the updater: version comparison, the Windows swap script, periodic checks against a fake
 * cloud, and the apply path from download through signature check to script launch and exit. A
 * fixture points the configuration at the fake cloud and puts a fake executable in a folder whose
 * name holds a blank and "%PATH%". Its Options replace the clock, executable path, verifier,
 * launcher and exit with recorders. Tests look at those records, the files left beside the
 * executable and the requests the cloud saw. HeldDownload and RecordingVerifier hold a download or
 * a verification open, so the streaming and locking order can be observed.
 */
#include "agent/updater/updater.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agent/config/config.h"
#include "base/file.h"
#include "base/process.h"
#include "testing/eventually.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/tempdir.h"

namespace zenu::updater {

// Whether an update holds the apply lock (seen from another thread).
struct UpdaterTestPeer {
  // try_lock fails only while some other thread holds applyMu_, which then means an ApplyUpdate is
  // between taking and releasing the lock; a successful probe is undone at once, so the check
  // itself leaves the lock as it found it.
  static bool applyLockHeld(Updater& u) {
    if (!u.applyMu_.try_lock()) return true;
    u.applyMu_.unlock();
    return false;
  }
};

namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Compares against a running version of "3.3.0". The cases show that a leading "v" is accepted,
// "3.3" counts as equal, an extra fourth part like ".1" makes it newer, and a "-rc1" suffix does
// not. Empty or non-numeric text is never newer, and a component too large for 64 bits still
// counts as newer.
TEST(Version, NewerThanTheRunningVersion) {
  struct Case {
    const char* candidate;
    bool newer;
  } cases[] = {
      {"3.3.1", true},  {"3.3.0", false},  {"3.2.9", false}, {"v3.4", true}, {"3.3.0.1", true},
      {"3.3", false},   {"4-beta", true},  {"", false},      {"x.y", false}, {"3.10.0", true},
      {"3.3.0-rc1", false}, {"99999999999999999999999.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewerVersion(c.candidate, "3.3.0"), c.newer) << c.candidate;
  // The two vectors show each dot-separated part becoming its first run of digits: "4-beta" gives
  // 4, a part with no digits such as "x" gives 0, and "1a2" gives 1 while "b7c" gives 7.
  EXPECT_EQ(parseVersion("v3.4-beta.x"), (std::vector<uint64_t>{3, 4, 0}));
  EXPECT_EQ(parseVersion("1a2.b7c"), (std::vector<uint64_t>{1, 7}));
}

TEST(Script, SwapsTheExecutablesWithPercentSignsDoubled) {
  // cmd treats % as a variable marker, so each % in a path must appear as %% in the script;
  // otherwise "100%" would not survive. The script waits, deletes the old exe and retries the
  // delete once, moves the new exe over it, starts it, and finally deletes itself through %~f0.
  const std::string script = UpdateScript("C:\\Program Files\\Zenu 100%\\ZenuPrint.exe",
                                          "C:\\Program Files\\Zenu 100%\\ZenuPrint-new.exe");
  EXPECT_EQ(script,
            "@echo off\n"
            "echo Updating ZenuPrint...\n"
            "timeout /t 2 /nobreak >nul\n"
            "del \"C:\\Program Files\\Zenu 100%%\\ZenuPrint.exe\"\n"
            "if exist \"C:\\Program Files\\Zenu 100%%\\ZenuPrint.exe\" (\n"
            "    timeout /t 1 /nobreak >nul\n"
            "    del \"C:\\Program Files\\Zenu 100%%\\ZenuPrint.exe\"\n"
            ")\n"
            "move \"C:\\Program Files\\Zenu 100%%\\ZenuPrint-new.exe\" \"C:\\Program Files\\Zenu 100%%\\ZenuPrint.exe\"\n"
            "start \"\" \"C:\\Program Files\\Zenu 100%%\\ZenuPrint.exe\"\n"
            "del \"%~f0\"\n");
  // The empty title keeps a quoted script path from being taken as start's title.
  EXPECT_EQ(proc::BuildWindowsCommandLine({"cmd.exe", "/C", "start", "", "/b", "C:\\Program Files\\Zenu\\update.bat"}),
            "cmd.exe /C start \"\" /b \"C:\\Program Files\\Zenu\\update.bat\"");
}

// A download server on loopback that announces a body, sends its first part
// and holds the rest until Cut, which closes the connection short.
class HeldDownload {
 public:
  // Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reads
  // back so URL can name it.
  HeldDownload(size_t announced, size_t sent) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Serves exactly one client: it reads until the blank line ending the request headers,
    // announces `announced` body bytes but writes only `sent` 'P' bytes, then blocks until Cut, so
    // closing fd leaves the body short.
    thread_ = std::thread([this, announced, sent] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", announced);
      out.append(sent, 'P');
      // A single write may send fewer bytes than asked, so the loop advances by what was written
      // until the whole reply has gone out or the socket fails.
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::write(fd, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      cut_.get_future().wait();
      ::close(fd);
    });
  }
  // Cut releases a connection still held, and shutting the listener makes an accept that never got
  // a client return with an error; either way the thread can end before join.
  ~HeldDownload() {
    Cut();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  void Cut() {
    // std::exchange makes repeat calls, such as Cut followed by the destructor, harmless; setting
    // a promise's value a second time would throw.
    if (!std::exchange(cutDone_, true)) cut_.set_value();
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  // Fulfilled once by Cut; the server thread waits on it before closing the connection.
  std::promise<void> cut_;
  bool cutDone_ = false;
  std::thread thread_;
};

// A fake cloud, the configuration pointing at it (with an API key that must
// never travel with these calls) and an executable folder with a blank and a
// percent sign in its name.
class UpdaterTest : public ::testing::Test {
 protected:
  // The executable folder's name contains "%PATH%", so an undoubled percent in the script would
  // let cmd expand the PATH variable into the paths.
  void SetUp() override {
    ASSERT_FALSE(config::InitAt(home_.path() / ".zenuprint"));
    setServer(cloud_.URL());
    exeDir_ = home_.path() / "Program Files" / "Zenu%PATH%Print";
    ASSERT_FALSE(fs::MkdirAll(exeDir_));
    exe_ = exeDir_ / "ZenuPrint.exe";
    ASSERT_FALSE(fs::WriteFile(exe_, "old program"));
  }

  // Every server change also stores an API key, so tests can show that version checks and
  // downloads send no Authorization header.
  void setServer(const std::string& url) {
    ASSERT_FALSE(config::Update([&](config::Config& c) {
      c.ServerURL = url;
      c.APIKey = "zp_secret_key";
    }));
  }

  // Options whose seams record what they are given.
  Options options() {
    // launch records the argv and working folder under mu_ and answers with launchError_, so a
    // test can make launching fail; exit only counts calls, so a successful update never ends the
    // test process.
    Options o;
    o.clock = &clock_;
    o.executablePath = [this]() -> Result<stdfs::path> { return exe_; };
    o.verifier = verifier_;
    o.launch = [this](const std::vector<std::string>& argv, const stdfs::path& dir) {
      std::lock_guard lk(mu_);
      launches_.push_back({argv, dir});
      return launchError_;
    };
    o.exit = [this] {
      std::lock_guard lk(mu_);
      ++exits_;
    };
    return o;
  }

  // Offers version 9.9.9 at winURL and lets u find it.
  void offer(Updater& u, const std::string& winURL) {
    // CheckNow completes the check before returning, so HasUpdate can be asserted right away;
    // 9.9.9 is newer than any running version the tests use.
    cloud_.SetVersion({"9.9.9", "https://example.invalid/mac", winURL});
    u.CheckNow();
    ASSERT_TRUE(u.HasUpdate());
  }

  // Sorted names, so comparisons do not depend on directory iteration order.
  std::vector<std::string> filesBesideExe() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(exeDir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  struct Launch {
    std::vector<std::string> argv;
    stdfs::path dir;
  };

  // A verifier that records each call with the file's content and answers
  // with `refusal`; while `hold` is set it waits for release().
  class RecordingVerifier : public platform::SignatureVerifier {
   public:
    // The file's content is read when Verify is called, which shows what was on disk at
    // verification time. `inside` counts callers currently inside Verify, so a test can wait for a
    // verification to begin. While `hold` is set, the call blocks for at most 20 seconds until
    // release.
    Error Verify(const stdfs::path& file, const stdfs::path& reference) override {
      std::unique_lock lk(mu);
      auto content = fs::ReadFile(file);
      seen.push_back({file, reference, content ? *content : "<unreadable>"});
      ++inside;
      cv.notify_all();
      cv.wait_for(lk, 20s, [&] { return !hold; });
      --inside;
      return refusal;
    }
    void release() {
      std::lock_guard lk(mu);
      hold = false;
      cv.notify_all();
    }
    struct Call {
      stdfs::path file, reference;
      std::string content;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> seen;
    int inside = 0;
    bool hold = false;
    // An empty Error accepts the file; any other Error is returned as the refusal.
    Error refusal;
  };

  testing::TempDir home_;
  testing::FakeCloud cloud_;
  ManualClock clock_;
  stdfs::path exeDir_;
  stdfs::path exe_;
  std::shared_ptr<RecordingVerifier> verifier_ = std::make_shared<RecordingVerifier>();
  std::mutex mu_;
  std::vector<Launch> launches_;
  Error launchError_;
  int exits_ = 0;
};

TEST_F(UpdaterTest, ChecksOfferNewerVersionsAndKeepTheOffer) {
  // Three checks happen below; the callback fires only when the offered version changes to a newer
  // one.
  auto u = New(options());
  std::vector<std::string> found;
  u->SetCallback([&](const std::string& v) { found.push_back(v); });

  u->CheckNow();  // the built-in answer is the running version
  EXPECT_FALSE(u->HasUpdate());
  EXPECT_EQ(u->LatestVersion(), "");

  cloud_.SetVersion({"3.3.1", "", "/downloads/ZenuPrint.exe"});
  u->CheckNow();
  EXPECT_TRUE(u->HasUpdate());
  EXPECT_EQ(u->LatestVersion(), "3.3.1");
  EXPECT_EQ(found, std::vector<std::string>{"3.3.1"});

  // An older answer later keeps the offer.
  cloud_.SetVersion({"3.2.0", "", "/downloads/old.exe"});
  // 3.2.0 is not newer than the stored offer, so HasUpdate, LatestVersion and the callback record
  // stay as they were after 3.3.1.
  u->CheckNow();
  EXPECT_TRUE(u->HasUpdate());
  EXPECT_EQ(u->LatestVersion(), "3.3.1");
  EXPECT_EQ(found, std::vector<std::string>{"3.3.1"});

  auto checks = cloud_.RequestsTo("GET", "/client/version");
  ASSERT_EQ(checks.size(), 3u);
  for (const auto& r : checks) {
    EXPECT_FALSE(r.Header("Authorization").has_value());
    EXPECT_EQ(r.target, "/client/version");
  }
}

TEST_F(UpdaterTest, FailedChecksChangeNothing) {
  // A 10-minute delay against the 300 ms checkTimeout set below makes this reply stand for a
  // server that never answers.
  testing::Reply silent = testing::Reply::JSON(200, R"({"version":"9.0.0","win_url":"/x"})");
  silent.delay = 10min;
  struct Case {
    const char* name;
    testing::Reply reply;
  } cases[] = {
      {"not found", testing::Reply::Text(404, "404 page not found\n")},
      {"server error with a version", testing::Reply::JSON(500, R"({"version":"9.0.0","win_url":"/x"})")},
      {"not JSON", testing::Reply::Text(200, "<html>9.0.0</html>")},
      {"version of the wrong type", testing::Reply::JSON(200, R"({"version":9,"win_url":"/x"})")},
      {"never answers", silent},
  };
  Options o = options();
  o.checkTimeout = 300ms;
  auto u = New(o);
  int calls = 0;
  u->SetCallback([&](const std::string&) { ++calls; });
  // Each case is scripted for one request, and the request count below confirms that every check
  // asked exactly once.
  for (const auto& c : cases) {
    cloud_.Script("GET", "/client/version", c.reply);
    u->CheckNow();
    EXPECT_FALSE(u->HasUpdate()) << c.name;
    EXPECT_EQ(u->LatestVersion(), "") << c.name;
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(cloud_.RequestsTo("GET", "/client/version").size(), std::size(cases));
  // With no offer ever accepted there is no download URL, so applying fails before anything is
  // downloaded.
  EXPECT_EQ(u->ApplyUpdate().Message(), "no update URL available");

  // Without a server address nothing is asked.
  cloud_.ClearRequests();
  setServer("");
  u->CheckNow();
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(UpdaterTest, StartChecksAtOnceThenEveryFiveMinutes) {
  auto u = New(options());
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> found;
  u->SetCallback([&](const std::string& v) {
    std::lock_guard lk(m);
    found.push_back(v);
    cv.notify_all();
  });
  cloud_.SetVersion({"3.4.0", "", "/a.exe"});
  // Start checks once on the calling thread before returning, then schedules the next check on the
  // manual clock; BlockUntil(1) waits until that timer is pending.
  u->Start();
  EXPECT_EQ(found, std::vector<std::string>{"3.4.0"});  // on the calling task
  ASSERT_TRUE(clock_.BlockUntil(1));

  cloud_.SetVersion({"3.5.0", "", "/b.exe"});
  // After 299 s no second request has been made; one more second reaches 300 s, five minutes, and
  // the check runs on the timer's thread, so the test waits on the callback's condition variable.
  clock_.Advance(299s);
  EXPECT_EQ(cloud_.RequestsTo("GET", "/client/version").size(), 1u);
  clock_.Advance(1s);
  std::unique_lock lk(m);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return found.size() == 2; }));
  EXPECT_EQ(found.back(), "3.5.0");
  EXPECT_EQ(u->LatestVersion(), "3.5.0");
  lk.unlock();
  EXPECT_EQ(clock_.Pending(), 1u);  // the next check is set
}

TEST_F(UpdaterTest, FailedUpdatesLeaveNoFilesAndKeepRunning) {
  const std::vector<std::string> untouched{"ZenuPrint.exe"};
  testing::Reply big;
  // 4096 streamed bytes exceed the 1024-byte cap set in the "over the cap" case.
  big.streamBytes = 4096;
  cloud_.Always("GET", "/downloads/big.exe", big);
  cloud_.Always("GET", "/downloads/ok.exe", testing::Reply::Text(200, "NEW PROGRAM"));

  struct Case {
    const char* name;
    std::string winURL;
    std::function<void(Options&)> setup;
    std::string error;  // the whole text, or its start when it ends in "…"
    size_t verifications;
  };
  // Port 1 on loopback is a port nothing is expected to listen on, so this download fails to
  // connect.
  const std::string dead = "http://127.0.0.1:1/downloads/ok.exe";
  // The verification counts show the order of the steps. Download, executable-path and new-file
  // failures come before verification, while script-writing and launch failures come after it.
  std::vector<Case> cases = {
      {"missing", "/downloads/missing.exe", {}, "download failed with status: 404", 0},
      {"unreachable", dead, {}, "failed to download update: Get \"" + dead + "\": …", 0},
      {"over the cap", "/downloads/big.exe", [](Options& o) { o.maxDownloadBytes = 1024; },
       "failed to download update: update is larger than 1024 bytes", 0},
      {"no executable path", "/downloads/ok.exe",
       [](Options& o) { o.executablePath = []() -> Result<stdfs::path> { return Fail(Error::New("no such process")); }; },
       "failed to get executable path: no such process", 0},
      {"refused signature", "/downloads/ok.exe",
       [this](Options&) { verifier_->refusal = Error::New("update is signed by a different signer"); },
       "update is signed by a different signer", 1},
      {"launch fails", "/downloads/ok.exe", [this](Options&) { launchError_ = Error::New("exec: no cmd"); },
       "failed to launch update script: exec: no cmd", 1},
      // A folder where a file must go: the folder stays, nothing else is left.
      {"new file cannot be made", "/downloads/ok.exe",
       [this](Options&) { stdfs::create_directory(exeDir_ / "ZenuPrint-new.exe"); },
       "failed to create new exe: open " + (exeDir_ / "ZenuPrint-new.exe").string() + ": Is a directory", 0},
      {"script cannot be written", "/downloads/ok.exe",
       [this](Options&) { stdfs::create_directory(exeDir_ / "update.bat"); },
       "failed to write update script: open " + (exeDir_ / "update.bat").string() + ": Is a directory", 1},
  };
  for (auto& c : cases) {
    // The verifier and the launch error are shared fixture state, so each case resets them before
    // its setup runs.
    verifier_->refusal = {};
    verifier_->seen.clear();
    launchError_ = {};
    Options o = options();
    if (c.setup) c.setup(o);
    auto u = New(o);
    offer(*u, c.winURL);
    Error err = u->ApplyUpdate();
    if (c.error.ends_with("…")) {
      // "…" takes three bytes in UTF-8, so dropping the last three bytes leaves the prefix that
      // the error must start with.
      EXPECT_TRUE(err.String().starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err.String(), c.error) << c.name;
    }
    std::vector<std::string> left = filesBesideExe();
    // Directories made by the setup functions stay behind on purpose; only ordinary files are
    // compared with the untouched listing.
    std::erase_if(left, [&](const std::string& f) { return stdfs::is_directory(exeDir_ / f); });
    EXPECT_EQ(left, untouched) << c.name;
    EXPECT_EQ(verifier_->seen.size(), c.verifications) << c.name;
    EXPECT_EQ(exits_, 0) << c.name;
    // Removes what a case may have placed, including the blocking directories, so the next case
    // starts with only ZenuPrint.exe.
    for (const char* f : {"ZenuPrint-new.exe", "update.bat"}) stdfs::remove(exeDir_ / f);
  }
  // Only the case with the failing launcher got as far as the launch.
  EXPECT_EQ(launches_.size(), 1u);
}

// The download goes into the new executable as it arrives (never held whole
// in memory); a download cut short leaves no partial file behind.
TEST_F(UpdaterTest, DownloadGoesToTheFileAsItArrivesAndACutOneLeavesNothing) {
  // The server announces 2 MiB but sends only the first 1 MiB before holding.
  constexpr size_t kSent = size_t{1} << 20;
  HeldDownload srv(2 * kSent, kSent);
  auto u = New(options());
  const std::string url = srv.URL("/ZenuPrint.exe");
  offer(*u, url);
  auto applying = std::async(std::launch::async, [&] { return u->ApplyUpdate(); });
  const stdfs::path newExe = exeDir_ / "ZenuPrint-new.exe";
  // The new file reaching exactly 1 MiB while the rest is still held shows the body is written as
  // it arrives; a download first held whole in memory would leave the file empty.
  EXPECT_TRUE(testing::Eventually([&] {
    std::error_code ec;
    return stdfs::file_size(newExe, ec) == kSent;
  })) << "the first part never reached the file while the rest was held";
  srv.Cut();
  // Cutting the connection makes the body come up short; the error names the URL, the partial file
  // is removed and verification never runs.
  Error err = applying.get();
  EXPECT_TRUE(err.String().starts_with("failed to download update: Get \"" + url + "\": ")) << err;
  EXPECT_EQ(filesBesideExe(), std::vector<std::string>{"ZenuPrint.exe"});
  EXPECT_TRUE(verifier_->seen.empty());
  EXPECT_EQ(exits_, 0);
}

TEST_F(UpdaterTest, UpdateWritesTheScriptStartsItAndEnds) {
  testing::Reply download;
  download.streamBytes = 300000;
  download.fill = 'Z';
  cloud_.Always("GET", "/downloads/ZenuPrint%209.9.9.exe", download);
  auto u = New(options());
  // A path is joined to the server's address as it stands.
  offer(*u, "/downloads/ZenuPrint%209.9.9.exe");
  // An empty Error means success; the path keeps its "%20" as given, and the request count below
  // shows it was fetched once at that exact target.
  ASSERT_FALSE(u->ApplyUpdate());

  auto got = cloud_.RequestsTo("GET", "/downloads/ZenuPrint%209.9.9.exe");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Header("Authorization").has_value());

  const stdfs::path newExe = exeDir_ / "ZenuPrint-new.exe";
  const stdfs::path script = exeDir_ / "update.bat";
  ASSERT_EQ(verifier_->seen.size(), 1u);
  EXPECT_EQ(verifier_->seen[0].file, newExe);
  EXPECT_EQ(verifier_->seen[0].reference, exe_);
  EXPECT_EQ(verifier_->seen[0].content, std::string(300000, 'Z'));
  EXPECT_EQ(*fs::ReadFile(newExe), std::string(300000, 'Z'));

  // Expected script paths use the fixture's real folder, with every % doubled to %%.
  const std::string e = "\"" + home_.path().string() + "/Program Files/Zenu%%PATH%%Print/ZenuPrint.exe\"";
  const std::string n = "\"" + home_.path().string() + "/Program Files/Zenu%%PATH%%Print/ZenuPrint-new.exe\"";
  EXPECT_EQ(*fs::ReadFile(script), "@echo off\n"
                                   "echo Updating ZenuPrint...\n"
                                   "timeout /t 2 /nobreak >nul\n"
                                   "del " + e + "\n"
                                   "if exist " + e + " (\n"
                                   "    timeout /t 1 /nobreak >nul\n"
                                   "    del " + e + "\n"
                                   ")\n"
                                   "move " + n + " " + e + "\n"
                                   "start \"\" " + e + "\n"
                                   "del \"%~f0\"\n");
  // The script is written with the owner's execute bit set.
  EXPECT_EQ(stdfs::status(script).permissions() & stdfs::perms::owner_exec, stdfs::perms::owner_exec);

  ASSERT_EQ(launches_.size(), 1u);
  // The empty argument gives start an empty window title, so the quoted script path is not taken
  // as the title; the script runs from the executable's folder, after which exit is called once.
  EXPECT_EQ(launches_[0].argv, (std::vector<std::string>{"cmd.exe", "/C", "start", "", "/b", script.string()}));
  EXPECT_EQ(launches_[0].dir, exeDir_);
  EXPECT_EQ(exits_, 1);
}

TEST_F(UpdaterTest, ThisPlatformNeverAppliesAnUpdate) {
  cloud_.Always("GET", "/downloads/ok.exe", testing::Reply::Text(200, "NEW PROGRAM"));
  Options o = options();
  // With no verifier given, the updater uses the platform's own, and on this platform it refuses
  // before any file is written or launched.
  o.verifier = nullptr;  // the platform's own
  auto u = New(o);
  offer(*u, cloud_.URL() + "/downloads/ok.exe");
  EXPECT_EQ(u->ApplyUpdate().Message(), "update signature cannot be verified on this platform");
  EXPECT_EQ(filesBesideExe(), std::vector<std::string>{"ZenuPrint.exe"});
  EXPECT_TRUE(launches_.empty());
  EXPECT_EQ(exits_, 0);
}

// Updates from several callers at once (tray, console, forced) run one after
// the other: the first holds the lock from download to launch, and the second
// downloads only once the first has failed.
TEST_F(UpdaterTest, ConcurrentUpdatesRunOneAtATime) {
  std::mutex m;
  std::vector<std::string> events;
  int served = 0;
  cloud_.Handle("GET", "/downloads/ok.exe", [&](const testing::RecordedRequest&) {
    std::lock_guard lk(m);
    ++served;
    events.push_back("download");
    // The n-th download serves 100000·n copies of digit n: 100000 '1's first, then 200000 '2's, so
    // each recorded verification shows which download it saw.
    return testing::Reply::Text(200, std::string(100000 * served, static_cast<char>('0' + served)));
  });
  verifier_->hold = true;
  verifier_->refusal = Error::New("refused");
  auto u = New(options());
  offer(*u, "/downloads/ok.exe");

  auto first = std::async(std::launch::async, [&] { return u->ApplyUpdate(); });
  {
    std::unique_lock lk(verifier_->mu);
    // Waiting until one caller is inside Verify guarantees the first update has finished
    // downloading and still holds the apply lock.
    ASSERT_TRUE(verifier_->cv.wait_for(lk, 10s, [&] { return verifier_->inside == 1; }));
  }
  EXPECT_TRUE(UpdaterTestPeer::applyLockHeld(*u));
  auto second = std::async(std::launch::async, [&] { return u->ApplyUpdate(); });
  {
    std::lock_guard lk(m);
    // Recorded while the first verification is held and the second caller has started; the
    // expected event order shows the second download happens only after this, once release lets
    // the first update fail and unlock.
    events.push_back("first verified");
  }
  verifier_->release();
  EXPECT_EQ(first.get().Message(), "refused");
  EXPECT_EQ(second.get().Message(), "refused");

  // Each verification saw one whole download.
  ASSERT_EQ(verifier_->seen.size(), 2u);
  EXPECT_EQ(verifier_->seen[0].content, std::string(100000, '1'));
  EXPECT_EQ(verifier_->seen[1].content, std::string(200000, '2'));
  EXPECT_EQ(events, (std::vector<std::string>{"download", "first verified", "download"}));
  EXPECT_EQ(filesBesideExe(), std::vector<std::string>{"ZenuPrint.exe"});
  // Both calls failed and returned, so the lock is free again and no file remains beside the
  // executable.
  EXPECT_FALSE(UpdaterTestPeer::applyLockHeld(*u));
}

}  // namespace
}  // namespace zenu::updater
