// Turns one state snapshot into everything the dashboard window shows: the
// header's health and connection line, the badge, the status card, the
// fourteen tiles, the tray badge and tooltip. Pure: the clock, the local
// time zone and the APM bundle test come in as values.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "appstate/display.h"
#include "appstate/snapshot.h"
#include "brand/brand.h"
#include "dashui/dashboard_tree.h"

namespace tavrune::dashui {

struct Text {
  std::string text;
  Rgb color;
  bool operator==(const Text&) const = default;
};

struct PresenterInput {
  const appstate::Snapshot* snapshot = nullptr;
  Time now{};
  // Minutes east of UTC of the local zone at a given time.
  std::function<int(Time)> utc_offset_minutes;
  // Whether the APM bundle lies beside the running program; asked only when
  // the monitoring profile is not "infrastructure".
  std::function<bool()> apm_bundle_installed;
  // What the update tile shows now (the update check writes it too).
  Text update_tile;
};

// A tile's value whole and the most bytes it may show (0: no limit).
struct TileValue {
  std::string whole;
  size_t limit = 0;
  bool operator==(const TileValue&) const = default;
};

// What a tile `width` pixels wide shows of its value: shortened once, in the
// middle, to as many leading and trailing characters as fit (measured by
// `width_of` in the tile's font), never more than the byte limit allows.
std::string TileShows(const TileValue& value, int width, const appstate::TextWidth& width_of);

struct ViewModel {
  Text top_status;
  Text top_separator;
  Text top_connection;
  brand::Glyph glyph = brand::GlyphPending;
  brand::Status tray = brand::StatusWarning;
  bool apm_tiles_visible = false;
  std::string profile_line;
  std::string host_name;
  Text action_status;
  std::array<Text, kTileCount> tiles;  // by Tile; each value at its byte limit
  // The tiles' values before shortening: the window fits each to its tile.
  std::array<TileValue, kTileCount> tile_values;
  std::string tooltip;
  bool operator==(const ViewModel&) const = default;
};

ViewModel Present(const PresenterInput& in);

// The rules behind it, for the dialogs and the tests.
Rgb ToneColor(std::string_view tone);
std::string FriendlyProfile(std::string_view profile);
std::string ServiceText(const appstate::ServiceSnapshot& s);
std::string CollectorCoverageLine(const std::map<std::string, bool>& enabled);
Text CollectorIssueLine(const model::Status* status);
bool IsConnectivityError(std::string_view error);
// "Mar 05, 2025 02:07 PM" in the zone `offset_minutes` east of UTC; "-" for
// an absent or zero time.
std::string FormatTime(const OptionalTime& t, int offset_minutes);

struct APMSummary {
  Text local;
  Text activity;
  std::string endpoint;
  Text appliance;
};
APMSummary SummarizeAPM(const model::Status* status, Time now);

// The summary sentence of the status card.
std::string StatusSummary(const std::string& started, const appstate::Snapshot& s, Time now);

}  // namespace tavrune::dashui
