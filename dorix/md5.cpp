/*
 * Computes MD5 digests incrementally. Update collects input into 64-byte blocks and hands each
 * full block to block, which mixes it into the four-word state s_. Sum pads a copy of the state
 * and reads the digest from it, so the original keeps accepting data. length_ counts every byte
 * written, and length_ mod 64 gives how many bytes of buf_ are pending, so buf_ and length_ change
 * together only through Update. Of is the one-shot form: a fresh state, one Update, then Sum.
 */
#include "dorix/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace dorix {
namespace {

// One additive constant per step, indexed by the step number 0..63 that each step below passes as
// its last argument; the order must match the step sequence exactly.
constexpr std::array<std::uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Every call here uses n between 4 and 23, so neither shift reaches 32, which would be undefined
// for a 32-bit value.
constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// The 64 steps written out, so that every shift and message index is a
// constant: about twice as fast as a loop that picks them at run time, which
// the calibration repair's search (millions of digests) needs.
#define ZENU_MD5_STEP(f, a, b, c, d, k, s, i) \
  a += f(b, c, d) + m[k] + kSine[i];          \
  a = rotl(a, s) + b

// Takes y where x is 1 and z where x is 0; the xor form gives the same bits as (x & y) | (~x & z)
// with one operation fewer.
#define ZENU_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Takes x where z is 1 and y where z is 0, written in the same xor form.
#define ZENU_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define ZENU_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
// y xor (x or not z), bit by bit.
#define ZENU_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Message words are read little-endian. On little-endian hosts a straight copy does this;
// elsewhere each word is assembled from its bytes by hand, so the digest is the same on both kinds
// of host.
void MD5::block(const std::uint8_t* p) {
  std::uint32_t m[16];
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(m, p, sizeof m);
  } else {
    for (int i = 0; i < 16; i++) {
      m[i] = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 |
             std::uint32_t(p[4 * i + 2]) << 16 | std::uint32_t(p[4 * i + 3]) << 24;
    }
  }
  // The block works on copies of the state and adds them back at the end. Between steps the
  // registers change roles through the macro arguments instead of moving values.
  std::uint32_t a = s_[0], b = s_[1], c = s_[2], d = s_[3];

  // Round one takes message words in order 0..15. The macro arguments are the function, the
  // register written, the other three registers, the message index, the rotation and the constant
  // index.
  ZENU_MD5_STEP(ZENU_MD5_F, a, b, c, d, 0, 7, 0);
  ZENU_MD5_STEP(ZENU_MD5_F, d, a, b, c, 1, 12, 1);
  ZENU_MD5_STEP(ZENU_MD5_F, c, d, a, b, 2, 17, 2);
  ZENU_MD5_STEP(ZENU_MD5_F, b, c, d, a, 3, 22, 3);
  ZENU_MD5_STEP(ZENU_MD5_F, a, b, c, d, 4, 7, 4);
  ZENU_MD5_STEP(ZENU_MD5_F, d, a, b, c, 5, 12, 5);
  ZENU_MD5_STEP(ZENU_MD5_F, c, d, a, b, 6, 17, 6);
  ZENU_MD5_STEP(ZENU_MD5_F, b, c, d, a, 7, 22, 7);
  ZENU_MD5_STEP(ZENU_MD5_F, a, b, c, d, 8, 7, 8);
  ZENU_MD5_STEP(ZENU_MD5_F, d, a, b, c, 9, 12, 9);
  ZENU_MD5_STEP(ZENU_MD5_F, c, d, a, b, 10, 17, 10);
  ZENU_MD5_STEP(ZENU_MD5_F, b, c, d, a, 11, 22, 11);
  ZENU_MD5_STEP(ZENU_MD5_F, a, b, c, d, 12, 7, 12);
  ZENU_MD5_STEP(ZENU_MD5_F, d, a, b, c, 13, 12, 13);
  ZENU_MD5_STEP(ZENU_MD5_F, c, d, a, b, 14, 17, 14);
  ZENU_MD5_STEP(ZENU_MD5_F, b, c, d, a, 15, 22, 15);

