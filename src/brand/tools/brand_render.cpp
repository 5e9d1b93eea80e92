// Writes the brand mark's PNG files (mark-16.png ... mark-96.png, and the
// 128 and 256 pixel images for program icons) and the programs' icon file
// mark.ico (the 256 ... 16 pixel PNG images) into the given folder.
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "brand/brand.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brand_render <folder>\n");
    return 2;
  }
  std::string dir = argv[1];
  auto write = [](const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) std::fprintf(stderr, "brand_render: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
  };
  int sizes[] = {16, 20, 24, 32, 48, 64, 96, 128, 256};
  std::map<int, std::string> pngs;
  for (int size : sizes) {
    auto png = tavrune::brand::EncodePNG(tavrune::brand::RenderMark(size));
    pngs[size].assign(png.begin(), png.end());
    if (!write(dir + "/mark-" + std::to_string(size) + ".png", png)) return 1;
  }
  std::vector<tavrune::brand::IconImage> icon;
  for (int size : tavrune::brand::kIconGroupSizes) icon.push_back({size, pngs[size]});
  return write(dir + "/mark.ico", tavrune::brand::EncodeIconFile(icon)) ? 0 : 1;
}
