// The agent's configuration file (agent.yaml): the in-memory model, the
// built-in defaults, loading, validation, the monitoring profile, saving and
// the configuration's identity hash.
//
// A Config is a plain value: copying it copies every list and map, so two
// configurations never share state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tavrune::config {

// The path that the operations below use when given an empty one.
inline constexpr std::string_view kDefaultPath = "config/agent.yaml";

// The three monitoring profiles.
inline constexpr std::string_view kProfileInfrastructure = "infrastructure";
inline constexpr std::string_view kProfileAPM = "apm";
inline constexpr std::string_view kProfileCombined = "combined";

// One free-form value below `extra`, as the file stated it. Plain scalars are
// resolved the YAML 1.2 way (null, booleans, integers, floating-point
// numbers); quoted scalars are strings. Aliases are expanded.
struct ExtraValue {
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kList, kMap };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  // The string, or the source text of a floating-point number.
  std::string text;
  std::vector<ExtraValue> list;
  // Mapping entries sorted by key (non-text keys are kept as their text).
  std::vector<std::pair<std::string, ExtraValue>> map;

  bool operator==(const ExtraValue&) const = default;
};

struct EventLogFilter {
  std::string channel;              // "channel"
  std::vector<std::string> levels;  // "levels"
  std::vector<int64_t> ids;         // "ids", omitted when empty
  bool operator==(const EventLogFilter&) const = default;
};

struct APMConfig {
  bool enabled = false;                    // "enabled"
  std::string profile = "infrastructure";  // "profile", omitted when empty
  std::string environment = "prod";        // "environment", omitted when empty
  std::string bind_address = "127.0.0.1";  // "bind_address", omitted when empty
  bool operator==(const APMConfig&) const = default;
};

struct CollectorSwitch {
  bool enabled = true;           // "enabled"
  int64_t interval_seconds = 0;  // "interval_seconds", omitted when 0
  bool operator==(const CollectorSwitch&) const = default;
};

struct ProcessConfig {
  bool enabled = true;                 // "enabled"
  int64_t interval_seconds = 0;        // "interval_seconds", omitted when 0
  int64_t top_n = 10;                  // "top_n"
  std::vector<std::string> watchlist;  // "watchlist", omitted when empty
  bool operator==(const ProcessConfig&) const = default;
};

struct WatchConfig {
  bool enabled = true;                 // "enabled"
  int64_t interval_seconds = 0;        // "interval_seconds", omitted when 0
  std::vector<std::string> watchlist;  // "watchlist", omitted when empty
  bool operator==(const WatchConfig&) const = default;
};

struct EventLogConfig {
  bool enabled = true;                                 // "enabled"
  int64_t interval_seconds = 0;                        // "interval_seconds", omitted when 0
  std::optional<std::vector<EventLogFilter>> filters;  // "filters", omitted when absent
  std::vector<std::string> channels;                   // "channels"
  std::vector<std::string> levels;                     // "levels"
  int64_t lookback_minutes = 5;                        // "lookback_minutes"
  bool operator==(const EventLogConfig&) const = default;
};

struct CollectorConfig {
  CollectorSwitch cpu{true, 60};                             // "cpu"
  CollectorSwitch memory{true, 60};                          // "memory"
  CollectorSwitch filesystem{true, 60};                      // "filesystem"
  CollectorSwitch disk_io{true, 60};                         // "disk_io"
  CollectorSwitch network{true, 60};                         // "network"
  ProcessConfig processes{true, 120, 10, {}};                // "processes"
  WatchConfig services{true, 60, {"MSSQLSERVER", "W3SVC"}};  // "services"
  // "event_log"
  EventLogConfig event_log{
      true, 60, std::nullopt, {"System", "Application"}, {"Critical", "Error", "Warning"}, 5};
  CollectorSwitch inventory{true, 21600};  // "inventory"
  bool operator==(const CollectorConfig&) const = default;
};

struct SpoolConfig {
  int64_t max_bytes = 268435456;  // "max_bytes"
  int64_t max_age_hours = 24;     // "max_age_hours"
  bool operator==(const SpoolConfig&) const = default;
};

