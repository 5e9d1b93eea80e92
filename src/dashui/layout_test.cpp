#include "dashui/layout.h"

#include <gtest/gtest.h>

#include "dashui/dashboard_tree.h"

namespace tavrune::dashui {
namespace {

// Text as wide as a proportional font about 0.6 em per character, and a
// line 1.4 em high; wrapping breaks into as many lines as needed.
Size FakeMeasure(const Node& n, int dpi, int wrap_width) {
  FontSpec f = FontOf(static_cast<Font>(n.font));
  double em = f.points * dpi / 72.0;
  int w = static_cast<int>(n.text.size() * em * 0.6 + 0.5);
  int line = static_cast<int>(em * 1.4 + 0.5);
  if (wrap_width > 0 && w > wrap_width)
    return {wrap_width, line * ((w + wrap_width - 1) / wrap_width)};
  return {w, line};
}

Node Leaf(int id, Size min, Size max, int stretch = 0) {
  Node n;
  n.id = id;
  n.min = min;
  n.max = max;
  n.stretch = stretch;
  return n;
}

TEST(LayoutTest, BoxesShareSpaceByStretchWithinLimits) {
  Node row;
  row.kind = NodeKind::kHBox;
  row.margins = {10, 5, 10, 5};
  row.spacing = 4;
  row.children = {Leaf(1, {20, 10}, {20, 10}), Leaf(2, {30, 10}, {kUnbounded, kUnbounded}, 1),
                  Leaf(3, {30, 10}, {50, kUnbounded}, 3)};
  auto r = Layout(row, {0, 0, 228, 40}, 96, FakeMeasure);
  // 228 - 20 margins - 8 spacing = 200: 20 fixed, the rest 1:3 capped at 50.
  EXPECT_EQ(r[1], (Rect{10, 15, 20, 10}));  // fixed: centred across
  EXPECT_EQ(r[3].w, 50);
  EXPECT_EQ(r[2].w, 200 - 20 - 50);
  EXPECT_EQ(r[2].x, 34);
  EXPECT_EQ(r[3].x + r[3].w, 218);
  EXPECT_EQ(r[2].h, 30);
  EXPECT_EQ(MinimumSize(row, 96, FakeMeasure), (Size{108, 20}));
  // At 144 DPI every number scales by 1.5.
  EXPECT_EQ(MinimumSize(row, 144, FakeMeasure), (Size{162, 31}));
}

TEST(LayoutTest, GridSpansAndHiddenCellsKeepTheirPlaces) {
  Node grid;
  grid.kind = NodeKind::kGrid;
  grid.columns = 2;
  grid.spacing = 10;
  for (int i = 0; i < 5; ++i) {
    Node c = Leaf(i, {40, 20}, {kUnbounded, kUnbounded}, 1);
    c.column_span = i == 2 ? 2 : 1;
    c.hidden = i == 3;
    grid.children.push_back(c);
  }
  auto r = Layout(grid, {0, 0, 110, 200}, 96, FakeMeasure);
  EXPECT_EQ(r[0], (Rect{0, 0, 50, 60}));
  EXPECT_EQ(r[1], (Rect{60, 0, 50, 60}));
  EXPECT_EQ(r[2], (Rect{0, 70, 110, 60}));  // spans both columns
  EXPECT_EQ(r.count(3), 0u);
  EXPECT_EQ(r[4], (Rect{60, 140, 50, 60}));  // its own column, not moved left
}

// The dashboard at its minimum and at larger sizes, at 96 and 144 DPI.
// A wrapping text without a minimum width, before its width is known (the
// window's minimum), is one line high and asks for no width; placed, it
// wraps at the width it got.
TEST(LayoutTest, WrappingTextWithoutWidthIsOneLineUntilPlaced) {
  Node note = Leaf(2, {}, {kUnbounded, kUnbounded}, 1);
  note.font = 0;
  note.wrap = true;
  note.text = std::string(60, 'x');
  const int line = FakeMeasure(note, 96, 0).h;
  const int one_line = FakeMeasure(note, 96, 0).w;
  Node label = Leaf(1, {40, 0}, {kUnbounded, kUnbounded});
  for (NodeKind kind : {NodeKind::kGrid, NodeKind::kVBox}) {
    Node parent;
    parent.kind = kind;
    parent.columns = 2;
    parent.children = {label, note};
    Size min = MinimumSize(parent, 96, FakeMeasure);
    EXPECT_EQ(min.h, line) << static_cast<int>(kind);
    EXPECT_EQ(min.w, 40);
    auto r = Layout(parent, {0, 0, 40 + one_line / 2, 200}, 96, FakeMeasure);
    int width = kind == NodeKind::kGrid ? one_line / 2 : 40 + one_line / 2;
    EXPECT_GE(r[2].h, FakeMeasure(note, 96, width).h) << static_cast<int>(kind);
  }
}

TEST(DashboardLayoutTest, HeaderCardAndTilesAtEverySize) {
  for (int dpi : {96, 144}) {
    for (bool apm : {true, false}) {
      Node tree = DashboardTree(apm);
      Size min = MinimumSize(tree, dpi, FakeMeasure);
      // The content fits the window's minimum (a frame of up to 40 x 60 at 96 DPI).
      EXPECT_LE(min.w, Scale(kMinimumWindow.w - 16, dpi)) << dpi;
      EXPECT_LE(min.h, Scale(kMinimumWindow.h - 39, dpi)) << dpi;
      for (Size client :
           {Size{Scale(704, dpi), Scale(461, dpi)}, Size{Scale(764, dpi), Scale(496, dpi)},
            Size{Scale(1600, dpi), Scale(1100, dpi)}}) {
        auto r = Layout(tree, {0, 0, client.w, client.h}, dpi, FakeMeasure);
        SCOPED_TRACE(testing::Message() << dpi << " dpi, " << client.w << "x" << client.h);
        EXPECT_EQ(r[kHeader].h, Scale(54, dpi));
        EXPECT_GE(r[kStatusCard].h, Scale(92, dpi));
        EXPECT_LE(r[kStatusCard].h, Scale(96, dpi));
        EXPECT_EQ(r[kLogo].w, Scale(44, dpi));
        EXPECT_EQ(r[kStatusBadge],
                  (Rect{r[kStatusBadge].x, r[kStatusBadge].y, Scale(48, dpi), Scale(48, dpi)}));
        EXPECT_EQ(r[kRoot], (Rect{0, 0, client.w, client.h}));
        // The grid ends at the bottom margin; everything stays inside.
        EXPECT_EQ(r[kDetailsGrid].y + r[kDetailsGrid].h, client.h - Scale(12, dpi));
        for (int b : {kRefreshButton, kUpdateButton, kLogsButton, kSettingsButton}) {
          EXPECT_LE(r[b].x + r[b].w, client.w - Scale(12, dpi));
          EXPECT_GE(r[b].h, Scale(28, dpi));
        }
        // Tiles: four columns, row by row; the double tiles share row three.
        const Rect& first = r[kFirstTile];
        for (int i = 0; i < kTileCount; ++i) {
          if (i >= kFirstAPMTile && !apm) {
            EXPECT_EQ(r.count(kFirstTile + i), 0u) << i;
            continue;
          }
          const Rect& t = r[kFirstTile + i];
          EXPECT_GE(t.w, Scale(150, dpi)) << i;
          EXPECT_GE(t.h, Scale(54, dpi)) << i;
          int row = i < 4 ? 0 : i < 8 ? 1 : i < 10 ? 2 : 3;
          EXPECT_EQ(t.y > first.y, row > 0) << i;
          EXPECT_LE(t.y + t.h, r[kDetailsGrid].y + r[kDetailsGrid].h) << i;
        }
        EXPECT_EQ(r[kFirstTile + kTileCollectors].x, first.x);
        EXPECT_EQ(r[kFirstTile + kTileCollectorHealth].y, r[kFirstTile + kTileCollectors].y);
        EXPECT_EQ(r[kFirstTile + kTileCollectors].w,
                  r[kFirstTile].w + r[kFirstTile + 1].w + Scale(8, dpi));
        EXPECT_EQ(r[kFirstTile + kTileQueue].x, r[kFirstTile + 2].x);
      }
    }
  }
}

TEST(DashboardLayoutTest, HidingTheAPMTilesLeavesTheOtherRows) {
  auto measure_at = [](bool apm) {
    return Layout(DashboardTree(apm), {0, 0, 764, 496}, 96, FakeMeasure);
  };
  auto with = measure_at(true), without = measure_at(false);
  for (int i = 0; i < kFirstAPMTile; ++i) {
    const Rect& a = with[kFirstTile + i];
    const Rect& b = without[kFirstTile + i];
    EXPECT_EQ(a.x, b.x) << i;
    EXPECT_EQ(a.w, b.w) << i;
    // Same row and order; the rows grow into the freed space.
    EXPECT_LE(a.y, b.y) << i;
    EXPECT_GE(b.h, a.h) << i;
  }
  EXPECT_EQ(with[kHeader], without[kHeader]);
  EXPECT_EQ(with[kStatusCard], without[kStatusCard]);
}

TEST(DashboardLayoutTest, WrappingProfileLineGrowsTheCardOnlyUpToItsMaximum) {
  Node tree = DashboardTree(true);
  FindNode(tree, kProfileLine)->text = std::string(400, 'x');
  auto r = Layout(tree, {0, 0, 764, 496}, 96, FakeMeasure);
  EXPECT_EQ(r[kStatusCard].h, 96);
  EXPECT_GE(r[kProfileLine].w, 320);
}

}  // namespace
}  // namespace tavrune::dashui
