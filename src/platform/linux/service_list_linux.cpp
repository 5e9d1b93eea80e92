// The services of systemd, read over the system D-Bus, in the shape of the
// Windows service list.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "platform/linux/libsystemd.h"
#include "platform/linux/posix_util.h"
#include "platform/linux/service_list_linux.h"
#include "platform/service_query.h"

namespace tavrune::platform {

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr std::string_view kSuffix = ".service";

constexpr uint64_t Usec(std::chrono::microseconds d) {
  return static_cast<uint64_t>(d.count());
}

// "... did not answer within 5s", for a call that timed out.
Error BusTimeout(std::string_view what, std::chrono::seconds limit) {
  return Error::New(std::string(what) + ": the system bus did not answer within " +
                        std::to_string(limit.count()) + "s",
                    ErrorKind::kTimeout, ETIMEDOUT);
}

Error BusFailure(std::string_view what, int r, const systemd::BusError& e) {
  if (r == -ETIMEDOUT) return BusTimeout(what, kBusCallLimit);
  std::string text(what);
  text += ": ";
  if (e.message != nullptr) {
    text += e.message;
  } else {
    text += std::strerror(r < 0 ? -r : r);
  }
  return Error::New(text, ErrorKind::kOs, r < 0 ? -r : r);
}

// The unit's active state as a Windows current state.
uint32_t StateNumber(std::string_view active) {
  if (active == "active" || active == "reloading" || active == "refreshing") {
    return kServiceRunning;
  }
  if (active == "activating") return kServiceStartPending;
  if (active == "deactivating") return kServiceStopPending;
  if (active == "inactive" || active == "failed" || active == "maintenance") {
    return kServiceStopped;
  }
  return 0;  // reads as "Unknown"
}

// The unit file's state as a Windows start type.
std::optional<uint32_t> StartType(std::string_view state) {
  if (state == "enabled" || state == "enabled-runtime" || state == "linked" ||
      state == "linked-runtime" || state == "alias") {
    return kServiceAutoStart;
  }
  if (state == "disabled" || state == "static" || state == "indirect" || state == "generated" ||
      state == "transient") {
    return kServiceDemandStart;
  }
  if (state == "masked" || state == "masked-runtime") return kServiceDisabled;
  return std::nullopt;
}

// A host without systemd: no services, and that is no error.
class EmptyLister final : public ServiceLister {
 public:
  Result<std::vector<ServiceStatusEntry>> Enumerate() override {
    return std::vector<ServiceStatusEntry>{};
  }
  ServiceConfigInfo QueryConfig(std::string_view) override { return {}; }
};

class SystemdLister final : public ServiceLister {
 public:
  SystemdLister(const systemd::Library* lib, systemd::Bus* bus) : lib_(lib), bus_(bus) {}
  // Every call made has had its answer, so nothing waits to be sent: the
  // connection is closed without a flush, which would wait for a bus that
  // stopped answering as long as the library's own limit.
  ~SystemdLister() override {
    if (lib_->bus_close_unref != nullptr) {
      lib_->bus_close_unref(bus_);
    } else {
      lib_->bus_flush_close_unref(bus_);
    }
  }
  SystemdLister(const SystemdLister&) = delete;
  SystemdLister& operator=(const SystemdLister&) = delete;

  Result<std::vector<ServiceStatusEntry>> Enumerate() override {
    systemd::BusError error;
    systemd::BusMessage* reply = nullptr;
    int r = lib_->bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface, "ListUnits",
                                  &error, &reply, "");
    if (r < 0) {
      Error err = BusFailure("enumerate services", r, error);
      lib_->bus_error_free(&error);
      return err;
    }
    std::vector<ServiceStatusEntry> out;
    Error read_error;
    r = lib_->bus_message_enter_container(reply, 'a', "(ssssssouso)");
    if (r < 0) {
      read_error = BusFailure("enumerate services", r, error);
    } else {
      for (;;) {
        const char *name = nullptr, *description = nullptr, *load = nullptr, *active = nullptr,
                   *sub = nullptr, *following = nullptr, *path = nullptr, *job_type = nullptr,
                   *job_path = nullptr;
        uint32_t job_id = 0;
        r = lib_->bus_message_read(reply, "(ssssssouso)", &name, &description, &load, &active, &sub,
                                   &following, &path, &job_id, &job_type, &job_path);
        if (r < 0) {
          read_error = BusFailure("enumerate services", r, error);
          break;
        }
        if (r == 0) break;
        std::string_view unit = name != nullptr ? name : "";
        if (unit.size() <= kSuffix.size() || unit.substr(unit.size() - kSuffix.size()) != kSuffix) {
          continue;
        }
        if (load == nullptr || std::string_view(load) == "not-found") continue;
        ServiceStatusEntry s;
        s.name = std::string(unit.substr(0, unit.size() - kSuffix.size()));
        s.display_name = description != nullptr ? description : "";
        s.service_type = 0x10;  // an own-process service
        std::string_view active_state = active != nullptr ? active : "";
        s.current_state = StateNumber(active_state);
        Unit u;
        u.path = path != nullptr ? path : "";
        u.description = s.display_name;
        if (s.current_state != kServiceStopped || active_state == "failed") {
          s.process_id = Property<uint32_t>(u.path, "MainPID", 'u');
          s.win32_exit_code =
              static_cast<uint32_t>(Property<int32_t>(u.path, "ExecMainStatus", 'i'));
          if (stalled_) {
            read_error = BusTimeout("read the state of " + s.name, kBusCallLimit);
            break;
          }
        }
        units_[s.name] = std::move(u);
        out.push_back(std::move(s));
      }
      lib_->bus_message_exit_container(reply);
    }
    lib_->bus_message_unref(reply);
    if (!read_error.ok()) return read_error;
    return out;
  }