struct SecurityConfig {
  bool require_signed_config = false;     // "require_signed_config"
  std::string config_public_key;          // "config_public_key", omitted when empty
  std::string controller_ca_file;         // "controller_ca_file", omitted when empty
  bool allow_insecure_transport = false;  // "allow_insecure_transport", omitted when false
  bool operator==(const SecurityConfig&) const = default;
};

struct LimitsConfig {
  int64_t max_process_count = 10;       // "max_process_count"
  int64_t max_payload_bytes = 2097152;  // "max_payload_bytes"
  bool operator==(const LimitsConfig&) const = default;
};

// The whole file. Fields are declared (and written) in the file's key order.
// The member initialisers are the built-in defaults, except `controller_url`,
// which Default() sets to the build's default controller URL.
struct Config {
  int64_t version = 1;                        // "version"
  int64_t config_version = 0;                 // "config_version", omitted when 0
  std::string config_etag;                    // "config_etag", omitted when empty
  std::string agent_id;                       // "agent_id", omitted when empty
  std::string server_id;                      // "server_id", omitted when empty
  std::string agent_name;                     // "agent_name", omitted when empty
  std::string controller_url;                 // "controller_url"
  std::string policy_id;                      // "policy_id", omitted when empty
  std::string proxy_url;                      // "proxy_url", omitted when empty
  bool verify_tls = true;                     // "verify_tls"
  std::string data_dir = "data";              // "data_dir"
  int64_t heartbeat_interval_seconds = 30;    // "heartbeat_interval_seconds"
  int64_t upload_interval_seconds = 60;       // "upload_interval_seconds"
  int64_t config_interval_seconds = 60;       // "config_interval_seconds"
  int64_t collect_interval_seconds = 60;      // "collect_interval_seconds"
  int64_t collector_timeout_seconds = 20;     // "collector_timeout_seconds"
  std::string update_ring = "stable";         // "update_ring", omitted when empty
  std::vector<std::string> disk_ignore;       // "disk_ignore", omitted when empty
  std::vector<std::string> network_ignore;    // "network_ignore", omitted when empty
  bool compress_uploads = false;              // "compress_uploads", omitted when false
  APMConfig apm;                              // "apm"
  CollectorConfig collectors;                 // "collectors"
  SpoolConfig spool;                          // "spool"
  SecurityConfig security;                    // "security"
  LimitsConfig limits;                        // "limits"
  std::map<std::string, std::string> labels;  // "labels", omitted when empty
  std::map<std::string, ExtraValue> extra;    // "extra", omitted when empty

  bool operator==(const Config&) const = default;
};

// ---- Model, defaults, loading and saving ----

// The built-in defaults, with the build's default controller URL.
Config Default();

// The build's default controller URL (the build override when it normalises,
// else the built-in address).
std::string DefaultControllerURL();

// The configuration for running: LoadForEdit, then a relative `data_dir` and
// `security.controller_ca_file` made absolute against the file's folder (itself
// made absolute against the working folder).
// A missing file gives the defaults. An empty path means kDefaultPath.
Result<Config> Load(const std::string& path);

// The configuration as the file states it (paths kept as written), validated.
// A missing file gives the defaults, not validated.
Result<Config> LoadForEdit(const std::string& path);

// The `proxy_url` that the file states, for a program that takes the
// defaults when it cannot use the file and must not go around the file's
// proxy (the dashboard's update check): read and decoded as LoadForEdit
// does, without the rules of the other settings. None when the file cannot
// be read; "" when it is missing or states no proxy. Fails with the read
// file's parse error, or "invalid proxy_url: ..." (ErrInvalidProxyURL) for
// an address the client cannot use.
Result<std::optional<std::string>> StatedProxyURL(const std::string& path);

// Decodes a YAML (or JSON) configuration document over `cfg`: keys missing
// from the document keep their values, lists and scalars replace, mappings
// add to the maps, undeclared keys are ignored. On error `cfg` may be partly
// changed; the error text is the reader's cause (callers add their prefix).
Error DecodeYaml(std::string_view text, Config& cfg);

