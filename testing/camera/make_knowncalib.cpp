// Writes the built-in calibration files into a folder (normally dorix/knowncalib):
//   make_knowncalib <folder>
#include <cstdio>
#include <fstream>
#include <string>

#include "testing/camera/known_units.h"

int main(int argc, char** argv) {
  using namespace zenu::testing::camera;
  // Takes exactly one argument, the folder, which must exist; any other count exits with 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_knowncalib <folder>\n");
    return 2;
  }
  for (int unit = 0; unit < kKnownUnits; unit++) {
    for (int width : {320, 640}) {
      // The name joins serial and mode, ending _320x240.pb or _640x480.pb.
      std::string path = std::string(argv[1]) + "/" + KnownUnitFileName(unit, width);
      std::vector<std::uint8_t> p = KnownUnitPayload(unit, width);
      // Truncates, so a rerun replaces old files; binary mode writes the bytes unchanged.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
      // Exits with 1 at the first failed open or write; files written before it stay.
      if (!out.flush()) {
        std::fprintf(stderr, "make_knowncalib: cannot write %s\n", path.c_str());
        return 1;
      }
      std::printf("%s (%zu bytes)\n", path.c_str(), p.size());
    }
  }
  return 0;
}
