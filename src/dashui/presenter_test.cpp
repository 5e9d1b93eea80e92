/*
 * Checks the presenter against shared fixtures in three ways. A golden test renders every
 * fixture's whole view model to text via Describe and compares it to a checked-in file. Targeted
 * tests copy the "connected" fixture, change one field and assert on single tiles or helper
 * results. A tile-width test drives TileShows with a fake proportional font. PresentFixture fixes
 * the clock, a +60 minute zone, the fixture's bundle flag and an accent-colored update tile, so
 * outputs are repeatable.
 */
#include "dashui/presenter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "base/version.h"
#include "support/dashui/fixtures.h"

namespace tavrune::dashui {
namespace {

using namespace std::chrono_literals;

// Palette colors print by name so golden diffs read clearly; any other color prints as a hex
// triple.
std::string ColorName(Rgb c) {
  struct {
    Rgb c;
    const char* name;
  } names[] = {{kColorText, "text"},     {kColorMuted, "muted"}, {kColorSeparator, "separator"},
               {kColorAccent, "accent"}, {kColorOK, "ok"},       {kColorWarn, "warn"},
               {kColorBad, "bad"}};
  for (auto& n : names) {
    if (n.c == c) return n.name;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
  return buf;
}

std::string Describe(const ViewModel& vm) {
  // Writes one "key: text [color]" line per field, with tiles keyed by caption, so any change to
  // any field shows in the golden text.
  std::ostringstream o;
  auto line = [&](const std::string& key, const Text& t) {
    o << key << ": " << t.text << " [" << ColorName(t.color) << "]\n";
  };
  line("status", vm.top_status);
  line("separator", vm.top_separator);
  line("connection", vm.top_connection);
  o << "glyph: " << vm.glyph << "\ntray: " << vm.tray << "\napm tiles: " << vm.apm_tiles_visible
    << "\nprofile: " << vm.profile_line << "\nhost: " << vm.host_name << "\n";
  line("summary", vm.action_status);
  for (int i = 0; i < kTileCount; ++i) line(std::string(kTiles[i].caption), vm.tiles[i]);
  o << "tooltip: " << vm.tooltip << "\n";
  return o.str();
}

ViewModel PresentFixture(const fixtures::Fixture& f) {
  // The accent color is not one UpdateTile ever picks, so an accent result proves the incoming
  // tile text was passed through unchanged.
  Text update{f.update_tile, kColorAccent};
  PresenterInput in;
  in.snapshot = &f.snapshot;
  in.now = fixtures::Clock();
  in.utc_offset_minutes = [](Time) { return 60; };
  // Captures f by reference; this is valid because Present runs before this function returns.
  in.apm_bundle_installed = [&] { return f.apm_bundle; };
  in.update_tile = update;
  return Present(in);
}

std::string ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // A missing golden file reads as "", which makes the comparison fail and print the full expected
  // text.
  if (!f) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Every fixture's whole view model against the reviewed text in
// testdata/view_models.txt. TAVRUNE_WRITE_GOLDEN=1 rewrites the file after a
// deliberate change (review its diff). The running program's version reads
// there as <running version>.
TEST(PresenterTest, GoldenViewModels) {
  std::string all;
  // Each fixture's block starts with "=== name" so a failure points at the fixture.
  for (const auto& f : fixtures::All()) all += "=== " + f.name + "\n" + Describe(PresentFixture(f));
  const std::string running = std::string("Version: v") + kAgentVersion + " ";
  // The search resumes at the replaced spot; the placeholder starts "Version: v<", so it cannot
  // match the running string again there.
  for (size_t at = all.find(running); at != std::string::npos; at = all.find(running, at)) {
    all.replace(at, running.size(), "Version: v<running version> ");
  }
  std::string path = std::string(TAVRUNE_DASHUI_TESTDATA) + "/view_models.txt";
  // In write mode the file is written before the comparison, so that run passes.
  if (std::getenv("TAVRUNE_WRITE_GOLDEN")) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(all.data(), 1, all.size(), f);
    std::fclose(f);
  }
  EXPECT_EQ(all, ReadFile(path));
}

// Returns a copy, so tests can mutate it freely; an unknown name gives a default fixture.
fixtures::Fixture Named(const std::string& name) {
  for (auto& f : fixtures::All()) {
    if (f.name == name) return f;
  }
  return {};
}

TEST(PresenterTest, HeaderQueuePolicyAndTooltipRules) {
  auto f = Named("connected");
  auto& s = f.snapshot;
  struct {
    int64_t depth;
    const char* want;
  } queues[] = {{1, "1 batch, 2.5 KB queued"},
                {0, "0 batches, 2.5 KB queued"},
                {2, "2 batches, 2.5 KB queued"}};
  for (auto& q : queues) {
    // 2560 bytes shows as "2.5 KB" in every case, so only the batch plural varies.
    s.Spool = {q.depth, 2560, ""};
    EXPECT_EQ(PresentFixture(f).tiles[kTileQueue].text, q.want);
  }
  for (const char* policy : {"", "-"}) {
    s.Config.PolicyID = policy;
    EXPECT_EQ(PresentFixture(f).tiles[kTilePolicy].text, "Default");
  }
  // A controller address of 53 bytes is cut to 24 + "..." + 25; 52 stays.
  std::string url52 = "https://" + std::string(44, 'a');
  s.Config.ControllerURL = url52;
  EXPECT_EQ(PresentFixture(f).tiles[kTileController].text, url52);
  s.Config.ControllerURL = url52 + "b";
  EXPECT_EQ(PresentFixture(f).tiles[kTileController].text,
            url52.substr(0, 24) + "..." + (url52 + "b").substr(28));
  // A long service state cuts the tooltip in the middle to exactly 120.
  s.Service.state = std::string(200, 'R');
  EXPECT_EQ(PresentFixture(f).tooltip.size(), 120u);
  // Stopped service: grey dash and grey tray, whatever the status says.
  s.Service = {"TavruneAgent", "Stopped", "", true, false, ""};
  ViewModel vm = PresentFixture(f);
  EXPECT_EQ(vm.glyph, brand::GlyphStopped);
  EXPECT_EQ(vm.tray, brand::StatusStopped);
  EXPECT_EQ(vm.tiles[kTileService].text, "Service stopped");
}

TEST(PresenterTest, APMTilesFollowProfileAndBundle) {
  struct {
    const char* profile;
    bool bundle;
    bool visible;
  } cases[] = {{"infrastructure", true, false},
               {"apm", false, false},
               {"combined", false, false},
               {"apm", true, true},
               {"", true, true},
               {"Infrastructure", true, true}};
  for (auto& c : cases) {
    auto f = Named("connected");
    f.snapshot.Config.MonitoringProfile = c.profile;
    f.apm_bundle = c.bundle;
    // Counts callback calls to show the bundle is not checked for an "infrastructure" profile.
    int asked = 0;
    PresenterInput in;
    in.snapshot = &f.snapshot;
    in.now = fixtures::Clock();
    in.apm_bundle_installed = [&] {
      ++asked;
      return c.bundle;
    };
    EXPECT_EQ(Present(in).apm_tiles_visible, c.visible) << c.profile << c.bundle;
    EXPECT_EQ(asked, std::string(c.profile) == "infrastructure" ? 0 : 1) << c.profile;
  }
}

TEST(PresenterTest, UpdateTileStates) {
  struct {
    const char* state;
    const char* before;
    Text want;
  } cases[] = {
      {"failed", "", {"Update to 1.15.0 failed", kColorBad}},
      {"requested", "Version 1.15.0 available", {"Downloading 1.15.0", kColorWarn}},
      {"downloading", "Version 1.15.0 available", {"Downloading 1.15.0", kColorWarn}},
      {"installing", "", {"Installing 1.15.0", kColorWarn}},
      {"succeeded", "", {"Updated from 1.13.0", kColorOK}},
      {"other", "Version 1.15.0 available", {"Version 1.15.0 available", kColorAccent}},
      {nullptr, "Version 1.15.0 available", {"Version 1.15.0 available", kColorAccent}},
      {nullptr, "-", {"Not checked", kColorMuted}},
      {nullptr, "", {"Not checked", kColorMuted}},
  };
  for (auto& c : cases) {
    auto f = Named("connected");
    // Edits go to a fresh Status copy, not the object the fixture points to.
    auto st = std::make_shared<model::Status>(*f.snapshot.Status);
    if (c.state)
      st->update = model::UpdateStatus{"upgrade", c.state, "1.15.0", "", "", "1.13.0", "", {}};
    f.snapshot.Status = st;
    f.update_tile = c.before;
    EXPECT_EQ(PresentFixture(f).tiles[kTileUpdates], c.want) << (c.state ? c.state : "none");
  }
}

TEST(PresenterTest, SummaryAndCollectorIssueRules) {
  auto f = Named("connected");
  auto st = std::make_shared<model::Status>(*f.snapshot.Status);
  f.snapshot.Status = st;
  // The steps depend on order: the error is set, then cleared, and the heartbeat removed, so the
  // summary reaches the controller-message lines.
  st->last_heartbeat_error = "tls: handshake failure";
  EXPECT_EQ(PresentFixture(f).action_status.text, "Connection problem: tls: handshake failure");
  st->last_heartbeat_error = "Post: i/o timeout";
  EXPECT_EQ(PresentFixture(f).action_status.text,
            "The controller is not responding. Monitoring data is being buffered locally.");
  st->last_heartbeat_error.clear();
  st->last_heartbeat.reset();
  f.snapshot.Controller.Message = "";
  EXPECT_EQ(PresentFixture(f).action_status.text,
            "Cannot reach the configured Tavrune controller.");
  f.snapshot.Controller.Message = "no heartbeat\nyet";
  EXPECT_EQ(PresentFixture(f).action_status.text, "Cannot reach the controller: no heartbeat yet");
  f.snapshot.Status.reset();
  EXPECT_EQ(PresentFixture(f).tiles[kTileCollectorHealth],
            (Text{"Waiting for agent status", kColorWarn}));

  model::Status s;
  // A blank message falls back to "collection failed". The config errors set next take priority
  // over collector errors on the same status.
  s.collector_errors = {{"disk_io", " "}};
  EXPECT_EQ(CollectorIssueLine(&s), (Text{"disk io: collection failed", kColorBad}));
  s.last_config_error = "dial tcp 10.1.1.1:443: connection refused";
  EXPECT_EQ(CollectorIssueLine(&s).text, "Using saved configuration until the controller responds");
  s.last_config_error = "bad policy";
  EXPECT_EQ(CollectorIssueLine(&s), (Text{"Configuration: bad policy", kColorBad}));
}

TEST(PresenterTest, TimeAndServiceTexts) {
  // 14:07:59 UTC. Offset -847 minutes gives 00:00:59, shown as 12:00 AM; offset +600 crosses into
  // Mar 06.
  Time t = Time{std::chrono::sys_days{std::chrono::year{2025} / 3 / 5}} + 14h + 7min + 59s;
  EXPECT_EQ(FormatTime(t, 0), "Mar 05, 2025 02:07 PM");
  EXPECT_EQ(FormatTime(t, -14 * 60 - 7), "Mar 05, 2025 12:00 AM");
  EXPECT_EQ(FormatTime(t, -2 * 60), "Mar 05, 2025 12:07 PM");
  EXPECT_EQ(FormatTime(t, 10 * 60), "Mar 06, 2025 12:07 AM");
  EXPECT_EQ(FormatTime(std::nullopt, 0), "-");
  EXPECT_EQ(FormatTime(Time{}, 0), "-");
  struct {
    appstate::ServiceSnapshot s;
    const char* want;
  } services[] = {
      {{"TavruneAgent", "Running", "Automatic", true, true, ""}, "Service running (Automatic)"},
      {{"TavruneAgent", "Paused", "", true, false, ""}, "Service paused"},
      {{"TavruneAgent", "", "", false, false, "access denied"}, "Service unavailable"},
      {{"TavruneAgent", "Not installed", "", false, false, ""}, "Service not installed"},
  };
  for (auto& c : services) EXPECT_EQ(ServiceText(c.s), c.want);
  EXPECT_EQ(FriendlyProfile(" APM "), "APM only");
  EXPECT_EQ(FriendlyProfile("infrastructure"), "Server monitoring only");
  EXPECT_EQ(FriendlyProfile(""), "Server monitoring + APM");
  EXPECT_EQ(CollectorCoverageLine({{"cpu", true}, {"inventory", false}, {"network", true}}),
            "2/8 server \u00b7 inventory off");
}

// A proportional font at the seam: a dot 3 pixels wide, any other
// character 7.
int FakeWidth(std::string_view text) {
  // UTF-8 continuation bytes are skipped, so a multi-byte character counts as one 7-pixel
  // character.
  int w = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    w += c == '.' ? 3 : 7;
  }
  return w;
}

// A tile shows its value shortened once, in the middle, to its width: as
// many leading and trailing characters as fit around "...", never more than
// the byte limit, the first and the last character always.
TEST(TileValueTest, ShortensOnceInTheMiddleToTheTilesWidth) {
  // The 40-byte ID at limit 36 keeps 16 plus 17 characters. That is 33×7 + 3×3 = 240 pixels, so
  // 240 fits exactly and 239 drops one character. At 150 pixels, 10 plus 10 characters need 149.
  const std::string id = "agt-7f3c2a91-5b8e-4d10-a6c2-0e9d4b7f1a22";
  const std::string url53 = "https://vorrel-controller-07.example.net:8443/tavrune";
  ASSERT_EQ(url53.size(), 53u);
  struct {
    TileValue value;
    int width;
    std::string want;
  } cases[] = {
      // Wide enough: the byte limit alone decides (16 + "..." + 17).
      {{id, 36}, 1000, "agt-7f3c2a91-5b8...a6c2-0e9d4b7f1a22"},
      {{id, 36}, 240, "agt-7f3c2a91-5b8...a6c2-0e9d4b7f1a22"},
      // One pixel less: one character fewer, taken at the start of the tail.
      {{id, 36}, 239, "agt-7f3c2a91-5b8...6c2-0e9d4b7f1a22"},
      // A narrow tile: 10 + 10 characters fit in 150 pixels.
      {{id, 36}, 150, "agt-7f3c2a...9d4b7f1a22"},
      // Too narrow for anything: still the first and the last character.
      {{id, 36}, 5, "a...2"},
      {{url53, 52}, 1000, "https://vorrel-controlle....example.net:8443/tavrune"},
      {{url53, 52}, 200, "https://vorre...t:8443/tavrune"},
      // No byte limit: a text that fits stays whole; one that does not is
      // cut in the middle, never at its end.
      {{"v1.14.2 stable", 0}, 200, "v1.14.2 stable"},
      {{"Service running (Automatic)", 0}, 140, "Service r...utomatic)"},
      // Characters of several bytes are never split.
      {{"\u00e9" + std::string(20, 'x') + "\u00fc", 0}, 60, "\u00e9xx...xxx\u00fc"},
      {{"\u00e9" + std::string(20, 'x') + "\u00fc", 0}, 5, "\u00e9...\u00fc"},
      {{"", 36}, 100, "-"},
      {{"", 0}, 100, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TileShows(c.value, c.width, FakeWidth), c.want) << c.value.whole << " at " << c.width;
  }
  // The view model's tiles are their values at the byte limit alone: what a
  // wide tile shows.
  for (const auto& f : fixtures::All()) {
    ViewModel vm = PresentFixture(f);
    for (int i = 0; i < kTileCount; ++i) {
      EXPECT_EQ(vm.tiles[i].text, TileShows(vm.tile_values[i], 1 << 20, FakeWidth))
          << f.name << " " << kTiles[i].caption;
    }
    EXPECT_EQ(vm.tile_values[kTileAgentID], (TileValue{id, 36})) << f.name;
  }
}

}  // namespace
}  // namespace tavrune::dashui
