#include "dashui/form_layout.h"

#include <gtest/gtest.h>

namespace tavrune::dashui::form {
namespace {

// Text as wide as a proportional font about 0.6 em per character, and a
// line 1.4 em high; wrapping breaks into as many lines as needed.
Measurer FakeMeasure(const FormLayout& fl) {
  return [&fl](const dashui::Node& n, int dpi, int wrap_width) -> Size {
    int points = fl.fonts[n.font].points > 0 ? fl.fonts[n.font].points : 9;
    double em = points * dpi / 72.0;
    int w = static_cast<int>(n.text.size() * em * 0.6 + 0.5);
    int line = static_cast<int>(em * 1.4 + 0.5);
    if (wrap_width > 0 && w > wrap_width)
      return {wrap_width, line * ((w + wrap_width - 1) / wrap_width)};
    return {w, line};
  };
}

// The layout id of the form node with `id`.
int Lid(const FormLayout& fl, int id) {
  for (size_t i = 0; i < fl.items.size(); ++i) {
    if (fl.items[i].node->id == id) return static_cast<int>(i);
  }
  ADD_FAILURE() << "no node " << id;
  return -1;
}

std::map<int, Rect> Place(const FormLayout& fl, Rect area, int dpi) {
  dashui::Node tree = fl.root;
  Settle(tree, fl, dpi, FakeMeasure(fl));
  return Layout(tree, area, dpi, FakeMeasure(fl));
}

enum : int { kGroup = 1, kLabel, kBand, kScroll, kFooter, kNote, kButton, kHeading };

TEST(FormLayoutTest, AGroupTitleAndFrameAddToItsMargins) {
  Node root{.kind = Kind::kColumn, .margins = {10, 10, 10, 10}};
  Node group{.kind = Kind::kColumn, .id = kGroup, .title = "Installation Scope"};
  group.margins = {12, 8, 12, 10};
  group.children.push_back(Node{.kind = Kind::kLabel, .id = kLabel, .text = "Scope"});
  root.children.push_back(group);
  FormLayout fl = ToLayout(root);
  for (int dpi : {96, 144}) {
    SCOPED_TRACE(dpi);
    auto r = Place(fl, {0, 0, Scale(400, dpi), Scale(300, dpi)}, dpi);
    const Rect& g = r[Lid(fl, kGroup)];
    const Rect& l = r[Lid(fl, kLabel)];
    EXPECT_EQ(l.x - g.x, Scale(12 + kGroupFrame, dpi));
    EXPECT_EQ(l.y - g.y, Scale(8 + kGroupTitleTop, dpi));
    EXPECT_EQ(g.x + g.w - (l.x + l.w), Scale(12 + kGroupFrame, dpi));
    // The group does not grow past its content: the label keeps one line
    // (within a pixel: the cap is kept at 96 DPI).
    EXPECT_NEAR(l.h, FakeMeasure(fl)(*FindNode(fl.root, Lid(fl, kLabel)), dpi, 0).h, 1);
    EXPECT_NEAR(g.h, Scale(8 + kGroupTitleTop + 10 + kGroupFrame, dpi) + l.h, 1);
  }
}

// The setup page's shape: a band of fixed height, a scroll area taking the
// rest, a footer band; the scroll area's content at the view's width.
TEST(FormLayoutTest, BandsKeepTheirHeightAndTheScrollAreaTakesTheRest) {
  Node root{.kind = Kind::kColumn};
  Node band{.kind = Kind::kRow, .id = kBand, .fixed_height = 78};
  band.children.push_back(Node{.kind = Kind::kLabel, .text = "Install"});
  Node scroll{.kind = Kind::kScroll, .id = kScroll, .margins = {16, 14, 16, 12}, .spacing = 10};
  for (int i = 0; i < 4; ++i) {
    Node group{.kind = Kind::kColumn, .title = "Group", .margins = {12, 8, 12, 10}};
    Node note{.kind = Kind::kNote, .id = i == 0 ? kNote : 0};
    note.text = std::string(200, 'x');
    note.min = {300, 34};
    group.children.push_back(note);
    scroll.children.push_back(group);
  }
  Node footer{.kind = Kind::kRow, .id = kFooter, .fixed_height = 58};
  footer.children.push_back(Node{.kind = Kind::kStretch});
  footer.children.push_back(Node{.kind = Kind::kButton, .id = kButton, .text = "Install"});
  root.children = {band, scroll, footer};
  FormLayout fl = ToLayout(root);
  ASSERT_EQ(fl.scroll_content.count(Lid(fl, kScroll)), 1u);

  for (int dpi : {96, 144}) {
    SCOPED_TRACE(dpi);
    Rect area{0, 0, Scale(640, dpi), Scale(600, dpi)};
    auto r = Place(fl, area, dpi);
    EXPECT_EQ(r[Lid(fl, kBand)].h, Scale(78, dpi));
    EXPECT_EQ(r[Lid(fl, kFooter)].h, Scale(58, dpi));
    EXPECT_EQ(r[Lid(fl, kFooter)].y + r[Lid(fl, kFooter)].h, area.h);
    const Rect& view = r[Lid(fl, kScroll)];
    EXPECT_EQ(view.y, Scale(78, dpi));
    EXPECT_EQ(view.h, area.h - Scale(78 + 58, dpi));
    EXPECT_EQ(view.w, area.w);
    // A button keeps its own width and height in the footer.
    const Rect& b = r[Lid(fl, kButton)];
    Size text = FakeMeasure(fl)(*FindLayoutNode(fl, Lid(fl, kButton)), dpi, 0);
    EXPECT_EQ(b.w, text.w);
    EXPECT_LE(b.h, text.h + 1);

    // The content keeps the view's width; a low view scrolls over content
    // taller than itself, a tall one gives the content its whole height.
    const dashui::Node& content = fl.scroll_content.at(Lid(fl, kScroll));
    Size low{view.w, Scale(120, dpi)};
    ScrollPlacement p = PlaceScrollContent(content, low, dpi, FakeMeasure(fl));
    const Rect& note = p.rects[Lid(fl, kNote)];
    EXPECT_EQ(note.w, view.w - Scale(16 + 16 + 2 * (12 + kGroupFrame), dpi));
    EXPECT_GT(p.height, low.h);
    for (const auto& [id, rect] : p.rects) EXPECT_LE(rect.y + rect.h, p.height) << id;
    Size tall{view.w, Scale(2000, dpi)};
    EXPECT_EQ(PlaceScrollContent(content, tall, dpi, FakeMeasure(fl)).height, tall.h);
    // A narrower view wraps the notes into more lines.
    EXPECT_GT(PlaceScrollContent(content, {Scale(360, dpi), low.h}, dpi, FakeMeasure(fl)).height,
              p.height);
  }
}

// A dialog's spare height goes to the wrapping message, not to the heading
// or the row of buttons.
TEST(FormLayoutTest, SpareHeightGoesToWhatCanGrow) {
  Node root{.kind = Kind::kColumn, .margins = {16, 16, 16, 14}, .spacing = 12};
  root.children.push_back(Node{
      .kind = Kind::kLabel, .id = kHeading, .text = "Software updates", .font = SegoeUI(14, true)});
  Node note{.kind = Kind::kNote, .id = kNote, .text = "Tavrune Agent is up to date."};
  note.min = {0, 100};
  root.children.push_back(note);
  Node row{.kind = Kind::kRow, .id = kFooter, .spacing = 8};
  row.children.push_back(Node{.kind = Kind::kStretch});
  Node close{.kind = Kind::kButton, .id = kButton, .text = "Close"};
  close.min = {86, 30};
  row.children.push_back(close);
  root.children.push_back(row);
  FormLayout fl = ToLayout(root);
  ASSERT_EQ(fl.fonts.size(), 2u);  // the default and Segoe UI 14 bold
  auto r = Place(fl, {0, 0, 500, 400}, 96);
  const Rect& heading = r[Lid(fl, kHeading)];
  const Rect& message = r[Lid(fl, kNote)];
  const Rect& button = r[Lid(fl, kButton)];
  EXPECT_EQ(heading.h, FakeMeasure(fl)(*FindNode(fl.root, Lid(fl, kHeading)), 96, 0).h);
  EXPECT_EQ(button.h, 30);
  EXPECT_EQ(button.w, 86);
  EXPECT_EQ(button.x + button.w, 500 - 16);
  EXPECT_EQ(button.y + button.h, 400 - 14);
  EXPECT_EQ(message.h, 400 - 16 - 14 - 2 * 12 - heading.h - 30);
}

// In a grid a stretch widens the column: a stretched one-line text box keeps
// its own height while the grid's spare height goes elsewhere.
TEST(FormLayoutTest, AStretchedTextBoxInAGridKeepsItsHeight) {
  Node grid{.kind = Kind::kGrid, .id = kGroup, .columns = 2};
  grid.children.push_back(Node{.kind = Kind::kLabel, .id = kLabel, .text = "Controller URL"});
  grid.children.push_back(Node{.kind = Kind::kEdit, .id = kButton, .min = {0, 28}, .stretch = 1});
  grid.children.push_back(Node{.kind = Kind::kLabel, .text = "Authorization"});
  grid.children.push_back(
      Node{.kind = Kind::kNote, .id = kNote, .text = "Pending", .min = {0, 24}, .stretch = 1});
  Node root{.kind = Kind::kColumn};
  root.children.push_back(grid);
  FormLayout fl = ToLayout(root);
  auto r = Place(fl, {0, 0, 500, 300}, 96);
  const Rect& edit = r[Lid(fl, kButton)];
  EXPECT_EQ(edit.h, 28);
  EXPECT_GT(edit.w, 300);
  EXPECT_GT(r[Lid(fl, kNote)].h, 24);  // the wrapping text takes the spare height
}

}  // namespace
}  // namespace tavrune::dashui::form
