// Standard base64 (RFC 4648 alphabet, with padding) as Go's
// base64.StdEncoding: line feeds and carriage returns in the input are
// skipped, anything else out of place is an error naming its byte offset.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zenu::base64 {

std::string StdEncode(std::string_view data);

// Fails with "illegal base64 data at input byte N" (Go's CorruptInputError).
Result<std::string> StdDecode(std::string_view text);

}  // namespace zenu::base64
