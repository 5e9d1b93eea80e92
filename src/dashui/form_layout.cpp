/*
 * Turns a form tree into the portable layout tree, recording for each converted node a LayoutItem
 * (form node, parent, surface, font index, whether it grows), indexed by layout id in depth-first
 * order. A scroll area becomes a leaf in its enclosing tree, and its children become a separate
 * tree stored in scroll_content under the scroll's id. Text faces are collected once each into the
 * shared font list. A caller copies a tree from ToLayout and runs Settle on it, which caps
 * non-growing nodes at their measured content so Layout gives spare room to the rest. Scroll
 * content is placed separately with PlaceScrollContent at the view's width.
 */
#include "dashui/form_layout.h"

#include <algorithm>

namespace tavrune::dashui::form {
namespace {

// Whether a node takes spare height in a column.
bool Grows(const Node& n, Kind parent_kind) {
  // A fixed height wins over everything else: such a node never takes spare height, whatever its
  // kind or stretch.
  if (n.fixed_height > 0) return false;
  // A stretch is a share of the parent's axis: height only in a column (in
  // a grid it widens the column).
  if (n.stretch > 0 && (parent_kind == Kind::kColumn || parent_kind == Kind::kScroll)) return true;
  switch (n.kind) {
    case Kind::kNote:
    case Kind::kTextBox:
    case Kind::kScroll:
      return true;
    case Kind::kStretch:
      // A spacer takes height in a column, scroll or grid, but in a row it only takes width.
      return parent_kind != Kind::kRow;
    case Kind::kColumn:
    case Kind::kGrid:
    case Kind::kRow:
      // Aligned to the top left, the children keep their own sizes.
      if (n.align_top_left) return false;
      for (const Node& c : n.children) {
        if (n.kind == Kind::kRow && c.kind == Kind::kStretch) continue;
        if (Grows(c, n.kind)) return true;
      }
      return false;
    default:
      // Images, progress bars, labels, check boxes, radios, buttons and one-line edits keep their
      // content's height.
      return false;
  }
}

// Builds the layout tree and fills the FormLayout it is given in one recursive pass; it holds no
// state besides that reference.
class Converter {
 public:
  // Font 0 is a default-constructed face, so FontIndex maps a form node with the default font to
  // index 0.
  explicit Converter(FormLayout& out) : out_(out) { out_.fonts.push_back(FontFace{}); }

  dashui::Node Convert(const Node& n, int parent, int surface, Kind parent_kind) {
    // The id is taken before the children are converted, so ids run in preorder and the root gets
    // 0 when the output starts empty.
    int id = static_cast<int>(out_.items.size());
    // Recursion below may reallocate items, which is why later steps index out_.items[id] again
    // rather than keeping a reference.
    out_.items.push_back({&n, parent, surface, -1, Grows(n, parent_kind)});
    dashui::Node l;
    l.id = id;
    l.min = n.min;
    l.stretch = n.stretch;
    l.hidden = !n.visible;
    // Pinning both min and max height makes the band exactly this tall, scaled, in any box.
    if (n.fixed_height > 0) l.min.h = l.max.h = n.fixed_height;
    switch (n.kind) {
      case Kind::kColumn:
      case Kind::kRow:
      case Kind::kGrid:
        l.kind = n.kind == Kind::kColumn ? NodeKind::kVBox
                 : n.kind == Kind::kRow  ? NodeKind::kHBox
                                         : NodeKind::kGrid;
        l.columns = n.columns;
        l.margins = n.margins;
        l.spacing = n.spacing;
        // A titled group gets room for its frame, e.g. margins {12, 8, 12, 10} become left 14, top
        // 26, right 14, bottom 12.
        if (!n.title.empty()) {
          l.margins.top += kGroupTitleTop;
          l.margins.left += kGroupFrame;
          l.margins.right += kGroupFrame;
          l.margins.bottom += kGroupFrame;
        }
        for (const Node& c : n.children) l.children.push_back(Convert(c, id, surface, n.kind));
        // The trailing spacer soaks up the spare room, because Distribute gives extra to spacers
        // when no child stretches, so the children stay at the top left.
        if (n.align_top_left && n.kind != Kind::kGrid) l.children.push_back(Spacer());
        break;
      case Kind::kScroll: {
        l.kind = NodeKind::kLeaf;
        dashui::Node content;
        content.kind = NodeKind::kVBox;
        content.margins = n.margins;
        content.spacing = n.spacing;
        // Children of a scroll record the scroll's id as both parent and surface, since they live
        // in its own tree.
        for (const Node& c : n.children) content.children.push_back(Convert(c, id, id, n.kind));
        if (n.align_top_left) content.children.push_back(Spacer());
        out_.scroll_content[id] = std::move(content);
        break;
      }
      case Kind::kStretch:
        l.kind = NodeKind::kSpacer;
        break;
      case Kind::kImage:
        l.kind = NodeKind::kLeaf;
        // Setting max to min keeps an image at exactly its given size; the box centres it in any
        // larger cell.
        l.max = l.min;
        break;
      case Kind::kProgress:
        l.kind = NodeKind::kLeaf;
        // A progress bar is at least kProgressHeight tall at 96 DPI, even when the form gives a
        // smaller minimum.
        l.min.h = std::max(l.min.h, kProgressHeight);
        break;
      case Kind::kEdit:
      case Kind::kTextBox:
        // One line of the font; the content asks for no width.
        l.kind = NodeKind::kLeaf;
        l.font = out_.items[id].font = FontIndex(n.font);
        l.elide = true;
        break;
      case Kind::kLabel:
      case Kind::kNote:
      case Kind::kCheck:
      case Kind::kRadio:
      case Kind::kButton:
        l.kind = NodeKind::kLeaf;
        l.font = out_.items[id].font = FontIndex(n.font);
        l.text = n.text;
        // Only notes wrap; other text controls are measured as one line.
        l.wrap = n.kind == Kind::kNote;
        break;
    }
    return l;
  }

