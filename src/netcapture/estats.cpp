/*
 * Reads per-connection TCP byte counters through the platform's extended TCP statistics functions
 * held in fns_. Table fetches the IPv4 or IPv6 connection table into a buffer, ParseTcpTable
 * decodes it into rows, and KeyOf turns each row into address and port text. A connection's
 * collection must be switched on before its counters can be read: Enable records the connections
 * it switched on in enabled_ and those already on in seen_on_, and Close switches off only the
 * former. New probes one established IPv4 connection, and Snapshot repeats table, enable and read
 * on every call, dropping keys of connections that left the table.
 */
#include "netcapture/estats.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/ip_text.h"

namespace tavrune::netcapture {
namespace {

constexpr int kTcpConnectionEstatsData = 1;
constexpr uint32_t kStateEstablished = 5;
constexpr size_t kRow4Size = 28;
constexpr size_t kRow6Size = 52;
constexpr size_t kRodSize = 96;
constexpr size_t kRodBytesOut = 0;
constexpr size_t kRodBytesIn = 16;
// Room for this many more rows than the sizing call reported, and the reads
// of a table that keeps outgrowing its buffer.
constexpr size_t kTableHeadroomRows = 64;
// Total calls with a buffer, the first included, before a table that keeps outgrowing it becomes
// an error.
constexpr int kTableAttempts = 4;

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A port stored in network order in the low 16 bits of a 32-bit field.
uint32_t HostPort(uint32_t field) {
  uint8_t b[4];
  std::memcpy(b, &field, 4);
  return static_cast<uint32_t>(b[0] << 8 | b[1]);
}

std::string V4Text(uint32_t network_order) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &network_order, 4);
  return IpText(b);
}

// IPv6 address text contains a colon and IPv4 text does not, so the local address alone tells the
// family.
bool IsV6Key(const EstatsKey& key) {
  return key.local_ip.find(':') != std::string::npos;
}

// Drops the keys of one address family that are not in `present`.
void KeepPresent(std::set<EstatsKey>& keys, bool v6, const std::set<EstatsKey>& present) {
  for (auto it = keys.begin(); it != keys.end();) {
    if (IsV6Key(*it) == v6 && present.count(*it) == 0) {
      it = keys.erase(it);
    } else {
      ++it;
    }
  }
}

Error CodeError(uint32_t code) {
  return Error::New(platform::EstatsErrorText(code), ErrorKind::kOs, code);
}

}  // namespace

// The buffer is a 32-bit entry count followed by fixed-size rows, 28 bytes for IPv4 and 52 for
// IPv6. An empty buffer gives no rows, and one of 1 to 3 bytes is an error.
Result<std::vector<EstatsRow>> ParseTcpTable(const uint8_t* data, size_t size, bool v6) {
  std::vector<EstatsRow> rows;
  if (size == 0) return rows;
  if (size < 4) return Error::New("TCP table shorter than its entry count");
  const uint32_t count = Load32(data);
  const size_t row_size = v6 ? kRow6Size : kRow4Size;
  // Dividing instead of multiplying keeps the bound from overflowing: a 60-byte IPv4 buffer holds
  // (60 - 4) / 28 = 2 rows, so a count of 3 is rejected.
  if (count > (size - 4) / row_size) return Error::New("TCP table entry count beyond the buffer");
  rows.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = data + 4 + static_cast<size_t>(i) * row_size;
    EstatsRow r;
    r.v6 = v6;
    if (!v6) {
      // The five IPv4 fields are consecutive 32-bit values at the start of each row.
      r.row4 = {Load32(p), Load32(p + 4), Load32(p + 8), Load32(p + 12), Load32(p + 16)};
    } else {
      r.row6.state = Load32(p);
      std::memcpy(r.row6.local_addr, p + 4, 16);
      r.row6.local_scope_id = Load32(p + 20);
      r.row6.local_port = Load32(p + 24);
      std::memcpy(r.row6.remote_addr, p + 28, 16);
      r.row6.remote_scope_id = Load32(p + 44);
      r.row6.remote_port = Load32(p + 48);
    }
    rows.push_back(r);
  }
  return rows;
}

// Ports are converted to host order, so a key built from a fresh table equals the key stored in
// the sets for the same connection.
EstatsKey KeyOf(const EstatsRow& row) {
  if (!row.v6) {
    return {V4Text(row.row4.local_addr), HostPort(row.row4.local_port),
            V4Text(row.row4.remote_addr), HostPort(row.row4.remote_port)};
  }
  const auto& r = row.row6;
  return {IpText(std::vector<uint8_t>(r.local_addr, r.local_addr + 16)), HostPort(r.local_port),
          IpText(std::vector<uint8_t>(r.remote_addr, r.remote_addr + 16)), HostPort(r.remote_port)};
}

