/*
 * Reads the camera's calibration in two steps. ParseEEPROMBlock checks an EEPROM block's header
 * and returns its payload as a view into the block, with a flag for whether the stored MD5
 * matches. ParseCalibration walks that payload, or a calibration file, as protobuf fields into a
 * Calibration record. It then refuses records whose tables have the wrong counts or hold values
 * that are not finite. SameMD5 lets callers accept a stored digest some of whose bytes came back
 * unreadable, and the append helpers accept either encoding of a list field, so one list may be
 * spread over several occurrences.
 */
#include "dorix/calibration.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace dorix {

using zenu::Error;
using zenu::Errorf;
using zenu::Fail;
using zenu::Result;

Result<EEPROMBlock> ParseEEPROMBlock(std::span<const std::uint8_t> block) {
  // A header alone (24 bytes) is enough, so a zero-length payload passes and its digest is still
  // compared.
  if (block.size() < kBlockHeadSize) return Fail(Error::New("dorix: EEPROM block too short"));
  if (!std::equal(std::begin(kBlockMarker), std::end(kBlockMarker), block.begin() + kBlockMarkerOffset)) {
    return Fail(Error::New("dorix: EEPROM block marker not found"));
  }
  // The length is little-endian in bytes 22 and 23, so it is at most 65535; e.g. bytes 0x10 0x02
  // give 0x0210 = 528.
  std::size_t length = std::size_t(block[kBlockLengthOffset]) | std::size_t(block[kBlockLengthOffset + 1]) << 8;
  std::size_t present = block.size() - kBlockHeadSize;
  // Bytes past the stated length are ignored; only a shortfall fails.
  if (length > present) return Fail(Errorf("dorix: EEPROM block holds {} of {} bytes", present, length));
  EEPROMBlock out;
  out.Payload = block.subspan(kBlockHeadSize, length);
  Digest d = MD5::Of(out.Payload);
  // The stored digest is the block's first 16 bytes; a mismatch is reported through the flag, not
  // as an error.
  out.DigestGood = std::equal(d.begin(), d.end(), block.begin());
  return out;
}

bool SameMD5(std::span<const std::uint8_t> stored, const Digest& computed) {
  // Only the first 16 stored bytes are compared, so a whole block can be passed as the stored
  // digest.
  if (stored.size() < computed.size()) return false;
  int equal = 0;
  for (std::size_t i = 0; i < computed.size(); i++) {
    // Equality is tested before the 0xFF check, so a digest byte that really is 0xFF counts as
    // equal.
    if (stored[i] == computed[i]) {
      equal++;
    } else if (stored[i] != kUnreadByte) {
      return false;
    }
  }
  // E.g. 4 bytes read back as 0xFF leave 12 equal and pass; 5 leave 11 and fail.
  return equal >= 12;
}

bool sameMD5(std::span<const std::uint8_t> stored, std::span<const std::uint8_t> payload) {
  return SameMD5(stored, MD5::Of(payload));
}

