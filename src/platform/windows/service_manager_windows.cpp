#include <windows.h>
// After windows.h:
#include <tlhelp32.h>

#include <atomic>
#include <cwchar>
#include <iterator>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/service_manager.h"
#include "platform/windows/service_process.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_handle.h"

namespace tavrune::platform {

namespace {

struct ScHandleCloser {
  void operator()(SC_HANDLE h) const {
    if (h != nullptr) CloseServiceHandle(h);
  }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

// The system's reason alone; callers add their prefix.
Error SystemError(DWORD code) {
  return Error::New(WinErrorText(code), ErrorKind::kOs, static_cast<int64_t>(code));
}
Error LastError() {
  return SystemError(GetLastError());
}

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

constexpr const wchar_t* kEventLogKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

ServiceStatus FromProcessStatus(const SERVICE_STATUS_PROCESS& s) {
  ServiceStatus out;
  out.current_state = s.dwCurrentState;
  out.controls_accepted = s.dwControlsAccepted;
  out.win32_exit_code = s.dwWin32ExitCode;
  out.service_exit_code = s.dwServiceSpecificExitCode;
  out.checkpoint = s.dwCheckPoint;
  out.wait_hint_ms = s.dwWaitHint;
  out.process_id = s.dwProcessId;
  return out;
}

ServiceStatus FromStatus(const SERVICE_STATUS& s) {
  ServiceStatus out;
  out.current_state = s.dwCurrentState;
  out.controls_accepted = s.dwControlsAccepted;
  out.win32_exit_code = s.dwWin32ExitCode;
  out.service_exit_code = s.dwServiceSpecificExitCode;
  out.checkpoint = s.dwCheckPoint;
  out.wait_hint_ms = s.dwWaitHint;
  return out;
}

// A QueryServiceConfig2W record of `level` in a buffer of the size asked for.
Result<std::vector<unsigned char>> QueryConfig2(SC_HANDLE service, DWORD level) {
  DWORD needed = 0;
  std::vector<unsigned char> buf(256);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (QueryServiceConfig2W(service, level, buf.data(), static_cast<DWORD>(buf.size()), &needed)) {
      return buf;
    }
    DWORD err = GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER) return SystemError(err);
    buf.resize(needed);
  }
  return SystemError(ERROR_INSUFFICIENT_BUFFER);
}

// A list of texts as Windows passes it: each ends with a NUL, and one more
// NUL ends the list (an empty list is two NULs).
std::wstring MultiString(const std::vector<std::string>& items) {
  std::wstring out;
  for (const auto& item : items) {
    out += Wide(item);
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

std::vector<std::string> FromMultiString(const wchar_t* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (const wchar_t* p = list; *p != L'\0'; p += wcslen(p) + 1) out.push_back(Narrow(p));
  return out;
}

Error SetSidType(SC_HANDLE service, uint32_t sid_type) {
  SERVICE_SID_INFO info{};
  info.dwServiceSidType = sid_type;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &info)) {
    DWORD err = GetLastError();
    // A manager that does not keep the setting has none to clear.
    if (sid_type != SERVICE_SID_TYPE_NONE || err != ERROR_INVALID_LEVEL) return SystemError(err);
  }
  return Error();
}

Error SetDescription(SC_HANDLE service, const std::string& description) {
  std::wstring text = Wide(description);
  SERVICE_DESCRIPTIONW info{};
  info.lpDescription = text.data();
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info)) return LastError();
  return Error();
}

class WinService final : public Service {
 public:
  explicit WinService(ScHandle handle) : handle_(std::move(handle)) {}

