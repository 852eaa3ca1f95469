#include "dorix/md5.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace dorix {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex(const Digest& d) {
  std::string out;
  for (std::uint8_t b : d) out += fmt::format("{:02x}", b);
  return out;
}

// The test suite of RFC 1321, appendix A.5.
TEST(MD5, RFC1321Vectors) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(MD5::Of(bytes(c.in))), c.want) << c.in;
}

// Any split of the input into updates gives the same digest, across the 55/56
// and 63/64 byte padding edges; Sum leaves the state usable, and a copied state
// finishes its own continuation (how the repair reuses a common prefix).
TEST(MD5, SplitsAndReusedState) {
  std::string data;
  for (int i = 0; i < 200; i++) data += char('a' + i * 7 % 26);
  for (std::size_t len : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
    std::string_view in(data.data(), len);
    Digest whole = MD5::Of(bytes(in));
    for (std::size_t cut = 0; cut <= len; cut += 13) {
      MD5 h;
      h.Update(bytes(in.substr(0, cut)));
      MD5 prefix = h;
      (void)h.Sum();
      h.Update(bytes(in.substr(cut)));
      EXPECT_EQ(h.Sum(), whole) << len << "/" << cut;
      prefix.Update(bytes(in.substr(cut)));
      EXPECT_EQ(prefix.Sum(), whole) << len << "/" << cut;
      EXPECT_EQ(prefix.Size(), len);
    }
  }
  MD5 shared;
  shared.Update(bytes("common prefix "));
  MD5 a = shared, b = shared;
  a.Update(bytes("one"));
  b.Update(bytes("two"));
  EXPECT_EQ(a.Sum(), MD5::Of(bytes("common prefix one")));
  EXPECT_EQ(b.Sum(), MD5::Of(bytes("common prefix two")));
}

}  // namespace
}  // namespace dorix
