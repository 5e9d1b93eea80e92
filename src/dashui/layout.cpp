/*
 * Computes minimum sizes and rectangles for a tree of vertical and horizontal boxes, grids,
 * spacers and leaves. Node sizes, margins and spacing are in 96-DPI units and are scaled with
 * Scale wherever they are used; text is measured only through the Measurer carried in Ctx. MinOf
 * works out a node's minimum bottom-up, optionally at a known width so wrapped text gets the right
 * height. Place works top-down, measuring each child with MinOf and sharing the leftover space
 * along the main axis with Distribute. Grids are sized twice: column widths first, then row
 * heights at those widths. Results are keyed by node id.
 */
#include "dashui/layout.h"

#include <algorithm>

namespace tavrune::dashui {
namespace {

struct Ctx {
  int dpi;
  const Measurer& measure;
};

int Sc(int v, int dpi) {
  // Values at or above kUnbounded stay kUnbounded instead of being scaled into a finite number.
  return v >= kUnbounded ? kUnbounded : Scale(v, dpi);
}

Size ScaledMin(const Node& n, int dpi) {
  return {Sc(n.min.w, dpi), Sc(n.min.h, dpi)};
}
Size ScaledMax(const Node& n, int dpi) {
  return {Sc(n.max.w, dpi), Sc(n.max.h, dpi)};
}

int Clamp(int v, int lo, int hi) {
  // When hi is below lo, lo wins: Clamp(5, 10, 3) and Clamp(20, 10, 3) both give 10.
  return std::max(lo, std::min(v, std::max(lo, hi)));
}

// A cell of a grid: its row, first column and span.
struct Cell {
  const Node* node;
  int row, col, span;
};

// Lays children out in row-major order, wrapping when a span does not fit: with 2 columns, spans
// 1, 2, 1 land at (0,0), (1,0), (2,0). Hidden children still take their cell.
std::vector<Cell> Cells(const Node& grid) {
  std::vector<Cell> cells;
  int cols = std::max(1, grid.columns);
  int row = 0, col = 0;
  for (const Node& c : grid.children) {
    int span = Clamp(c.column_span, 1, cols);
    if (col + span > cols) {
      ++row;
      col = 0;
    }
    cells.push_back({&c, row, col, span});
    col += span;
    if (col >= cols) {
      ++row;
      col = 0;
    }
  }
  return cells;
}

Size MinOf(const Node& n, const Ctx& cx, int width);

struct Item {
  int min, max, stretch;
  bool spacer;
};

// Sizes along one axis: every item its minimum, then the space left over
// shared by stretch factor (spacers when no item stretches, all items when
// there is no spacer either), never above an item's maximum.
std::vector<int> Distribute(const std::vector<Item>& items, int extent) {
  std::vector<int> sizes;
  int used = 0;
  for (const Item& it : items) {
    sizes.push_back(it.min);
    used += it.min;
  }
  int extra = extent - used;
  // When space is short every item keeps its minimum, and the sizes may sum past extent.
  if (extra <= 0 || items.empty()) return sizes;
  bool any_stretch = false, any_spacer = false;
  for (const Item& it : items) {
    any_stretch = any_stretch || it.stretch > 0;
    any_spacer = any_spacer || it.spacer;
  }
  std::vector<int> weight;
  for (const Item& it : items) {
    // Stretch factors decide the weights; without any, only spacers get weight 1; without spacers
    // either, every item does.
    weight.push_back(any_stretch ? it.stretch : any_spacer ? (it.spacer ? 1 : 0) : 1);
  }
  // Space is shared in rounds, because an item capped at its max returns the rest to the pool. For
  // example, with extra 10, two weights of 1 and room 2 on the first, round one gives 2 and 5;
  // round two gives the remaining 3 to the second.
  while (extra > 0) {
    long total = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (weight[i] > 0 && sizes[i] < items[i].max) total += weight[i];
    }
    if (total == 0) break;
    int given = 0;
    int last = -1;
    for (size_t i = 0; i < items.size(); ++i) {
      if (weight[i] <= 0 || sizes[i] >= items[i].max) continue;
      // Multiplied in long so that extra times weight does not overflow int.
      int share = static_cast<int>(static_cast<long>(extra) * weight[i] / total);
      share = std::min(share, items[i].max - sizes[i]);
      sizes[i] += share;
      given += share;
      last = static_cast<int>(i);
    }
    if (given == 0) {
      // Rounding left a few pixels: the last growing item takes them.
      int room = items[last].max - sizes[last];
      int share = std::min(extra, room);
      sizes[last] += share;
      given = share;
      if (given == 0) break;
    }
    extra -= given;
  }
  return sizes;
}

bool IsBox(const Node& n) {
  return n.kind == NodeKind::kVBox || n.kind == NodeKind::kHBox;
}

// Hidden children take neither room nor spacing in boxes.
std::vector<const Node*> Visible(const Node& n) {
  std::vector<const Node*> out;
  for (const Node& c : n.children) {
    if (!c.hidden) out.push_back(&c);
  }
  return out;
}

// Column widths and row heights of a grid at their minimum (width < 0: the
// widths are not known yet).
struct GridMins {
  std::vector<int> cols, rows;
  std::vector<bool> row_used;
};

GridMins GridMinimum(const Node& g, const Ctx& cx, const std::vector<int>* widths) {
  int ncols = std::max(1, g.columns);
  int sp = Scale(g.spacing, cx.dpi);
  auto cells = Cells(g);
  int nrows = cells.empty() ? 0 : cells.back().row + 1;
  GridMins m{std::vector<int>(ncols, 0), std::vector<int>(nrows, 0),
             std::vector<bool>(nrows, false)};
  auto span_width = [&](const std::vector<int>& cols, const Cell& c) {
    int w = 0;
    for (int i = c.col; i < c.col + c.span; ++i) w += cols[i];
    return w + sp * (c.span - 1);
  };
  // Pass 0 sizes columns from single-span cells; pass 1 then widens only where a spanning cell
  // needs more than its columns already give.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Cell& c : cells) {
      if (c.node->hidden || (pass == 0) != (c.span == 1)) continue;
      // At width -1 a wrapping leaf asks for its min width rather than its full text width.
      int need = MinOf(*c.node, cx, -1).w;
      int have = span_width(m.cols, c);
      for (int i = 0; need > have && i < c.span; ++i) {
        // The shortfall is spread with rounding up, e.g. 10 over 3 columns gives 4, 3, 3.
        int add = (need - have + (c.span - i) - 1) / (c.span - i);
        m.cols[c.col + i] += add;
        have += add;
      }
    }
  }
  // Row heights use the final widths when they are known, so wrapped text in a cell gets enough
  // lines.
  const std::vector<int>& cols = widths ? *widths : m.cols;
  for (const Cell& c : cells) {
    if (c.node->hidden) continue;
    // A row holding only hidden cells stays unused and later takes no height or spacing.
    m.row_used[c.row] = true;
    m.rows[c.row] = std::max(m.rows[c.row], MinOf(*c.node, cx, span_width(cols, c)).h);
  }
  return m;
}

