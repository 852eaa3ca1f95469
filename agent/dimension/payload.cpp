/*
 * Builds the JSON record for one box measurement and writes point clouds as binary PCD 0.7 files.
 * identity::json copies the identity and order fields, then the result's status, error or sizes,
 * and setSizes rounds the sizes and works out both volumes. DimensionJSON::WriteJSON emits every
 * key in a fixed order. measurementJSON can attach the measuring frame's points: framePCD picks
 * pixel indices from the calibration frame, writePCD streams the header and points through a
 * PCDBuffer into a sink, and pcdJSON base64-encodes the result. writePCDFile builds an organised
 * file in memory before writing it to disk in one atomic step.
 */
#include "agent/dimension/payload.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/dimension/errors.h"
#include "agent/dimension/roi.h"
#include "base/base64.h"
#include "base/file.h"

namespace zenu::dimension {

namespace {

// Each piece handed to the sink is exactly this many bytes, except the final flush.
constexpr size_t kPCDBuffer = 4096;
// The bit pattern of a single-precision quiet NaN, written for each coordinate of an invalid point
// in an organised file.
constexpr uint32_t kQuietNaN = 0x7FC00000;
// A point whose Z is below this depth is invalid; 100 itself is still valid.
constexpr double kMinDepthMM = 100;

// The key is always written, so a missing value shows as null rather than as an absent key.
void optionalNumber(json::Writer& w, std::string_view key, const std::optional<double>& v) {
  w.Key(key);
  if (v) {
    w.Double(*v);
  } else {
    w.Null();
  }
}

// Only the base64 alphabet and padding: nothing in it needs a JSON escape.
bool plainBase64(std::string_view s) {
  // An empty string passes, so an empty Data is also copied raw as "".
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// round(v × 10) / 10, halves away from zero.
double round1(double v) { return std::round(v * 10) / 10; }

// Gathers bytes into a fixed buffer and hands it to the sink when full. After
// the first failure of the sink nothing more is handed over; flush reports it.
class PCDBuffer {
 public:
  // Only a reference is kept, so the sink must outlive the buffer.
  explicit PCDBuffer(const PCDSink& sink) : sink_(sink) {}

  void write(std::string_view s) {
    while (!s.empty()) {
      // Copies no more than the free space, so one long string can fill and flush the buffer
      // several times.
      const size_t n = std::min(s.size(), kPCDBuffer - used_);
      std::memcpy(buf_.data() + used_, s.data(), n);
      used_ += n;
      s.remove_prefix(n);
      // Flushing exactly at capacity keeps used_ at or below kPCDBuffer.
      if (used_ == kPCDBuffer) flush();
    }
  }

  // x, y and z as little-endian single-precision floats.
  void point(uint32_t x, uint32_t y, uint32_t z) {
    // When fewer than 12 bytes are free, the point goes through write and is split across a flush.
    // With used_ at 4090, six bytes fill the buffer and the other six start the next piece.
    if (kPCDBuffer - used_ < 12) {
      char b[12];
      put(b, x);
      put(b + 4, y);
      put(b + 8, z);
      write(std::string_view(b, sizeof b));
      return;
    }
    char* at = buf_.data() + used_;
    put(at, x);
    put(at + 4, y);
    put(at + 8, z);
    used_ += 12;
    if (used_ == kPCDBuffer) flush();
  }

  zenu::Error flush() {
    // Once err_ is set the sink is not called again, but used_ is still reset, so later bytes are
    // dropped. Flushes from write and point ignore this return value; only the caller's final
    // flush sees it.
    if (!err_ && used_ > 0) err_ = sink_(std::string_view(buf_.data(), used_));
    used_ = 0;
    return err_;
  }

 private:
  // Writes bytes low to high, so the output is little-endian whatever the host byte order.
  static void put(char* at, uint32_t v) {
    at[0] = static_cast<char>(v & 0xFF);
    at[1] = static_cast<char>((v >> 8) & 0xFF);
    at[2] = static_cast<char>((v >> 16) & 0xFF);
    at[3] = static_cast<char>((v >> 24) & 0xFF);
  }

  const PCDSink& sink_;
  std::array<char, kPCDBuffer> buf_;
  size_t used_ = 0;
  zenu::Error err_;
};

void writeHeader(PCDBuffer& b, int64_t width, int64_t height) {
  // POINTS is width × height in 64 bits. The point-list form passes height 1, so POINTS equals the
  // count.
  b.write(fmt::format(
      "# .PCD v0.7 - Point Cloud Data file format\n"
      "VERSION 0.7\n"
      "FIELDS x y z\n"
      "SIZE 4 4 4\n"
      "TYPE F F F\n"
      "COUNT 1 1 1\n"
      "WIDTH {}\n"
      "HEIGHT {}\n"
      "VIEWPOINT 0 0 0 1 0 0 0\n"
      "POINTS {}\n"
      "DATA binary\n",
      width, height, width * height));
}

void writePoint(PCDBuffer& b, const dorix::DXPointCloudData& p) {
  // bit_cast only compiles when the coordinates are four bytes wide, which matches the header's
  // SIZE 4 and TYPE F.
  b.point(std::bit_cast<uint32_t>(p.X), std::bit_cast<uint32_t>(p.Y), std::bit_cast<uint32_t>(p.Z));
}

}  // namespace

void OrderMeta::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  // order_number is left out when empty. delay and total_time_ms are always written.
  if (!OrderNumber.empty()) w.Field("order_number", OrderNumber);
  w.Field("delay", Delay);
  w.Key("total_time_ms").Int(TotalTimeMs);
  w.EndObject();
}

void PCDJSON::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("format", Format).Field("encoding", Encoding);
  w.Key("points").Int(Points);
  w.Key("size").Int(Size);
  w.Key("data");
  // A point cloud's text runs to megabytes: copied as it stands when it
  // cannot need an escape, instead of escaping it byte by byte.
  if (plainBase64(Data)) {
    std::string quoted;
    // Two extra bytes for the surrounding quotes.
    quoted.reserve(Data.size() + 2);
    quoted.push_back('"');
    quoted += Data;
    quoted.push_back('"');
    w.Raw(quoted);
  } else {
    w.String(Data);
  }
  w.EndObject();
}

