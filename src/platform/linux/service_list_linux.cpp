// The services of systemd, read over the system D-Bus, in the shape of the
// Windows service list.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "platform/linux/libsystemd.h"
#include "platform/linux/posix_util.h"
#include "platform/linux/proc_parse.h"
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

// What the listings of one caller remember of the units they read: the
// process id and exit code of each unit that was running or had failed,
// with the state it was read in and the start time of that process.
class BusMemory final : public ServiceListMemory {
 public:
  struct Unit {
    std::string active;
    std::string sub;
    uint32_t pid = 0;
    int32_t status = 0;
    uint64_t read_in = 0;  // the listing that read it
    // The process's start time when it was read; none without a process, or
    // when it could not be read then.
    std::optional<uint64_t> started;
  };
  std::mutex mu;  // guards listings and units
  uint64_t listings = 0;
  std::map<std::string, Unit> units;
};

// One unit of ListUnits that is a loaded service.
struct ListedUnit {
  ServiceStatusEntry entry;
  std::string path;
  std::string active;
  std::string sub;
};

class SystemdLister final : public ServiceLister {
 public:
  SystemdLister(const systemd::Library* lib, systemd::Bus* bus, std::chrono::seconds limit,
                std::shared_ptr<BusMemory> memory, ProcessStartReader process_start)
      : lib_(lib),
        bus_(bus),
        limit_(limit),
        memory_(std::move(memory)),
        process_start_(std::move(process_start)) {}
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

  // One ListUnits call, and the process id (with the exit code of a unit
  // without one) of each running or failed unit whose state differs from
  // what the last listing read, whose process has ended or been replaced
  // since, or that was read longest ago.
  Result<std::vector<ServiceStatusEntry>> Enumerate() override {
    auto listed = ListUnits();
    if (!listed.ok()) return listed.error();

    std::map<std::string, BusMemory::Unit> known;
    uint64_t listing = 0;
    if (memory_ != nullptr) {
      std::lock_guard<std::mutex> lock(memory_->mu);
      known = memory_->units;
      listing = ++memory_->listings;
    }
    // Which units are read: those running or failed that the memory lacks
    // or knew in another state, or whose process no longer runs as the one
    // read (a restart between two listings leaves the state as it was); then
    // the longest unread of the rest, first those whose process cannot be
    // checked here. A process that could not be read when its id was read
    // (gone at once, or hidden from the agent) is left to that rotation, so
    // a /proc that hides it does not make every unit asked at every listing.
    std::vector<size_t> read;
    struct Unchanged {
      bool checked;  // its process still runs as the one read
      uint64_t read_in;
      size_t index;
      auto operator<=>(const Unchanged&) const = default;
    };
    std::vector<Unchanged> unchanged;
    for (size_t i = 0; i < listed.value().size(); ++i) {
      const ListedUnit& u = listed.value()[i];
      if (!Tracked(u)) continue;
      auto it = known.find(u.entry.name);
      if (it == known.end() || it->second.active != u.active || it->second.sub != u.sub) {
        read.push_back(i);
        continue;
      }
      const BusMemory::Unit& was = it->second;
      const bool checkable = was.pid != 0 && was.started.has_value();
      if (checkable && process_start_(was.pid) != was.started) {
        read.push_back(i);
      } else {
        unchanged.push_back(Unchanged{checkable, was.read_in, i});
      }
    }
    std::sort(unchanged.begin(), unchanged.end());
    for (size_t k = 0; k < unchanged.size() && k < kBusRereadPerListing; ++k) {
      read.push_back(unchanged[k].index);
    }

    std::set<std::string> unread;  // a call failed: shown without process, not remembered
    for (size_t i : read) {
      const ListedUnit& u = listed.value()[i];
      auto pid = Property<uint32_t>(u.path, "MainPID", 'u');
      // A unit whose main process runs has no exit code of it yet.
      std::optional<int32_t> status = 0;
      if (pid.has_value() && *pid == 0) status = Property<int32_t>(u.path, "ExecMainStatus", 'i');
      if (stalled_) return BusTimeout("read the state of " + u.entry.name, limit_);
      std::optional<uint64_t> started;
      if (pid.value_or(0) != 0) started = process_start_(*pid);
      known[u.entry.name] =
          BusMemory::Unit{u.active, u.sub, pid.value_or(0), status.value_or(0), listing, started};
      if (!pid.has_value() || !status.has_value()) unread.insert(u.entry.name);
    }

    std::map<std::string, BusMemory::Unit> remembered;
    std::vector<ServiceStatusEntry> out;
    out.reserve(listed.value().size());
    for (ListedUnit& u : listed.value()) {
      if (Tracked(u)) {
        // Read now, or unchanged since it was.
        const BusMemory::Unit& unit = known.at(u.entry.name);
        u.entry.process_id = unit.pid;
        u.entry.win32_exit_code = static_cast<uint32_t>(unit.status);
        if (unread.count(u.entry.name) == 0) remembered[u.entry.name] = unit;
      }
      units_[u.entry.name] = Unit{u.path, u.entry.display_name};
      out.push_back(std::move(u.entry));
    }
    if (memory_ != nullptr) {
      std::lock_guard<std::mutex> lock(memory_->mu);
      memory_->units = std::move(remembered);
    }
    return out;
  }