int SumWithSpacing(const std::vector<int>& v, const std::vector<bool>* used, int sp) {
  int sum = 0, n = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (used && !(*used)[i]) continue;
    sum += v[i];
    ++n;
  }
  // Spacing goes only between counted entries, e.g. 3 used rows with spacing 8 add 16.
  return sum + (n > 1 ? sp * (n - 1) : 0);
}

// width > 0 is the outer width the node will get; -1 means it is not known yet.
Size MinOf(const Node& n, const Ctx& cx, int width) {
  Size lo = ScaledMin(n, cx.dpi);
  Size hi = ScaledMax(n, cx.dpi);
  Size content;
  int ml = Scale(n.margins.left, cx.dpi), mr = Scale(n.margins.right, cx.dpi);
  int mt = Scale(n.margins.top, cx.dpi), mb = Scale(n.margins.bottom, cx.dpi);
  int sp = Scale(n.spacing, cx.dpi);
  switch (n.kind) {
    case NodeKind::kSpacer:
      break;
    case NodeKind::kLeaf:
      if (n.font >= 0) {
        if (n.wrap) {
          // The wrap width is the given width clamped to the node's own limits, or its min width
          // when none is given.
          int w = width > 0 ? Clamp(width, lo.w, hi.w) : lo.w;
          if (w > 0) {
            content = cx.measure(n, cx.dpi, w);
            // A wrapping leaf asks only for its min width, so the line breaks follow whatever
            // width it receives.
            content.w = lo.w > 0 ? lo.w : content.w;
          } else {
            // No width known yet: one line high, asking for no width (not
            // one word a line); its height at the width it gets comes with
            // the placement.
            content = {0, cx.measure(n, cx.dpi, 0).h};
          }
        } else {
          content = cx.measure(n, cx.dpi, 0);
          if (n.elide) content.w = 0;
        }
      }
      break;
    case NodeKind::kVBox: {
      // Children are measured at the inner width so their wrapped heights match what they will
      // get.
      int inner = width > 0 ? Clamp(width, lo.w, hi.w) - ml - mr : -1;
      auto kids = Visible(n);
      for (const Node* c : kids) {
        Size s = MinOf(*c, cx, inner);
        content.w = std::max(content.w, s.w);
        content.h += s.h;
      }
      if (kids.size() > 1) content.h += sp * static_cast<int>(kids.size() - 1);
      content.w += ml + mr;
      content.h += mt + mb;
      break;
    }
    case NodeKind::kHBox: {
      auto kids = Visible(n);
      std::vector<int> widths;
      for (const Node* c : kids) {
        Size s = MinOf(*c, cx, -1);
        widths.push_back(s.w);
        content.w += s.w;
      }
      if (kids.size() > 1) content.w += sp * static_cast<int>(kids.size() - 1);
      // Heights at the widths the children get.
      std::vector<int> given = widths;
      if (width > 0) {
        std::vector<Item> items;
        for (size_t i = 0; i < kids.size(); ++i) {
          items.push_back({widths[i], ScaledMax(*kids[i], cx.dpi).w, kids[i]->stretch,
                           kids[i]->kind == NodeKind::kSpacer});
        }
        int inner = Clamp(width, lo.w, hi.w) - ml - mr -
                    (kids.size() > 1 ? sp * static_cast<int>(kids.size() - 1) : 0);
        given = Distribute(items, inner);
      }
      for (size_t i = 0; i < kids.size(); ++i) {
        content.h = std::max(content.h, MinOf(*kids[i], cx, given[i]).h);
      }
      content.w += ml + mr;
      content.h += mt + mb;
      break;
    }
    case NodeKind::kGrid: {
      GridMins m = GridMinimum(n, cx, nullptr);
      content.w = SumWithSpacing(m.cols, nullptr, sp) + ml + mr;
      content.h = SumWithSpacing(m.rows, &m.row_used, sp) + mt + mb;
      break;
    }
  }
  // The content is clamped into the node's own scaled limits; when they conflict, min wins.
  return {Clamp(content.w, lo.w, hi.w), Clamp(content.h, lo.h, hi.h)};
}