void DimensionJSON::setSizes(const std::optional<std::array<double, 3>>& preset, double width, double length,
                             double height) {
  MeasuredWidthMM = round1(width);
  MeasuredLengthMM = round1(length);
  MeasuredHeightMM = round1(height);
  double v = 0;
  if (preset) {
    PresetWidthMM = (*preset)[0];
    PresetLengthMM = (*preset)[1];
    PresetHeightMM = (*preset)[2];
    v = (*preset)[0] * (*preset)[1] * (*preset)[2];
  } else {
    // With no preset, the volume uses the rounded sizes. For 100.3 × 100.2 × -0.3 that is
    // -3015.018, giving volume_mm3 -3015 and volume_cm3 -3.
    v = *MeasuredWidthMM * *MeasuredLengthMM * *MeasuredHeightMM;
  }
  VolumeMM3 = std::round(v);
  // The cm3 value is mm3 / 1000 rounded to one decimal. For a preset of 100.25 × 10 × 1, v is
  // 1002.5, volume_mm3 is 1003, and round(10.025) / 10 gives volume_cm3 1.
  VolumeCM3 = std::round(v / 100) / 10;
}

void DimensionJSON::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("appver", AppVer);
  w.Field("company", Company);
  w.Key("delay").Int(Delay);
  w.Key("device_id");
  // Null when From received a computer id of 0 or less.
  if (DeviceID) {
    w.Int(*DeviceID);
  } else {
    w.Null();
  }
  w.Field("desktop_name", DesktopName);
  optionalNumber(w, "measured_height_mm", MeasuredHeightMM);
  optionalNumber(w, "measured_length_mm", MeasuredLengthMM);
  optionalNumber(w, "measured_width_mm", MeasuredWidthMM);
  w.Field("order_number", OrderNumber);
  w.Field("preset_alias", PresetAlias);
  optionalNumber(w, "preset_height_mm", PresetHeightMM);
  optionalNumber(w, "preset_length_mm", PresetLengthMM);
  optionalNumber(w, "preset_width_mm", PresetWidthMM);
  w.Field("status", Status);
  w.Field("timestamp", Timestamp);
  w.Key("total_time_ms").Int(TotalTimeMs);
  w.Field("type", Type);
  optionalNumber(w, "volume_cm3", VolumeCM3);
  optionalNumber(w, "volume_mm3", VolumeMM3);
  if (!ErrorCode.empty()) w.Field("error_code", ErrorCode);
  if (!ErrorText.empty()) w.Field("error", ErrorText);
  // Both stable and pcd appear only when set; the key order in the header still applies.
  if (Stable) w.Field("stable", *Stable);
  if (PCD) {
    w.Key("pcd");
    PCD->WriteJSON(w);
  }
  w.EndObject();
}

