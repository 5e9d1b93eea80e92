// Writes the brand mark's PNG files (mark-16.png ... mark-96.png, and the
// 128 and 256 pixel images for program icons) into the given folder.
#include <cstdio>
#include <fstream>
#include <string>

#include "brand/brand.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brand_render <folder>\n");
    return 2;
  }
  std::string dir = argv[1];
  int sizes[] = {16, 20, 24, 32, 48, 64, 96, 128, 256};
  for (int size : sizes) {
    auto png = tavrune::brand::EncodePNG(tavrune::brand::RenderMark(size));
    std::string path = dir + "/mark-" + std::to_string(size) + ".png";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!out) {
      std::fprintf(stderr, "brand_render: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
