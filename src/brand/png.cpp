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

// stb's write callback may run several times; each chunk is appended in order to the vector passed
// as context by EncodePNG.
void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

std::vector<uint8_t> EncodePNG(const Image& img) {
  // PNG stores straight alpha, so the premultiplied pixels are converted first. The row stride is
  // width × 4 because the RGBA rows are packed.
  Image straight = ToStraightAlpha(img);
  std::vector<uint8_t> out;
  stbi_write_png_to_func(AppendBytes, &out, straight.width, straight.height, 4, straight.pix.data(),
                         straight.width * 4);
  return out;
}

bool DecodePNG(std::string_view data, Image* out) {
  // Empty input and input over 16 MiB are refused before stb is asked. The bound also keeps the
  // size within the int cast below.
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

std::vector<uint8_t> EncodeIconFile(const std::vector<IconImage>& images) {
  std::vector<uint8_t> out;
  auto u16 = [&](uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  u16(0);  // reserved
  u16(1);  // icon
  u16(static_cast<uint32_t>(images.size()));
  // The directory holds a 6-byte header and a 16-byte entry per image, followed by the PNG data in
  // the same order: with 7 images, the first image starts at 118.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
  for (const IconImage& img : images) {
    // A width or height of 256 or more is stored as 0.
    out.push_back(static_cast<uint8_t>(img.size >= 256 ? 0 : img.size));
    out.push_back(static_cast<uint8_t>(img.size >= 256 ? 0 : img.size));
    out.push_back(0);  // no palette
    out.push_back(0);
    u16(1);   // planes
    u16(32);  // bits per pixel
    u32(static_cast<uint32_t>(img.png.size()));
    u32(offset);
    offset += static_cast<uint32_t>(img.png.size());
  }
  for (const IconImage& img : images) out.insert(out.end(), img.png.begin(), img.png.end());
  return out;
}

}  // namespace tavrune::brand
