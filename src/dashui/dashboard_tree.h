// The dashboard window's widgets, fonts, palette and layout tree: a header
// row (brand mark, product name and version, health and connection line,
// four buttons), a status card (badge, host name, profile, summary) and a
// grid of fourteen caption-and-value tiles.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "dashui/layout.h"

namespace tavrune::dashui {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kColorPage{0xF6, 0xF8, 0xFB};
inline constexpr Rgb kColorSurface{0xFF, 0xFF, 0xFF};
inline constexpr Rgb kColorTile{0xF1, 0xF5, 0xF9};
inline constexpr Rgb kColorInput{0xFC, 0xFD, 0xFF};
inline constexpr Rgb kColorText{0x0F, 0x17, 0x2A};
inline constexpr Rgb kColorMuted{0x52, 0x5E, 0x71};
inline constexpr Rgb kColorSeparator{0x81, 0x8C, 0xA0};
inline constexpr Rgb kColorAccent{0x0C, 0x6A, 0xE4};
inline constexpr Rgb kColorOK{0x16, 0x65, 0x34};
inline constexpr Rgb kColorWarn{0x92, 0x40, 0x0E};
inline constexpr Rgb kColorBad{0xB4, 0x23, 0x18};

// Fonts: the face (Segoe UI), a size in points and boldness.
enum Font {
  kFontProduct = 0,  // 14 pt bold
  kFontVersion,      // 9 pt bold
  kFontStatus,       // 10 pt bold
  kFontConnection,   // 10 pt
  kFontHost,         // 12 pt bold
  kFontProfile,      // 10 pt bold
  kFontBody,         // 9 pt (summary, buttons)
  kFontCaption,      // 8 pt
  kFontValue,        // 9 pt bold
  kFontCount
};
struct FontSpec {
  int points;
  bool bold;
};
FontSpec FontOf(Font f);

// Every widget and panel the window places.
enum Widget {
  kRoot = 0,
  kHeader,
  kLogo,
  kTitleBlock,
  kTitleRow,
  kProductName,
  kVersionLabel,
  kStatusRow,
  kTopStatus,
  kTopSeparator,
  kTopConnection,
  kButtonRow,
  kRefreshButton,
  kUpdateButton,
  kLogsButton,
  kSettingsButton,
  kStatusCard,
  kStatusBadge,
  kTextColumn,
  kHostName,
  kProfileLine,
  kActionStatus,
  kDetailsGrid,
  kFirstTile,  // the panels of the fourteen tiles follow in order
  kFirstCaption = kFirstTile + 14,
  kFirstValue = kFirstCaption + 14,
  kWidgetCount = kFirstValue + 14
};

// The tiles in order; the last four are the APM tiles.
inline constexpr int kTileAgentID = 0;
inline constexpr int kTileController = 1;
inline constexpr int kTileVersion = 2;
inline constexpr int kTileUpdates = 3;
inline constexpr int kTilePolicy = 4;
inline constexpr int kTileService = 5;
inline constexpr int kTileQueue = 6;
inline constexpr int kTileCollection = 7;
inline constexpr int kTileCollectors = 8;
inline constexpr int kTileCollectorHealth = 9;
inline constexpr int kTileLocalAPM = 10;
inline constexpr int kTileAPMActivity = 11;
inline constexpr int kTileEndpoint = 12;
inline constexpr int kTileApplianceAPM = 13;
inline constexpr int kTileCount = 14;

inline constexpr int kFirstAPMTile = kTileLocalAPM;

struct TileSpec {
  std::string_view caption;
  int span;
};
extern const std::array<TileSpec, kTileCount> kTiles;

// The window's minimum and initial sizes at 96 DPI.
inline constexpr Size kMinimumWindow{720, 500};
inline constexpr Size kInitialWindow{780, 535};

// The layout of the window's client area with its placeholder texts; the
// APM tiles shown or hidden.
Node DashboardTree(bool apm_tiles_visible);

}  // namespace tavrune::dashui