  Result<ServiceStatus> QueryStatus() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<LPBYTE>(&status), sizeof(status), &needed)) {
      return LastError();
    }
    return FromProcessStatus(status);
  }

  Result<ServiceConfig> QueryConfig() override {
    DWORD needed = 0;
    std::vector<unsigned char> buf(1024);
    bool ok = false;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
      if (QueryServiceConfigW(handle_.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                              static_cast<DWORD>(buf.size()), &needed)) {
        ok = true;
        break;
      }
      DWORD err = GetLastError();
      if (err != ERROR_INSUFFICIENT_BUFFER) return SystemError(err);
      buf.resize(needed);
    }
    if (!ok) return SystemError(ERROR_INSUFFICIENT_BUFFER);
    const auto* q = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
    auto text = [](const wchar_t* s) { return s == nullptr ? std::string() : Narrow(s); };
    ServiceConfig config;
    config.display_name = text(q->lpDisplayName);
    config.binary_path = text(q->lpBinaryPathName);
    config.start_type = q->dwStartType;
    config.error_control = q->dwErrorControl;
    config.account = text(q->lpServiceStartName);
    config.load_order_group = text(q->lpLoadOrderGroup);
    config.dependencies = FromMultiString(q->lpDependencies);

    Result<std::vector<unsigned char>> desc =
        QueryConfig2(handle_.get(), SERVICE_CONFIG_DESCRIPTION);
    if (!desc.ok()) return desc.error();
    config.description =
        text(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(desc->data())->lpDescription);
    Result<std::vector<unsigned char>> delayed =
        QueryConfig2(handle_.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
    // Managers that do not keep the setting have no delayed start.
    if (delayed.ok()) {
      config.delayed_auto_start =
          reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(delayed->data())
              ->fDelayedAutostart != FALSE;
    }
    Result<std::vector<unsigned char>> sid =
        QueryConfig2(handle_.get(), SERVICE_CONFIG_SERVICE_SID_INFO);
    // Likewise for managers that do not keep the SID type.
    if (sid.ok()) {
      config.sid_type = reinterpret_cast<const SERVICE_SID_INFO*>(sid->data())->dwServiceSidType;
    } else if (sid.error().code() != ERROR_INVALID_LEVEL) {
      return sid.error();
    }
    return config;
  }

  Error ChangeConfig(const ServiceConfig& config) override {
    std::wstring binary = Wide(config.binary_path);
    std::wstring display = Wide(config.display_name);
    std::wstring account = Wide(config.account);
    std::wstring group = Wide(config.load_order_group);
    std::wstring dependencies = MultiString(config.dependencies);
    if (!ChangeServiceConfigW(
            handle_.get(), SERVICE_WIN32_OWN_PROCESS, config.start_type, config.error_control,
            binary.c_str(), group.c_str(), nullptr, dependencies.c_str(),
            config.account.empty() ? nullptr : account.c_str(), nullptr, display.c_str())) {
      return LastError();
    }
    if (Error e = SetDescription(handle_.get(), config.description)) return e;
    if (Error e = SetSidType(handle_.get(), config.sid_type)) return e;
    SERVICE_DELAYED_AUTO_START_INFO delayed{};
    delayed.fDelayedAutostart = config.delayed_auto_start ? TRUE : FALSE;
    if (!ChangeServiceConfig2W(handle_.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
      DWORD err = GetLastError();
      // A manager that does not keep the setting has no delayed start to clear.
      if (config.delayed_auto_start || err != ERROR_INVALID_LEVEL) return SystemError(err);
    }
    return Error();
  }

  Error Start(const std::vector<std::string>& args) override {
    std::vector<std::wstring> wide;
    wide.reserve(args.size());
    for (const auto& a : args) wide.push_back(Wide(a));
    std::vector<const wchar_t*> argv;
    for (const auto& w : wide) argv.push_back(w.c_str());
    if (!StartServiceW(handle_.get(), static_cast<DWORD>(argv.size()),
                       argv.empty() ? nullptr : argv.data())) {
      return LastError();
    }
    return Error();
  }

  Result<ServiceStatus> Control(uint32_t control) override {
    SERVICE_STATUS status{};
    if (!ControlService(handle_.get(), control, &status)) return LastError();
    return FromStatus(status);
  }

  Error Delete() override {
    if (!DeleteService(handle_.get())) return LastError();
    return Error();
  }

  Error SetFailureActions(const FailureActions& actions) override {
    std::vector<SC_ACTION> list;
    for (const auto& a : actions.actions) {
      SC_ACTION sa{};
      sa.Type = static_cast<SC_ACTION_TYPE>(a.type);
      sa.Delay = static_cast<DWORD>(a.delay.count());
      list.push_back(sa);
    }
    wchar_t empty[1] = {L'\0'};
    SERVICE_FAILURE_ACTIONSW info{};
    info.dwResetPeriod = static_cast<DWORD>(actions.reset_period.count());
    info.lpRebootMsg = empty;  // an empty text clears any earlier one
    info.lpCommand = empty;
    info.cActions = static_cast<DWORD>(list.size());
    info.lpsaActions = list.empty() ? nullptr : list.data();
    if (!ChangeServiceConfig2W(handle_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info)) {
      return LastError();
    }
    return Error();
  }

  Error SetFailureActionsOnNonCrash(bool on) override {
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    flag.fFailureActionsOnNonCrashFailures = on ? TRUE : FALSE;
    if (!ChangeServiceConfig2W(handle_.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
      DWORD err = GetLastError();
      // Wine's manager keeps no recovery settings: it accepts the actions
      // and drops them, but refuses this one setting as an unknown level.
      // Treat it alike there; every Windows release we run on knows it.
      if (err == ERROR_INVALID_LEVEL && RunningUnderWine()) return Error();
      return SystemError(err);
    }
    return Error();
  }

 private:
  ScHandle handle_;
};

class WinServiceManager final : public ServiceManager {
 public:
  explicit WinServiceManager(ScHandle handle) : handle_(std::move(handle)) {}

  Result<std::unique_ptr<Service>> Open(std::string_view name, uint32_t access) override {
    std::wstring wide = Wide(name);
    ScHandle service(OpenServiceW(handle_.get(), wide.c_str(), access));
    if (!service) return LastError();
    return std::unique_ptr<Service>(new WinService(std::move(service)));
  }

  Result<std::unique_ptr<Service>> Create(std::string_view name, const ServiceConfig& config,
                                          uint32_t access) override {
    std::wstring wide = Wide(name);
    std::wstring display = Wide(config.display_name);
    std::wstring binary = Wide(config.binary_path);
    std::wstring account = Wide(config.account);
    std::wstring group = Wide(config.load_order_group);
    std::wstring dependencies = MultiString(config.dependencies);
    // The description, delayed start and SID type are set on the new handle.
    ScHandle service(
        CreateServiceW(handle_.get(), wide.c_str(), display.c_str(), access | SERVICE_CHANGE_CONFIG,
                       SERVICE_WIN32_OWN_PROCESS, config.start_type, config.error_control,
                       binary.c_str(), config.load_order_group.empty() ? nullptr : group.c_str(),
                       nullptr, config.dependencies.empty() ? nullptr : dependencies.c_str(),
                       config.account.empty() ? nullptr : account.c_str(), nullptr));
    if (!service) return LastError();
    if (config.sid_type != kServiceSidTypeNone) {
      if (Error e = SetSidType(service.get(), config.sid_type)) return e;
    }
    if (!config.description.empty()) {
      if (Error e = SetDescription(service.get(), config.description)) return e;
    }
    if (config.delayed_auto_start) {
      SERVICE_DELAYED_AUTO_START_INFO delayed{};
      delayed.fDelayedAutostart = TRUE;
      if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
        return LastError();
      }
    }
    return std::unique_ptr<Service>(new WinService(std::move(service)));
  }

  Error AddEventSource(std::string_view name, std::string_view message_file,
                       uint32_t event_types) override {
    std::wstring key = std::wstring(kEventLogKey) + Wide(name);
    HKEY h = nullptr;
    DWORD disposition = 0;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &h, &disposition);
    if (rc != ERROR_SUCCESS) return SystemError(static_cast<DWORD>(rc));
    struct KeyCloser {
      HKEY h;
      ~KeyCloser() { RegCloseKey(h); }
    } closer{h};
    if (disposition == REG_OPENED_EXISTING_KEY) return SystemError(ERROR_ALREADY_EXISTS);
    std::wstring file = Wide(message_file);
    rc = RegSetValueExW(h, L"EventMessageFile", 0, REG_EXPAND_SZ,
                        reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return SystemError(static_cast<DWORD>(rc));
    DWORD types = event_types;
    rc = RegSetValueExW(h, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                        sizeof(types));
    if (rc != ERROR_SUCCESS) return SystemError(static_cast<DWORD>(rc));
    return Error();
  }

  Error RemoveEventSource(std::string_view name) override {
    std::wstring key = std::wstring(kEventLogKey) + Wide(name);
    LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    if (rc != ERROR_SUCCESS) return SystemError(static_cast<DWORD>(rc));
    return Error();
  }

 private:
  ScHandle handle_;
};

