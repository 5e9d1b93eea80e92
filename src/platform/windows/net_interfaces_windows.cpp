// Winsock's headers come before <windows.h>, <iphlpapi.h> after it.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <string>
#include <vector>

#include "platform/net_interfaces.h"
#include "platform/windows/if_table.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {
namespace {

// The adapter list of GetAdaptersAddresses in one buffer.
class AdapterList {
 public:
  // Starts with 16 KiB. Each call that overflows writes the needed size back into size, so the
  // next attempt allocates that much. If the buffer is still too small after four attempts,
  // ERROR_BUFFER_OVERFLOW is returned as an error.
  Error Read() {
    // Anycast, multicast and DNS server lists are skipped; only the unicast addresses are read
    // below.
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the calls; retry a few times.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
      buf_.assign(size, 0);
      rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, First(), &size);
    }
    // No adapters at all is not an error: the empty buffer makes First return null, so callers
    // build empty lists.
    if (rc == ERROR_NO_DATA) {
      buf_.clear();
      return {};
    }
    if (rc != ERROR_SUCCESS) return WinError("list network interfaces", rc);
    return {};
  }
  // The entries link to each other through Next inside buf_, so they are valid only while this
  // AdapterList lives and until the next Read.
  IP_ADAPTER_ADDRESSES* First() {
    return buf_.empty() ? nullptr : reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf_.data());
  }

 private:
  std::vector<unsigned char> buf_;
};

// Example: a Wi-Fi adapter that is up and multicast-capable yields up, running, broadcast,
// multicast. An interface type not listed gets no type word.
std::vector<std::string> FlagWords(const IP_ADAPTER_ADDRESSES& a) {
  std::vector<std::string> words;
  if (a.OperStatus == IfOperStatusUp) {
    words.emplace_back("up");
    words.emplace_back("running");
  }
  switch (a.IfType) {
    case IF_TYPE_SOFTWARE_LOOPBACK:
      words.emplace_back("loopback");
      break;
    case IF_TYPE_ETHERNET_CSMACD:
    case IF_TYPE_IEEE80211:
      words.emplace_back("broadcast");
      break;
    case IF_TYPE_PPP:
    case IF_TYPE_TUNNEL:
      words.emplace_back("pointtopoint");
      break;
    default:
      break;
  }
  if ((a.Flags & IP_ADAPTER_NO_MULTICAST) == 0) words.emplace_back("multicast");
  return words;
}

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  AdapterList list;
  if (Error err = list.Read(); !err.ok()) return err;

  std::vector<NetInterface> out;
  for (IP_ADAPTER_ADDRESSES* a = list.First(); a != nullptr; a = a->Next) {
    NetInterface itf;
    // IfIndex is zero when IPv4 is not enabled on the adapter, so the IPv6 index is used instead.
    itf.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    itf.name = a->FriendlyName != nullptr ? Narrow(a->FriendlyName) : std::string();
    itf.up = a->OperStatus == IfOperStatusUp;
    itf.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    itf.mtu = a->Mtu;
    itf.flags = FlagWords(*a);
    // The reported length is clamped to the size of the PhysicalAddress array. An all-zero
    // address, such as the loopback's, leaves hardware_address empty.
    ULONG hw = std::min<ULONG>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    bool zeros =
        std::all_of(a->PhysicalAddress, a->PhysicalAddress + hw, [](BYTE b) { return b == 0; });
    if (!zeros) itf.hardware_address.assign(a->PhysicalAddress, a->PhysicalAddress + hw);
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      // Address bytes are copied in network order, 4 for IPv4 and 16 for IPv6.
      if (sa->sa_family == AF_INET) {
        const auto* b =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        itf.addresses.emplace_back(b, b + 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* b =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        itf.addresses.emplace_back(b, b + 16);
      } else {
        // Skipping before the push below keeps addresses and prefix_lengths the same length and
        // index-aligned.
        continue;
      }
      itf.prefix_lengths.push_back(u->OnLinkPrefixLength);
    }
    out.push_back(std::move(itf));
  }
  return out;
}

Result<std::vector<InterfaceIo>> ReadInterfaceIo() {
  AdapterList list;
  if (Error err = list.Read(); !err.ok()) return Wrap("read interface counters", err);
  std::vector<InterfaceIo> out;
  for (IP_ADAPTER_ADDRESSES* a = list.First(); a != nullptr; a = a->Next) {
    MIB_IF_ROW2 row{};
    // This uses the same IPv4-then-IPv6 index choice as ListInterfaces.
    row.InterfaceIndex = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    if (GetIfEntry2(&row) != NO_ERROR) continue;  // went away meanwhile
    InterfaceIo io;
    io.name = a->FriendlyName != nullptr ? Narrow(a->FriendlyName) : std::string();
    io.bytes_received = row.InOctets;
    io.bytes_sent = row.OutOctets;
    // Packet totals add unicast and non-unicast packets.
    io.packets_received = row.InUcastPkts + row.InNUcastPkts;
    io.packets_sent = row.OutUcastPkts + row.OutNUcastPkts;
    io.receive_errors = row.InErrors;
    io.transmit_errors = row.OutErrors;
    io.receive_drops = row.InDiscards;
    io.transmit_drops = row.OutDiscards;
    out.push_back(std::move(io));
  }
  return out;
}

// The shared table reader is handed the system call that allocates the table and the matching call
// that frees it.
Result<std::vector<InterfaceCounter>> ReadInterfaceTable(const Context& ctx) {
  return internal::ReadIfTable(
      ctx,
      [](MIB_IF_TABLE_LEVEL level, PMIB_IF_TABLE2* table) { return GetIfTable2Ex(level, table); },
      [](PVOID memory) { FreeMibTable(memory); });
}

}  // namespace tavrune::platform
