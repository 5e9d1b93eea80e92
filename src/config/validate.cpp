// Validation, the monitoring profile and the atomic save.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fspath.h"
#include "base/strings.h"
#include "client/client.h"
#include "config/config.h"
#include "config/internal.h"
#include "platform/fs.h"

namespace tavrune::config {

namespace {

// An interval given in `unit_seconds` whose duration would not fit the clocks.
Error CheckInterval(std::string_view key, int64_t value, int64_t unit_seconds,
                    std::string_view unit) {
  // The bound is found by dividing the largest allowed duration by the unit instead of multiplying
  // the value, so a huge value cannot overflow. For hours, a value passes when it is at most
  // kMaxIntervalSeconds / 3600. Zero and negative values always pass here; Validate checks
  // positivity for some keys.
  const int64_t bound = kMaxIntervalSeconds / unit_seconds;
  if (value <= bound) return Error();
  return Error::New(std::string(key) + " is " + std::to_string(value) + ", more than the " +
                    std::to_string(bound) + " " + std::string(unit) + " allowed");
}

// A text's length, or its length as the file writes it back when that is
// longer (a bad sequence grows to the three bytes of U+FFFD): a configuration
// within the bounds stays within them once saved and read again.
size_t WrittenSize(const std::string& text) {
  // CleanText turns each bad sequence into the three bytes of U+FFFD, so the cleaned text can be
  // longer. For example, a text holding one stray invalid byte counts as 3 bytes rather than 1. A
  // valid text has the same size either way.
  return std::max(text.size(), internal::CleanText(text).size());
}

Error CheckWatchlist(std::string_view key, const std::vector<std::string>& list) {
  // The entry count is checked before any entry's size, and the check stops at the first entry
  // that is too long.
  if (list.size() > kMaxWatchlistEntries) {
    return Error::New(std::string(key) + " has " + std::to_string(list.size()) +
                      " entries, more than the " + std::to_string(kMaxWatchlistEntries) +
                      " allowed");
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const size_t size = WrittenSize(list[i]);
    if (size > kMaxWatchNameBytes) {
      // The entry number in the message is one-based, so list[0] is reported as "entry 1".
      return Error::New(std::string(key) + " entry " + std::to_string(i + 1) + " is " +
                        std::to_string(size) + " bytes long, more than the " +
                        std::to_string(kMaxWatchNameBytes) + " allowed");
    }
  }
  return Error();
}

Error CheckText(std::string_view key, const std::string& text) {
  // The size is checked the way the file will write it back, so a value that passes here still
  // passes after a save and a reload.
  const size_t size = WrittenSize(text);
  if (size <= kMaxControllerTextBytes) return Error();
  return Error::New(std::string(key) + " is " + std::to_string(size) +
                    " bytes long, more than the " + std::to_string(kMaxControllerTextBytes) +
                    " allowed");
}

// The checks run in a fixed order and only the first failure is returned; later keys are not
// checked once one fails.
Error ValidateBounds(const Config& c) {
  const CollectorConfig& k = c.collectors;
  // The table pairs each key's name, as the message shows it, with its value, so that every
  // seconds-based interval goes through the same check.
  const struct {
    const char* key;
    int64_t value;
  } seconds[] = {
      {"heartbeat_interval_seconds", c.heartbeat_interval_seconds},
      {"upload_interval_seconds", c.upload_interval_seconds},
      {"config_interval_seconds", c.config_interval_seconds},
      {"collect_interval_seconds", c.collect_interval_seconds},
      {"collector_timeout_seconds", c.collector_timeout_seconds},
      {"collectors.cpu.interval_seconds", k.cpu.interval_seconds},
      {"collectors.memory.interval_seconds", k.memory.interval_seconds},
      {"collectors.filesystem.interval_seconds", k.filesystem.interval_seconds},
      {"collectors.disk_io.interval_seconds", k.disk_io.interval_seconds},
      {"collectors.network.interval_seconds", k.network.interval_seconds},
      {"collectors.processes.interval_seconds", k.processes.interval_seconds},
      {"collectors.services.interval_seconds", k.services.interval_seconds},
      {"collectors.event_log.interval_seconds", k.event_log.interval_seconds},
      {"collectors.inventory.interval_seconds", k.inventory.interval_seconds},
  };
  for (const auto& s : seconds) {
    // The unit is 1 because these values are already in seconds; only the lookback minutes and
    // spool hours below need a larger divisor.
    if (Error err = CheckInterval(s.key, s.value, 1, "seconds")) return err;
  }
  if (Error err = CheckInterval("collectors.event_log.lookback_minutes",
                                k.event_log.lookback_minutes, 60, "minutes")) {
    return err;
  }
  if (Error err = CheckInterval("spool.max_age_hours", c.spool.max_age_hours, 3600, "hours")) {
    return err;
  }
  if (Error err = CheckWatchlist("collectors.processes.watchlist", k.processes.watchlist)) {
    return err;
  }
  if (Error err = CheckWatchlist("collectors.services.watchlist", k.services.watchlist)) {
    return err;
  }
  if (Error err = CheckText("config_etag", c.config_etag)) return err;
  if (Error err = CheckText("policy_id", c.policy_id)) return err;
  if (Error err = CheckText("update_ring", c.update_ring)) return err;
  // The operating system would take the text before the NUL as the folder.
  if (c.data_dir.find('\0') != std::string::npos) {
    return Error::New("data_dir must not contain a NUL character");
  }
  return Error();
}

}  // namespace

namespace internal {

Error CheckProxyURLSetting(std::string_view proxy_url) {
  // An empty proxy_url means no proxy and is accepted. Any other value goes to the client's own
  // check.
  if (proxy_url.empty()) return Error();
  if (Error err = client::CheckProxyURL(proxy_url)) {
    // The message starts with "invalid proxy_url" and keeps that error as its cause, so callers
    // can tell this failure apart from the others.
    return Error::WithCause(ErrInvalidProxyURL().message() + ": " + err.message(),
                            ErrInvalidProxyURL());
  }
  return Error();
}

}  // namespace internal

const Error& ErrInvalidProxyURL() {
  // The function-local static is built once, on the first call, and every call returns that same
  // object.
  static const Error kErr = Error::New("invalid proxy_url");
  return kErr;
}

// Validate normalizes before it checks: it sets version 0 to 1, trims the bind address, and maps
// an empty address or "::1" to 127.0.0.1. These changes to *cfg remain even when a later check
// fails. The first failing rule is returned.
Error Validate(Config* cfg) {
  if (cfg == nullptr) return Error::New("config is required");
  Config& c = *cfg;
  if (c.version == 0) c.version = 1;
  c.apm.bind_address = std::string(TrimSpace(c.apm.bind_address));
  if (c.apm.bind_address.empty() || c.apm.bind_address == "::1") {
    c.apm.bind_address = "127.0.0.1";
  }

  if (c.controller_url.empty()) return Error::New("controller_url is required");
  auto parsed = internal::ParseRequestURL(c.controller_url);
  if (!parsed.ok()) return Wrap("invalid controller_url", parsed.error());
  const std::string& scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https") {
    return Error::New("controller_url must use http or https");
  }
  if (parsed->host.empty()) return Error::New("controller_url must include a host");
  const bool insecure_allowed = c.security.allow_insecure_transport;
  if (scheme == "http" && !internal::IsLoopbackHost(parsed->host) && !insecure_allowed) {
    return Error::New("controller_url must use https for non-loopback connections");
  }
  // With https, switching off certificate checks needs the same explicit allowance. With http,
  // verify_tls is not looked at here.
  if (scheme == "https" && !c.verify_tls && !insecure_allowed) {
    return Error::New(
        "verify_tls cannot be disabled unless security.allow_insecure_transport is explicitly "
        "enabled");
  }
  // A custom CA file only makes sense when certificates are verified, so it cannot be combined
  // with verify_tls set to false.
  if (!TrimSpace(c.security.controller_ca_file).empty() && !c.verify_tls) {
    return Error::New("security.controller_ca_file requires verify_tls to be enabled");
  }
  // A proxy that the client cannot use would fail every request, or be gone
  // around; its text may hold a password and is never quoted.
  if (Error err = internal::CheckProxyURLSetting(c.proxy_url)) return err;
  if (c.heartbeat_interval_seconds <= 0) {
    return Error::New("heartbeat_interval_seconds must be positive");
  }
  if (c.upload_interval_seconds <= 0) return Error::New("upload_interval_seconds must be positive");
  if (c.collect_interval_seconds <= 0) {
    return Error::New("collect_interval_seconds must be positive");
  }
  if (c.collector_timeout_seconds <= 0) {
    return Error::New("collector_timeout_seconds must be positive");
  }
  // An empty profile is accepted; only a non-empty value must name one of the three profiles.
  const std::string& profile = c.apm.profile;
  if (!profile.empty() && profile != kProfileInfrastructure && profile != kProfileAPM &&
      profile != kProfileCombined) {
    return Error::New("apm.profile must be infrastructure, apm, or combined");
  }
  if (c.apm.bind_address != "127.0.0.1") return Error::New("apm.bind_address must be 127.0.0.1");
  if (c.spool.max_bytes <= 0) return Error::New("spool.max_bytes must be positive");
  if (c.spool.max_age_hours <= 0) return Error::New("spool.max_age_hours must be positive");
  return ValidateBounds(c);
}