  ServiceConfigInfo QueryConfig(std::string_view name) override {
    ServiceConfigInfo info;
    auto it = units_.find(std::string(name));
    if (it == units_.end()) return info;
    info.description = it->second.description;
    if (stalled_) return info;  // a bus that timed out is not asked again
    systemd::BusError error;
    char* state = nullptr;
    int r = lib_->bus_get_property_string(bus_, kDestination, it->second.path.c_str(),
                                          kUnitInterface, "UnitFileState", &error, &state);
    if (r == -ETIMEDOUT) stalled_ = true;
    if (r >= 0 && state != nullptr) info.start_type = StartType(state);
    std::free(state);
    lib_->bus_error_free(&error);
    return info;
  }

 private:
  struct Unit {
    std::string path;
    std::string description;
  };

  template <typename T>
  T Property(const std::string& path, const char* member, char type) {
    T value{};
    systemd::BusError error;
    if (stalled_) return value;
    int r = lib_->bus_get_property_trivial(bus_, kDestination, path.c_str(), kServiceInterface,
                                           member, &error, type, &value);
    if (r == -ETIMEDOUT) stalled_ = true;
    lib_->bus_error_free(&error);
    return r >= 0 ? value : T{};
  }

  const systemd::Library* lib_;
  systemd::Bus* bus_;
  std::map<std::string, Unit> units_;  // from the last enumeration
  bool stalled_ = false;               // a call timed out: no further call
};

// Waits until the bus has authenticated this connection and greeted it, at
// most kBusConnectLimit: the library would otherwise wait at the first call
// for its own, much longer, limit. Libraries without the calls for it are
// not waited for here.
Error AwaitBus(const systemd::Library& lib, systemd::Bus* bus) {
  if (lib.bus_is_ready == nullptr || lib.bus_process == nullptr || lib.bus_wait == nullptr) {
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + kBusConnectLimit;
  for (;;) {
    int r = lib.bus_is_ready(bus);
    if (r > 0) return {};
    if (r == 0) r = lib.bus_process(bus, nullptr);
    if (r < 0) return posix::ErrnoError("connect to the system bus", -r);
    if (r > 0) continue;  // more to do at once
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return BusTimeout("connect to the system bus", kBusConnectLimit);
    }
    r = lib.bus_wait(
        bus, std::max<uint64_t>(1, Usec(std::chrono::ceil<std::chrono::microseconds>(left))));
    if (r < 0 && r != -EINTR) return posix::ErrnoError("connect to the system bus", -r);
  }
}

}  // namespace

Result<std::unique_ptr<ServiceLister>> OpenServiceLister() {
  if (!systemd::Booted()) return std::unique_ptr<ServiceLister>(std::make_unique<EmptyLister>());
  return OpenSystemdServiceLister();
}

Result<std::unique_ptr<ServiceLister>> OpenSystemdServiceLister() {
  auto lib = systemd::Load();
  if (!lib.ok()) return lib.error();
  systemd::Bus* bus = nullptr;
  int r = lib.value()->bus_open_system(&bus);
  if (r < 0 || bus == nullptr) {
    int e = r < 0 ? -r : EIO;
    return posix::ErrnoError("connect to the system bus", e);
  }
  // The lister owns the connection from here on, also when it fails below.
  auto lister = std::make_unique<SystemdLister>(lib.value(), bus);
  if (lib.value()->bus_set_method_call_timeout != nullptr) {
    lib.value()->bus_set_method_call_timeout(bus, Usec(kBusCallLimit));
  }
  if (Error err = AwaitBus(*lib.value(), bus); !err.ok()) return err;
  return std::unique_ptr<ServiceLister>(std::move(lister));
}

}  // namespace tavrune::platform