Result<std::string> DimensionJSON::Marshal() const {
  json::Writer w;
  WriteJSON(w);
  return w.Finish();
}

identity identity::From(std::string_view host, std::string_view version, std::string_view company,
                        int64_t computerID) {
  identity id;
  // The version is prefixed with "v", so "3.3.0" becomes "v3.3.0".
  id.appVer = fmt::format("v{}", version);
  id.company = std::string(company);
  id.desktop = std::string(host);
  if (computerID > 0) id.deviceID = computerID;
  return id;
}

DimensionJSON identity::json(const MeasurementResult* r, const OrderMeta* order, SysTime t) const {
  DimensionJSON d;
  d.AppVer = appVer;
  d.Company = company;
  d.DesktopName = desktop;
  d.DeviceID = deviceID;
  // The timestamp is RFC 3339 text in GMT+7, taken from the time passed in.
  d.Timestamp = FormatRFC3339(ToGMT7(t));
  if (order) {
    d.OrderNumber = order->OrderNumber;
    d.Delay = order->Delay;
    d.TotalTimeMs = order->TotalTimeMs;
  }
  // Without a result, status keeps its default "error" and no error keys or sizes are set.
  if (!r) return d;
  d.Status = r->Status;
  if (r->Status == "error") {
    d.ErrorCode = r->ErrorCode;
    d.ErrorText = r->Message;
    // An error result reports only its code and message; its sizes and any preset are ignored.
    return d;
  }
  std::array<double, 3> measured{r->WidthMM, r->LengthMM, r->HeightMM};
  std::optional<std::array<double, 3>> preset;
  // With a Preset, the measured keys come from Preset->MeasuredMM. Preset keys are added only when
  // the alias is non-empty, so a Preset with an empty alias leaves all preset keys null.
  if (r->Preset) {
    measured = r->Preset->MeasuredMM;
    d.PresetAlias = r->Preset->Alias;
    // Preset application replaced the result's sizes with the preset's.
    if (!d.PresetAlias.empty()) preset = std::array<double, 3>{r->WidthMM, r->LengthMM, r->HeightMM};
  }
  d.setSizes(preset, measured[0], measured[1], measured[2]);
  return d;
}

DimensionJSON boxMeasureReply(const identity& id, const MeasurementResult* r, const OrderMeta* order,
                              const zenu::Error& err, SysTime t) {
  // A default Error means success; in that case the reply is exactly the record id.json would
  // build.
  if (!err) return id.json(r, order, t);
  // Built without the result, so an error reply never carries sizes, and status stays "error".
  DimensionJSON d = id.json(nullptr, order, t);
  d.ErrorCode = ErrorCode(err);
  d.ErrorText = err.String();
  return d;
}

DimensionJSON measurementJSON(const identity& id, const MeasurementResult& r, const OrderMeta* order,
                              bool withCloud, const CalibrationResult* cal, SysTime t) {
  DimensionJSON d = id.json(&r, order, t);
  // PCD stays empty when the frame holds no valid point, so the pcd key is left out.
  if (withCloud) d.PCD = pcdJSON(r, cal);
  return d;
}

bool pointValid(const dorix::DXPointCloudData& p) {
  // A NaN Z fails isfinite, so the >= comparison never sees it.
  return std::isfinite(p.Z) && p.Z >= kMinDepthMM && std::isfinite(p.X) && std::isfinite(p.Y);
}