Error Validate(Config& cfg) {
  return Validate(&cfg);
}

bool InfrastructureCollectorsDisabled(const Config& cfg) {
  // Only the eight server collectors are counted; inventory plays no part. The result is true only
  // when all eight are off.
  const CollectorConfig& c = cfg.collectors;
  return !c.cpu.enabled && !c.memory.enabled && !c.filesystem.enabled && !c.disk_io.enabled &&
         !c.network.enabled && !c.processes.enabled && !c.services.enabled && !c.event_log.enabled;
}

namespace {

// This leaves inventory alone; each caller sets inventory itself.
void SetServerCollectors(CollectorConfig& c, bool enabled) {
  c.cpu.enabled = enabled;
  c.memory.enabled = enabled;
  c.filesystem.enabled = enabled;
  c.disk_io.enabled = enabled;
  c.network.enabled = enabled;
  c.processes.enabled = enabled;
  c.services.enabled = enabled;
  c.event_log.enabled = enabled;
}

}  // namespace

// The profile word is trimmed and lowercased before the check. apm turns off all eight server
// collectors and keeps inventory on. infrastructure and combined turn the collectors back on only
// when coming from apm or when all eight were off; otherwise the user's per-collector choices
// stay. For example, going from combined to infrastructure with cpu disabled leaves cpu off.
Error ApplyProfile(Config* cfg, std::string_view profile) {
  if (cfg == nullptr) return Error::New("config is required");
  const std::string word = ToLowerAscii(TrimSpace(profile));
  if (word != kProfileInfrastructure && word != kProfileAPM && word != kProfileCombined) {
    return Error::New("profile must be infrastructure, apm, or combined");
  }
  // The old profile is read before it is overwritten, because the choice at the end depends on it.
  const std::string previous = ToLowerAscii(TrimSpace(cfg->apm.profile));
  cfg->apm.profile = word;
  // APM is switched off only for the infrastructure profile.
  cfg->apm.enabled = word != kProfileInfrastructure;
  if (word == kProfileAPM) {
    SetServerCollectors(cfg->collectors, false);
    cfg->collectors.inventory.enabled = true;
    return Error();
  }
  if (previous == kProfileAPM || InfrastructureCollectorsDisabled(*cfg)) {
    SetServerCollectors(cfg->collectors, true);
    cfg->collectors.inventory.enabled = true;
  }
  return Error();
}

