#include "base/ip_text.h"

#include <cstdio>

namespace tavrune {
namespace {

std::string Dotted(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

std::string IpText(const std::vector<uint8_t>& addr) {
  if (addr.size() == 4) return Dotted(addr.data());
  if (addr.size() != 16) return "";
  bool mapped = addr[10] == 0xff && addr[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = addr[i] == 0;
  if (mapped) return "::ffff:" + Dotted(addr.data() + 12);

  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(addr[2 * i] << 8 | addr[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;

  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

}  // namespace tavrune
