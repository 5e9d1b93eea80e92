// A small declarative layout: vertical and horizontal boxes, grids with
// column spans, spacers and leaves (widgets) with minimum, maximum and fixed
// sizes and stretch factors. Sizes, margins and spacing are given at 96 DPI;
// Layout scales them to the DPI it is given and returns a rectangle for
// every node that carries an id. Pure: text sizes come from the measurer.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavrune::dashui {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

struct Size {
  int w = 0, h = 0;
  bool operator==(const Size&) const = default;
};

struct Margins {
  int left = 0, top = 0, right = 0, bottom = 0;
};

inline constexpr int kUnbounded = 1 << 24;

enum class NodeKind { kVBox, kHBox, kGrid, kSpacer, kLeaf };

struct Node {
  NodeKind kind = NodeKind::kLeaf;
  int id = -1;  // the widget or panel this node places; -1: none
  Margins margins;
  int spacing = 0;
  int columns = 1;      // grids
  int column_span = 1;  // a grid's child
  Size min;
  Size max{kUnbounded, kUnbounded};
  int stretch = 0;
  bool hidden = false;  // takes no space; a grid keeps the cells of the others
  // Leaves with text: the measurer gets the node (font and text are the
  // caller's own codes); a wrapping leaf's height follows its width.
  int font = -1;
  std::string text;
  bool wrap = false;
  bool elide = false;  // a one-line text that may be cut: its width asks for nothing
  std::vector<Node> children;
};

// The size of a leaf's content in pixels at `dpi`; `wrap_width` > 0 asks for
// the height of a wrapping text at that width.
using Measurer = std::function<Size(const Node& leaf, int dpi, int wrap_width)>;

// A value at 96 DPI scaled to `dpi`, rounded.
int Scale(int value, int dpi);

// The smallest size the tree can take at `dpi`.
Size MinimumSize(const Node& root, int dpi, const Measurer& measure);

// The smallest size the tree can take at `dpi` when it is `width` pixels
// wide (its wrapping texts wrap at that width).
Size MinimumSizeAt(const Node& root, int width, int dpi, const Measurer& measure);

// Places the tree into `area` (pixels): the rectangle of every node with an
// id, hidden ones left out.
std::map<int, Rect> Layout(const Node& root, Rect area, int dpi, const Measurer& measure);

// Finds the node with `id` (nullptr when there is none).
Node* FindNode(Node& root, int id);

}  // namespace tavrune::dashui