  // Round two starts at word 1 and steps by 5 mod 16: 1, 6, 11, 0, ...
  ZENU_MD5_STEP(ZENU_MD5_G, a, b, c, d, 1, 5, 16);
  ZENU_MD5_STEP(ZENU_MD5_G, d, a, b, c, 6, 9, 17);
  ZENU_MD5_STEP(ZENU_MD5_G, c, d, a, b, 11, 14, 18);
  ZENU_MD5_STEP(ZENU_MD5_G, b, c, d, a, 0, 20, 19);
  ZENU_MD5_STEP(ZENU_MD5_G, a, b, c, d, 5, 5, 20);
  ZENU_MD5_STEP(ZENU_MD5_G, d, a, b, c, 10, 9, 21);
  ZENU_MD5_STEP(ZENU_MD5_G, c, d, a, b, 15, 14, 22);
  ZENU_MD5_STEP(ZENU_MD5_G, b, c, d, a, 4, 20, 23);
  ZENU_MD5_STEP(ZENU_MD5_G, a, b, c, d, 9, 5, 24);
  ZENU_MD5_STEP(ZENU_MD5_G, d, a, b, c, 14, 9, 25);
  ZENU_MD5_STEP(ZENU_MD5_G, c, d, a, b, 3, 14, 26);
  ZENU_MD5_STEP(ZENU_MD5_G, b, c, d, a, 8, 20, 27);
  ZENU_MD5_STEP(ZENU_MD5_G, a, b, c, d, 13, 5, 28);
  ZENU_MD5_STEP(ZENU_MD5_G, d, a, b, c, 2, 9, 29);
  ZENU_MD5_STEP(ZENU_MD5_G, c, d, a, b, 7, 14, 30);
  ZENU_MD5_STEP(ZENU_MD5_G, b, c, d, a, 12, 20, 31);

  // Round three starts at word 5 and steps by 3 mod 16: 5, 8, 11, 14, 1, ...
  ZENU_MD5_STEP(ZENU_MD5_H, a, b, c, d, 5, 4, 32);
  ZENU_MD5_STEP(ZENU_MD5_H, d, a, b, c, 8, 11, 33);
  ZENU_MD5_STEP(ZENU_MD5_H, c, d, a, b, 11, 16, 34);
  ZENU_MD5_STEP(ZENU_MD5_H, b, c, d, a, 14, 23, 35);
  ZENU_MD5_STEP(ZENU_MD5_H, a, b, c, d, 1, 4, 36);
  ZENU_MD5_STEP(ZENU_MD5_H, d, a, b, c, 4, 11, 37);
  ZENU_MD5_STEP(ZENU_MD5_H, c, d, a, b, 7, 16, 38);
  ZENU_MD5_STEP(ZENU_MD5_H, b, c, d, a, 10, 23, 39);
  ZENU_MD5_STEP(ZENU_MD5_H, a, b, c, d, 13, 4, 40);
  ZENU_MD5_STEP(ZENU_MD5_H, d, a, b, c, 0, 11, 41);
  ZENU_MD5_STEP(ZENU_MD5_H, c, d, a, b, 3, 16, 42);
  ZENU_MD5_STEP(ZENU_MD5_H, b, c, d, a, 6, 23, 43);
  ZENU_MD5_STEP(ZENU_MD5_H, a, b, c, d, 9, 4, 44);
  ZENU_MD5_STEP(ZENU_MD5_H, d, a, b, c, 12, 11, 45);
  ZENU_MD5_STEP(ZENU_MD5_H, c, d, a, b, 15, 16, 46);
  ZENU_MD5_STEP(ZENU_MD5_H, b, c, d, a, 2, 23, 47);

