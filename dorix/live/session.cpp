/*
 * Opens a depth session over either the first attached camera or a folder of recorded raw frames,
 * and fixes its calibration. A camera block whose digest checks out is used as it is. Otherwise a
 * calibration file and the built-in payloads are offered, first by matching the block's digest,
 * then through a repair. The chosen calibration drives the depth pipeline and a table of pinhole
 * rays. Run then reads raw frames, paced by the steady clock for a replay, into the assembler and
 * hands each completed cycle's depth and infrared image to the callback. The filter settings are
 * shared with other tasks under mu and copied once per cycle.
 */
#include "dorix/live/session.h"

#include <algorithm>
#include <condition_variable>

#include "base/executable.h"
#include "base/file.h"
#include "base/task_group.h"
#include "dorix/calibration.h"
#include "dorix/frames.h"
#include "dorix/knowncalib.h"

namespace dorix::live {

using zenu::Error;
using zenu::Fail;
using zenu::Result;
namespace stdfs = std::filesystem;

namespace {

constexpr int kSkipFrames = 16;  // frames the camera drops at the start of a stream
// A block opens with the 16-byte MD5 of its payload.
constexpr std::size_t kDigestBytes = 16;
constexpr const char* kMatchNote = " (matches the camera's checksum)";
constexpr const char* kKnownPrefix = "built-in repaired calibration ";

Result<Bytes> readBytes(const stdfs::path& p) {
  auto data = zenu::fs::ReadFile(p);
  if (!data) return Fail(data.error());
  return Bytes(data->begin(), data->end());
}

// Two lowercase hex digits per byte, so {0x0a, 0xff} gives "0aff".
std::string hexOf(std::span<const std::uint8_t> b) {
  std::string out;
  for (std::uint8_t v : b) out += fmt::format("{:02x}", v);
  return out;
}

// A camera error with DORIX_E_STATE is how a read ends after the stop task stops the stream, so
// Run treats it as a normal end.
bool stopped(const Error& err) {
  const auto* e = zenu::As<camera::Error>(err);
  return e != nullptr && e->Code == DORIX_E_STATE;
}

}  // namespace

// For example, 66,666,666 ns between raw frames at 640 is about 15 frames a second, and 22,222,222
// ns at 320 is about 45.
std::chrono::nanoseconds replayPeriod(int width) {
  return std::chrono::nanoseconds(width == 640 ? 66'666'666 : 22'222'222);
}

// Keeps a reference, so a Clock given in the options must outlive the session.
Session::Session(const Options& o) : opt(o), clock(o.Clock ? *o.Clock : zenu::Clock::Real()) {}

Session::~Session() { Close(); }

// readBlock holds a raw pointer to the device, so it is cleared together with the device.
void Session::Close() {
  if (dev) {
    dev->Close();
    dev.reset();
  }
  readBlock = nullptr;
}

Result<std::unique_ptr<Session>> Open(int mode, bool filters, bool undistort, const stdfs::path& calibPath,
                                      const stdfs::path& libraryPath, const stdfs::path& replayDir,
                                      const Options& opt) {
  if (mode != 320 && mode != 640) return Fail(zenu::Errorf("mode must be 320 or 640, not {}", mode));
  std::unique_ptr<Session> s(new Session(opt));
  s->Width = mode;
  // The mode is 4:3, so 640 gives 480 and 320 gives 240.
  s->Height = mode * 3 / 4;
  const int w = s->Width, h = s->Height;

  Bytes block;
  bool haveBlock = false;
  Error readErr;
  if (!replayDir.empty()) {
    std::vector<stdfs::path> files;
    std::error_code ec;
    // The error_code form never throws. A failure ends the loop and is reported just below.
    for (stdfs::directory_iterator it(replayDir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // "frame_" and ".yuyv" together take 11 characters, the shortest name that holds both.
      if (name.starts_with("frame_") && name.ends_with(".yuyv") && name.size() >= 11) files.push_back(it->path());
    }
    if (ec) return Fail(zenu::fs::PathError("open", replayDir, ec.value()));
    // Replay order is name order, so zero-padded numbers play in sequence.
    std::sort(files.begin(), files.end(),
              [](const stdfs::path& a, const stdfs::path& b) { return a.filename().string() < b.filename().string(); });
    // A raw frame is 2w x 2h YUYV at 2 bytes a pixel: 8 x 320 x 240 = 614,400 bytes for 320.
    const std::size_t want = std::size_t(8) * std::size_t(w) * std::size_t(h);
    for (const stdfs::path& f : files) {
      auto data = readBytes(f);
      if (!data) return Fail(data.error());
      if (data->size() != want) {
        return Fail(zenu::Errorf("{} holds {} bytes, not a {}x{} raw frame (wrong mode?)", f.string(), data->size(),
                                 2 * w, 2 * h));
      }
      s->replay.push_back(std::move(*data));
    }
    if (s->replay.size() < 8) {
      return Fail(zenu::Errorf("{}: need at least 8 frame_*.yuyv files", replayDir.string()));
    }
    // A missing block file isn't fatal here. Its error goes to loadCalibration, which may still
    // find a calibration file or built-in payload.
    if (auto b = readBytes(replayDir / "calibration_block.bin")) {
      block = std::move(*b);
      haveBlock = true;
    } else {
      readErr = b.error();
    }
    stdfs::path base = replayDir;
    // With a trailing separator the path has no filename, so the parent gives the folder's own
    // name.
    if (!base.has_filename()) base = base.parent_path();
    s->Source = "replay of " + base.filename().string();
  } else {
    camera::Loader* loader = opt.Loader;
    if (!libraryPath.empty()) {
      Error err = loader ? loader->Load(libraryPath) : camera::Load(libraryPath);
      if (err) return Fail(err);
    }
    auto dev = loader ? loader->Open(0) : camera::Open(0);
    if (!dev) return Fail(dev.error());
    s->dev = std::move(*dev);
    camera::Device* d = s->dev.get();
    // The reader captures the raw device pointer and stays valid only while dev lives.
    s->readBlock = [d](int depthWidth) { return d->ReadCalibration(depthWidth); };
    camera::Info info;
    // A failed Info leaves zero IDs in Source rather than failing the open.
    if (auto i = d->Info()) info = *i;
    s->Source = fmt::format("CS20 {:04x}:{:04x}", info.VendorID, info.ProductID);
    if (auto b = d->ReadCalibration(w)) {
      block = std::move(*b);
      haveBlock = true;
    } else {
      readErr = b.error();
    }
  }

  // On any failure from here the device is closed before the error returns.
  if (Error err = s->loadCalibration(block, haveBlock, readErr, calibPath)) {
    s->Close();
    return Fail(err);
  }
  auto pipe = NewPipeline(s->Calib, w, h);
  if (!pipe) {
    s->Close();
    return Fail(pipe.error());
  }
  s->pipe = std::move(*pipe);
  s->SetFilters(filters, undistort);

  // Each pixel's ray is ((x-Cx)/Fx, (y-Cy)/Fy), laid out row by row like the depth image.
  const std::size_t n = std::size_t(w) * std::size_t(h);
  s->pinholeX.resize(n);
  s->pinholeY.resize(n);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
      s->pinholeX[i] = (float(x) - s->Calib.Cx) / s->Calib.Fx;
      s->pinholeY[i] = (float(y) - s->Calib.Cy) / s->Calib.Fy;
    }
  }
  return s;
}