// DecodeYaml applied to the value of one top-level key of the document (a
// signed envelope's "config"); a missing key or a null value changes nothing.
Error DecodeYamlMember(std::string_view text, std::string_view key, Config& cfg);

// Whether the YAML (or JSON) document is a mapping with this top-level key
// (exact); an unreadable document has none.
bool HasTopLevelKey(std::string_view text, std::string_view key);

// Validates a copy, creates the file's folder (0755) and writes the YAML in
// place with mode 0600. Not atomic.
Error Save(const std::string& path, const Config& cfg);

// The configuration's identity: `config_etag` when set, else the SHA-256 (64
// lowercase hex digits) of the compact JSON form with <, > and & escaped.
std::string Hash(const Config& cfg);

// `seconds` as a duration, or `fallback` when seconds < 1.
std::chrono::nanoseconds Duration(int64_t seconds, std::chrono::nanoseconds fallback);

// The canonical form of a controller address that a person typed: trimmed,
// https:// added when no scheme is given, trailing slashes removed.
Result<std::string> NormalizeControllerURL(std::string_view text);

// The JSON form (keys in model order, empty optional keys left out, map keys
// sorted). Never throws; invalid UTF-8 is replaced when dumped.
nlohmann::ordered_json ToJson(const Config& cfg);
// The YAML text that Save writes (block style, model order); no validation.
std::string ToYaml(const Config& cfg);

// ---- Validation and monitoring profile ----

// Bounds that Validate holds every configuration to, the controller's and the
// file's alike.
//
// The longest interval, in seconds, of any setting that becomes a wait or a
// deadline: half the range of the nanosecond clocks, so that "now" plus the
// interval never overflows (about 146 years). Settings in minutes or hours
// are held to the same duration.
inline constexpr int64_t kMaxIntervalSeconds =
    std::chrono::nanoseconds::max().count() / 1000000000 / 2;
// The process and service watchlists: each watched name that is missing
// becomes a placeholder entry in every batch, so the two lists together, at
// these bounds and with every character escaped, stay well inside the
// default payload limit (2 MiB) beside the host's own telemetry.
inline constexpr size_t kMaxWatchlistEntries = 100;
inline constexpr size_t kMaxWatchNameBytes = 256;
// Texts of the controller that the agent stores and sends back (the
// configuration's ETag, policy id, update ring).
inline constexpr size_t kMaxControllerTextBytes = 256;

// Fills `version` (0 -> 1) and `apm.bind_address` (trimmed; empty or "::1"
// -> "127.0.0.1") in place, then returns the first rule that fails. After the
// rules of the controller address comes `proxy_url`: an address the client
// cannot use (client::CheckProxyURL) gives "invalid proxy_url: <why>", with
// ErrInvalidProxyURL among its causes. After the fixed rules come the bounds
// above: intervals, watchlists, controller texts and a NUL character in
// `data_dir`; each message names the key and the bound, never the value.
Error Validate(Config& cfg);
Error Validate(Config* cfg);  // nullptr: "config is required"

// "invalid proxy_url" (compare with Is()): a file refused for it names a
// proxy that no request may go around, so no caller falls back to defaults.
const Error& ErrInvalidProxyURL();

// Switches the monitoring profile ("infrastructure", "apm", "combined"; blanks
// and case ignored) and the collector switches that go with it.
Error ApplyProfile(Config& cfg, std::string_view profile);
Error ApplyProfile(Config* cfg, std::string_view profile);  // nullptr: "config is required"

// True when none of the eight server collectors is enabled (inventory aside).
bool InfrastructureCollectorsDisabled(const Config& cfg);

// Validates and writes the configuration through a flushed temporary file
// ".settings-*.yaml" in the target's folder (which must exist) renamed over
// the target. The target is untouched and the temporary file removed on
// every failure.
Error SaveAtomic(const std::string& path, const Config& cfg);

// LoadForEdit, ApplyProfile, SaveAtomic on the same path.
Error SetProfileInFile(const std::string& path, std::string_view profile);

// JSON form of one event-log filter ("ids" left out when empty).
nlohmann::ordered_json ToJson(const EventLogFilter& filter);

}  // namespace tavrune::config