// ---- The dispatcher ----

// One service per process: what ServiceMain and the control handler use.
struct DispatchState {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  std::mutex mu;
  ServiceStatus last;  // the status reported last
};
DispatchState* g_dispatch = nullptr;
std::atomic<bool> g_in_dispatcher{false};

class WinStatusSink final : public ServiceStatusSink {
 public:
  explicit WinStatusSink(DispatchState* state) : state_(state) {}
  void Report(const ServiceStatus& status) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->last = status;
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = status.current_state;
    s.dwControlsAccepted = status.controls_accepted;
    s.dwWin32ExitCode = status.win32_exit_code;
    s.dwServiceSpecificExitCode = status.service_exit_code;
    s.dwCheckPoint = status.checkpoint;
    s.dwWaitHint = status.wait_hint_ms;
    SetServiceStatus(state_->status_handle, &s);
  }

 private:
  DispatchState* state_;
};

DWORD WINAPI ControlHandler(DWORD control, DWORD event_type, LPVOID /*event_data*/,
                            LPVOID context) {
  auto* state = static_cast<DispatchState*>(context);
  ServiceChangeRequest request;
  request.control = control;
  request.event_type = event_type;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    request.current_status = state->last;
  }
  return state->handler->OnRequest(request);
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  DispatchState* state = g_dispatch;
  state->status_handle = RegisterServiceCtrlHandlerExW(state->name.c_str(), ControlHandler, state);
  if (state->status_handle == nullptr) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));
  WinStatusSink sink(state);
  ServiceExitCode exit = state->handler->Execute(args, sink);
  ServiceStatus stopped;
  stopped.current_state = SERVICE_STOPPED;
  if (exit.service_specific) {
    stopped.win32_exit_code = exit.code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    stopped.service_exit_code = exit.code;
  } else {
    stopped.win32_exit_code = exit.code;
  }
  sink.Report(stopped);
}

