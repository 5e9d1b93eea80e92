/*
 * ConnectionSource turns the host's socket tables into RawConn rows for a capture. Sample reads
 * each socket kind through one process-wide host-call slot per kind. It then refreshes three
 * caches held under mu_, each on its own age: local addresses, process names and services. Next it
 * takes a statistics snapshot when an EstatsReader exists, and finally converts the rows with
 * copies of the caches. New fills in the system defaults for missing dependencies and picks where
 * byte counts come from: the table's own counters, an EstatsReader, or none, in which case it
 * returns a note. Close must run when the capture ends, so that the reader switches collection off
 * again.
 */
#include "netcapture/source.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/ip_text.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/host_call.h"
#include "platform/net_interfaces.h"

namespace tavrune::netcapture {
namespace {

using platform::SocketKind;
using platform::SocketRow;

// A cache older than its age is read again on the next Sample; until then every sample reuses it.
constexpr auto kLocalAddressAge = std::chrono::seconds(30);
constexpr auto kProcessNameAge = std::chrono::seconds(5);
constexpr auto kServiceAge = std::chrono::seconds(10);
// Pids are named in ascending order, so when there are more than 2048 the higher pids get no name.
constexpr size_t kMaxNamedProcesses = 2048;

// One host-call slot per socket kind for the whole process, so that at most
// one lookup of a kind is outstanding however many captures come and go, on
// workers that live across samples and captures. Never destroyed: a late
// lookup may still return while the process exits.
struct TableLookups {
  platform::HostCallWorkers workers{"connection table lookup"};
  // Indexed by the kind's numeric value through KindIndex, so every kind must convert to 0..3.
  platform::HostCallSlot slots[4] = {
      platform::HostCallSlot(workers), platform::HostCallSlot(workers),
      platform::HostCallSlot(workers), platform::HostCallSlot(workers)};
};

TableLookups& Lookups() {
  static TableLookups* lookups = new TableLookups();
  return *lookups;
}

size_t KindIndex(SocketKind kind) {
  return static_cast<size_t>(kind);
}

// Recognises 127.x.x.x, ::1 and ::ffff:127.x.x.x; text that does not parse is not loopback.
bool IsLoopback(std::string_view canonical) {
  std::optional<std::vector<uint8_t>> b = ParseIpText(canonical);
  if (!b) return false;
  if (b->size() == 4) return (*b)[0] == 127;
  bool v6_loop = true, mapped = true;
  for (size_t i = 0; i < 15; ++i) v6_loop = v6_loop && (*b)[i] == 0;
  if (v6_loop && (*b)[15] == 1) return true;
  for (size_t i = 0; i < 10; ++i) mapped = mapped && (*b)[i] == 0;
  return mapped && (*b)[10] == 0xff && (*b)[11] == 0xff && (*b)[12] == 127;
}

// Listening stream sockets with a real port; the state is compared case-insensitively, and
// ConnectionDirection uses the result to spot inbound connections.
std::vector<SocketRow> TcpListeners(const std::vector<SocketRow>& rows) {
  std::vector<SocketRow> out;
  for (const SocketRow& r : rows) {
    if (r.socket_type == platform::kSocketStream && EqualFoldAscii(r.state, "listen") &&
        r.local_port != 0) {
      out.push_back(r);
    }
  }
  return out;
}

// A failed interface listing is passed on; RefreshLocalAddresses then stores an empty set.
Result<std::vector<std::string>> SystemInterfaceAddresses() {
  Result<std::vector<platform::NetInterface>> ifs = platform::ListInterfaces();
  if (!ifs.ok()) return ifs.error();
  std::vector<std::string> out;
  for (const platform::NetInterface& i : *ifs) {
    for (const auto& a : i.addresses) out.push_back(IpText(a));
  }
  return out;
}

}  // namespace

std::string CanonicalIP(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  std::optional<std::vector<uint8_t>> bytes = ParseIpText(trimmed);
  return bytes ? IpText(*bytes) : std::string(trimmed);
}

// Empty or blank text counts as unspecified; non-empty text that does not parse does not.
bool IsUnspecifiedAddress(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return true;
  std::optional<std::vector<uint8_t>> bytes = ParseIpText(trimmed);
  return bytes && std::all_of(bytes->begin(), bytes->end(), [](uint8_t b) { return b == 0; });
}

bool LookupInFlight(SocketKind kind) {
  return Lookups().slots[KindIndex(kind)].Running();
}

Result<std::vector<SocketRow>> LookupConnectionTable(const Context& ctx,
                                                     const ConnectionTableFunc& fn,
                                                     SocketKind kind) {
  // The worker owns what it uses: it may outlive this wait.
  auto answer = std::make_shared<std::optional<Result<std::vector<SocketRow>>>>();
  auto lookup = [answer, fn, ctx, kind] { answer->emplace(fn(ctx, kind)); };
  platform::HostCallSlot& slot = Lookups().slots[KindIndex(kind)];
  switch (slot.Run(ctx, platform::HostCallSlot::Clock::time_point::max(),
                   std::chrono::milliseconds(0), std::move(lookup))) {
    // On return the slot has finished the call, so the answer has been filled in.
    case platform::HostCallSlot::Outcome::kReturned:
      return std::move(**answer);
    case platform::HostCallSlot::Outcome::kNotStarted:
      return slot.StartError();
    case platform::HostCallSlot::Outcome::kHung:
      break;
  }
  // When the call did not come back, the context's error takes precedence; otherwise this kind's
  // slot is still busy with an earlier lookup.
  if (Error err = ctx.Err()) return err;
  return Error::New("an earlier lookup of this table is still running");
}

// A failed kind does not stop the others; rows stop at kMaxRowsPerSample across all kinds. The
// joined errors come back only when no rows were gathered: if one kind fails and the rest return
// no rows, the sample is an error, whereas an empty table with no failures is an empty success.
Result<std::vector<SocketRow>> SampleConnectionTables(const Context& ctx,
                                                      const ConnectionTableFunc& fn) {
  std::vector<SocketRow> rows;
  std::vector<Error> failures;
  for (SocketKind kind : kConnectionKinds) {
    if (Error err = ctx.Err()) return err;
    if (rows.size() >= kMaxRowsPerSample) break;
    Result<std::vector<SocketRow>> got = LookupConnectionTable(ctx, fn, kind);
    if (!got.ok()) {
      failures.push_back(Wrap(platform::SocketKindName(kind), got.error()));
      continue;
    }
    for (SocketRow& r : *got) {
      if (rows.size() >= kMaxRowsPerSample) break;
      rows.push_back(std::move(r));
    }
  }
  if (Error err = ctx.Err()) return err;
  if (!rows.empty() || failures.empty()) return rows;
  return Join(failures);
}

std::string ConnectionDirection(const std::vector<SocketRow>& listeners,
                                const std::set<std::string>& local_addrs, const SocketRow& row) {
  const std::string remote = CanonicalIP(row.remote_ip);
  if (IsLoopback(remote) || local_addrs.count(remote)) return "local";
  if (row.pid <= 0) return "unknown";
  const std::string local = CanonicalIP(row.local_ip);
  for (const SocketRow& l : listeners) {
    if (l.family != row.family || l.local_port != row.local_port) continue;
    if (IsUnspecifiedAddress(l.local_ip) || CanonicalIP(l.local_ip) == local) return "inbound";
  }
  return "outbound";
}

std::vector<RawConn> ToRawConnections(const std::vector<SocketRow>& rows,
                                      const ByteCounters* counters,
                                      const std::set<std::string>& local_addrs,
                                      const OwnerNames& owners) {
  const std::vector<SocketRow> listeners = TcpListeners(rows);
  std::vector<RawConn> out;
  out.reserve(rows.size());
  for (const SocketRow& row : rows) {
    const bool tcp = row.socket_type == platform::kSocketStream;
    // Only stream and datagram rows with a local port are kept.
    if ((!tcp && row.socket_type != platform::kSocketDatagram) || row.local_port == 0) continue;
    RawConn c;
    c.state = ToLowerAscii(TrimSpace(row.state));
    // A remote end needs both a port and a specified address; TCP rows without one become local
    // endpoints.
    const bool remote = row.remote_port != 0 && !IsUnspecifiedAddress(row.remote_ip);
    if (tcp) {
      c.protocol = "tcp";
      if (c.state == "listen") {
        c.kind = "listener";
        c.direction = "inbound";
      } else if (!remote) {
        c.kind = "endpoint";
        c.direction = "local";
      } else {
        c.kind = "connection";
        c.direction = ConnectionDirection(listeners, local_addrs, row);
      }
      if (c.state.empty()) c.state = "unknown";
    } else {
      c.protocol = "udp";
      c.kind = "endpoint";
      c.direction = "local";
      if (c.state.empty()) c.state = "bound";
    }
    c.local_ip = CanonicalIP(row.local_ip);
    c.local_port = row.local_port;
    c.pid = row.pid;
    if (row.pid > 0) {
      if (auto it = owners.process_names.find(row.pid); it != owners.process_names.end()) {
        c.process_name = it->second;
      }
      if (auto it = owners.services.find(row.pid); it != owners.services.end()) {
        c.service_name = it->second;
      }
    }
    // UDP rows carry no remote end.
    if (remote && tcp) {
      c.remote_ip = CanonicalIP(row.remote_ip);
      c.remote_port = row.remote_port;
    }
    // Only TCP connections carry byte counts. With a statistics snapshot the table's own counts
    // are ignored, and a connection missing from the snapshot stays with bytes_known false.
    if (tcp && c.kind == "connection") {
      if (counters != nullptr) {
        // The key uses the canonical addresses and host-order ports, the same form KeyOf produces.
        auto it = counters->find({c.local_ip, c.local_port, c.remote_ip, c.remote_port});
        if (it != counters->end()) {
          c.bytes_sent = it->second.out;
          c.bytes_received = it->second.in;
          c.bytes_known = true;
        }
      } else if (row.bytes_known) {
        c.bytes_sent = row.bytes_sent;
        c.bytes_received = row.bytes_received;
        c.bytes_known = true;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// For example, "alpha", "Alpha " and "beta" collapse to "alpha" and "beta" keys, with "Alpha"
// winning for the first, giving "shared: Alpha, beta" in lower-case key order.
std::string FormatServiceNames(const std::vector<std::string>& names) {
  // Equal but for case count once; the form seen last wins.
  std::map<std::string, std::string> by_lower;
  for (const std::string& n : names) {
    std::string trimmed(TrimSpace(n));
    if (trimmed.empty()) continue;
    by_lower[ToLowerAscii(trimmed)] = trimmed;
  }
  if (by_lower.empty()) return "";
  std::string text;
  if (by_lower.size() == 1) {
    text = by_lower.begin()->second;
  } else {
    text = "shared: ";
    bool first = true;
    for (const auto& [lower, name] : by_lower) {
      if (!first) text += ", ";
      text += name;
      first = false;
    }
  }
  // Counted in code points.
  size_t points = 0, cut = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    DecodeUtf8(std::string_view(text).substr(i), &len);
    // An undecodable byte counts as one code point, so the loop always moves forward.
    if (len == 0) len = 1;
    i += len;
    if (++points == 252) cut = i;
  }
  // From 256 code points up, the text is cut after its 252nd code point and "..." appended, giving
  // 255; a text of 255 code points or fewer is left whole.
  if (points >= 256) text = text.substr(0, cut) + "...";
  return text;
}

std::pair<std::unique_ptr<ConnectionSource>, std::string> ConnectionSource::New(SourceDeps deps) {
  // An injected table keeps the table_has_counters it was given; only the system table asks the
  // platform.
  const bool system_table = !deps.table;
  if (system_table) {
    deps.table = [](const Context& ctx, SocketKind kind) {
      return platform::ReadSocketTable(ctx, kind);
    };
    deps.table_has_counters = platform::SocketTableHasByteCounters();
  }
  if (!deps.process_name) deps.process_name = platform::ProcessNameById;
  if (!deps.services) deps.services = platform::ServicesByProcess;
  if (!deps.interface_addresses) deps.interface_addresses = SystemInterfaceAddresses;
  std::unique_ptr<ConnectionSource> src(new ConnectionSource(std::move(deps)));
  if (src->deps_.table_has_counters) return {std::move(src), ""};
  Result<std::unique_ptr<EstatsReader>> reader = EstatsReader::New(src->deps_.estats);
  // A failed reader still yields a working source, with a note instead of byte counts; Sample then
  // passes no counters and takes the table's own counts.
  if (!reader.ok()) {
    return {std::move(src), "per-connection byte counters unavailable (" +
                                reader.error().message() +
                                "); capturing connections and local endpoints without traffic "
                                "volume"};
  }
  src->estats_ = std::move(*reader);
  return {std::move(src), ""};
}

void ConnectionSource::Close() {
  if (estats_) estats_->Close();
}

void ConnectionSource::RefreshLocalAddresses(const Context& ctx) {
  {
    std::shared_lock lock(mu_);
    // The freshness check runs under a shared lock and the work outside any lock, so two
    // concurrent samples may both refresh and the last to store wins.
    if (local_fresh_ && Clock::now() - local_at_ < kLocalAddressAge) return;
  }
  if (ctx.Done()) return;
  std::set<std::string> set;
  // A failed listing still stores an empty set and counts as fresh, so no connection is reported
  // local by address for the next 30 seconds.
  if (Result<std::vector<std::string>> addrs = deps_.interface_addresses(); addrs.ok()) {
    for (const std::string& a : *addrs) {
      std::string_view text = TrimSpace(a);
      if (size_t slash = text.find('/'); slash != std::string_view::npos) {
        text = text.substr(0, slash);
      }
      set.insert(CanonicalIP(text));
    }
  }
  // A cancelled sample stores nothing and leaves the cache stale, so the next sample tries again.
  if (ctx.Done()) return;
  std::unique_lock lock(mu_);
  local_ips_ = std::move(set);
  local_at_ = Clock::now();
  local_fresh_ = true;
}

void ConnectionSource::RefreshProcessNames(const Context& ctx, const std::vector<SocketRow>& rows) {
  {
    std::shared_lock lock(mu_);
    if (proc_fresh_ && Clock::now() - proc_at_ < kProcessNameAge) return;
  }
  std::set<int32_t> pids;
  for (const SocketRow& r : rows) {
    if (r.pid > 0) pids.insert(r.pid);
  }
  std::map<int32_t, std::string> names;
  size_t named = 0;
  for (int32_t pid : pids) {
    // Counts pids tried, including those whose lookup fails.
    if (named++ >= kMaxNamedProcesses) break;
    if (ctx.Done()) return;
    Result<std::string> name = deps_.process_name(pid);
    std::string trimmed = name.ok() ? std::string(TrimSpace(*name)) : std::string();
    if (!trimmed.empty()) {
      names[pid] = std::move(trimmed);
    } else if (pid == 4) {
      names[pid] = "System";
    }
  }
  if (ctx.Done()) return;
  std::unique_lock lock(mu_);
  owners_.process_names = std::move(names);
  proc_at_ = Clock::now();
  proc_fresh_ = true;
}

void ConnectionSource::RefreshServices(const Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (svc_fresh_ && Clock::now() - svc_at_ < kServiceAge) return;
  }
  if (ctx.Done()) return;
  Result<std::map<int32_t, std::vector<std::string>>> by_pid = deps_.services();
  // A failed lookup keeps the previous services and their age, so the next sample retries.
  if (!by_pid.ok() || ctx.Done()) return;
  std::map<int32_t, std::string> services;
  for (const auto& [pid, names] : *by_pid) {
    std::string text = FormatServiceNames(names);
    if (!text.empty()) services[pid] = std::move(text);
  }
  std::unique_lock lock(mu_);
  owners_.services = std::move(services);
  svc_at_ = Clock::now();
  svc_fresh_ = true;
}

Result<std::vector<RawConn>> ConnectionSource::Sample(const Context& parent) {
  // Every step below shares this time limit; a table failure ends the sample, while a failed
  // refresh only leaves a cache as it was.
  auto [ctx, cancel] = WithTimeout(parent, deps_.sample_limit);
  ScopedCancel release(cancel);
  Result<std::vector<SocketRow>> rows = SampleConnectionTables(ctx, deps_.table);
  if (!rows.ok()) return rows.error();
  RefreshLocalAddresses(ctx);
  RefreshProcessNames(ctx, *rows);
  RefreshServices(ctx);
  // Checked after the refreshes and again after the snapshot, so a sample that ran out of time
  // returns the error instead of partial data.
  if (Error err = ctx.Err()) return err;
  std::optional<ByteCounters> counters;
  // Snapshot also switches on new connections and forgets those that have left the table.
  if (estats_) counters = estats_->Snapshot();
  if (Error err = ctx.Err()) return err;
  OwnerNames owners;
  std::set<std::string> local;
  {
    // Copies of the caches let the conversion run without holding the lock.
    std::shared_lock lock(mu_);
    owners = owners_;
    local = local_ips_;
  }
  return ToRawConnections(*rows, counters ? &*counters : nullptr, local, owners);
}

}  // namespace tavrune::netcapture