PCDWritten writePCD(const PCDSink& sink, std::span<const dorix::DXPointCloudData> cloud, int width,
                    int height, bool organised, std::span<const int> indices) {
  PCDBuffer b(sink);
  PCDWritten out;
  if (organised) {
    if (width < 0 || height < 0) {
      out.err = Errorf("point cloud size {} x {} is invalid", width, height);
      return out;
    }
    // The 64-bit product avoids int overflow for large pictures.
    const int64_t n = static_cast<int64_t>(width) * height;
    // A header promising more points than follow would be a broken file.
    if (static_cast<int64_t>(cloud.size()) < n) {
      out.err = Errorf("point cloud holds {} points, {} x {} needs {}", cloud.size(), width, height, n);
      return out;
    }
    writeHeader(b, width, height);
    // Each invalid point becomes a NaN triple rather than being skipped, so every row keeps width
    // entries.
    for (int64_t i = 0; i < n; ++i) {
      const dorix::DXPointCloudData& p = cloud[static_cast<size_t>(i)];
      if (pointValid(p)) {
        writePoint(b, p);
      } else {
        b.point(kQuietNaN, kQuietNaN, kQuietNaN);
      }
    }
    out.points = n;
  } else {
    // Negative, out-of-range and invalid indices are skipped. A duplicate index is written each
    // time it is listed.
    const auto usable = [&](int i) {
      return i >= 0 && static_cast<size_t>(i) < cloud.size() && pointValid(cloud[static_cast<size_t>(i)]);
    };
    int64_t n = 0;
    // Counts the points first because the header's WIDTH and POINTS come before the data.
    for (int i : indices) n += usable(i) ? 1 : 0;
    writeHeader(b, n, 1);
    for (int i : indices) {
      if (usable(i)) writePoint(b, cloud[static_cast<size_t>(i)]);
    }
    // Counts points written into the buffer, even when the sink failed on an earlier piece.
    out.points = n;
  }
  // The final flush delivers the last partial buffer and returns the first sink error, if any.
  out.err = b.flush();
  return out;
}

FramePCD framePCD(const MeasurementResult& r, const CalibrationResult* cal) {
  const int W = r.CloudWidth, H = r.CloudHeight;
  // A non-positive size or a cloud shorter than W × H gives an empty file with zero points.
  if (W <= 0 || H <= 0 || static_cast<int64_t>(r.Cloud.size()) < static_cast<int64_t>(W) * H) return {};
  // With no calibration a default ROI is used; the tests expect it to cover the whole picture.
  const ROI frame = cal ? cal->frame() : ROI{};
  const PixelRect px = frame.pixels(W, H);
  std::vector<int> idx;
  // Reserves only for a non-empty rectangle, so a negative extent is never cast to size_t.
  if (px.x1 > px.x0 && px.y1 > px.y0) {
    idx.reserve(static_cast<size_t>(px.x1 - px.x0) * static_cast<size_t>(px.y1 - px.y0));
  }
  for (int y = px.y0; y < px.y1; ++y) {
    // Row-major indices. If the rectangle is x and y in [1, 3) on a 4-wide picture, the indices
    // are 5, 6, 9 and 10.
    for (int x = px.x0; x < px.x1; ++x) idx.push_back(x + W * y);
  }
  FramePCD out;
  // 12 bytes per point, plus room for the header.
  out.bytes.reserve(idx.size() * 12 + 256);
  const PCDSink toMemory = [&out](std::string_view s) {
    out.bytes.append(s);
    return zenu::Error{};
  };
  // Always the list form, even though the picture's W and H are passed.
  const PCDWritten w = writePCD(toMemory, r.Cloud.span(), W, H, false, idx);
  out.points = w.points;
  return out;
}

std::optional<PCDJSON> pcdJSON(const MeasurementResult& r, const CalibrationResult* cal) {
  const FramePCD f = framePCD(r, cal);
  if (f.points == 0) return std::nullopt;
  PCDJSON p;
  p.Points = f.points;
  // Size counts the raw PCD bytes, not the base64 text.
  p.Size = static_cast<int64_t>(f.bytes.size());
  p.Data = base64::Encode(f.bytes);
  return p;
}

zenu::Error writePCDFile(const std::filesystem::path& path, std::span<const dorix::DXPointCloudData> cloud,
                         int width, int height) {
  std::string data;
  // Reserves nothing for non-positive sizes; writePCD then reports negative sizes as an error.
  const int64_t n = width > 0 && height > 0 ? static_cast<int64_t>(width) * height : 0;
  data.reserve(static_cast<size_t>(n) * 12 + 256);
  const PCDSink toMemory = [&data](std::string_view s) {
    data.append(s);
    return zenu::Error{};
  };
  // A failed build returns before any file is created, so the file already at path stays as it
  // was.
  if (PCDWritten w = writePCD(toMemory, cloud, width, height, true, {}); w.err) return w.err;
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // The bytes go to "<path>.tmp" first and then take the final name in one step, with mode 0644.
  return fs::AtomicWriteVia(path, tmp, data, 0644);
}

}  // namespace zenu::dimension
