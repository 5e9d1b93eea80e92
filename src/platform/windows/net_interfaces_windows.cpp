// Winsock's headers come before <windows.h>, <iphlpapi.h> after it.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/net_interfaces.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

Result<std::vector<NetInterface>> ListInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the calls; retry a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (rc != ERROR_SUCCESS) return WinError("list network interfaces", rc);

  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetInterface itf;
    itf.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    itf.name = a->FriendlyName != nullptr ? Narrow(a->FriendlyName) : std::string();
    itf.up = a->OperStatus == IfOperStatusUp;
    itf.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        const auto* b =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        itf.addresses.emplace_back(b, b + 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* b =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        itf.addresses.emplace_back(b, b + 16);
      }
    }
    out.push_back(std::move(itf));
  }
  return out;
}

}  // namespace tavrune::platform