bool EqualPathsIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool RunningServiceDispatcher() {
  return g_in_dispatcher.load();
}

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager(uint32_t access) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) return LastError();
  return std::unique_ptr<ServiceManager>(new WinServiceManager(std::move(manager)));
}

bool ServiceManagerAvailable() {
  return true;
}

Result<bool> IsStartedAsService() {
  // The parent process: the manager starts every service process itself.
  OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return WinError("list processes", GetLastError());
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  if (!found) return Error::New("this process is missing from the process list", ErrorKind::kOs);

  // A parent that has ended (or that we may not see) is not the manager,
  // which lives as long as the system.
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
  if (!process.valid()) return false;
  wchar_t image[MAX_PATH * 2];
  DWORD size = static_cast<DWORD>(std::size(image));
  if (!QueryFullProcessImageNameW(process.get(), 0, image, &size)) return false;

  wchar_t system_dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return WinError("system folder", GetLastError());
  std::wstring expected = std::wstring(system_dir, n) + L"\\services.exe";
  return EqualPathsIgnoringCase(std::wstring(image, size), expected);
}

Error RunServiceDispatcher(std::string_view name, ServiceHandler& handler) {
  DispatchState state;
  state.name = Wide(name);
  state.handler = &handler;
  if (g_in_dispatcher.exchange(true)) {
    return Error::New("the service dispatcher is already running in this process",
                      ErrorKind::kGeneric);
  }
  g_dispatch = &state;
  SERVICE_TABLE_ENTRYW table[] = {{state.name.data(), ServiceMain}, {nullptr, nullptr}};
  Error result;
  if (!StartServiceCtrlDispatcherW(table)) result = LastError();
  g_dispatch = nullptr;
  g_in_dispatcher.store(false);
  return result;
}

}  // namespace tavrune::platform
