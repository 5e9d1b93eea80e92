#include "brand/brand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavrune::brand {
namespace {

bool Opaque(const Image& img, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  const uint8_t* p = img.At(x, y);
  return p[0] == r && p[1] == g && p[2] == b && p[3] == 255;
}

TEST(RasteriserTest, BlendAndSegmentDistance) {
  EXPECT_EQ(Blend(255, 1.0, 0), 255);
  EXPECT_EQ(Blend(255, 0.0, 7), 7);
  EXPECT_EQ(Blend(1, 0.5, 0), 1);  // 0.5 rounds away from zero
  EXPECT_EQ(Blend(100, 0.25, 200), 175);
  EXPECT_DOUBLE_EQ(SegmentDistance(5, 5, 2, 1, 2, 1), 5.0);  // a dot
  EXPECT_DOUBLE_EQ(SegmentDistance(5, 3, 0, 0, 10, 0), 3.0);
  EXPECT_DOUBLE_EQ(SegmentDistance(-3, 4, 0, 0, 10, 0), 5.0);  // beyond the start
}

TEST(RasteriserTest, DiscEdgeAlphaCountsSamples) {
  Image img = StatusGlyph(48, GlyphStopped);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 48; ++x) {
      int k = 0;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          double sx = x + (i + 0.5) / 4 - 24, sy = y + (j + 0.5) / 4 - 24;
          if (sx * sx + sy * sy <= 24.0 * 24.0) ++k;
        }
      }
      ASSERT_EQ(img.At(x, y)[3], static_cast<uint8_t>(255 * k / 16)) << x << "," << y;
    }
  }
  // Corners stay fully transparent.
  EXPECT_EQ(img.At(0, 0)[3], 0);
  EXPECT_EQ(img.At(47, 47)[3], 0);
}

TEST(StatusGlyphTest, StoppedBarAndPendingDots) {
  Image stopped = StatusGlyph(48, GlyphStopped);
  // The bar: white along y = 24 between its ends, grey above and below it.
  EXPECT_TRUE(Opaque(stopped, 24, 23, 255, 255, 255));
  EXPECT_TRUE(Opaque(stopped, 18, 24, 255, 255, 255));
  EXPECT_TRUE(Opaque(stopped, 24, 19, 0x6B, 0x72, 0x80));
  EXPECT_TRUE(Opaque(stopped, 24, 28, 0x6B, 0x72, 0x80));
  EXPECT_TRUE(Opaque(stopped, 10, 23, 0x6B, 0x72, 0x80));  // beyond the round end

  Image pending = StatusGlyph(48, GlyphPending);
  for (double fx : {0.31, 0.5, 0.69}) {
    int x = static_cast<int>(fx * 48);
    EXPECT_TRUE(Opaque(pending, x, 23, 255, 255, 255)) << fx;
  }
  // Between the dots the disc shows.
  EXPECT_TRUE(Opaque(pending, 19, 20, 0xF5, 0x9E, 0x0B));
}

TEST(TrayImageTest, DotAndRing) {
  Image healthy = TrayImage(32, StatusHealthy);
  EXPECT_EQ(healthy, *Mark(32));

  Image critical = TrayImage(32, StatusCritical);
  EXPECT_TRUE(Opaque(critical, 24, 24, 0xDC, 0x26, 0x26));
  EXPECT_TRUE(Opaque(critical, 21, 23, 0xDC, 0x26, 0x26));
  // The white ring between radius 6 and 8.
  EXPECT_TRUE(Opaque(critical, 16, 23, 255, 255, 255));
  EXPECT_TRUE(Opaque(critical, 23, 16, 255, 255, 255));
  // Away from the dot the mark is unchanged.
  const Image& mark = *Mark(32);
  for (int y = 0; y < 14; ++y) {
    for (int x = 0; x < 32; ++x) {
      ASSERT_EQ(0, std::memcmp(critical.At(x, y), mark.At(x, y), 4)) << x << "," << y;
    }
  }

  // At 8 pixels: a 6-pixel dot with a 1-pixel ring, centre (5, 5).
  Image small = TrayImage(8, StatusWarning);
  EXPECT_TRUE(Opaque(small, 5, 5, 0xF5, 0x9E, 0x0B));
  // The ring lies between radius 2 and 3: whiter than the dot there, and
  // beyond radius 3 the mark is untouched.
  EXPECT_GT(small.At(2, 5)[2], 0x0B);
  EXPECT_EQ(0, std::memcmp(small.At(1, 5), Mark(8)->At(1, 5), 4));
}