// Order of preference: a block with a good digest, then, for a replay without a block, the first
// candidate unchecked. After that comes a candidate whose MD5 matches the block's digest, and last
// a repair of the block.
Error Session::loadCalibration(std::span<const std::uint8_t> block, bool haveBlock, const Error& readErr,
                               const stdfs::path& calibPath) {
  Bytes chosen;
  bool found = false;
  if (haveBlock) {
    if (auto parsed = ParseEEPROMBlock(block); parsed && parsed->DigestGood) {
      chosen.assign(parsed->Payload.begin(), parsed->Payload.end());
      CalibSource = "camera EEPROM";
      found = true;
    }
  }
  if (!found) {
    std::vector<candidate> candidates;
    stdfs::path file = calibPath;
    if (file.empty()) {
      stdfs::path dir = opt.ExecutableDir;
      if (dir.empty()) {
        if (auto d = zenu::fs::ExecutableDir()) dir = *d;
      }
      // For example calib_640x480.pb beside the executable.
      if (!dir.empty()) file = dir / fmt::format("calib_{}x{}.pb", Width, Height);
    }
    if (!file.empty()) {
      if (auto data = readBytes(file)) candidates.push_back({file.string(), std::move(*data)});
    }
    for (const KnownCalibration& k : KnownCalibrations(Width, Height)) {
      std::string_view name = k.Name;
      // Only the part after the last slash of a built-in name appears in CalibSource.
      if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
      candidates.push_back({kKnownPrefix + std::string(name), Bytes(k.Payload.begin(), k.Payload.end())});
    }

    // Only a replay with no block file takes a candidate unchecked. The file read above comes
    // first, ahead of the built-in payloads.
    if (!dev && !haveBlock && !candidates.empty()) {
      chosen = std::move(candidates.front().pb);
      CalibSource = candidates.front().name;
    } else if (!haveBlock) {
      return zenu::Errorf("calibration: the camera's copy could not be read ({})", readErr);
    } else {
      // A block too short to hold a digest matches nothing.
      for (candidate& c : candidates) {
        if (block.size() >= kDigestBytes && sameMD5(block.first(kDigestBytes), c.pb)) {
          chosen = std::move(c.pb);
          CalibSource = c.name + kMatchNote;
          found = true;
          break;
        }
      }
      if (!found) {
        stdfs::path cacheDir = opt.CacheDir;
        if (cacheDir.empty()) {
          if (auto d = zenu::fs::UserCacheDir()) cacheDir = *d;
        }
        // readBlock is null for a replay, so only the cache can help there.
        auto repaired = repairCalibration(block, Width, Height, readBlock, cacheDir);
        if (!repaired) {
          // Only the bytes the block has.
          const auto digest = block.first(std::min(block.size(), kDigestBytes));
          return Error::Wrapping(fmt::format("calibration: the camera's copy is damaged (MD5 {}) and could not be "
                                             "repaired: {}",
                                             hexOf(digest), repaired.error()),
                                 repaired.error());
        }
        chosen = std::move(repaired->Payload);
        CalibSource = std::move(repaired->Source);
      }
    }
  }
  // Whatever payload was chosen must still parse. A parse error fails the open.
  auto calib = ParseCalibration(chosen);
  if (!calib) return calib.error();
  Calib = std::move(*calib);
  return {};
}

