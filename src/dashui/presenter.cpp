/*
 * Builds the dashboard's view model from one snapshot. Present is the only caller of the helpers
 * here: it derives health and connection state, formats times, the queue and the policy, builds
 * the APM summary, then routes every tile through one lambda that stores both the text at its byte
 * limit and the uncut value. All control characters are blanked as the last step. ToneColor,
 * FriendlyProfile, ServiceText and the other non-anonymous rules are also exported so that dialogs
 * and tests apply the same mappings.
 */
#include "dashui/presenter.h"

#include <algorithm>
#include <cstdio>

#include "appstate/display.h"
#include "appstate/health.h"
#include "base/version.h"

namespace tavrune::dashui {
namespace {

using appstate::CompactMiddle;

// CollectorCoverageLine counts the enabled names in this list against a literal 8, so the list and
// that literal move together.
constexpr std::string_view kServerCollectors[] = {
    "cpu", "memory", "filesystem", "disk_io", "network", "processes", "services", "event_log"};

// An all-whitespace or empty input returns "" before the end search runs; "  x \n" gives "x".
std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Only ASCII letters change, so bytes of multi-byte UTF-8 characters pass through untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Present maps both an empty policy and a literal "-" to "Default" through this "-".
std::string Value(std::string_view s) {
  return s.empty() ? "-" : std::string(s);
}

// Control characters from the agent's files never reach a label.
std::string Clean(std::string s) {
  // Each control byte becomes one space, so byte lengths and any limit already applied to the text
  // stay the same; bytes 0x80 and above, and so UTF-8 text, pass unchanged.
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return s;
}

void CleanText(Text& t) {
  t.text = Clean(std::move(t.text));
}

// A present but zero time counts as unset, so Time{} formats as "-" just like nullopt.
bool Set(const OptionalTime& t) {
  return t.has_value() && t->time_since_epoch().count() != 0;
}

// Output longer than 255 bytes is cut by snprintf; every use here formats short counts and labels.
std::string Printf(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

struct Connection {
  std::string text;
  Rgb color;
};

// Authorization states win over reachability, so an agent awaiting approval never reads as
// connected. Present hides this text when it equals the health phrase.
Connection ConnectionState(const appstate::Snapshot& s) {
  if (s.Status) {
    const std::string& a = s.Status->auth_state;
    if (a == "pending" || a == "unenrolled") return {"Awaiting appliance approval", kColorWarn};
    if (a == "revoked" || a == "unauthorized") return {"Authorization required", kColorBad};
  }
  if (!s.Controller.Known && !s.Controller.Reachable) {
    return {"Connecting to controller", kColorWarn};
  }
  if (s.Controller.Reachable) return {"Connected and reporting", kColorOK};
  return {"Controller unreachable", kColorBad};
}

bool ServiceStopped(const appstate::ServiceSnapshot& s) {
  return s.installed && !s.running;
}

// A stopped installed service overrides every health state. Three health phrases map to the
// pending glyph, and any tone other than "ok" or "warn", including an empty one, maps to error.
brand::Glyph GlyphFor(const appstate::Snapshot& s, const appstate::Health& h) {
  if (ServiceStopped(s.Service)) return brand::GlyphStopped;
  if (h.phrase == "Connecting" || h.phrase == "Waiting for agent" ||
      h.phrase == "Pending authorization") {
    return brand::GlyphPending;
  }
  if (h.tone == "ok") return brand::GlyphHealthy;
  if (h.tone == "warn") return brand::GlyphWarning;
  return brand::GlyphError;
}

// Unlike the glyph, the tray has no pending state, so those phrases fall through to their tone.
brand::Status TrayFor(const appstate::Snapshot& s, const appstate::Health& h) {
  if (ServiceStopped(s.Service)) return brand::StatusStopped;
  if (h.tone == "ok") return brand::StatusHealthy;
  if (h.tone == "warn") return brand::StatusWarning;
  return brand::StatusCritical;
}

// An update status reported by the agent replaces the tile's current text. An unknown state keeps
// the current text and color, so a "Version 1.15.0 available" label survives an "other" state.
Text UpdateTile(const model::Status* status, Text current) {
  if (status && status->update) {
    const model::UpdateStatus& u = *status->update;
    if (u.state == "failed") return {"Update to " + u.target_version + " failed", kColorBad};
    if (u.state == "requested" || u.state == "downloading") {
      return {"Downloading " + u.target_version, kColorWarn};
    }
    if (u.state == "installing") return {"Installing " + u.target_version, kColorWarn};
    if (u.state == "succeeded") return {"Updated from " + u.from_version, kColorOK};
  }
  if (current.text.empty() || current.text == "-") return {"Not checked", kColorMuted};
  return current;
}

}  // namespace

// Any tone other than "ok" or "warn" shows as bad, including an empty one.
Rgb ToneColor(std::string_view tone) {
  if (tone == "ok") return kColorOK;
  if (tone == "warn") return kColorWarn;
  return kColorBad;
}

// Matching ignores case and surrounding whitespace (" APM " gives "APM only"); anything else,
// empty included, reads as the combined profile.
std::string FriendlyProfile(std::string_view profile) {
  std::string p = Lower(Trim(profile));
  if (p == "apm") return "APM only";
  if (p == "infrastructure") return "Server monitoring only";
  return "Server monitoring + APM";
}

// The state is lowercased and the start mode appended: "Running" with "Automatic" gives "Service
// running (Automatic)". An uninstalled service with an error reads as unavailable rather than not
// installed.
std::string ServiceText(const appstate::ServiceSnapshot& s) {
  if (s.installed) {
    std::string out = "Service " + Lower(s.state);
    if (!s.start_mode.empty()) out += " (" + s.start_mode + ")";
    return out;
  }
  return s.error.empty() ? "Service not installed" : "Service unavailable";
}

// A collector missing from the map counts as off. With cpu and network on and inventory off, the
// result is "2/8 server · inventory off".
std::string CollectorCoverageLine(const std::map<std::string, bool>& enabled) {
  auto on = [&](std::string_view name) {
    auto it = enabled.find(std::string(name));
    return it != enabled.end() && it->second;
  };
  int count = 0;
  for (std::string_view name : kServerCollectors) count += on(name) ? 1 : 0;
  return Printf("%d/%d server \u00b7 inventory %s", count, 8, on("inventory") ? "on" : "off");
}

// Case-insensitive substring search over a fixed set of network failure phrases; "Post: i/o
// timeout" matches.
bool IsConnectivityError(std::string_view error) {
  std::string e = Lower(error);
  for (std::string_view needle :
       {"failed to respond", "dial tcp", "connection refused", "no such host", "i/o timeout",
        "context deadline exceeded", "timeout awaiting", "network is unreachable",
        "connection reset", "forcibly closed"}) {
    if (e.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Priority order is: no status, then a config error, then collector errors. A config error that
// looks like lost connectivity is only a warning, since saved settings remain in use.
Text CollectorIssueLine(const model::Status* status) {
  if (!status) return {"Waiting for agent status", kColorWarn};
  if (!status->last_config_error.empty()) {
    if (IsConnectivityError(status->last_config_error)) {
      return {"Using saved configuration until the controller responds", kColorWarn};
    }
    return {"Configuration: " + status->last_config_error, kColorBad};
  }
  if (status->collector_errors.empty()) return {"No collector errors", kColorOK};
  // Only the first entry in iteration order is shown. Its underscores become spaces and a blank
  // message becomes "collection failed", so {"disk_io", " "} gives "disk io: collection failed".
  auto first = status->collector_errors.begin();
  std::string name = first->first;
  std::replace(name.begin(), name.end(), '_', ' ');
  std::string err = Trim(first->second);
  std::string text = name + ": " + (err.empty() ? "collection failed" : err);
  // Cannot underflow, because the empty case returned above.
  size_t more = status->collector_errors.size() - 1;
  if (more > 0) text += Printf(" (+%d more)", static_cast<int>(more));
  return {text, kColorBad};
}

std::string FormatTime(const OptionalTime& t, int offset_minutes) {
  if (!Set(t)) return "-";
  using namespace std::chrono;
  // Seconds are floored, not rounded, before the offset is applied. 14:07:59 UTC at offset 600
  // becomes Mar 06 00:07, shown as 12:07 AM.
  auto local = floor<seconds>(*t) + minutes(offset_minutes);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  // A time whose local year is 1 or earlier shows "-" like an unset one.
  if (static_cast<int>(ymd.year()) <= 1) return "-";
  hh_mm_ss hms{local - day};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int hour = static_cast<int>(hms.hours().count());
  // Hour 0 maps to 12 AM and hour 12 to 12 PM; other hours use hour mod 12.
  int h12 = hour % 12 == 0 ? 12 : hour % 12;
  return Printf("%s %02u, %04d %02d:%02d %s", kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()), h12,
                static_cast<int>(hms.minutes().count()), hour < 12 ? "AM" : "PM");
}

APMSummary SummarizeAPM(const model::Status* status, Time now) {
  // These defaults stand when the status lacks the local or the appliance APM part.
  APMSummary out{{"Checking local host", kColorMuted},
                 {"No local APM status", kColorText},
                 "/v1/traces",
                 {"Waiting for appliance", kColorText}};
  bool local_error = false;
  if (status && status->local_apm) {
    const model::AgentAPMHeartbeat& l = *status->local_apm;
    const std::string& st = l.state;
    // Branch order decides overlaps: disabled wins first, and a managed healthy gateway reads
    // Active even when the state says failed.
    if (!l.enabled) {
      out.local = {"Disabled \u00b7 " + FriendlyProfile(l.profile), kColorMuted};
    } else if (st == "waiting_authorization") {
      out.local = {"Waiting for approval", kColorWarn};
    } else if (l.gateway.managed && l.gateway.healthy) {
      std::string text = "Active \u00b7 gateway";
      if (!l.gateway.version.empty()) text += " v" + l.gateway.version;
      out.local = {text, kColorOK};
    } else if (st == "failed" || st == "credential_error" || st == "configuration_error") {
      out.local = {"APM needs attention", kColorBad};
    } else if (l.gateway.listening) {
      out.local = {"Starting \u00b7 OTLP listening", kColorWarn};
    } else {
      out.local = {"Starting managed gateway", kColorWarn};
    }
    local_error = !Trim(l.last_error).empty();
    if (local_error) {
      out.activity = {CompactMiddle(l.last_error, 70), kColorBad};
    } else {
      out.activity = {
          Printf("%lld discovered \u00b7 %lld instrumented", static_cast<long long>(l.discovered),
                 static_cast<long long>(l.instrumented)),
          kColorText};
    }
  }
  if (status && status->apm) {
    const model::APMStatus& a = *status->apm;
    // A local error keeps its text over the appliance's counts. When no local error exists, only
    // the text is replaced and the color set above is kept.
    if (!local_error) {
      if (Set(a.last_received_at)) {
        out.activity.text =
            Printf("%s ago \u00b7 %lld spans", appstate::TimeAgo(a.last_received_at, now).c_str(),
                   static_cast<long long>(a.accepted_spans_total));
      } else if (a.accepted_spans_total > 0) {
        out.activity.text =
            Printf("%lld spans accepted", static_cast<long long>(a.accepted_spans_total));
      } else {
        out.activity.text = "No telemetry received";
      }
    }
    // An empty ingest path keeps the default "/v1/traces"; Present prefixes relative paths with
    // the controller URL.
    out.endpoint = a.ingest_path.empty() ? "/v1/traces" : a.ingest_path;
    if (a.state == "active") {
      out.appliance = {
          Printf("Active \u00b7 queue %lld/%lld", static_cast<long long>(a.queue_depth),
                 static_cast<long long>(a.queue_capacity)),
          kColorOK};
    } else if (a.state == "degraded") {
      out.appliance = {"Degraded", kColorWarn};
    } else if (a.state == "starting") {
      out.appliance = {"Starting", kColorWarn};
    } else {
      out.appliance = {"Unavailable", kColorBad};
    }
  }
  return out;
}

// The checks run in order: authorization states first, then a clean recent heartbeat, then a
// heartbeat error. A status with neither a heartbeat nor an error falls through to the controller
// message lines.
std::string StatusSummary(const std::string& started, const appstate::Snapshot& s, Time now) {
  if (s.Status) {
    const model::Status& st = *s.Status;
    if (st.auth_state == "pending" || st.auth_state == "unenrolled") {
      return "Waiting for approval in Tavrune Vorrel. Monitoring data is being buffered locally.";
    }
    if (st.auth_state == "revoked") {
      return "Authorization was revoked by the appliance. Monitoring data is being buffered "
             "locally.";
    }
    if (st.auth_state == "unauthorized") {
      return "The appliance rejected this credential. Approve the agent again in Vorrel.";
    }
    if (Set(st.last_heartbeat) && st.last_heartbeat_error.empty()) {
      return "Monitoring active | Last heartbeat " + appstate::TimeAgo(st.last_heartbeat, now) +
             " | Started " + started;
    }
    if (!st.last_heartbeat_error.empty()) {
      if (IsConnectivityError(st.last_heartbeat_error)) {
        return "The controller is not responding. Monitoring data is being buffered locally.";
      }
      return "Connection problem: " + CompactMiddle(st.last_heartbeat_error, 92);
    }
  }
  if (s.Controller.Message.empty()) return "Cannot reach the configured Tavrune controller.";
  return "Cannot reach the controller: " + CompactMiddle(s.Controller.Message, 88);
}

ViewModel Present(const PresenterInput& in) {
  static const appstate::Snapshot kEmpty;
  // The static empty snapshot lets a null input yield a fully defaulted view model instead of
  // dereferencing null.
  const appstate::Snapshot& s = in.snapshot ? *in.snapshot : kEmpty;
  const model::Status* status = s.Status.get();
  ViewModel vm;

  appstate::Health health = appstate::HealthText(s);
  Connection conn = ConnectionState(s);

  std::string host =
      s.Identity && !s.Identity->hostname.empty() ? s.Identity->hostname : "Windows host";
  // The agent ID is taken from the status, then from the identity, then falls back to "-".
  std::string agent_id = status && !status->agent_id.empty()           ? status->agent_id
                         : s.Identity && !s.Identity->agent_id.empty() ? s.Identity->agent_id
                                                                       : "-";
  int offset = in.utc_offset_minutes ? in.utc_offset_minutes(in.now) : 0;
  // The start time uses the offset in force at that moment, so a start before a daylight-saving
  // change still shows its own local hour; the offset is 0 when no zone callback is given.
  std::string started =
      status ? FormatTime(status->started_at,
                          in.utc_offset_minutes
                              ? in.utc_offset_minutes(status->started_at.value_or(in.now))
                              : offset)
             : "-";
  std::string last_collection = status ? appstate::TimeAgo(status->last_collection, in.now) : "-";
  // Depth 1 gives "1 batch"; 0 and 2 give "batches".
  std::string queue =
      Printf("%lld batch%s, %s queued", static_cast<long long>(s.Spool.Depth),
             s.Spool.Depth == 1 ? "" : "es", appstate::Bytes(s.Spool.Bytes).c_str());
  std::string policy = Value(s.Config.PolicyID);
  if (policy == "-") policy = "Default";
  std::string service = ServiceText(s.Service);

  vm.glyph = GlyphFor(s, health);

  vm.top_status = {health.phrase, ToneColor(health.tone)};
  // When the connection text repeats the health phrase, the separator and connection are blanked
  // so the header does not say it twice.
  if (conn.text == health.phrase) {
    vm.top_separator = {"", kColorSeparator};
    vm.top_connection = {"", conn.color};
  } else {
    vm.top_separator = {"|", kColorSeparator};
    vm.top_connection = {conn.text, conn.color};
  }

  // The comparison is exact and case-sensitive, and short-circuits, so the bundle callback runs
  // only for other profiles; a null callback counts as no bundle.
  vm.apm_tiles_visible = s.Config.MonitoringProfile != "infrastructure" &&
                         in.apm_bundle_installed && in.apm_bundle_installed();
  vm.profile_line = FriendlyProfile(s.Config.MonitoringProfile);
  vm.tray = TrayFor(s, health);

  vm.host_name = host;
  APMSummary apm = SummarizeAPM(status, in.now);
  std::string endpoint = apm.endpoint;
  if (!endpoint.empty() && endpoint[0] == '/' && !s.Config.ControllerURL.empty()) {
    std::string base = s.Config.ControllerURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    endpoint = base + endpoint;
  }
  bool local_error = status && status->local_apm && !Trim(status->local_apm->last_error).empty();
  // Uses the same state-to-color mapping as the appliance text in SummarizeAPM, with plain text
  // color when no appliance status exists.
  Rgb appliance_color = kColorText;
  if (status && status->apm) {
    const std::string& st = status->apm->state;
    appliance_color = st == "active"                         ? kColorOK
                      : st == "degraded" || st == "starting" ? kColorWarn
                                                             : kColorBad;
  }
  Text issue = CollectorIssueLine(status);

  // tiles[i] holds the text cut at the byte limit, which is what a wide tile shows. tile_values
  // keeps the uncut value for TileShows to fit to the real width. A limit of 0 means no cut. The
  // cut is computed before whole is moved.
  auto tile = [&](int i, std::string whole, Rgb color, size_t limit = 0) {
    vm.tiles[i] = {limit > 0 ? CompactMiddle(whole, limit) : whole, color};
    vm.tile_values[i] = {std::move(whole), limit};
  };
  tile(kTileAgentID, agent_id, kColorText, 36);
  tile(kTileController, s.Config.ControllerURL, kColorText, 52);
  tile(kTileVersion, std::string("v") + kAgentVersion + " stable", kColorText);
  Text update = UpdateTile(status, in.update_tile);
  tile(kTileUpdates, update.text, update.color);
  tile(kTilePolicy, policy, kColorText, 36);
  tile(kTileService, service, kColorText);
  tile(kTileQueue, queue, kColorText);
  tile(kTileCollection, last_collection, kColorText);
  tile(kTileCollectors, CollectorCoverageLine(s.Config.CollectorEnabled), kColorText);
  tile(kTileCollectorHealth, issue.text, issue.color, 56);
  tile(kTileLocalAPM, apm.local.text, apm.local.color);
  // A local error shows as its own text, shortened once.
  if (local_error) {
    // The raw error becomes the stored value because apm.activity.text already holds a 70-byte
    // cut; passing that text would leave tile_values without the full error.
    tile(kTileAPMActivity, status->local_apm->last_error, kColorBad, 70);
  } else {
    tile(kTileAPMActivity, apm.activity.text, kColorText);
  }
  tile(kTileEndpoint, endpoint, kColorText, 32);
  tile(kTileApplianceAPM, apm.appliance.text, appliance_color);

  vm.action_status = {StatusSummary(started, s, in.now), kColorMuted};
  // The tooltip is cut in the middle to at most 120 bytes.
  vm.tooltip = CompactMiddle("Tavrune Agent - " + health.phrase + " - " + service, 120);

  // Cleaning runs last, after every cut, and keeps byte counts, so the limits above still hold;
  // "no heartbeat\nyet" becomes "no heartbeat yet".
  CleanText(vm.top_status);
  CleanText(vm.top_connection);
  vm.host_name = Clean(std::move(vm.host_name));
  vm.profile_line = Clean(std::move(vm.profile_line));
  CleanText(vm.action_status);
  for (Text& t : vm.tiles) CleanText(t);
  for (TileValue& v : vm.tile_values) v.whole = Clean(std::move(v.whole));
  vm.tooltip = Clean(std::move(vm.tooltip));
  return vm;
}

std::string TileShows(const TileValue& value, int width, const appstate::TextWidth& width_of) {
  // Only an empty value with no limit yields an empty result; an empty value with a limit still
  // goes through the width routine.
  if (value.limit == 0 && value.whole.empty()) return {};
  // With no byte limit, the value's full length is passed as the limit, so only the pixel width
  // can shorten it.
  size_t limit = value.limit > 0 ? value.limit : value.whole.size();
  return appstate::CompactMiddleToWidth(value.whole, limit, width, width_of);
}

}  // namespace tavrune::dashui