Result<std::vector<EstatsRow>> EstatsReader::Table(bool v6) const {
  const auto& fn = v6 ? fns_->get_tcp6_table : fns_->get_tcp_table2;
  const char* name = v6 ? "GetTcp6Table" : "GetTcpTable2";
  uint32_t size = 0;
  // The sizing call passes no buffer; besides success, only the insufficient-buffer code is
  // accepted, since that call reports the needed size.
  uint32_t rc = fn(nullptr, &size, true);
  if (rc != platform::kEstatsNoError && rc != platform::kEstatsInsufficientBuffer) {
    return Error::New(std::string(name) + " sizing failed: " + std::to_string(rc), ErrorKind::kOs,
                      rc);
  }
  if (size == 0) return std::vector<EstatsRow>{};
  // A busy host opens connections between two calls: the buffer gets room
  // for more rows, and a table that outgrew it is asked for again at the
  // size it reported.
  const size_t headroom = kTableHeadroomRows * (v6 ? kRow6Size : kRow4Size);
  for (int attempt = 1;; ++attempt) {
    // For example, a reported IPv4 size of 1,000 bytes gets 1,000 + 64 * 28 = 2,792 bytes.
    std::vector<uint8_t> buf(static_cast<size_t>(size) + headroom);
    uint32_t filled = static_cast<uint32_t>(std::min<size_t>(buf.size(), UINT32_MAX));
    rc = fn(buf.data(), &filled, true);
    if (rc == platform::kEstatsNoError) {
      return ParseTcpTable(buf.data(), std::min<size_t>(filled, buf.size()), v6);
    }
    if (rc != platform::kEstatsInsufficientBuffer || attempt == kTableAttempts) {
      return Error::New(std::string(name) + " failed: " + std::to_string(rc), ErrorKind::kOs, rc);
    }
    // The next attempt uses the larger of the newly reported size and the previous one, with
    // headroom added again.
    size = std::max<uint32_t>(filled, size);
  }
}

// Writes a one-byte read-write record holding 1 to switch collection on or 0 to switch it off, and
// returns the platform code unchanged.
uint32_t EstatsReader::SetCollection(const EstatsRow& row, bool on) const {
  const uint8_t rw[1] = {static_cast<uint8_t>(on ? 1 : 0)};
  return row.v6
             ? fns_->set_per_tcp6_connection_estats(row.row6, kTcpConnectionEstatsData, rw, 0, 1, 0)
             : fns_->set_per_tcp_connection_estats(row.row4, kTcpConnectionEstatsData, rw, 0, 1, 0);
}

uint32_t EstatsReader::Enable(const EstatsRow& row, const EstatsKey& key) {
  // The read-write record tells whether collection is on already (another
  // tool switched it on): then it is left alone and not switched off later.
  uint8_t rw[1] = {0};
  const uint32_t read =
      row.v6 ? fns_->get_per_tcp6_connection_estats(row.row6, kTcpConnectionEstatsData, rw, 0, 1,
                                                    nullptr, 0, 0, nullptr, 0, 0)
             : fns_->get_per_tcp_connection_estats(row.row4, kTcpConnectionEstatsData, rw, 0, 1,
                                                   nullptr, 0, 0, nullptr, 0, 0);
  // A failed read falls through, and collection is then switched on as if it were off.
  if (read == platform::kEstatsNoError && rw[0] != 0) {
    seen_on_.insert(key);
    return platform::kEstatsNoError;
  }
  const uint32_t rc = SetCollection(row, true);
  if (rc == platform::kEstatsNoError) enabled_.insert(key);
  return rc;
}

// On a failed call false is returned and out is left untouched.
bool EstatsReader::Read(const EstatsRow& row, EstatsBytes* out) const {
  uint8_t rod[kRodSize] = {};
  const uint32_t rc =
      row.v6 ? fns_->get_per_tcp6_connection_estats(row.row6, kTcpConnectionEstatsData, nullptr, 0,
                                                    0, nullptr, 0, 0, rod, 0, kRodSize)
             : fns_->get_per_tcp_connection_estats(row.row4, kTcpConnectionEstatsData, nullptr, 0,
                                                   0, nullptr, 0, 0, rod, 0, kRodSize);
  if (rc != platform::kEstatsNoError) return false;
  // Bytes out and bytes in are read as 64-bit values at kRodBytesOut and kRodBytesIn of the
  // zero-filled read-only record.
  out->out = Load64(rod + kRodBytesOut);
  out->in = Load64(rod + kRodBytesIn);
  return true;
}