void Session::SetFilters(bool on, bool undistort) {
  FilterConfig c;
  // With filters off the default FilterConfig is used. Undistortion is set either way.
  if (on) c = SDKFilters(Width);
  c.Undistort = undistort;
  SetFilterConfig(c);
}

void Session::SetFilterConfig(const FilterConfig& c) {
  std::lock_guard lock(mu);
  cfg = c;
}

std::pair<bool, bool> Session::Filters() const {
  std::lock_guard lock(mu);
  // Counts as on when any one filter is, including a positive amplitude threshold.
  const bool any = cfg.AmplitudeThreshold > 0 || cfg.Median || cfg.Edge || cfg.Speckle || cfg.Time;
  return {any, cfg.Undistort};
}

std::pair<std::span<const float>, std::span<const float>> Session::Rays(bool pinhole) const {
  if (pinhole) return {pinholeX, pinholeY};
  return pipe->Rays();
}

Result<int> Session::IntegrationTime() {
  if (!dev) return Fail(Error::New("no camera: a replay has no integration time"));
  // The device is addressed by the raw width, which is twice the depth width.
  return dev->IntegrationTime(2 * Width);
}

Error Session::SetIntegrationTime(int micros) {
  if (!dev) return Error::New("no camera: a replay has no integration time");
  return dev->SetIntegrationTime(2 * Width, micros);
}

