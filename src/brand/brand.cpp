#include "brand/brand.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace tavrune::brand {
namespace {

constexpr Color kWhite{255, 255, 255, 255};
// The status dots; the badge discs take theirs from these, with the healthy
// green of their own.
constexpr Color kStatusColors[] = {
    {0, 0, 0, 0},             // healthy: no dot
    {0xF5, 0x9E, 0x0B, 255},  // warning
    {0xDC, 0x26, 0x26, 255},  // critical
    {0x6B, 0x72, 0x80, 255},  // stopped
};
constexpr Color kGlyphColors[] = {
    {0x16, 0xA3, 0x4A, 255},        // healthy
    kStatusColors[StatusWarning],   // warning
    kStatusColors[StatusCritical],  // error
    kStatusColors[StatusWarning],   // pending
    kStatusColors[StatusStopped],   // stopped
};

const std::vector<Segment>& GlyphStrokes(Glyph g) {
  static const std::vector<Segment> strokes[] = {
      {{0.29, 0.52, 0.44, 0.67}, {0.44, 0.67, 0.72, 0.37}},
      {{0.5, 0.27, 0.5, 0.56}, {0.5, 0.72, 0.5, 0.72}},
      {{0.35, 0.35, 0.65, 0.65}, {0.65, 0.35, 0.35, 0.65}},
      {{0.31, 0.5, 0.31, 0.5}, {0.5, 0.5, 0.5, 0.5}, {0.69, 0.5, 0.69, 0.5}},
      {{0.34, 0.5, 0.66, 0.5}},
  };
  return strokes[g];
}

std::mutex g_mark_mu;
std::map<int, std::shared_ptr<const Image>>& MarkCache() {
  static auto* cache = new std::map<int, std::shared_ptr<const Image>>;
  return *cache;
}

}  // namespace

std::shared_ptr<const Image> Mark(int size) {
  int chosen = kMarkSizes[std::size(kMarkSizes) - 1];
  for (int s : kMarkSizes) {
    if (s >= size) {
      chosen = s;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_mark_mu);
    auto it = MarkCache().find(chosen);
    if (it != MarkCache().end()) return it->second;
  }
  Image decoded;
  if (!DecodePNG(EmbeddedMarkPNG(chosen), &decoded) || decoded.width != chosen ||
      decoded.height != chosen) {
    // Windows and icons still open; the next call tries again.
    return std::make_shared<const Image>(chosen, chosen);
  }
  auto image = std::make_shared<const Image>(std::move(decoded));
  std::lock_guard<std::mutex> lock(g_mark_mu);
  MarkCache()[chosen] = image;
  return image;
}

Image TrayImage(int size, Status status) {
  Image img(size, size);
  auto mark = Mark(size);
  int w = std::min(size, mark->width), h = std::min(size, mark->height);
  for (int y = 0; y < h; ++y) {
    std::copy_n(mark->At(0, y), static_cast<size_t>(w) * 4, img.At(0, y));
  }
  if (status == StatusHealthy) return img;
  double d = std::max(6.0, size / 2.0);
  double ring = std::max(1.0, size / 16.0);
  double c = size - d / 2;
  DrawDisc(img, kWhite, c, c, d / 2);
  DrawDisc(img, kStatusColors[status], c, c, d / 2 - ring);
  return img;
}

Image StatusGlyph(int size, Glyph glyph) {
  Image img(size, size);
  DrawDisc(img, kGlyphColors[glyph], size / 2.0, size / 2.0, size / 2.0);
  double width = (glyph == GlyphPending ? 0.12 : 0.1) * size;
  DrawStrokes(img, GlyphStrokes(glyph), kWhite, size, width);
  return img;
}

Image RenderMark(int size) {
  // A blue disc with a white pulse line across it, inside a transparent
  // border of one twenty-fourth of the size (2 pixels at 48).
  static const std::vector<Segment> pulse = {
      {0.20, 0.54, 0.36, 0.54}, {0.36, 0.54, 0.45, 0.30}, {0.45, 0.30, 0.56, 0.72},
      {0.56, 0.72, 0.64, 0.48}, {0.64, 0.48, 0.80, 0.48},
  };
  Image img(size, size);
  double border = size / 24.0;
  DrawDisc(img, {0x25, 0x63, 0xEB, 255}, size / 2.0, size / 2.0, size / 2.0 - border);
  DrawStrokes(img, pulse, kWhite, size, std::max(1.2, 0.085 * size));
  return img;
}

}  // namespace tavrune::brand