Result<std::unique_ptr<EstatsReader>> EstatsReader::New(
    std::shared_ptr<const platform::TcpEstatsFunctions> fns) {
  // With no functions given, the current platform's set is used; the three IPv4 functions are
  // required, while IPv6 needs all three IPv6 functions and is otherwise switched off.
  if (!fns) fns = platform::CurrentTcpEstatsFunctions();
  auto missing = [&](const char* name) {
    return Error::WithCause(std::string(name) + " unavailable: " + fns->missing_reason,
                            Error::New(fns->missing_reason, ErrorKind::kUnavailable),
                            ErrorKind::kUnavailable);
  };
  if (!fns->get_tcp_table2) return missing("GetTcpTable2");
  if (!fns->get_per_tcp_connection_estats) return missing("GetPerTcpConnectionEStats");
  if (!fns->set_per_tcp_connection_estats) return missing("SetPerTcpConnectionEStats");
  std::unique_ptr<EstatsReader> r(new EstatsReader(fns));
  r->ipv6_ = fns->get_tcp6_table && fns->get_per_tcp6_connection_estats &&
             fns->set_per_tcp6_connection_estats;

  Result<std::vector<EstatsRow>> v4 = r->Table(false);
  if (!v4.ok()) return v4.error();
  // Only the first established IPv4 connection is probed; with none, the reader is created without
  // a probe.
  for (const EstatsRow& row : *v4) {
    if (row.row4.state != kStateEstablished) continue;
    // The probe: refused without administrative rights.
    if (uint32_t rc = r->Enable(row, KeyOf(row)); rc != platform::kEstatsNoError) {
      r->Close();
      return Wrap("enable TCP ESTATS", CodeError(rc));
    }
    break;
  }
  if (r->ipv6_) {
    Result<std::vector<EstatsRow>> v6 = r->Table(true);
    if (!v6.ok()) {
      r->ipv6_ = false;
    } else {
      for (const EstatsRow& row : *v6) {
        if (row.row6.state != kStateEstablished) continue;
        // An IPv6 table or probe failure only switches IPv6 off; the reader still serves IPv4.
        if (r->Enable(row, KeyOf(row)) != platform::kEstatsNoError) r->ipv6_ = false;
        break;
      }
    }
  }
  return r;
}

EstatsReader::~EstatsReader() {
  Close();
}

std::map<EstatsKey, EstatsBytes> EstatsReader::Snapshot() {
  std::map<EstatsKey, EstatsBytes> out;
  for (bool v6 : {false, true}) {
    // With IPv6 off, every IPv6 key is dropped from both sets and no IPv6 table is read.
    if (v6 && !ipv6_) {
      KeepPresent(enabled_, true, {});
      KeepPresent(seen_on_, true, {});
      break;
    }
    Result<std::vector<EstatsRow>> rows = Table(v6);
    // A failed table read skips this family for this snapshot and leaves its sets as they were.
    if (!rows.ok()) continue;
    // Connections that left the table are forgotten: the sets stay as large
    // as the host's table, however long the capture runs.
    std::set<EstatsKey> present;
    for (const EstatsRow& row : *rows) present.insert(KeyOf(row));
    KeepPresent(enabled_, v6, present);
    KeepPresent(seen_on_, v6, present);
    for (const EstatsRow& row : *rows) {
      if ((v6 ? row.row6.state : row.row4.state) != kStateEstablished) continue;
      const EstatsKey key = KeyOf(row);
      if (!enabled_.count(key) && !seen_on_.count(key) &&
          Enable(row, key) != platform::kEstatsNoError) {
        continue;  // tried again in the next snapshot
      }
      EstatsBytes bytes;
      if (Read(row, &bytes)) out[key] = bytes;
    }
  }
  return out;
}

void EstatsReader::Close() {
  if (closed_) return;
  closed_ = true;
  if (enabled_.empty()) return;
  for (bool v6 : {false, true}) {
    if (v6 && !ipv6_) break;
    Result<std::vector<EstatsRow>> rows = Table(v6);
    if (!rows.ok()) continue;
    for (const EstatsRow& row : *rows) {
      // A row is needed to address each connection, so the tables are read again; keys whose
      // connections are no longer listed are only forgotten by the clear below.
      if (enabled_.erase(KeyOf(row)) > 0) SetCollection(row, false);
    }
  }
  enabled_.clear();
}

}  // namespace tavrune::netcapture
