// How a form's tree becomes the portable Layout's tree: containers become
// boxes and grids (a group box's title and frame add to its margins), bands
// get their fixed height, a scroll area becomes a leaf of the window's tree
// with its content as a tree of its own, laid out at the view's width.
// Controls whose height is their content's (labels, buttons, check boxes,
// one-line text boxes, progress bars) never take spare height; notes,
// multi-line text boxes, scroll areas and the containers holding them do,
// unless a container is aligned to the top left.
// Pure: text sizes come from the measurer, whose leaves carry the layout id
// (`id`) and the font index (`font`) given here.
#pragma once

#include <map>
#include <vector>

#include "dashui/form.h"
#include "dashui/layout.h"

namespace tavrune::dashui::form {

// What a group box's frame takes around its content, at 96 DPI: the title
// above, the frame line on the other sides.
inline constexpr int kGroupTitleTop = 18;
inline constexpr int kGroupFrame = 2;

// Sizes of controls that the form description leaves open, at 96 DPI.
inline constexpr int kProgressHeight = 16;

struct LayoutItem {
  const Node* node = nullptr;
  int parent = -1;   // layout id of the container holding it; -1 for the root
  int surface = -1;  // -1: the window; else the layout id of its scroll area
  int font = -1;     // index into FormLayout::fonts; -1: no text to measure
  bool grows = false;
};

struct FormLayout {
  dashui::Node root;                           // the window's tree
  std::map<int, dashui::Node> scroll_content;  // scroll area's layout id -> its content
  std::vector<LayoutItem> items;               // by layout id: depth first, the root 0
  std::vector<FontFace> fonts;                 // index 0: the toolkit's default
};

// Converts `root`, which must outlive the result.
FormLayout ToLayout(const Node& root);

// The layout node of a layout id (in the window's tree or a scroll
// content); nullptr when there is none.
dashui::Node* FindLayoutNode(FormLayout& layout, int id);

// Caps the size of the nodes that do not grow at what their content needs
// at `dpi` (height; a button's width too), so that spare room goes to the
// others. Works on `tree`, a copy of one of `layout`'s trees.
void Settle(dashui::Node& tree, const FormLayout& layout, int dpi, const Measurer& measure);

// A scroll area's content at the view's width: its rectangles (view
// coordinates before scrolling) and its height, at least the view's.
struct ScrollPlacement {
  std::map<int, Rect> rects;
  int height = 0;
};
ScrollPlacement PlaceScrollContent(const dashui::Node& content, Size view, int dpi,
                                   const Measurer& measure);

}  // namespace tavrune::dashui::form
