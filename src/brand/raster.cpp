/*
 * Draws antialiased shapes into premultiplied RGBA images by 4×4 supersampling, and converts
 * between premultiplied and straight alpha. DrawDisc and DrawStrokes each give Rasterise an inside
 * test. Rasterise counts the covered samples of every pixel and passes the fraction to Paint,
 * which blends the opaque colour in and raises alpha.
 */
#include <algorithm>
#include <cmath>

#include "brand/brand.h"

namespace tavrune::brand {
namespace {

// Mixes `c` into one pixel with the given coverage.
void Paint(uint8_t* px, Color c, double coverage) {
  // With an opaque source, blending each channel by coverage is a premultiplied "over".
  px[0] = Blend(c.r, coverage, px[0]);
  px[1] = Blend(c.g, coverage, px[1]);
  px[2] = Blend(c.b, coverage, px[2]);
  // Alpha moves toward 255 by coverage and is then truncated: old 0 with coverage 0.5 gives 127.5,
  // stored as 127.
  double alpha = (255.0 - px[3]) * coverage + px[3];
  px[3] = static_cast<uint8_t>(std::min(255.0, alpha));
}

// Runs `inside` on the 16 sample points of every pixel and paints the
// covered ones.
template <typename Inside>
void Rasterise(Image& img, Color c, Inside inside) {
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      int count = 0;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          // The samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel on each axis.
          if (inside(x + (i + 0.5) / 4.0, y + (j + 0.5) / 4.0)) ++count;
        }
      }
      // An uncovered pixel stays untouched; a pixel with all 16 samples covered takes the colour
      // outright.
      if (count > 0) Paint(img.At(x, y), c, count / 16.0);
    }
  }
}

}  // namespace

uint8_t Blend(uint8_t source, double coverage, uint8_t old) {
  double v = source * coverage + old * (1.0 - coverage);
  // lround rounds halves away from zero: (1, 0.5, 0) gives 0.5, which becomes 1; (100, 0.25, 200)
  // gives 25 + 150 = 175.
  return static_cast<uint8_t>(std::clamp<long>(std::lround(v), 0, 255));
}

double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double len2 = dx * dx + dy * dy;
  double t = 0;
  // The projection onto the segment is clamped to [0, 1], so points beyond an end measure to that
  // end. A zero-length segment keeps t = 0 and measures to the point.
  if (len2 != 0) t = std::clamp(((px - ax) * dx + (py - ay) * dy) / len2, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

void DrawDisc(Image& img, Color c, double cx, double cy, double r) {
  Rasterise(img, c, [&](double sx, double sy) {
    return (sx - cx) * (sx - cx) + (sy - cy) * (sy - cy) <= r * r;
  });
}

void DrawStrokes(Image& img, const std::vector<Segment>& segments, Color c, double scale,
                 double width) {
  double half = width / 2;
  Rasterise(img, c, [&](double sx, double sy) {
    for (const Segment& s : segments) {
      // Ends get round caps, because a sample counts when it lies within half the width of any
      // scaled segment.
      if (SegmentDistance(sx, sy, s.x0 * scale, s.y0 * scale, s.x1 * scale, s.y1 * scale) <= half) {
        return true;
      }
    }
    return false;
  });
}

Image ToStraightAlpha(const Image& img) {
  Image out = img;
  // Alpha 0 gives colour 0. For colour 100 at alpha 200, 127.5 rounds to 128.
  for (size_t i = 0; i < out.pix.size(); i += 4) {
    uint8_t a = out.pix[i + 3];
    for (int k = 0; k < 3; ++k) {
      out.pix[i + k] =
          a == 0
              ? 0
              : static_cast<uint8_t>(std::min<long>(255, std::lround(img.pix[i + k] * 255.0 / a)));
    }
  }
  return out;
}

Image ToPremultiplied(const Image& img) {
  Image out = img;
  for (size_t i = 0; i < out.pix.size(); i += 4) {
    uint8_t a = out.pix[i + 3];
    for (int k = 0; k < 3; ++k) {
      // Undoes ToStraightAlpha up to rounding: 128 × 200 / 255 = 100.4, which rounds to 100.
      out.pix[i + k] = static_cast<uint8_t>(std::lround(img.pix[i + k] * a / 255.0));
    }
  }
  return out;
}

}  // namespace tavrune::brand