TEST(MarkTest, SizeChoiceAndCache) {
  struct Case {
    int request, size;
  } cases[] = {{16, 16}, {1, 16}, {40, 48}, {48, 48}, {97, 96}, {200, 96}};
  for (const auto& c : cases) {
    auto m = Mark(c.request);
    EXPECT_EQ(m->width, c.size) << c.request;
    EXPECT_EQ(m->height, c.size) << c.request;
  }
  EXPECT_EQ(Mark(40).get(), Mark(48).get()) << "cached and shared";
  // The 48-pixel mark keeps a transparent border of 2 pixels.
  const Image& m48 = *Mark(48);
  for (int i = 0; i < 48; ++i) {
    EXPECT_EQ(m48.At(i, 0)[3], 0);
    EXPECT_EQ(m48.At(0, i)[3], 0);
    EXPECT_EQ(m48.At(i, 47)[3], 0);
    EXPECT_EQ(m48.At(47, i)[3], 0);
  }
}

TEST(MarkTest, EmbeddedFilesMatchAFreshRender) {
  for (int size : kMarkSizes) {
    Image embedded;
    ASSERT_TRUE(DecodePNG(EmbeddedMarkPNG(size), &embedded)) << size;
    EXPECT_EQ(embedded, ToPremultiplied(ToStraightAlpha(RenderMark(size)))) << size;
  }
#ifdef TAVRUNE_BRAND_MARKS_DIR
  // The committed files for the program icons as well.
  for (int size : {128, 256}) {
    std::ifstream in(
        std::string(TAVRUNE_BRAND_MARKS_DIR) + "/mark-" + std::to_string(size) + ".png",
        std::ios::binary);
    // The Windows build under Wine may not reach the source folder; the
    // Linux build checks these files.
    if (!in) continue;
    std::stringstream data;
    data << in.rdbuf();
    Image committed;
    ASSERT_TRUE(DecodePNG(data.str(), &committed)) << size;
    EXPECT_EQ(committed, ToPremultiplied(ToStraightAlpha(RenderMark(size)))) << size;
  }
#endif
}

#ifdef TAVRUNE_BRAND_MARKS_DIR
// The programs' icon file holds the committed PNG files of 256 ... 16 pixels.
TEST(MarkTest, IconFileHoldsTheCommittedImages) {
  auto read = [](const std::string& name) {
    std::ifstream in(std::string(TAVRUNE_BRAND_MARKS_DIR) + "/" + name, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    return data.str();
  };
  std::string ico = read("mark.ico");
  if (ico.empty()) GTEST_SKIP() << "source folder not reachable";
  std::vector<std::string> pngs;
  std::vector<IconImage> images;
  for (int size : kIconGroupSizes) pngs.push_back(read("mark-" + std::to_string(size) + ".png"));
  for (size_t i = 0; i < pngs.size(); ++i) {
    ASSERT_FALSE(pngs[i].empty());
    images.push_back({kIconGroupSizes[i], pngs[i]});
  }
  auto want = EncodeIconFile(images);
  EXPECT_EQ(ico, std::string(want.begin(), want.end()));
  // The directory: 7 images, the first one 256 pixels (written as 0) at 32 bits.
  ASSERT_GT(ico.size(), 22u);
  EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\7\0", 6));
  EXPECT_EQ(ico.substr(6, 8), std::string("\0\0\0\0\1\0\x20\0", 8));
}
#endif

TEST(MarkTest, DamagedPNGGivesNothing) {
  Image out;
  std::string png(EmbeddedMarkPNG(16));
  ASSERT_FALSE(png.empty());
  EXPECT_FALSE(DecodePNG(png.substr(0, png.size() / 2), &out));
  EXPECT_FALSE(DecodePNG("not a png", &out));
  EXPECT_FALSE(DecodePNG("", &out));
}

TEST(AlphaTest, StraightAndPremultiplied) {
  Image img(3, 1);
  uint8_t px[] = {100, 50, 0, 200, 0, 0, 0, 0, 255, 255, 255, 255};
  std::memcpy(img.pix.data(), px, sizeof px);
  Image straight = ToStraightAlpha(img);
  EXPECT_EQ(straight.pix[0], 128);  // 100 * 255 / 200 = 127.5, rounded
  EXPECT_EQ(straight.pix[1], 64);
  EXPECT_EQ(straight.pix[3], 200);
  EXPECT_EQ(straight.pix[4], 0);
  EXPECT_EQ(straight.pix[7], 0);
  EXPECT_EQ(straight.pix[8], 255);
  Image back = ToPremultiplied(straight);
  EXPECT_EQ(back.pix[0], 100);
  EXPECT_EQ(back.pix[1], 50);
}

}  // namespace
}  // namespace tavrune::brand