  // Round four starts at word 0 and steps by 7 mod 16: 0, 7, 14, 5, ...
  ZENU_MD5_STEP(ZENU_MD5_I, a, b, c, d, 0, 6, 48);
  ZENU_MD5_STEP(ZENU_MD5_I, d, a, b, c, 7, 10, 49);
  ZENU_MD5_STEP(ZENU_MD5_I, c, d, a, b, 14, 15, 50);
  ZENU_MD5_STEP(ZENU_MD5_I, b, c, d, a, 5, 21, 51);
  ZENU_MD5_STEP(ZENU_MD5_I, a, b, c, d, 12, 6, 52);
  ZENU_MD5_STEP(ZENU_MD5_I, d, a, b, c, 3, 10, 53);
  ZENU_MD5_STEP(ZENU_MD5_I, c, d, a, b, 10, 15, 54);
  ZENU_MD5_STEP(ZENU_MD5_I, b, c, d, a, 1, 21, 55);
  ZENU_MD5_STEP(ZENU_MD5_I, a, b, c, d, 8, 6, 56);
  ZENU_MD5_STEP(ZENU_MD5_I, d, a, b, c, 15, 10, 57);
  ZENU_MD5_STEP(ZENU_MD5_I, c, d, a, b, 6, 15, 58);
  ZENU_MD5_STEP(ZENU_MD5_I, b, c, d, a, 13, 21, 59);
  ZENU_MD5_STEP(ZENU_MD5_I, a, b, c, d, 4, 6, 60);
  ZENU_MD5_STEP(ZENU_MD5_I, d, a, b, c, 11, 10, 61);
  ZENU_MD5_STEP(ZENU_MD5_I, c, d, a, b, 2, 15, 62);
  ZENU_MD5_STEP(ZENU_MD5_I, b, c, d, a, 9, 21, 63);

  // Adding the block's result to the incoming state, instead of replacing it, chains each block
  // onto all earlier ones.
  s_[0] += a;
  s_[1] += b;
  s_[2] += c;
  s_[3] += d;
}

#undef ZENU_MD5_STEP
#undef ZENU_MD5_F
#undef ZENU_MD5_G
#undef ZENU_MD5_H
#undef ZENU_MD5_I

// used is taken before length_ grows, so it counts the bytes still waiting in buf_ from earlier
// calls. Example: after 70 bytes, used is 6. A 100-byte update then copies 58 bytes to fill buf_
// and hashes it. The other 42 bytes are less than a block, so they go to the front of buf_,
// matching 170 % 64 = 42.
void MD5::Update(std::span<const std::uint8_t> data) {
  std::size_t used = length_ % 64;
  length_ += data.size();
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  if (used > 0) {
    std::size_t take = std::min<std::size_t>(64 - used, n);
    std::memcpy(buf_.data() + used, p, take);
    p += take;
    n -= take;
    // The buffer is still short of 64 bytes, so nothing is hashed and everything stays in buf_.
    if (used + take < 64) return;
    block(buf_.data());
  }
  // Whole blocks are hashed straight from the caller's memory, with no copy.
  for (; n >= 64; p += 64, n -= 64) block(p);
  // The tail starts at buf_'s front. At this point buf_ holds nothing pending, because either used
  // was 0 or the partial block was just completed and hashed.
  if (n > 0) std::memcpy(buf_.data(), p, n);
}

// Sum works on the copy h, so this state is untouched. The padding is one 0x80 byte, then zeros up
// to 56 mod 64, then the bit length as 8 little-endian bytes, all fed through h.Update. Example: 3
// bytes get padLen 53, adding 61 bytes to reach 64. 60 bytes get padLen 60 and a second block,
// since 60 + 68 = 128.
Digest MD5::Sum() const {
  MD5 h = *this;
  // Taken from this state's length_, which the padding fed to h never changes.
  std::uint64_t bits = length_ * 8;
  // Only the first byte is 0x80 and the rest start at zero. 72 is the largest padLen, 64, plus the
  // 8 length bytes.
  std::uint8_t pad[72] = {0x80};
  std::size_t used = length_ % 64;
  // Below 56 pending bytes, the padding and length fit in the current block. From 56 on, the
  // length no longer fits, so the padding runs into a second block.
  std::size_t padLen = (used < 56 ? 56 : 120) - used;
  for (int i = 0; i < 8; i++) pad[padLen + i] = std::uint8_t(bits >> (8 * i));
  h.Update({pad, padLen + 8});
  Digest out;
  for (int i = 0; i < 4; i++) {
    // Each state word is written little-endian, word 0 first, giving the 16-byte digest.
    for (int j = 0; j < 4; j++) out[4 * i + j] = std::uint8_t(h.s_[i] >> (8 * j));
  }
  return out;
}

// Same result as any sequence of Updates over these bytes followed by Sum.
Digest MD5::Of(std::span<const std::uint8_t> data) {
  MD5 h;
  h.Update(data);
  return h.Sum();
}

}  // namespace dorix