  ServiceConfigInfo QueryConfig(std::string_view name) override {
    ServiceConfigInfo info;
    auto it = units_.find(std::string(name));
    if (it == units_.end()) return info;
    info.description = it->second.description;
    if (!stalled_ && !file_states_read_) ReadUnitFileStates();
    if (stalled_) {
      info.error = BusTimeout("read the start modes", limit_);
      return info;
    }
    auto state = file_states_.find(std::string(name) + std::string(kSuffix));
    if (state != file_states_.end()) {
      info.start_type = StartType(state->second);
      return info;
    }
    // Not a file of its own (a template's instance, for one): asked alone.
    systemd::BusError error;
    char* text = nullptr;
    int r = lib_->bus_get_property_string(bus_, kDestination, it->second.path.c_str(),
                                          kUnitInterface, "UnitFileState", &error, &text);
    if (r == -ETIMEDOUT) stalled_ = true;
    if (r >= 0) {
      if (text != nullptr) info.start_type = StartType(text);
    } else {
      info.error = BusFailure("read the start mode of " + std::string(name), r, error);
    }
    std::free(text);
    lib_->bus_error_free(&error);
    return info;
  }

 private:
  struct Unit {
    std::string path;
    std::string description;
  };

  static bool Tracked(const ListedUnit& u) {
    return u.entry.current_state != kServiceStopped || u.active == "failed";
  }

  Error BusFailure(std::string_view what, int r, const systemd::BusError& e) const {
    if (r == -ETIMEDOUT) return BusTimeout(what, limit_);
    std::string text(what);
    text += ": ";
    if (e.message != nullptr) {
      text += SanitizeUtf8(e.message);
    } else {
      text += std::strerror(r < 0 ? -r : r);
    }
    return Error::New(text, ErrorKind::kOs, r < 0 ? -r : r);
  }

  // The loaded services of ListUnits, in its order.
  Result<std::vector<ListedUnit>> ListUnits() {
    constexpr std::string_view kWhat = "enumerate services";
    systemd::BusError error;
    systemd::BusMessage* reply = nullptr;
    int r = lib_->bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface, "ListUnits",
                                  &error, &reply, "");
    if (r < 0) {
      if (r == -ETIMEDOUT) stalled_ = true;
      Error err = BusFailure(kWhat, r, error);
      lib_->bus_error_free(&error);
      return err;
    }
    std::vector<ListedUnit> out;
    Error read_error;
    r = lib_->bus_message_enter_container(reply, 'a', "(ssssssouso)");
    if (r < 0) {
      read_error = BusFailure(kWhat, r, error);
    } else {
      for (;;) {
        const char *name = nullptr, *description = nullptr, *load = nullptr, *active = nullptr,
                   *sub = nullptr, *following = nullptr, *path = nullptr, *job_type = nullptr,
                   *job_path = nullptr;
        uint32_t job_id = 0;
        r = lib_->bus_message_read(reply, "(ssssssouso)", &name, &description, &load, &active, &sub,
                                   &following, &path, &job_id, &job_type, &job_path);
        if (r < 0) {
          read_error = BusFailure(kWhat, r, error);
          break;
        }
        if (r == 0) break;
        std::string_view unit = name != nullptr ? name : "";
        if (unit.size() <= kSuffix.size() || unit.substr(unit.size() - kSuffix.size()) != kSuffix) {
          continue;
        }
        if (load == nullptr || std::string_view(load) == "not-found") continue;
        ListedUnit u;
        u.entry.name = std::string(unit.substr(0, unit.size() - kSuffix.size()));
        u.entry.display_name = description != nullptr ? description : "";
        u.entry.service_type = 0x10;  // an own-process service
        u.active = active != nullptr ? active : "";
        u.sub = sub != nullptr ? sub : "";
        u.entry.current_state = StateNumber(u.active);
        u.path = path != nullptr ? path : "";
        out.push_back(std::move(u));
      }
      lib_->bus_message_exit_container(reply);
    }
    lib_->bus_message_unref(reply);
    if (!read_error.ok()) return read_error;
    return out;
  }

  // Every unit file's state in one call; a bus without the call (or that
  // fails it) leaves the map empty, and each unit is then asked alone.
  void ReadUnitFileStates() {
    file_states_read_ = true;
    systemd::BusError error;
    systemd::BusMessage* reply = nullptr;
    int r = lib_->bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface,
                                  "ListUnitFiles", &error, &reply, "");
    lib_->bus_error_free(&error);
    if (r == -ETIMEDOUT) stalled_ = true;
    if (r < 0) return;
    std::map<std::string, std::string> states;
    bool complete = lib_->bus_message_enter_container(reply, 'a', "(ss)") >= 0;
    while (complete) {
      const char *path = nullptr, *state = nullptr;
      r = lib_->bus_message_read(reply, "(ss)", &path, &state);
      if (r == 0) break;
      if (r < 0 || path == nullptr || state == nullptr) {
        complete = false;
        break;
      }
      std::string_view file(path);
      if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
        file.remove_prefix(slash + 1);
      }
      states.emplace(std::string(file), state);
    }
    if (complete) {
      lib_->bus_message_exit_container(reply);
      file_states_ = std::move(states);
    }
    lib_->bus_message_unref(reply);
  }

  // The property's value; none when the call failed. A call that timed out
  // marks the bus stalled: no further call is made on it.
  template <typename T>
  std::optional<T> Property(const std::string& path, const char* member, char type) {
    if (stalled_) return std::nullopt;
    T value{};
    systemd::BusError error;
    int r = lib_->bus_get_property_trivial(bus_, kDestination, path.c_str(), kServiceInterface,
                                           member, &error, type, &value);
    if (r == -ETIMEDOUT) stalled_ = true;
    lib_->bus_error_free(&error);
    if (r < 0) return std::nullopt;
    return value;
  }

  const systemd::Library* lib_;
  systemd::Bus* bus_;
  std::chrono::seconds limit_;
  std::shared_ptr<BusMemory> memory_;  // may be null: every unit is read
  ProcessStartReader process_start_;
  std::map<std::string, Unit> units_;               // from the last enumeration
  std::map<std::string, std::string> file_states_;  // unit file name to its state
  bool file_states_read_ = false;
  bool stalled_ = false;  // a call timed out: no further call
};

