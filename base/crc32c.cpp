/*
 * Computes CRC-32C either with a table routine that consumes eight bytes per step or with the
 * SSE4.2 CRC instruction, choosing one on first use. The public calls invert the value on the way
 * in and out, so the routines work on the raw register and a finished checksum can be extended.
 */
#include "base/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define ZENU_CRC32C_X86 1
#endif

namespace zenu {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

// Slicing-by-8 tables: tables[0] is the classic byte table; tables[k][b] is
// byte b followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> makeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    // Eight reflected shift-and-reduce steps, one per bit, give the register change for byte b.
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][b] = c;
  }
  // Each further table runs the previous table's entry through one more zero byte.
  for (int k = 1; k < 8; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}

// Built at compile time because makeTables is constexpr.
constexpr auto kTables = makeTables();

using Impl = uint32_t (*)(uint32_t, const uint8_t*, size_t);

Impl pickImpl() {
#ifdef ZENU_CRC32C_X86
  if (detail::Crc32cHasSSE42()) return detail::Crc32cSSE42;
#endif
  return detail::Crc32cPortable;
}

uint32_t run(uint32_t reg, const void* data, size_t n) {
  // This is a function-local static, so the processor check runs once, and its initialisation is
  // thread-safe.
  static const Impl impl = pickImpl();
  return impl(reg, static_cast<const uint8_t*>(data), n);
}

}  // namespace

namespace detail {

uint32_t Crc32cPortable(uint32_t reg, const uint8_t* p, size_t n) {
  const auto& t = kTables;
  while (n >= 8) {
    // Bytes are combined explicitly, so the result does not depend on the
    // machine's byte order.
    const uint32_t lo = reg ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    // Each byte is looked up in the table for the number of bytes that follow it in the block, so
    // byte 0 uses t[7] and byte 7 uses t[0]. Only the first four bytes meet the 32-bit register.
    reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFF];
  return reg;
}

#ifdef ZENU_CRC32C_X86
bool Crc32cHasSSE42() { return __builtin_cpu_supports("sse4.2"); }

[[gnu::target("sse4.2")]] uint32_t Crc32cSSE42(uint32_t reg, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  uint64_t r = reg;
  while (n >= 8) {
    uint64_t v;
    // memcpy reads possibly unaligned bytes; x86 is little-endian, so the word carries the bytes
    // in stream order.
    std::memcpy(&v, p, 8);
    r = _mm_crc32_u64(r, v);
    p += 8;
    n -= 8;
  }
  reg = static_cast<uint32_t>(r);
#endif
  while (n >= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    reg = _mm_crc32_u32(reg, v);
    p += 4;
    n -= 4;
  }
  while (n--) reg = _mm_crc32_u8(reg, *p++);
  return reg;
}
#else
bool Crc32cHasSSE42() { return false; }
uint32_t Crc32cSSE42(uint32_t reg, const uint8_t* p, size_t n) { return Crc32cPortable(reg, p, n); }
#endif

}  // namespace detail

uint32_t Crc32c(const void* data, size_t n) { return Crc32cExtend(0, data, n); }

uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t n) {
  // Zero bytes leave the checksum unchanged, so Crc32c of nothing is 0.
  if (n == 0) return crc;
  return ~run(~crc, data, n);
}

}  // namespace zenu
