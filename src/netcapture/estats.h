// Per-connection TCP byte counters from the system's extended statistics
// (Windows). Collection is switched on only where it was off, and switched
// off again by Close for exactly those connections.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/tcp_estats.h"

namespace tavrune::netcapture {

struct EstatsKey {
  std::string local_ip;
  uint32_t local_port = 0;
  std::string remote_ip;
  uint32_t remote_port = 0;
  auto operator<=>(const EstatsKey&) const = default;
};

struct EstatsBytes {
  uint64_t in = 0;
  uint64_t out = 0;
};

// One row of GetTcpTable2 / GetTcp6Table, as the statistics calls take it.
struct EstatsRow {
  bool v6 = false;
  platform::TcpEstatsRow4 row4;
  platform::TcpEstatsRow6 row6;
};

// Rows of a table buffer: a 32-bit count, then 28-byte (IPv4) or 52-byte
// (IPv6) rows. A count beyond the buffer is an error.
Result<std::vector<EstatsRow>> ParseTcpTable(const uint8_t* data, size_t size, bool v6);

// The key of a row: canonical addresses and ports in host order.
EstatsKey KeyOf(const EstatsRow& row);

class EstatsReader {
 public:
  static Result<std::unique_ptr<EstatsReader>> New(
      std::shared_ptr<const platform::TcpEstatsFunctions> fns);
  ~EstatsReader();
  EstatsReader(const EstatsReader&) = delete;
  EstatsReader& operator=(const EstatsReader&) = delete;

  // The counters of the established connections that could be read.
  // Connections no longer in the table are forgotten.
  std::map<EstatsKey, EstatsBytes> Snapshot();
  // Switches collection off again where this reader switched it on and the
  // connection is still open. Idempotent.
  void Close();

  bool ipv6() const { return ipv6_; }
  size_t enabled_count() const { return enabled_.size(); }

 private:
  explicit EstatsReader(std::shared_ptr<const platform::TcpEstatsFunctions> fns)
      : fns_(std::move(fns)) {}
  // The rows of the IPv4 or IPv6 table; a table that grows between the
  // sizing and the filling call is read again.
  Result<std::vector<EstatsRow>> Table(bool v6) const;
  // Switches collection on unless it is on already; remembers what it did.
  uint32_t Enable(const EstatsRow& row, const EstatsKey& key);
  uint32_t SetCollection(const EstatsRow& row, bool on) const;
  bool Read(const EstatsRow& row, EstatsBytes* out) const;

  std::shared_ptr<const platform::TcpEstatsFunctions> fns_;
  bool ipv6_ = false;
  // Connections of the last table read: forgotten once they leave it.
  std::set<EstatsKey> enabled_;  // switched on by this reader
  std::set<EstatsKey> seen_on_;  // found on already
  bool closed_ = false;
};

}  // namespace tavrune::netcapture