void Place(const Node& n, Rect r, const Ctx& cx, std::map<int, Rect>& out);

// Places a child inside the cell `cell`: as large as the cell allows up to
// its maximum, centred where the maximum is smaller.
void PlaceInCell(const Node& c, Rect cell, const Ctx& cx, std::map<int, Rect>& out) {
  Size hi = ScaledMax(c, cx.dpi);
  Size lo = ScaledMin(c, cx.dpi);
  int w = Clamp(cell.w, lo.w, hi.w);
  int h = Clamp(cell.h, lo.h, hi.h);
  if (w > cell.w) w = std::max(cell.w, lo.w);
  // A child narrower or lower than its cell is centred; an oversized one starts at the cell's
  // corner.
  Rect r{cell.x + std::max(0, (cell.w - w) / 2), cell.y + std::max(0, (cell.h - h) / 2), w, h};
  Place(c, r, cx, out);
}

void Place(const Node& n, Rect r, const Ctx& cx, std::map<int, Rect>& out) {
  // Only nodes with a non-negative id are reported; the rest are still laid out.
  if (n.id >= 0) out[n.id] = r;
  Rect in{r.x + Scale(n.margins.left, cx.dpi), r.y + Scale(n.margins.top, cx.dpi),
          r.w - Scale(n.margins.left, cx.dpi) - Scale(n.margins.right, cx.dpi),
          r.h - Scale(n.margins.top, cx.dpi) - Scale(n.margins.bottom, cx.dpi)};
  int sp = Scale(n.spacing, cx.dpi);
  if (IsBox(n)) {
    bool vertical = n.kind == NodeKind::kVBox;
    auto kids = Visible(n);
    std::vector<Item> items;
    for (const Node* c : kids) {
      // Vertical boxes measure children at the inner width so that wrapped heights match; rows
      // pass -1 because the widths are still being shared.
      Size s = MinOf(*c, cx, vertical ? in.w : -1);
      Size hi = ScaledMax(*c, cx.dpi);
      items.push_back(
          {vertical ? s.h : s.w, vertical ? hi.h : hi.w, c->stretch, c->kind == NodeKind::kSpacer});
    }
    int gaps = kids.size() > 1 ? sp * static_cast<int>(kids.size() - 1) : 0;
    auto sizes = Distribute(items, (vertical ? in.h : in.w) - gaps);
    int pos = vertical ? in.y : in.x;
    for (size_t i = 0; i < kids.size(); ++i) {
      Rect cell = vertical ? Rect{in.x, pos, in.w, sizes[i]} : Rect{pos, in.y, sizes[i], in.h};
      if (vertical) {
        // The main axis is settled; only the width may centre.
        Size hi = ScaledMax(*kids[i], cx.dpi), lo = ScaledMin(*kids[i], cx.dpi);
        int w = Clamp(cell.w, lo.w, hi.w);
        // The cell's height is kept as distributed; a child with a smaller max width is centred
        // across.
        Place(*kids[i], {cell.x + std::max(0, (cell.w - w) / 2), cell.y, w, cell.h}, cx, out);
      } else {
        Size hi = ScaledMax(*kids[i], cx.dpi), lo = ScaledMin(*kids[i], cx.dpi);
        int h = Clamp(cell.h, lo.h, hi.h);
        Place(*kids[i], {cell.x, cell.y + std::max(0, (cell.h - h) / 2), cell.w, h}, cx, out);
      }
      pos += sizes[i] + sp;
    }
  } else if (n.kind == NodeKind::kGrid) {
    int ncols = std::max(1, n.columns);
    GridMins m = GridMinimum(n, cx, nullptr);
    auto cells = Cells(n);
    std::vector<Item> col_items;
    std::vector<int> col_stretch(ncols, 0);
    // A column's stretch is the largest of the stretches of all cells covering it, hidden or not.
    for (const Cell& c : cells) {
      for (int i = c.col; i < c.col + c.span; ++i) {
        col_stretch[i] = std::max(col_stretch[i], c.node->stretch);
      }
    }
    for (int i = 0; i < ncols; ++i)
      col_items.push_back({m.cols[i], kUnbounded, col_stretch[i], false});
    auto widths = Distribute(col_items, in.w - sp * (ncols - 1));
    // Row heights are recomputed at the widths just handed out.
    m = GridMinimum(n, cx, &widths);
    std::vector<Item> row_items;
    std::vector<int> row_stretch(m.rows.size(), 0);
    int used_rows = 0;
    for (const Cell& c : cells) {
      if (!c.node->hidden) row_stretch[c.row] = std::max(row_stretch[c.row], c.node->stretch);
    }
    for (size_t i = 0; i < m.rows.size(); ++i) {
      if (m.row_used[i]) ++used_rows;
      row_items.push_back(
          {m.rows[i], m.row_used[i] ? kUnbounded : 0, m.row_used[i] ? row_stretch[i] : 0, false});
    }
    auto heights = Distribute(row_items, in.h - (used_rows > 1 ? sp * (used_rows - 1) : 0));
    std::vector<int> col_x(ncols), row_y(m.rows.size());
    for (int i = 0, x = in.x; i < ncols; ++i) {
      col_x[i] = x;
      x += widths[i] + sp;
    }
    for (size_t i = 0, y = in.y; i < m.rows.size(); ++i) {
      row_y[i] = static_cast<int>(y);
      // Unused rows do not advance y, so no spacing is left for them.
      if (m.row_used[i]) y += heights[i] + sp;
    }
    for (const Cell& c : cells) {
      if (c.node->hidden) continue;
      int w = 0;
      for (int i = c.col; i < c.col + c.span; ++i) w += widths[i];
      w += sp * (c.span - 1);
      PlaceInCell(*c.node, {col_x[c.col], row_y[c.row], w, heights[c.row]}, cx, out);
    }
  }
}

}  // namespace

