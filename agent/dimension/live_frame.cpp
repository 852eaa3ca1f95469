/*
 * Turns one measurement result into what live followers see: diagnostic counts, the box's eight
 * corners in camera millimetres and their projection into the picture, the binary "KPLV" frame,
 * the live status JSON document and the size-stream payload, plus a check on calibrations read
 * back from a file. fillLiveExtras runs diagOf, then boxCorners, then imageRect on a live result,
 * and MeasurementView runs liveImage, boxCorners and imageRect for a single result. completePixels
 * is consulted before per-pixel work, so no loop reads past the cloud. No function here keeps
 * state between calls.
 */
#include "agent/dimension/live_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "agent/dimension/camera_model.h"
#include "agent/dimension/errors.h"

namespace zenu::dimension {

namespace {

// round(v × 10) / 10, halves away from zero.
double round1(double v) { return std::round(v * 10) / 10; }

// Little-endian: the low byte goes first, so 0x1234 is written as 34 12.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Same order on four bytes: shifts of 0, 8, 16 and 24 bits, lowest byte first.
void put32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// Rounded half away from zero and clamped to int16; the value is finite.
int16_t mm16(float v) {
  // Rounding happens in double and the clamp comes before the cast, since converting a value
  // outside int16 is undefined; 40000 gives 32767, -40000 gives -32768, -0.5 gives -1 and 2.5
  // gives 3.
  const double r = std::round(static_cast<double>(v));
  if (r <= -32768.0) return -32768;
  if (r >= 32767.0) return 32767;
  return static_cast<int16_t>(r);
}

// The number of cloud pixels, 0 when the cloud is incomplete.
size_t completePixels(const MeasurementResult& r) {
  // A zero or negative dimension counts as no picture.
  if (r.CloudWidth <= 0 || r.CloudHeight <= 0) return 0;
  // The product is formed in size_t so large dimensions cannot overflow int.
  const size_t n = static_cast<size_t>(r.CloudWidth) * static_cast<size_t>(r.CloudHeight);
  // A cloud shorter than width × height is incomplete; a longer one has only its first width ×
  // height points used.
  return r.Cloud.size() < n ? 0 : n;
}

bool valid(const dorix::DXPointCloudData& p) { return pointValid(p.X, p.Y, p.Z); }

}  // namespace

// ---- Diagnostics

void writeDiag(json::Writer& w, const liveDiag& d) {
  // The keys are written in this fixed order. Integer counts go through Key().Int and the doubles
  // through Field.
  w.BeginObject();
  w.Field("fps", d.fps);
  w.Key("stale").Int(d.stale);
  w.Field("cloud_ms", d.cloud_ms);
  w.Field("measure_ms", d.measure_ms);
  w.Field("valid_pct", d.valid_pct);
  w.Key("object_px").Int(d.object_px);
  w.Key("top_points").Int(d.top_points);
  w.Key("blobs").Int(d.blobs);
  w.Key("edge_px").Int(d.edge_px);
  w.Field("invalid_in_box_pct", d.invalid_in_box_pct);
  w.EndObject();
}

// The three counts are copied before the completeness check, so an incomplete cloud still reports
// object_px, top_points and blobs, while valid_pct, edge_px and invalid_in_box_pct keep their
// defaults.
liveDiag diagOf(const MeasurementResult& r) {
  liveDiag d;
  d.object_px = static_cast<int64_t>(r.objIdx.size());
  d.top_points = static_cast<int64_t>(r.topIdx.size());
  d.blobs = r.blobs;
  const size_t n = completePixels(r);
  if (n == 0) return d;
  size_t validCount = 0;
  for (size_t i = 0; i < n; ++i) validCount += valid(r.Cloud[i]) ? 1 : 0;
  // A percentage with one decimal: 18 valid of 20 gives 0.9 × 1000 = 900, rounded and divided by
  // 10 to 90.0.
  d.valid_pct = std::round(static_cast<double>(validCount) / static_cast<double>(n) * 1000) / 10;

  const int W = r.CloudWidth;
  const int H = r.CloudHeight;
  int x0 = r.frame[0], y0 = r.frame[1], x1 = r.frame[2], y1 = r.frame[3];
  // An all-zero frame stands for the whole picture. x1 and y1 are exclusive ends, which is why the
  // right and bottom distances below subtract 1.
  if (x0 == 0 && y0 == 0 && x1 == 0 && y1 == 0) x1 = W, y1 = H;
  // W + H exceeds any in-picture distance, so the first object pixel always lowers it.
  int64_t edge = static_cast<int64_t>(W) + H;
  int minC = W, minR = H, maxC = -1, maxR = -1;
  for (int idx : r.objIdx) {
    // Indices outside the picture, such as 99 in a 20-pixel cloud, are ignored.
    if (idx < 0 || static_cast<size_t>(idx) >= n) continue;
    const int col = idx % W;
    const int row = idx / W;
    // This is the distance to the nearest frame side. For a frame {1,0,5,4} and width 5, pixel 6
    // is column 1, row 1, and col − x0 = 0 gives 0. A pixel outside the frame gives a negative
    // value.
    edge = std::min<int64_t>({edge, col - x0, row - y0, x1 - col - 1, y1 - row - 1});
    minC = std::min(minC, col), maxC = std::max(maxC, col);
    minR = std::min(minR, row), maxR = std::max(maxR, row);
  }
  // maxC stays −1 when no object index was in range, and then edge_px and the box percentage are
  // left unset.
  if (maxC < 0) return d;
  d.edge_px = edge;
  size_t invalid = 0, total = 0;
  // Every pixel of the object's bounding box is counted, object or not. Columns 1..2 by rows 1..2
  // hold 4 pixels, and one invalid pixel among them gives 25.
  for (int row = minR; row <= maxR; ++row) {
    for (int col = minC; col <= maxC; ++col) {
      ++total;
      if (!valid(r.Cloud[static_cast<size_t>(row) * static_cast<size_t>(W) + static_cast<size_t>(col)])) ++invalid;
    }
  }
  // total is at least 1 here because at least one object pixel set the bounds.
  d.invalid_in_box_pct = std::round(static_cast<double>(invalid) / static_cast<double>(total) * 1000) / 10;
  return d;
}

// ---- Box corners and the image rectangle

std::vector<std::array<double, 3>> boxCorners(const MeasurementResult& r, const CalibrationResult& cal) {
  // Without a measured top there are no corners.
  if (!r.hasRect) return {};
  const Plane plane = cal.plane();
  // n is the table plane's normal; u and v are the two axes returned by Basis. The rectangle's
  // centre and angle are read in (u, v) coordinates.
  const Point3 n{plane.A, plane.B, plane.C};
  const auto [u, v] = plane.Basis();
  const double d = plane.D;
  const double t = r.topMM;
  // The rectangle's angle is in degrees.
  const double th = r.rect.Angle * std::numbers::pi / 180;
  const double c = std::cos(th), s = std::sin(th);
  const double L = r.sideL, W = r.sideW;
  // This gives the point h·n + x·u + y·v, that is h along the normal plus x, y along the plane
  // axes.
  auto at = [&](double h, double x, double y) {
    return std::array<double, 3>{h * n.x + x * u.x + y * v.x, h * n.y + x * u.y + y * v.y,
                                 h * n.z + x * u.z + y * v.z};
  };
  // The sign pairs walk the rectangle's corners in turn, so neighbouring entries share a side.
  static constexpr std::array<std::array<int, 2>, 4> kSigns{{{1, 1}, {1, -1}, {-1, -1}, {-1, 1}}};
  std::vector<std::array<double, 3>> out;
  out.reserve(8);
  std::array<std::array<double, 2>, 4> xy{};
  for (size_t k = 0; k < 4; ++k) {
    // ±L/2 along the rectangle's length and ±W/2 along its width are rotated by th around the
    // centre.
    const double a = kSigns[k][0] * L / 2, b = kSigns[k][1] * W / 2;
    xy[k] = {r.rect.CenterX + a * c - b * s, r.rect.CenterY + a * s + b * c};
  }
  // The four top corners come first, then the four on the table. With normal (0,0,−1), D = 1000
  // and topMM = 150, the bottom offset −1000 puts z at 1000 and the top offset −850 puts z at 850.
  for (const auto& p : xy) out.push_back(at(t - d, p[0], p[1]));
  for (const auto& p : xy) out.push_back(at(-d, p[0], p[1]));
  return out;
}

std::vector<std::array<double, 2>> imageRect(const MeasurementResult& r,
                                             const std::vector<std::array<double, 3>>& corners) {
  // Only the first four corners, the top ones, are projected.
  if (corners.size() < 4) return {};
  // The pinhole model is fitted from the result's own cloud on each call; when the fit fails the
  // rectangle is empty.
  const auto cam = fitPinhole(r.Cloud.span(), r.CloudWidth, r.CloudHeight);
  if (!cam) return {};
  std::vector<std::array<double, 2>> out;
  out.reserve(4);
  for (size_t k = 0; k < 4; ++k) {
    const auto [x, y] = cam->Project(Point3{corners[k][0], corners[k][1], corners[k][2]});
    out.push_back({x, y});
  }
  return out;
}

void fillLiveExtras(liveResult& lr) {
  // Without a result nothing is filled.
  if (!lr.res) return;
  lr.diag = diagOf(*lr.res);
  // Diagnostics are filled even without a calibration. box can hold eight corners while rect stays
  // empty when the camera fit fails.
  if (!lr.cal || !lr.res->hasRect) return;
  lr.box = boxCorners(*lr.res, *lr.cal);
  lr.rect = imageRect(*lr.res, lr.box);
}

// ---- The binary live frame

std::vector<uint8_t> liveImage(uint64_t seq, const MeasurementResult& r) {
  const size_t n = completePixels(r);
  // Width and height must fit the 16-bit header fields.
  if (n == 0 || r.CloudWidth > 0xffff || r.CloudHeight > 0xffff) return {};
  // The infrared plane is added only when the image has exactly one byte per pixel; an image of
  // any other size is dropped.
  const bool ir = r.IRImage && r.IRImage->size() == n;
  // Each pixel takes 2 + 2 + 2 bytes of coordinates and 1 class byte, plus 1 infrared byte when
  // present. A 3 × 2 frame with infrared is 16 + 8 × 6 = 64 bytes. The vector starts zeroed, so
  // skipped pixels read as 0.
  std::vector<uint8_t> out(kLiveHeader + (ir ? 8 : 7) * n);
  uint8_t* p = out.data();
  // Header: the magic at 0, format 1 at 4, a flag at 6 that is 1 when infrared follows, the low 32
  // bits of seq at 8 (0x100000005 writes 5), width at 12 and height at 14.
  std::memcpy(p, "KPLV", 4);
  put16(p + 4, 1);
  put16(p + 6, ir ? 1 : 0);
  put32(p + 8, static_cast<uint32_t>(seq));
  put16(p + 12, static_cast<uint16_t>(r.CloudWidth));
  put16(p + 14, static_cast<uint16_t>(r.CloudHeight));
  // Planes follow the header in this order: X, Y and Z at 2n bytes each, the class plane at n
  // bytes, then infrared at n bytes.
  uint8_t* xs = p + kLiveHeader;
  uint8_t* ys = xs + 2 * n;
  uint8_t* zs = ys + 2 * n;
  uint8_t* cls = zs + 2 * n;
  const dorix::DXPointCloudData* cloud = r.Cloud.data();
  for (size_t i = 0; i < n; ++i) {
    const dorix::DXPointCloudData& q = cloud[i];
    if (!valid(q)) continue;  // all four planes stay 0
    // The int16 value is stored as its two's-complement bits through the uint16 cast.
    put16(xs + 2 * i, static_cast<uint16_t>(mm16(q.X)));
    put16(ys + 2 * i, static_cast<uint16_t>(mm16(q.Y)));
    put16(zs + 2 * i, static_cast<uint16_t>(mm16(q.Z)));
    cls[i] = 1;
  }
  // Indices outside the picture are skipped, never written.
  for (int idx : r.objIdx) {
    // Object marks are applied before top marks, so a pixel in both lists ends as 3. An invalid
    // point listed as object still gets class 2 with zero coordinates.
    if (idx >= 0 && static_cast<size_t>(idx) < n) cls[idx] = 2;
  }
  for (int idx : r.topIdx) {
    if (idx >= 0 && static_cast<size_t>(idx) < n) cls[idx] = 3;
  }
  // The infrared bytes are copied as they are, after the class plane.
  if (ir) std::memcpy(cls + n, r.IRImage->data(), n);
  return out;
}

// ---- The live status document

Result<std::string> liveStatus(const liveView& v) {
  // The state comes from the first rule that matches: not connected, suspended, no calibration, a
  // shown result, otherwise starting.
  std::string state, code, message;
  const MeasurementResult* res = v.shown ? v.shown->res.get() : nullptr;
  if (!v.connected) {
    state = "not_connected";
    // A recorded camera error replaces "not_connected" and serves as both state and error code.
    if (!v.cameraCode.empty()) {
      state = v.cameraCode;
      code = v.cameraCode;
      message = v.cameraMessage;
    }
  } else if (v.suspended) {
    state = "suspended";
    code = code::Suspended;
    message = text::Suspended;
  } else if (!v.calibration) {
    state = "not_calibrated";
    code = code::NotCalibrated;
    message = text::NotCalibrated;
  } else if (res != nullptr) {
    // An ok result is steady or settling. no_object stays "empty" even when repeated. Any other
    // error is "error" once repeated and "changing" the first time.
    if (res->Status == "ok") {
      state = v.shown->steady ? "steady" : "settling";
    } else if (res->ErrorCode == code::NoObject) {
      state = "empty";
    } else if (v.shown->repeated) {
      state = "error";
    } else {
      state = "changing";
    }
  } else {
    state = "starting";
  }
  // The result's error is shown only when no earlier rule set a code, so suspended or uncalibrated
  // views keep their own code.
  if (res != nullptr && code.empty() && res->Status == "error") {
    code = res->ErrorCode;
    message = res->Message;
  }
  // Sizes are reported only for an ok result; otherwise the three sizes are written as 0.
  const bool hasSize = res != nullptr && res->Status == "ok";

  json::Writer w;
  w.BeginObject();
  w.Field("type", "live");
  w.Key("version").Uint(v.version);
  w.Key("seq").Uint(v.shown ? v.shown->seq : 0);
  w.Field("state", state);
  if (!code.empty()) w.Field("error_code", code);
  if (!message.empty()) w.Field("message", message);
  w.Field("has_size", hasSize);
  w.Field("width_mm", hasSize ? res->WidthMM : 0.0);
  w.Field("length_mm", hasSize ? res->LengthMM : 0.0);
  w.Field("height_mm", hasSize ? res->HeightMM : 0.0);
  w.Field("steady", v.shown ? v.shown->steady : false);
  w.Key("diff_mm").BeginArray();
  // Three values, each rounded to one decimal, so 0.1 + 0.2 prints as 0.3; zeros when nothing is
  // shown.
  for (double d : v.shown ? v.shown->diff : std::array<double, 3>{}) w.Double(round1(d));
  w.EndArray();
  w.Field("moved_mm", v.shown ? round1(v.shown->moved) : 0.0);
  if (v.pending) {
    w.Key("order").BeginObject();
    w.Field("number", v.pending->order);
    // A negative wait is written as 0.
    w.Key("waited_ms").Int(std::max<int64_t>(0, v.pending->waitedMs));
    w.EndObject();
  }
  w.Field("busy", v.busy);
  if (v.calibration) {
    const CalibrationResult& c = *v.calibration;
    w.Key("calibration").BeginObject();
    w.Field("table_distance_mm", c.TableDistanceMM);
    w.Field("tilt_deg", c.TiltAngleDeg);
    w.Key("plane").BeginArray().Double(c.PlaneA).Double(c.PlaneB).Double(c.PlaneC).Double(c.PlaneD).EndArray();
    w.EndObject();
  }
  // The ROI appears only when it is not the whole picture.
  if (!v.roi.Whole()) {
    w.Key("roi");
    v.roi.WriteJSON(w);
  }
  if (v.shown && !v.shown->rect.empty()) {
    w.Key("rect").BeginArray();
    for (const auto& p : v.shown->rect) w.BeginArray().Double(p[0]).Double(p[1]).EndArray();
    w.EndArray();
  }
  if (v.shown && !v.shown->box.empty()) {
    w.Key("box").BeginArray();
    for (const auto& p : v.shown->box) w.BeginArray().Double(p[0]).Double(p[1]).Double(p[2]).EndArray();
    w.EndArray();
  }
  w.Key("w").Int(res != nullptr ? res->CloudWidth : 0);
  w.Key("h").Int(res != nullptr ? res->CloudHeight : 0);
  // The shown result's diag is used, but fps and stale always come from the view and overwrite it.
  // An fps of 4.96 is written as 5.
  liveDiag diag = v.shown ? v.shown->diag : liveDiag{};
  diag.fps = round1(v.fps);
  diag.stale = v.stale;
  w.Key("diag");
  writeDiag(w, diag);
  // Raw inserts the pre-encoded lists unchanged; an empty string becomes an empty array.
  w.Key("history").Raw(v.historyJSON.empty() ? "[]" : v.historyJSON);
  w.Key("recent").Raw(v.recentJSON.empty() ? "[]" : v.recentJSON);
  w.Field("stable_tol_mm", 3.0);
  w.Key("measure_every_ms").Int(v.measureEveryMs);
  w.Field("at", v.at);
  w.EndObject();
  // Finish is the step that can fail.
  return w.Finish();
}

// ---- The size stream

streamOut streamPayload(const identity& id, const MeasurementResult* r, const std::optional<streamSizes>& prev,
                        const PresetSettings& presets, SysTime now) {
  streamOut out;
  // Without a result the payload is an internal error, never stable, and no sizes are kept.
  if (r == nullptr) {
    out.payload = id.json(nullptr, nullptr, now);
    out.payload.ErrorCode = code::Internal;
    out.payload.ErrorText = text::NoMeasurement;
    out.payload.Stable = false;
    return out;
  }
  if (r->Status == "ok") {
    out.payload = id.json(r, nullptr, now);
    const double w = r->WidthMM, l = r->LengthMM, h = r->HeightMM;
    if (presets.Enabled) {
      // Presets are matched on the unrounded sizes. On a match setSizes receives both the preset
      // sizes and the measured ones.
      const MatchedPreset m = matchPreset(presets.Presets, presets.TolMM, w, l, h);
      if (m.Matched) {
        out.payload.PresetAlias = m.Alias;
        out.payload.setSizes(std::array<double, 3>{m.W, m.L, m.H}, w, l, h);
      }
    }
    // Stability needs earlier ok sizes, each of the three within 8 mm inclusive. Against
    // 200/300/150, sizes of 208/292/158 are stable, but a height of 158.1 is not.
    out.payload.Stable = prev.has_value() && std::fabs(w - prev->width) <= kStreamStableMM &&
                         std::fabs(l - prev->length) <= kStreamStableMM &&
                         std::fabs(h - prev->height) <= kStreamStableMM;
    // Only an ok result returns sizes; the caller passes them as prev on the next call.
    out.keep = streamSizes{w, l, h};
    return out;
  }
  // no_object becomes an "empty" payload built without the result, so it carries no error code or
  // text.
  if (r->ErrorCode == code::NoObject) {
    out.payload = id.json(nullptr, nullptr, now);
    out.payload.Status = "empty";
  } else {
    out.payload = id.json(r, nullptr, now);
  }
  out.payload.Stable = false;
  return out;
}

// ---- The measurement view

MeasurementPicture MeasurementView(const MeasurementResult& r, const CalibrationResult* cal) {
  MeasurementPicture out;
  // The picture is always built with seq 1, and it is empty when the cloud is incomplete.
  out.picture = liveImage(1, r);
  if (cal == nullptr || !r.hasRect) return out;
  std::vector<std::array<double, 3>> corners = boxCorners(r, *cal);
  std::vector<std::array<double, 2>> rect = imageRect(r, corners);
  out.box = std::move(corners);
  // The outline is set only when the camera fit worked, while box is set whenever there is a
  // calibration and a measured top.
  if (!rect.empty()) out.outline = std::move(rect);
  return out;
}

zenu::Error calibrationUsable(const CalibrationResult& cal) {
  auto bad = [](std::string_view why) { return zenu::Errorf("calibration not usable: {}", why); };
  // Every number is checked for finiteness first. A NaN distance would otherwise slip through the
  // range test below, because both comparisons would be false.
  for (double v : {cal.TableDistanceMM, cal.TiltAngleDeg, cal.PlaneA, cal.PlaneB, cal.PlaneC, cal.PlaneD,
                   cal.MeanZ, cal.MedianZ}) {
    if (!std::isfinite(v)) return bad("a value is not a finite number");
  }
  if (cal.Status == "error") return bad("it is a refused calibration");
  const double len = std::sqrt(cal.PlaneA * cal.PlaneA + cal.PlaneB * cal.PlaneB + cal.PlaneC * cal.PlaneC);
  // (0,0,−1) has length 1 and passes; (0,0,−2) has length 2 and is refused.
  if (std::fabs(len - 1) > 1e-6) return bad("the plane normal is not a unit vector");
  // Both bounds are inclusive: 100 and 5000 pass, 99 and 5001 fail.
  if (cal.TableDistanceMM < 100 || cal.TableDistanceMM > 5000) {
    return bad("the table distance is outside 100–5000 mm");
  }
  if (cal.Box) {
    // The box correction's own error message is appended to the common prefix.
    if (zenu::Error e = cal.Box->Check()) return bad(e.Message());
  }
  // An empty error means the calibration is usable.
  return {};
}

}  // namespace zenu::dimension
