// Standard base64 (RFC 4648, with padding), strict on decode as Go's
// base64.StdEncoding is: wrong characters, bad padding or trailing bits fail.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zenu::base64 {

std::string Encode(std::string_view data);
// Fails with Go's text: "illegal base64 data at input byte N".
Result<std::string> Decode(std::string_view text);

}  // namespace zenu::base64
