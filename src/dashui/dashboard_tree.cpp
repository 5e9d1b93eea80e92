/*
 * Builds the dashboard's layout as a Node tree from small constructors and maps each Font to a
 * point size and boldness. Each DashboardTree call returns a new root column of a 54-high header,
 * a status card 92 to 96 high and a four-column grid of tiles. Tile captions and spans come from
 * kTiles, and tile widget ids are offsets from kFirstTile, kFirstCaption and kFirstValue. The
 * argument affects only the hidden flag of the APM tiles.
 */
#include "dashui/dashboard_tree.h"

#include <utility>

#include "base/version.h"

namespace tavrune::dashui {
namespace {

Node Box(NodeKind kind, int id, Margins m, int spacing, std::vector<Node> children) {
  Node n;
  n.kind = kind;
  n.id = id;
  n.margins = m;
  n.spacing = spacing;
  n.children = std::move(children);
  return n;
}

Node Label(int id, Font font, std::string text) {
  Node n;
  n.id = id;
  n.font = font;
  n.text = std::move(text);
  return n;
}

Node Elided(int id, Font font, std::string text) {
  Node n = Label(id, font, std::move(text));
  n.elide = true;
  return n;
}

Node Spacer() {
  Node n;
  n.kind = NodeKind::kSpacer;
  return n;
}

// Equal min and max pin the size, such as the 44 by 44 logo.
Node Fixed(int id, int w, int h) {
  Node n;
  n.id = id;
  n.min = n.max = {w, h};
  return n;
}

// Only the minimum is set, so a button may grow beyond it.
Node Button(int id, std::string text, int w, int h) {
  Node n = Label(id, kFontBody, std::move(text));
  n.min = {w, h};
  return n;
}

}  // namespace

FontSpec FontOf(Font f) {
  switch (f) {
    case kFontProduct:
      return {14, true};
    case kFontVersion:
      return {9, true};
    case kFontStatus:
      return {10, true};
    case kFontConnection:
      return {10, false};
    case kFontHost:
      return {12, true};
    case kFontProfile:
      return {10, true};
    case kFontCaption:
      return {8, false};
    case kFontValue:
      return {9, true};
    case kFontBody:
    // kFontBody, kFontCount and any value outside the enum fall through to 9-point regular.
    case kFontCount:
      break;
  }
  return {9, false};
}

// The order must follow the kTile indices. The two span-2 tiles make 16 cells from 14 tiles, which
// fill four rows of four columns.
const std::array<TileSpec, kTileCount> kTiles = {{
    {"Agent ID", 1},
    {"Controller", 1},
    {"Version", 1},
    {"Updates", 1},
    {"Policy", 1},
    {"Service", 1},
    {"Queue", 1},
    {"Collection", 1},
    {"Server collectors", 2},
    {"Collector health", 2},
    {"Local APM", 1},
    {"APM activity", 1},
    {"Ingest endpoint", 1},
    {"Appliance APM", 1},
}};

Node DashboardTree(bool apm_tiles_visible) {
  Node title_row =
      Box(NodeKind::kHBox, kTitleRow, {}, 8,
          {Label(kProductName, kFontProduct, "Tavrune Agent"),
           Label(kVersionLabel, kFontVersion, std::string("v") + kAgentVersion), Spacer()});
  Node status_row = Box(
      NodeKind::kHBox, kStatusRow, {}, 8,
      {Label(kTopStatus, kFontStatus, "Checking agent"), Label(kTopSeparator, kFontConnection, "|"),
       Label(kTopConnection, kFontConnection, "Controller pending"), Spacer()});
  Node title_block = Box(NodeKind::kVBox, kTitleBlock, {2, 3, 0, 1}, 3, {title_row, status_row});
  title_block.stretch = 1;
  Node buttons =
      Box(NodeKind::kHBox, kButtonRow, {0, 6, 0, 0}, 5,
          {Button(kRefreshButton, "Refresh", 68, 28), Button(kUpdateButton, "Updates", 72, 28),
           Button(kLogsButton, "Logs", 56, 28), Button(kSettingsButton, "Settings", 72, 28)});
  Node header = Box(NodeKind::kHBox, kHeader, {2, 2, 2, 2}, 10,
                    {Fixed(kLogo, 44, 44), title_block, Spacer(), buttons});
  // Pinning the height keeps the header at 54, above the 48 that the 44-high logo and its 2 and 2
  // margins need.
  header.min.h = header.max.h = 54;

  Node profile = Label(kProfileLine, kFontProfile, "Server monitoring");
  profile.wrap = true;
  // A minimum width keeps the wrapping profile line from collapsing to a very narrow column.
  profile.min.w = 320;
  Node column = Box(NodeKind::kVBox, kTextColumn, {0, 2, 0, 0}, 6,
                    {Elided(kHostName, kFontHost, "Windows host"), profile,
                     Elided(kActionStatus, kFontBody, "Agent status is loading.")});
  column.stretch = 1;
  Node card = Box(NodeKind::kHBox, kStatusCard, {14, 11, 14, 11}, 14,
                  {Fixed(kStatusBadge, 48, 48), column});
  card.min.h = 92;
  card.max.h = 96;

  std::vector<Node> tiles;
  for (int i = 0; i < kTileCount; ++i) {
    // Tile i uses ids kFirstTile + i, kFirstCaption + i and kFirstValue + i. For example, Local
    // APM at index 10 has caption id kFirstCaption + 10, and every value starts as "-".
    Node tile = Box(NodeKind::kVBox, kFirstTile + i, {9, 7, 9, 7}, 3,
                    {Label(kFirstCaption + i, kFontCaption, std::string(kTiles[i].caption)),
                     Elided(kFirstValue + i, kFontValue, "-"), Spacer()});
    tile.min = {150, 54};
    tile.stretch = 1;
    tile.column_span = kTiles[i].span;
    // Only tiles 10 to 13 can be hidden, and only when the argument is false.
    tile.hidden = i >= kFirstAPMTile && !apm_tiles_visible;
    tiles.push_back(std::move(tile));
  }
  Node grid = Box(NodeKind::kGrid, kDetailsGrid, {12, 12, 12, 12}, 8, std::move(tiles));
  grid.columns = 4;
  grid.stretch = 1;

  return Box(NodeKind::kVBox, kRoot, {12, 10, 12, 12}, 8, {header, card, grid});
}

}  // namespace tavrune::dashui