Error ApplyProfile(Config& cfg, std::string_view profile) {
  return ApplyProfile(&cfg, profile);
}

Error SaveAtomic(const std::string& path_in, const Config& cfg) {
  // Validation runs on a copy, so the caller's cfg is not changed by it; the copy, with its
  // normalizations, is what gets written.
  const std::string path = path_in.empty() ? std::string(kDefaultPath) : path_in;
  Config copy = cfg;
  if (Error err = Validate(copy)) return err;
  std::string dir = PathToUtf8(PathFromUtf8(path).parent_path());
  // A bare file name has no parent folder, so "settings.yaml" puts its temporary file in ".".
  // Creating it beside the target keeps the replace on one file system.
  if (dir.empty()) dir = ".";
  auto temp = platform::CreateTempFile(dir, ".settings-", ".yaml", 0600);
  if (!temp.ok()) return temp.error();
  const std::string& temp_path = *temp;
  // The temporary file goes on every way out; after the replace it no longer
  // exists and its removal is a no-op.
  struct RemoveOnExit {
    const std::string& path;
    ~RemoveOnExit() { (void)platform::RemoveFile(path); }
  } remove_on_exit{temp_path};

  if (Error err = Save(temp_path, copy)) return err;
  // The new content must be on stable storage before it replaces the old
  // file, or a power loss could leave an empty configuration behind.
  if (Error err = platform::SyncFile(temp_path)) return err;
  return platform::ReplaceFile(temp_path, path);
}

Error SetProfileInFile(const std::string& path, std::string_view profile) {
  auto loaded = LoadForEdit(path);
  if (!loaded.ok()) return loaded.error();
  Config cfg = std::move(loaded).value();
  if (Error err = ApplyProfile(cfg, profile)) return err;
  // Loading, applying and saving go in order, and any error stops before the write, leaving the
  // file as it was.
  return SaveAtomic(path, cfg);
}

}  // namespace tavrune::config
