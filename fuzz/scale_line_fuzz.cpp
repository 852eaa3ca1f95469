// A scale line for every model, and for the custom model an expression taken
// from the input: the parsers must neither crash nor read out of bounds, and a
// reading they give is a finite weight.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/scale/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // "<expression>\n<line>": without a line feed, the whole input is the line
  // and the expression is empty.
  std::string_view expr, line = in;
  if (auto nl = in.find('\n'); nl != std::string_view::npos) {
    expr = in.substr(0, nl);
    line = in.substr(nl + 1);
  }
  const zenu::SysTime now{};
  for (std::string_view model : {zenu::scale::kModelCustom, zenu::scale::kModelCommaSeparated,
                                 zenu::scale::kModelDefault}) {
    for (std::string_view unit : {"g", "kg", "lb"}) {
      auto r = zenu::scale::parseLineWithModel(line, model, expr, unit, now);
      if (r && !std::isfinite(r->WeightKg)) std::abort();
    }
  }
  return 0;
}
