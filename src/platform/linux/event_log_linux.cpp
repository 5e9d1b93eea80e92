// Event-log counts from journald: priorities stand for the levels (0 to 2
// critical, 3 error, 4 warning, 5 and 6 information, 7 verbose).
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "platform/event_log.h"
#include "platform/linux/libsystemd.h"

namespace tavrune::platform {

namespace {

// kSystem and kApplication split entries with IsSystemEntry; kIdentifier matches SYSLOG_IDENTIFIER
// against the channel name.
enum class Channel { kSystem, kApplication, kIdentifier };

// Maps the query's level 1 to 5 to journald priorities; any other level gives none, and
// CountEvents then counts nothing.
std::vector<int> Priorities(int level) {
  switch (level) {
    case 1:
      return {0, 1, 2};
    case 2:
      return {3};
    case 3:
      return {4};
    case 4:
      return {5, 6};
    case 5:
      return {7};
    default:
      return {};
  }
}

// journald calls return negative errno values; the sign is dropped, so -2 gives errno 2 with its
// strerror text.
Error JournalError(std::string_view what, int r) {
  int e = r < 0 ? -r : r;
  return Error::New(std::string(what) + ": " + std::strerror(e), ErrorKind::kOs, e);
}

// journal_get_data yields "NAME=value"; this returns the part after the first '=', or empty when
// the call fails or there is no '='.
std::string_view Field(const systemd::Library& lib, systemd::Journal* j, const char* name) {
  const void* data = nullptr;
  size_t len = 0;
  if (lib.journal_get_data(j, name, &data, &len) < 0 || data == nullptr) return {};
  std::string_view text(static_cast<const char*>(data), len);
  size_t eq = text.find('=');
  return eq == std::string_view::npos ? std::string_view{} : text.substr(eq + 1);
}

// Whether the current entry is the system's: the kernel, journald itself, the
// audit subsystem or the service manager.
bool IsSystemEntry(const systemd::Library& lib, systemd::Journal* j) {
  std::string_view transport = Field(lib, j, "_TRANSPORT");
  // Entries from the kernel, driver or audit transports, or from PID 1, count as the system's.
  if (transport == "kernel" || transport == "driver" || transport == "audit") return true;
  return Field(lib, j, "_PID") == "1";
}

// Closes the journal when its scope ends, so every early return inside the per-part loop releases
// it.
class JournalCloser {
 public:
  JournalCloser(const systemd::Library& lib, systemd::Journal* j) : lib_(lib), j_(j) {}
  ~JournalCloser() { lib_.journal_close(j_); }
  JournalCloser(const JournalCloser&) = delete;
  JournalCloser& operator=(const JournalCloser&) = delete;

 private:
  const systemd::Library& lib_;
  systemd::Journal* j_;
};

}  // namespace

EventCount CountEvents(const Context& ctx, const EventLogQuery& query) {
  EventCount out;
  std::vector<int> priorities = Priorities(query.level);
  bool any_part = false;
  // any_part is true when at least one part asks for no IDs; only such parts are counted below.
  for (const auto& part : query.parts) any_part = any_part || part.ids.empty();
  // The journal has no event IDs: a query for IDs matches nothing.
  if (!any_part || priorities.empty()) return out;

  auto loaded = systemd::Load();
  if (!loaded.ok()) {
    out.error = Wrap("read journal", loaded.error());
    return out;
  }
  const systemd::Library& lib = *loaded.value();
  Channel channel = Channel::kIdentifier;
  // Channel names are compared without regard to ASCII case; any other name is taken as a syslog
  // identifier.
  if (EqualFoldAscii(query.channel, "System")) channel = Channel::kSystem;
  if (EqualFoldAscii(query.channel, "Application")) channel = Channel::kApplication;

  const uint64_t now_us =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  // A negative lookback counts as zero. The cutoff is clamped at 0 when the window is longer than
  // the time since the epoch.
  const uint64_t window_us =
      static_cast<uint64_t>(query.lookback_ms > 0 ? query.lookback_ms : 0) * 1000;
  const uint64_t cutoff = now_us > window_us ? now_us - window_us : 0;

  for (const auto& part : query.parts) {
    if (!part.ids.empty()) continue;
    systemd::Journal* j = nullptr;
    // Each part opens its own journal and adds to the same count, so two parts without IDs count
    // the same entries twice.
    int r = lib.journal_open(&j, systemd::kJournalLocalOnly);
    if (r < 0 || j == nullptr) {
      out.error = JournalError("open journal", r < 0 ? r : -EIO);
      return out;
    }
    JournalCloser closer(lib, j);
    // Matches of one field are alternatives; matches of different fields all hold.
    for (int p : priorities) {
      std::string match = "PRIORITY=" + std::to_string(p);
      if ((r = lib.journal_add_match(j, match.data(), match.size())) < 0) {
        out.error = JournalError("read journal", r);
        return out;
      }
    }
    if (channel == Channel::kIdentifier) {
      std::string match = "SYSLOG_IDENTIFIER=" + query.channel;
      if ((r = lib.journal_add_match(j, match.data(), match.size())) < 0) {
        out.error = JournalError("read journal", r);
        return out;
      }
    }
    // Starts reading at the first entry at or after the cutoff.
    if ((r = lib.journal_seek_realtime_usec(j, cutoff)) < 0) {
      out.error = JournalError("read journal", r);
      return out;
    }
    for (uint64_t read = 0;; ++read) {
      // Checks for cancellation once every kEventBatchSize entries, not before the first entry.
      if (read > 0 && read % kEventBatchSize == 0) {
        if (Error err = ctx.Err()) {
          out.error = err;
          return out;
        }
      }
      r = lib.journal_next(j);
      if (r == 0) break;
      if (r < 0) {
        out.error = JournalError("read journal", r);
        return out;
      }
      uint64_t at = 0;
      // Entries stamped before the cutoff are skipped; an entry whose time cannot be read is still
      // counted.
      if (lib.journal_get_realtime_usec(j, &at) >= 0 && at < cutoff) continue;
      // For System and Application, only entries whose system-ness matches the channel are kept.
      if (channel != Channel::kIdentifier &&
          IsSystemEntry(lib, j) != (channel == Channel::kSystem)) {
        continue;
      }
      ++out.count;
    }
  }
  return out;
}

}  // namespace tavrune::platform
