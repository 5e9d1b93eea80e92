// Winsock's headers come before <windows.h>.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
// clang-format on

#include <string>

#include "platform/dns.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {
namespace {

// Winsock stays started for the life of the process once a lookup ran.
int StartWinsock() {
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return rc;
}

}  // namespace

Result<std::string> LookupCanonicalName(const std::string& host) {
  if (int rc = StartWinsock(); rc != 0) return WinError("start Winsock", static_cast<DWORD>(rc));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  ADDRINFOW* res = nullptr;
  std::wstring name = Wide(host);
  int rc = GetAddrInfoW(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return WinError("lookup " + host, static_cast<DWORD>(rc));
  std::string out;
  for (ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_canonname != nullptr && ai->ai_canonname[0] != L'\0') {
      out = Narrow(ai->ai_canonname);
      break;
    }
  }
  FreeAddrInfoW(res);
  if (out.empty()) return Error::New("lookup " + host + ": no canonical name");
  return out;
}

}  // namespace tavrune::platform
