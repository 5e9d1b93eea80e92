/*
 * Parses Linux network texts: the per-interface counters of /proc/net/dev, single-number sysfs
 * attributes, the operstate and carrier pair, and link speeds. Also computes the prefix length of
 * an address mask.
 */
#include "platform/linux/net_parse.h"

#include <charconv>

#include "base/strings.h"
#include "platform/linux/text_fields.h"

namespace tavrune::platform::proc {

std::vector<InterfaceIo> ParseNetDev(std::string_view text) {
  std::vector<InterfaceIo> out;
  for (const std::string& line : Split(text, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    // The name ends at the first colon; trimming removes the spaces that pad short names.
    std::string_view name = TrimSpace(std::string_view(line).substr(0, colon));
    if (name.empty()) continue;
    std::string_view rest = std::string_view(line).substr(colon + 1);
    std::vector<uint64_t> v;
    bool ok = true;
    for (std::string_view field : Fields(rest)) {
      std::optional<uint64_t> n = ParseU64(field);
      // One non-numeric field drops the whole line instead of shifting the columns.
      if (!n) {
        ok = false;
        break;
      }
      v.push_back(*n);
    }
    // Receive: bytes packets errs drop fifo frame compressed multicast;
    // transmit: bytes packets errs drop fifo colls carrier compressed.
    if (!ok || v.size() < 16) continue;
    InterfaceIo io;
    io.name = std::string(name);
    // Fields 0 to 7 are the receive block, so the transmit block starts at index 8.
    io.bytes_received = v[0];
    io.packets_received = v[1];
    io.receive_errors = v[2];
    io.receive_drops = v[3];
    io.bytes_sent = v[8];
    io.packets_sent = v[9];
    io.transmit_errors = v[10];
    io.transmit_drops = v[11];
    out.push_back(std::move(io));
  }
  return out;
}

std::optional<int64_t> ParseSysNumber(std::string_view text) {
  text = TrimSpace(text);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole trimmed text must be a number: "1500\n" gives 1500, while "" or "1500x" give none. A
  // leading minus is accepted, so "-1" gives -1.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

bool OperationallyUp(std::string_view operstate, std::string_view carrier) {
  operstate = TrimSpace(operstate);
  if (operstate == "up") return true;
  // The "unknown" state counts as up only when the carrier reads "1".
  return operstate == "unknown" && TrimSpace(carrier) == "1";
}

uint64_t LinkSpeedBps(std::optional<int64_t> mbps) {
  if (!mbps || *mbps <= 0) return 0;
  // Converts megabits to bits: 1000 gives 1'000'000'000, and a missing or non-positive speed gives
  // 0.
  return static_cast<uint64_t>(*mbps) * 1'000'000;
}

int PrefixLength(const uint8_t* mask, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    for (int b = 7; b >= 0; --b) {
      if ((mask[i] >> b & 1) == 0) return bits;
      ++bits;
    }
  }
  return bits;
}

}  // namespace tavrune::platform::proc