// Waits until the bus has authenticated this connection and greeted it, at
// most `limit`: the library would otherwise wait at the first call for its
// own, much longer, limit. Libraries without the calls for it are not waited
// for here.
Error AwaitBus(const systemd::Library& lib, systemd::Bus* bus, std::chrono::seconds limit) {
  if (lib.bus_is_ready == nullptr || lib.bus_process == nullptr || lib.bus_wait == nullptr) {
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int r = lib.bus_is_ready(bus);
    if (r > 0) return {};
    if (r == 0) r = lib.bus_process(bus, nullptr);
    if (r < 0) return posix::ErrnoError("connect to the system bus", -r);
    if (r > 0) continue;  // more to do at once
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return BusTimeout("connect to the system bus", limit);
    }
    r = lib.bus_wait(
        bus, std::max<uint64_t>(1, Usec(std::chrono::ceil<std::chrono::microseconds>(left))));
    if (r < 0 && r != -EINTR) return posix::ErrnoError("connect to the system bus", -r);
  }
}

}  // namespace

std::optional<uint64_t> RunningProcessStart(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  auto st = proc::ReadProcessStat(static_cast<int32_t>(pid));
  if (!st.ok() || st->state == 'Z' || st->state == 'X') return std::nullopt;
  return st->starttime_ticks;
}

std::shared_ptr<ServiceListMemory> NewServiceListMemory() {
  return std::make_shared<BusMemory>();
}

Result<std::unique_ptr<ServiceLister>> OpenServiceLister(const ServiceListOptions& options) {
  if (!systemd::Booted()) return std::unique_ptr<ServiceLister>(std::make_unique<EmptyLister>());
  return OpenSystemdServiceLister(options);
}

Result<std::unique_ptr<ServiceLister>> OpenServiceLister() {
  return OpenServiceLister(ServiceListOptions{});
}

Result<std::unique_ptr<ServiceLister>> OpenSystemdServiceLister() {
  return OpenSystemdServiceLister(ServiceListOptions{});
}

Result<std::unique_ptr<ServiceLister>> OpenSystemdServiceLister(const ServiceListOptions& options,
                                                                ProcessStartReader process_start) {
  auto lib = systemd::Load();
  if (!lib.ok()) return lib.error();
  const std::chrono::seconds limit = std::max(options.answer_limit, std::chrono::seconds(1));
  systemd::Bus* bus = nullptr;
  int r = lib.value()->bus_open_system(&bus);
  if (r < 0 || bus == nullptr) {
    int e = r < 0 ? -r : EIO;
    return posix::ErrnoError("connect to the system bus", e);
  }
  // The lister owns the connection from here on, also when it fails below.
  if (!process_start) process_start = RunningProcessStart;
  auto lister = std::make_unique<SystemdLister>(
      lib.value(), bus, limit, std::dynamic_pointer_cast<BusMemory>(options.memory),
      std::move(process_start));
  if (lib.value()->bus_set_method_call_timeout != nullptr) {
    lib.value()->bus_set_method_call_timeout(bus, Usec(limit));
  }
  if (Error err = AwaitBus(*lib.value(), bus, limit); !err.ok()) return err;
  return std::unique_ptr<ServiceLister>(std::move(lister));
}

}  // namespace tavrune::platform
