// The connection source of a capture: the host's socket tables with kind,
// direction, state, owning process and its services, and per-connection
// byte counters where the system gives them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "netcapture/estats.h"
#include "netcapture/netcapture.h"
#include "platform/socket_table.h"

namespace tavrune::netcapture {

using ConnectionTableFunc =
    std::function<Result<std::vector<platform::SocketRow>>(const Context&, platform::SocketKind)>;

// The four kinds in the order they are read.
inline constexpr platform::SocketKind kConnectionKinds[] = {
    platform::SocketKind::kTcp4, platform::SocketKind::kTcp6, platform::SocketKind::kUdp4,
    platform::SocketKind::kUdp6};

// At most this many rows per sample.
inline constexpr size_t kMaxRowsPerSample = 50000;

// Reads one table on a host-call worker (platform/host_call.h) and waits for
// it or for the context. At most one lookup per kind is outstanding in the
// whole process: while an earlier lookup of the kind that was given up on
// still runs, this fails at once. A lookup that is no longer waited for
// finishes on its own; its result is dropped.
Result<std::vector<platform::SocketRow>> LookupConnectionTable(const Context& ctx,
                                                               const ConnectionTableFunc& fn,
                                                               platform::SocketKind kind);
// Whether a lookup of the kind is still running (for tests).
bool LookupInFlight(platform::SocketKind kind);

// The rows of all four kinds; failures count only when no kind gave a row
// (then one line each, "tcp4: ...").
Result<std::vector<platform::SocketRow>> SampleConnectionTables(const Context& ctx,
                                                                const ConnectionTableFunc& fn);

// Byte counters by connection (Windows' per-connection statistics).
using ByteCounters = std::map<EstatsKey, EstatsBytes>;

// Names and services by process id, as the source's caches hold them.
struct OwnerNames {
  std::map<int32_t, std::string> process_names;
  std::map<int32_t, std::string> services;
};

// Classifies the rows of one sample.
std::vector<RawConn> ToRawConnections(const std::vector<platform::SocketRow>& rows,
                                      const ByteCounters* counters,
                                      const std::set<std::string>& local_addrs,
                                      const OwnerNames& owners);

// The direction of a TCP connection with a remote end.
std::string ConnectionDirection(const std::vector<platform::SocketRow>& listeners,
                                const std::set<std::string>& local_addrs,
                                const platform::SocketRow& row);

// One text for the services of one process: "" / "name" / "shared: a, b",
// cut to 252 characters and "..." from 256 on.
std::string FormatServiceNames(const std::vector<std::string>& names);

// What a connection source uses; empty members take the system's.
struct SourceDeps {
  ConnectionTableFunc table;
  std::function<Result<std::string>(int32_t pid)> process_name;
  std::function<Result<std::map<int32_t, std::vector<std::string>>>()> services;
  std::function<Result<std::vector<std::string>>()> interface_addresses;  // "addr/prefix" or "addr"
  std::shared_ptr<const platform::TcpEstatsFunctions> estats;
  bool table_has_counters = false;  // with the system table: the platform's answer
  std::chrono::nanoseconds sample_limit = std::chrono::seconds(15);
};

class ConnectionSource : public Source {
 public:
  // Builds the source; the note is empty unless byte counters are missing.
  static std::pair<std::unique_ptr<ConnectionSource>, std::string> New(SourceDeps deps = {});

  void Close() override;
  Result<std::vector<RawConn>> Sample(const Context& ctx) override;

 private:
  explicit ConnectionSource(SourceDeps deps) : deps_(std::move(deps)) {}
  void RefreshLocalAddresses(const Context& ctx);
  void RefreshProcessNames(const Context& ctx, const std::vector<platform::SocketRow>& rows);
  void RefreshServices(const Context& ctx);

  using Clock = std::chrono::steady_clock;
  SourceDeps deps_;
  std::unique_ptr<EstatsReader> estats_;
  std::shared_mutex mu_;
  OwnerNames owners_;
  std::set<std::string> local_ips_;
  Clock::time_point proc_at_{}, svc_at_{}, local_at_{};
  bool proc_fresh_ = false, svc_fresh_ = false, local_fresh_ = false;
};

}  // namespace tavrune::netcapture