namespace {

float floatBits(std::uint64_t v) { return std::bit_cast<float>(std::uint32_t(v)); }

// Fields 1 and 2: a message whose fixed32 sub-fields 1..n set the floats in order.
// A malformed nested message fails the whole payload, like a malformed field.
Error setFloats(const Field& f, std::span<float* const> targets) {
  // A field 1 or 2 that is not length-delimited sets nothing and is not an error.
  if (f.Wire != kWireBytes) return {};
  return walk(f.Bytes, [&](const Field& sub) -> Error {
    // Sub-fields outside 1..n are skipped, and the sub-field's wire type is not checked, so a
    // varint sub-field's low 32 bits also become float bits.
    if (sub.Number >= 1 && sub.Number <= targets.size()) *targets[sub.Number - 1] = floatBits(sub.Value);
    return {};
  });
}

bool finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

void appendInt32s(std::vector<std::int32_t>& out, const Field& f) {
  if (f.Wire == kWireVarint) {
    // Only the low 32 bits are kept, so a negative int32 written as a 10-byte varint comes back
    // unchanged.
    out.push_back(std::int32_t(std::uint32_t(f.Value)));
    return;
  }
  std::span<const std::uint8_t> b = f.Bytes;
  while (!b.empty()) {
    std::uint64_t v = 0;
    std::size_t n = readVarint(b, v);
    // A return of 0 marks a malformed or truncated varint; the values read before it stay in the
    // list.
    if (n == 0) return;
    out.push_back(std::int32_t(std::uint32_t(v)));
    b = b.subspan(n);
  }
}

void appendFloats(std::vector<float>& out, const Field& f) {
  if (f.Wire == kWireFixed32) {
    out.push_back(floatBits(f.Value));
    return;
  }
  // The i + 4 <= size bound drops a trailing group of 1 to 3 bytes, e.g. 85 bytes give 21 floats.
  for (std::size_t i = 0; i + 4 <= f.Bytes.size(); i += 4) {
    std::uint32_t v = std::uint32_t(f.Bytes[i]) | std::uint32_t(f.Bytes[i + 1]) << 8 |
                      std::uint32_t(f.Bytes[i + 2]) << 16 | std::uint32_t(f.Bytes[i + 3]) << 24;
    out.push_back(std::bit_cast<float>(v));
  }
}

Result<Calibration> ParseCalibration(std::span<const std::uint8_t> payload) {
  Calibration c;
  float* intrinsics[] = {&c.Fx, &c.Fy, &c.Cx, &c.Cy};
  float* distortion[] = {&c.K1, &c.K2, &c.P1, &c.P2, &c.K3};
  // A length-delimited occurrence of a scalar field gives 0; any other wire type gives the low 32
  // bits of its value.
  auto int32Of = [](const Field& f) { return f.Wire == kWireBytes ? 0 : std::int32_t(std::uint32_t(f.Value)); };
  Error err = walk(payload, [&](const Field& f) -> Error {
    switch (f.Number) {
      case kFieldIntrinsics: return setFloats(f, intrinsics);
      case kFieldDistortion: return setFloats(f, distortion);
      // Scalar fields keep their last occurrence, while the list fields below append, so repeated
      // list fields grow.
      case kFieldGlobalOffset80: c.GlobalOffset80 = int32Of(f); break;
      case kFieldGlobalOffset100: c.GlobalOffset100 = int32Of(f); break;
      case kFieldWiggling80: appendInt32s(c.WigglingError80, f); break;
      case kFieldWiggling100: appendInt32s(c.WigglingError100, f); break;
      case kFieldFitting80: appendFloats(c.Fitting80, f); break;
      case kFieldFitting100: appendFloats(c.Fitting100, f); break;
      case kFieldTempOffset80: appendFloats(c.TempOffset80, f); break;
      case kFieldTempOffset100: appendFloats(c.TempOffset100, f); break;
      case kFieldSerialNumber:
        c.SerialNumber = f.Wire == kWireBytes ? std::string(f.Bytes.begin(), f.Bytes.end()) : std::string();
        break;
      case kFieldDepthOffset: c.DepthOffset = int32Of(f); break;
      // Unknown field numbers are skipped without error.
      default: break;
    }
    return {};
  });
  if (err) return Fail(err);
  // Counts are checked only after the walk, because a list may arrive over several occurrences.
  if (c.Fitting80.size() != kFittingValues || c.Fitting100.size() != kFittingValues) {
    return Fail(Errorf("dorix: fitting tables have {}/{} values, want 21", c.Fitting80.size(), c.Fitting100.size()));
  }
  if (c.TempOffset80.size() != kTempCoefficients || c.TempOffset100.size() != kTempCoefficients) {
    return Fail(Error::New("dorix: temperature coefficients missing"));
  }
  if (c.WigglingError80.empty() || c.WigglingError100.empty()) {
    return Fail(Error::New("dorix: wiggling tables missing"));
  }
  // Calibration files come from disk: a NaN or an infinity here would later
  // become an index out of range in the depth pipeline's tables.
  const float lens[] = {c.Fx, c.Fy, c.Cx, c.Cy, c.K1, c.K2, c.P1, c.P2, c.K3};
  // Written as !(x > 0) so that a NaN focal length fails as well as a zero or negative one.
  if (!finite(lens) || !(c.Fx > 0) || !(c.Fy > 0)) return Fail(Error::New("dorix: bad lens intrinsics"));
  if (!finite(c.Fitting80) || !finite(c.Fitting100) || !finite(c.TempOffset80) || !finite(c.TempOffset100)) {
    return Fail(Error::New("dorix: calibration tables hold a value that is not finite"));
  }
  return c;
}

}  // namespace dorix
