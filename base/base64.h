// Standard base64 (RFC 4648, with padding), strict on decode: wrong characters,
// missing or misplaced padding fail.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zenu::base64 {

std::string Encode(std::string_view data);
// Fails with "illegal base64 data at input byte N" (N counted from 0).
Result<std::string> Decode(std::string_view text);

}  // namespace zenu::base64