int Scale(int value, int dpi) {
  long long v = static_cast<long long>(value) * dpi;
  // Rounds half away from zero: Scale(1, 144) = 2, Scale(-1, 144) = -2, Scale(10, 144) = 15.
  return static_cast<int>(v >= 0 ? (v + 48) / 96 : -((-v + 48) / 96));
}

Size MinimumSize(const Node& root, int dpi, const Measurer& measure) {
  Ctx cx{dpi, measure};
  return MinOf(root, cx, -1);
}

// Like MinimumSize, but at a known outer width, so wrapped text reports its real height.
Size MinimumSizeAt(const Node& root, int width, int dpi, const Measurer& measure) {
  Ctx cx{dpi, measure};
  return MinOf(root, cx, width);
}

std::map<int, Rect> Layout(const Node& root, Rect area, int dpi, const Measurer& measure) {
  Ctx cx{dpi, measure};
  std::map<int, Rect> out;
  // The root is placed at exactly area, whatever its own min and max.
  Place(root, area, cx, out);
  return out;
}

Node* FindNode(Node& root, int id) {
  // Preorder search returning the first match, so with duplicate ids the one nearer the root or
  // earlier wins.
  if (root.id == id) return &root;
  for (Node& c : root.children) {
    if (Node* n = FindNode(c, id)) return n;
  }
  return nullptr;
}

}  // namespace tavrune::dashui