 private:
  static dashui::Node Spacer() {
    dashui::Node s;
    s.kind = NodeKind::kSpacer;
    return s;
  }
  // Linear search by equality; new faces are appended, so an index once returned stays valid.
  int FontIndex(const FontFace& f) {
    for (size_t i = 0; i < out_.fonts.size(); ++i) {
      if (out_.fonts[i] == f) return static_cast<int>(i);
    }
    out_.fonts.push_back(f);
    return static_cast<int>(out_.fonts.size() - 1);
  }

  FormLayout& out_;
};

// The smallest value at 96 DPI that scales to at least `px` at `dpi`.
int Unscale(int px, int dpi) {
  // Rounds up, so Scale of the result reaches px: 30 px at 144 DPI gives (2880 + 143) / 144 = 20,
  // and Scale(20, 144) = 30.
  return static_cast<int>((static_cast<long long>(px) * 96 + dpi - 1) / dpi);
}

}  // namespace

FormLayout ToLayout(const Node& root) {
  FormLayout out;
  Converter c(out);
  // The root is judged as a column child, so a stretched root grows.
  out.root = c.Convert(root, -1, -1, Kind::kColumn);
  return out;
}

dashui::Node* FindLayoutNode(FormLayout& layout, int id) {
  if (dashui::Node* n = FindNode(layout.root, id)) return n;
  // The window's tree is searched first, then each scroll content in ascending scroll id.
  for (auto& [scroll, content] : layout.scroll_content) {
    if (dashui::Node* n = FindNode(content, id)) return n;
  }
  return nullptr;
}

void Settle(dashui::Node& tree, const FormLayout& layout, int dpi, const Measurer& measure) {
  // Children are capped before their parent, but the parent's MinimumSize reads the children's
  // min, not their new max.
  for (dashui::Node& c : tree.children) Settle(c, layout, dpi, measure);
  // Nodes whose id has no item, such as spacers added during conversion, are left as they are.
  if (tree.id < 0 || tree.id >= static_cast<int>(layout.items.size())) return;
  const LayoutItem& item = layout.items[tree.id];
  if (item.grows || tree.kind == NodeKind::kSpacer || item.node->fixed_height > 0) return;
  // A scroll area's size is its own minimum, and an image already has max equal to min.
  if (item.node->kind == Kind::kScroll || item.node->kind == Kind::kImage) return;
  Size need = MinimumSize(tree, dpi, measure);
  // need is in pixels at dpi; Unscale turns it back into 96-DPI units, because Layout scales max
  // again, and the cap never falls below min.
  tree.max.h = std::max(tree.min.h, Unscale(need.h, dpi));
  // An unstretched button also keeps its text width, so in a footer row a spacer takes the rest.
  if (item.node->kind == Kind::kButton && tree.stretch == 0) {
    tree.max.w = std::max(tree.min.w, Unscale(need.w, dpi));
  }
}

ScrollPlacement PlaceScrollContent(const dashui::Node& content, Size view, int dpi,
                                   const Measurer& measure) {
  ScrollPlacement out;
  // Measured at the view's width so wrapping notes get their line count; the height is never below
  // the view's.
  out.height = std::max(view.h, MinimumSizeAt(content, view.w, dpi, measure).h);
  // Placed from the origin, so rectangles are relative to the content's top, before scrolling.
  out.rects = Layout(content, {0, 0, view.w, out.height}, dpi, measure);
  return out;
}

}  // namespace tavrune::dashui::form
