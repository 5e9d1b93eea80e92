// Read-only listing of the services of the local service control manager.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/service_query.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

namespace {

struct ScCloser {
  void operator()(SC_HANDLE h) const {
    if (h != nullptr) CloseServiceHandle(h);
  }
};
using ScOwned = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScCloser>;

constexpr DWORD kFirstBufferSize = 65536;

Error SystemError(DWORD code) {
  return Error::New(WinErrorText(code), ErrorKind::kOs, static_cast<int64_t>(code));
}

// Calls `query` (QueryServiceConfigW or QueryServiceConfig2W in a lambda)
// once to learn the size and again with a buffer of that size.
template <typename Query>
bool TwoStep(Query query, std::vector<unsigned char>* buf) {
  DWORD needed = 0;
  if (query(nullptr, 0, &needed)) return false;  // nothing to read
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return false;
  buf->assign(needed, 0);
  return query(buf->data(), needed, &needed) != FALSE;
}

class WinServiceLister final : public ServiceLister {
 public:
  explicit WinServiceLister(SC_HANDLE manager) : manager_(manager) {}

  Result<std::vector<ServiceStatusEntry>> Enumerate() override {
    std::vector<ServiceStatusEntry> out;
    // 8-byte aligned for the records and their pointers.
    std::vector<ULONGLONG> buf(kFirstBufferSize / sizeof(ULONGLONG));
    DWORD resume = 0;
    for (;;) {
      DWORD size = static_cast<DWORD>(buf.size() * sizeof(ULONGLONG));
      DWORD needed = 0;
      DWORD returned = 0;
      BOOL ok = EnumServicesStatusExW(manager_.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                      SERVICE_STATE_ALL, reinterpret_cast<LPBYTE>(buf.data()), size,
                                      &needed, &returned, &resume, nullptr);
      DWORD err = ok ? ERROR_SUCCESS : GetLastError();
      if (!ok && err != ERROR_MORE_DATA) return Wrap("enumerate services", SystemError(err));
      const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
      for (DWORD i = 0; i < returned; ++i) {
        const ENUM_SERVICE_STATUS_PROCESSW& e = entries[i];
        ServiceStatusEntry s;
        // The names are copied out before the buffer is used again.
        if (e.lpServiceName != nullptr) s.name = Narrow(e.lpServiceName);
        if (e.lpDisplayName != nullptr) s.display_name = Narrow(e.lpDisplayName);
        const SERVICE_STATUS_PROCESS& st = e.ServiceStatusProcess;
        s.service_type = st.dwServiceType;
        s.current_state = st.dwCurrentState;
        s.controls_accepted = st.dwControlsAccepted;
        s.win32_exit_code = st.dwWin32ExitCode;
        s.service_exit_code = st.dwServiceSpecificExitCode;
        s.check_point = st.dwCheckPoint;
        s.wait_hint = st.dwWaitHint;
        s.process_id = st.dwProcessId;
        s.service_flags = st.dwServiceFlags;
        out.push_back(std::move(s));
      }
      if (ok) return out;
      if (returned > 0) continue;  // the resume handle carries on
      if (size >= needed) {
        char text[96];
        std::snprintf(text, sizeof text, "enumerate services: no progress with a %lu-byte buffer",
                      static_cast<unsigned long>(size));
        return Error::New(text);
      }
      buf.assign(needed / sizeof(ULONGLONG) + 1, 0);
    }
  }

  ServiceConfigInfo QueryConfig(std::string_view name) override {
    ServiceConfigInfo info;
    std::wstring wide = Wide(name);
    if (wide.empty()) return info;
    ScOwned service(OpenServiceW(manager_.get(), wide.c_str(), SERVICE_QUERY_CONFIG));
    if (!service) return info;
    std::vector<unsigned char> buf;
    if (TwoStep(
            [&](void* p, DWORD n, DWORD* needed) {
              return QueryServiceConfigW(service.get(), static_cast<QUERY_SERVICE_CONFIGW*>(p), n,
                                         needed);
            },
            &buf) &&
        buf.size() >= sizeof(QUERY_SERVICE_CONFIGW)) {
      info.start_type = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data())->dwStartType;
    }
    if (TwoStep(
            [&](void* p, DWORD n, DWORD* needed) {
              return QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION,
                                          static_cast<LPBYTE>(p), n, needed);
            },
            &buf) &&
        buf.size() >= sizeof(SERVICE_DESCRIPTIONW)) {
      const auto* d = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buf.data());
      if (d->lpDescription != nullptr) info.description = Narrow(d->lpDescription);
    }
    return info;
  }

 private:
  ScOwned manager_;
};

}  // namespace

Result<std::unique_ptr<ServiceLister>> OpenServiceLister() {
  SC_HANDLE manager =
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (manager == nullptr) return SystemError(GetLastError());
  return std::unique_ptr<ServiceLister>(std::make_unique<WinServiceLister>(manager));
}

// The service control manager answers every listing in full: nothing is kept,
// and it is asked without a limit.
std::shared_ptr<ServiceListMemory> NewServiceListMemory() {
  return nullptr;
}

Result<std::unique_ptr<ServiceLister>> OpenServiceLister(const ServiceListOptions&) {
  return OpenServiceLister();
}

}  // namespace tavrune::platform
