// The pictures of the dashboard and the setup program: the brand mark at a
// requested size (decoded from embedded PNG files), the tray icon (the mark
// with a coloured status dot) and the round status badge, drawn by a small
// anti-aliased rasteriser with 16 samples per pixel.
//
// Images are 8-bit RGBA with premultiplied alpha, origin top left.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune::brand {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // RGBA, premultiplied, rows top to bottom

  Image() = default;
  Image(int w, int h) : width(w), height(h), pix(static_cast<size_t>(w) * h * 4, 0) {}
  uint8_t* At(int x, int y) { return &pix[(static_cast<size_t>(y) * width + x) * 4]; }
  const uint8_t* At(int x, int y) const { return &pix[(static_cast<size_t>(y) * width + x) * 4]; }
  bool operator==(const Image&) const = default;
};

struct Color {
  uint8_t r, g, b, a;
};

enum Glyph {
  GlyphHealthy = 0,
  GlyphWarning = 1,
  GlyphError = 2,
  GlyphPending = 3,
  GlyphStopped = 4
};
enum Status { StatusHealthy = 0, StatusWarning = 1, StatusCritical = 2, StatusStopped = 3 };

// A line segment in fractions of the image size; equal ends draw a dot.
struct Segment {
  double x0, y0, x1, y1;
};

// The sizes of the embedded brand mark, ascending.
inline constexpr int kMarkSizes[] = {16, 20, 24, 32, 48, 64, 96};

// The brand mark at the first embedded size that is at least `size` (96 for
// larger requests). Decoded once per size and shared; callers never draw on
// it. A damaged embedded file gives a transparent image, not cached.
std::shared_ptr<const Image> Mark(int size);
// The brand mark with the status dot in the lower right corner (none for
// StatusHealthy).
Image TrayImage(int size, Status status);
// A disc of the glyph's colour with its white strokes.
Image StatusGlyph(int size, Glyph glyph);

// The rasteriser.
void DrawDisc(Image& img, Color c, double cx, double cy, double r);
void DrawStrokes(Image& img, const std::vector<Segment>& segments, Color c, double scale,
                 double width);
double SegmentDistance(double px, double py, double ax, double ay, double bx, double by);
// source * coverage + old * (1 - coverage), rounded half away from zero.
uint8_t Blend(uint8_t source, double coverage, uint8_t old);

// Premultiplied to straight alpha for icons and PNG files: each colour
// channel divided by alpha and rounded; alpha 0 gives all zero.
Image ToStraightAlpha(const Image& img);
// Straight to premultiplied alpha, rounded.
Image ToPremultiplied(const Image& img);

// The brand mark drawn by the rasteriser at any size: the design from which
// the embedded PNG files are rendered (premultiplied).
Image RenderMark(int size);

// Encodes a premultiplied image as PNG (straight alpha inside); decodes a PNG
// into a premultiplied image. Decoding fails (returns false) on damage.
std::vector<uint8_t> EncodePNG(const Image& img);
bool DecodePNG(std::string_view data, Image* out);

// An icon file (.ico) holding the given PNG images, in the order given, each
// named by its pixel size (256 is written as 0, as the format wants).
struct IconImage {
  int size;
  std::string_view png;
};
std::vector<uint8_t> EncodeIconFile(const std::vector<IconImage>& images);

// The sizes of the program images' icon group, largest first.
inline constexpr int kIconGroupSizes[] = {256, 128, 64, 48, 32, 24, 16};

// The embedded PNG file of one mark size; empty when there is none.
std::string_view EmbeddedMarkPNG(int size);

}  // namespace tavrune::brand
