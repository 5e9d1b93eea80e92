// PNG through stb_image and stb_image_write (header-only, Debian's libstb-dev).
#include <cstring>

#include "brand/brand.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace tavrune::brand {
namespace {

void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

std::vector<uint8_t> EncodePNG(const Image& img) {
  Image straight = ToStraightAlpha(img);
  std::vector<uint8_t> out;
  stbi_write_png_to_func(AppendBytes, &out, straight.width, straight.height, 4, straight.pix.data(),
                         straight.width * 4);
  return out;
}

bool DecodePNG(std::string_view data, Image* out) {
  if (data.empty() || data.size() > (1u << 24)) return false;
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(data.data()),
                                          static_cast<int>(data.size()), &w, &h, &channels, 4);
  if (pixels == nullptr) return false;
  Image straight(w, h);
  std::memcpy(straight.pix.data(), pixels, straight.pix.size());
  stbi_image_free(pixels);
  *out = ToPremultiplied(straight);
  return true;
}

}  // namespace tavrune::brand
