/*
 * Reports whether a named service is installed, its start type and its current state. It opens the
 * service control manager with connect rights, then the service with query-config and query-status
 * rights. Each handle is held in an owning pointer that closes it on every return path. If the
 * manager can't be reached, the reason goes into connect_error. A service that can't be opened
 * leaves installed false. A failed status query goes into status_error, while the fields already
 * filled stay set.
 */
#include <windows.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "platform/service_query.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

namespace {

struct ScHandleCloser {
  void operator()(SC_HANDLE h) const {
    if (h != nullptr) CloseServiceHandle(h);
  }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

Error SystemError(DWORD code) {
  return Error::New(WinErrorText(code), ErrorKind::kOs, static_cast<int64_t>(code));
}

// The first call has no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER, which fills
// in the size. Up to three more calls then use the size the system last reported. Any other error,
// or three calls that are all too short, gives nullopt.
std::optional<uint32_t> QueryStartType(SC_HANDLE service) {
  DWORD needed = 0;
  if (!QueryServiceConfigW(service, nullptr, 0, &needed) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return std::nullopt;
  }
  // Keeps the buffer at least one fixed header long, even if the sizing call reported less.
  if (needed < sizeof(QUERY_SERVICE_CONFIGW)) needed = sizeof(QUERY_SERVICE_CONFIGW);
  // A little headroom in case the configuration grows between the two calls.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<unsigned char> buf(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (QueryServiceConfigW(service, config, static_cast<DWORD>(buf.size()), &needed)) {
      return static_cast<uint32_t>(config->dwStartType);
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

ServiceQuery QueryServiceByName(std::string_view name) {
  ServiceQuery q;
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    q.connect_error = SystemError(GetLastError());
    return q;
  }
  std::wstring wide_name = Wide(name);
  ScHandle service(
      OpenServiceW(manager.get(), wide_name.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  if (!service) return q;  // missing or not ours to see: not installed
  q.installed = true;
  q.start_type = QueryStartType(service.get());

  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                           sizeof(status), &needed)) {
    q.current_state = static_cast<uint32_t>(status.dwCurrentState);
  } else {
    q.status_error = SystemError(GetLastError());
  }
  // The service handle closes before the manager's (reverse declaration order).
  return q;
}

}  // namespace tavrune::platform
