// SHA-256 of bytes and files (OpenSSL), for checking carried and downloaded files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zenu::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
// Lower-case hexadecimal, 64 characters.
std::string Sha256Hex(std::string_view data);
std::string HexOf(const Sha256Digest& d);
// Hex digest of a whole file, read in blocks.
Result<std::string> Sha256FileHex(const std::filesystem::path& path);

}  // namespace zenu::crypto
