// The measurement payload: the one JSON record in which every box
// measurement leaves the dimensioning subsystem (device socket replies and
// broadcasts, the webhook, the size stream, saved files, the consoles), and
// the point-cloud writer (PCD 0.7, binary, three float fields).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/dimension/calibration.h"
#include "agent/dimension/measure.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "dorix/point.h"

namespace zenu::dimension {

// An order request's data. JSON keys order_number (left out when empty),
// delay, total_time_ms.
struct OrderMeta {
  std::string OrderNumber;
  int Delay = 0;             // seconds, as requested
  int64_t TotalTimeMs = 0;   // from the start of the request to its end, the delay included

  void WriteJSON(json::Writer& w) const;

  friend bool operator==(const OrderMeta&, const OrderMeta&) = default;
};

// The embedded point cloud. JSON keys format, encoding, points, size, data.
struct PCDJSON {
  std::string Format = "pcd";
  std::string Encoding = "base64";
  int64_t Points = 0;  // points in the embedded file
  int64_t Size = 0;    // bytes of the file before encoding
  std::string Data;    // the whole file, standard base64 with padding

  void WriteJSON(json::Writer& w) const;
};

// The measurement payload. Keys are written in field order (a consumer may
// rely on it); sizes and volumes are null when not set; the last four keys
// are left out unless set.
struct DimensionJSON {
  std::string AppVer;                        // appver
  std::string Company;                       // company
  int64_t Delay = 0;                         // delay
  std::optional<int64_t> DeviceID;           // device_id, null unless > 0
  std::string DesktopName;                   // desktop_name
  std::optional<double> MeasuredHeightMM;    // measured_height_mm
  std::optional<double> MeasuredLengthMM;    // measured_length_mm
  std::optional<double> MeasuredWidthMM;     // measured_width_mm
  std::string OrderNumber;                   // order_number
  std::string PresetAlias;                   // preset_alias
  std::optional<double> PresetHeightMM;      // preset_height_mm
  std::optional<double> PresetLengthMM;      // preset_length_mm
  std::optional<double> PresetWidthMM;       // preset_width_mm
  std::string Status = "error";              // status
  std::string Timestamp;                     // timestamp
  int64_t TotalTimeMs = 0;                   // total_time_ms
  std::string Type = "dimension";            // type
  std::optional<double> VolumeCM3;           // volume_cm3
  std::optional<double> VolumeMM3;           // volume_mm3
  std::string ErrorCode;                     // error_code, left out when empty
  std::string ErrorText;                     // error, left out when empty
  std::optional<bool> Stable;                // stable, left out unless set
  std::optional<PCDJSON> PCD;                // pcd, left out unless set

  // Fills the six size keys and both volumes: measured sizes rounded half
  // away from zero to 0.1 mm; preset sizes, when given (width, length,
  // height), unrounded; the volume from the preset sizes, else from the
  // rounded measured ones.
  void setSizes(const std::optional<std::array<double, 3>>& preset, double width, double length,
                double height);

  void WriteJSON(json::Writer& w) const;
  // The compact text; fails (json::ErrUnsupportedValue) on a non-finite number.
  Result<std::string> Marshal() const;
};

// The identity values of one payload, taken together.
struct identity {
  std::string appVer;               // "v" + the program version
  std::string company;              // empty without an account function
  std::string desktop;              // the host name
  std::optional<int64_t> deviceID;  // only when the computer id is above 0

  // Builds the identity from what the shell handed over: the host name, the
  // program version and the account's company name and computer id.
  static identity From(std::string_view host, std::string_view version, std::string_view company,
                       int64_t computerID);

  // The one payload builder; r and order may be null. Never fails.
  DimensionJSON json(const MeasurementResult* r, const OrderMeta* order, SysTime t) const;
};

// The reply to one measurement request: with an error, the record without
// the result, carrying the error's code and text; else the result's record.
// Never carries a point cloud.
DimensionJSON boxMeasureReply(const identity& id, const MeasurementResult* r, const OrderMeta* order,
                              const zenu::Error& err, SysTime t);

// The payload of a result, with the point list of the measuring frame when
// withCloud is set (and the frame holds any valid point).
DimensionJSON measurementJSON(const identity& id, const MeasurementResult& r, const OrderMeta* order,
                              bool withCloud, const CalibrationResult* cal, SysTime t);

// A camera point that counts: Z finite and at least 100 mm, X and Y finite.
bool pointValid(const dorix::DXPointCloudData& p);

// Where writePCD's buffered bytes go; an error means they were not written.
using PCDSink = std::function<zenu::Error(std::string_view bytes)>;

struct PCDWritten {
  int64_t points = 0;  // points written into the buffer
  zenu::Error err;     // the first failure of the sink, reported at the final flush
};

// Writes a PCD file through a 4096-byte buffer. Organised: the whole
// width × height cloud in row order, an invalid point as three quiet NaNs (a
// cloud shorter than that is an error and nothing is written). Otherwise the
// valid points at the listed pixel indices, in list order, as a WIDTH n
// HEIGHT 1 list.
PCDWritten writePCD(const PCDSink& sink, std::span<const dorix::DXPointCloudData> cloud, int width,
                    int height, bool organised, std::span<const int> indices);

struct FramePCD {
  std::string bytes;   // the PCD file; empty with no point
  int64_t points = 0;
};

// The point list of the measuring frame (the calibration's frame, else the
// whole picture) as a PCD file in memory.
FramePCD framePCD(const MeasurementResult& r, const CalibrationResult* cal);

// The embedded point cloud of framePCD; none when it holds no point.
std::optional<PCDJSON> pcdJSON(const MeasurementResult& r, const CalibrationResult* cal);

// The organised file of the whole cloud at path, replaced atomically through
// "<path>.tmp" (mode 0644); an error leaves no temporary file and any file
// already at path untouched.
zenu::Error writePCDFile(const std::filesystem::path& path, std::span<const dorix::DXPointCloudData> cloud,
                         int width, int height);

}  // namespace zenu::dimension