Error Session::Run(const zenu::Context& stop, const FrameFunc& callback) {
  const int w = Width, h = Height;
  const bool camera = dev != nullptr;
  camera::Device* d = dev.get();

  // The stop task stops the stream when the stop signal comes before the run ends.
  zenu::TaskGroup tasks;
  // runEnd is cancelled when Run returns, which releases the stop task.
  auto [runEnd, endRun] = zenu::WithCancel(zenu::Context::Background());
  // On exit it ends the run, waits for the stop task, then stops the stream, so the task never
  // calls Stop on a stream that is already stopped. For a replay d is null and it does nothing.
  struct Ender {
    zenu::CancelFunc end;
    zenu::TaskGroup& tasks;
    camera::Device* d;
    ~Ender() {
      if (!d) return;
      end();
      tasks.Wait();
      d->Stop();
    }
  };
  if (camera) {
    // Started before ender exists, so a failed start is never followed by Stop.
    if (Error err = d->Start(2 * w, 2 * h, kSkipFrames)) return err;
  }
  Ender ender{endRun, tasks, camera ? d : nullptr};
  if (camera) {
    // Waits for whichever comes first, the stop signal or the end of the run. Only a stop that
    // comes first stops the device, which makes the pending ReadFrame fail with a state error.
    tasks.Go("dorix-session-stop", [stop, runEnd = runEnd, d] {
      std::mutex m;
      std::condition_variable cv;
      bool woke = false;
      auto wake = [&] {
        std::lock_guard g(m);
        woke = true;
        cv.notify_all();
      };
      zenu::Registration a = stop.OnDone(wake);
      zenu::Registration b = runEnd.OnDone(wake);
      {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return woke; });
      }
      // The registrations are dropped before wake's local m, cv and woke go out of scope.
      a.Reset();
      b.Reset();
      if (!runEnd.Done() && stop.Done()) d->Stop();
    });
  }

  const std::size_t rawBytes = std::size_t(8) * std::size_t(w) * std::size_t(h);
  std::vector<std::uint8_t> buf(rawBytes);
  Frame out;
  out.Width = w;
  out.Height = h;
  out.Depth.assign(std::size_t(w) * std::size_t(h), 0);
  out.IR.assign(out.Depth.size(), 0);
  Assembler asmb;

  // Pacing and rates are elapsed time: the steady clock, so that setting the
  // machine's clock neither stalls the replay nor freezes the rates.
  const zenu::SteadyTime start = clock.Steady();
  zenu::SteadyTime deadline = start;
  zenu::SteadyTime ratePoint = start;
  std::uint64_t rawFrames = 0, rawAtPoint = 0, delivered = 0, deliveredAtPoint = 0;
  std::uint64_t seq = 0;
  const auto period = replayPeriod(w);

  for (;;) {
    if (camera) {
      // The first read of a run gets the longer timeout, to allow for the stream starting up.
      auto r = d->ReadFrame(buf, rawFrames == 0 ? opt.FirstReadTimeout : opt.ReadTimeout);
      if (!r) {
        if (stopped(r.error())) return {};
        return r.error();
      }
      seq = r->Sequence;
      out.Dropped = r->Dropped;
    } else {
      // Sleeps until the deadline. A deadline already passed gives a negative wait, and Sleep
      // returning false means stop arrived.
      const auto wait = deadline - clock.Steady();
      if (stop.Done() || !stop.Sleep(clock, std::chrono::duration_cast<zenu::Duration>(wait))) return {};
      // The deadline moves by whole periods from start, so a late frame is followed by shorter
      // waits rather than a drift.
      deadline += period;
      const std::size_t file = std::size_t(rawFrames % replay.size());
      std::copy(replay[file].begin(), replay[file].end(), buf.begin());
      // The first file of each pass moves seq on by 1001 instead of 1, so seq is not consecutive
      // across the wrap.
      if (file == 0) {
        seq += 1001;
        // A new pass repeats frames whose tails the assembler still keeps.
        asmb.ClearTails();
      } else {
        seq += 1;
      }
    }
    rawFrames++;

    auto frame = DecodeFrame(buf, 2 * w, 2 * h);
    if (!frame) return frame.error();
    // A result comes back only when Push completes a cycle. Otherwise the loop reads the next raw
    // frame.
    if (auto cycle = asmb.Push(std::move(*frame), seq)) {
      {
        // The settings are copied under mu once per cycle, so a change from another task applies
        // from the next cycle.
        std::lock_guard lock(mu);
        pipe->Filters = cfg;
      }
      const auto t0 = std::chrono::steady_clock::now();
      auto temp = pipe->Depth(*cycle, out.Depth);
      if (!temp) return temp.error();
      out.TemperatureC = *temp;
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      out.DepthMs = double(us) / 1000;
      if (auto ir = IRImage(*cycle, out.IR); !ir) return ir.error();
      // Index starts at 0, so the first delivered frame gets 1.
      out.Index++;
      delivered++;
      out.Stats = asmb.Stats();
      if (callback) callback(out);
    }

    const zenu::SteadyTime now = clock.Steady();
    // Rates are refreshed about once a second. For example, 30 raw frames over 1.02 s gives a
    // FrameFPS of about 29.4.
    if (now - ratePoint >= std::chrono::seconds(1)) {
      const double x = std::chrono::duration<double>(now - ratePoint).count();
      out.FrameFPS = double(rawFrames - rawAtPoint) / x;
      out.DepthFPS = double(delivered - deliveredAtPoint) / x;
      ratePoint = now;
      rawAtPoint = rawFrames;
      deliveredAtPoint = delivered;
    }
  }
}

}  // namespace dorix::live
