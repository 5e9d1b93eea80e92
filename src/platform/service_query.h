// What the service control manager tells about one service: whether it
// exists, its start type and its current state (on Linux every service reads
// as not installed there), and a read-only listing of every service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

// Current states, numbered as the service control manager numbers them.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceContinuePending = 5;
inline constexpr uint32_t kServicePausePending = 6;
inline constexpr uint32_t kServicePaused = 7;

// Start types, numbered likewise.
inline constexpr uint32_t kServiceBootStart = 0;
inline constexpr uint32_t kServiceSystemStart = 1;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceDisabled = 4;

struct ServiceQuery {
  // Connecting to the service control manager failed; its text is the
  // system's reason alone. Nothing else is set then.
  Error connect_error;
  // The service could be opened for querying its configuration and status.
  // Any failure to open it (missing, access denied) leaves this false.
  bool installed = false;
  // The configured start type; absent when the configuration could not be read.
  std::optional<uint32_t> start_type;
  // The current state; absent when the status query failed.
  std::optional<uint32_t> current_state;
  // Why the status query failed (the system's reason alone).
  Error status_error;
};

// Asks the local service control manager about the service `name`. Opens and
// closes its own handles on every path; never throws.
ServiceQuery QueryServiceByName(std::string_view name);

// ---- Read-only enumeration of every service ----

// One service as the enumeration lists it (the status record of
// EnumServicesStatusEx at the process-information level).
struct ServiceStatusEntry {
  std::string name;  // the key name, case kept
  std::string display_name;
  uint32_t service_type = 0;
  uint32_t current_state = 0;  // kServiceStopped ... kServicePaused
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  uint32_t process_id = 0;
  uint32_t service_flags = 0;
};

// What the configuration query tells about one service.
struct ServiceConfigInfo {
  std::optional<uint32_t> start_type;  // kServiceBootStart ... kServiceDisabled
  std::string description;             // empty when none or unreadable
  // Set when the start type could not be read this time (the service manager
  // did not answer, or failed the query): what was read is shown, but none
  // of it is kept. Kind kTimeout when it did not answer in time. Windows
  // never sets it: a configuration that it cannot read reads as empty.
  Error error;
};

// A read-only connection to the service manager, for listing services.
//
// Windows: the local service control manager opened with connect and
// enumerate access; own-process and shared-process services (no drivers).
// Linux: the service units of systemd, asked over the system D-Bus through
// libsystemd (loaded at run time, so the program does not require it). A
// unit is listed under its name without ".service"; its state, start type
// and exit code are mapped onto the Windows numbers (see the README). A host
// without systemd has no services: the list is empty, which is no error.
class ServiceLister {
 public:
  virtual ~ServiceLister() = default;
  // Every service, in the manager's order.
  virtual Result<std::vector<ServiceStatusEntry>> Enumerate() = 0;
  // The start type and description of one service; never fails (empty
  // values instead).
  virtual ServiceConfigInfo QueryConfig(std::string_view name) = 0;
};

// What a lister keeps from one listing to the next, for the listings of one
// caller: on Linux the process ids and exit codes of the units, so that only
// units whose state changed are asked for them again. Each platform makes its
// own (NewServiceListMemory); Windows keeps nothing (null).
class ServiceListMemory {
 public:
  virtual ~ServiceListMemory() = default;
};
std::shared_ptr<ServiceListMemory> NewServiceListMemory();

// How one listing is made.
struct ServiceListOptions {
  // How long the service manager may take to answer: the connect and each
  // call (Linux's system bus; the Windows service control manager is asked
  // without a limit). A call that runs out fails with kind kTimeout.
  std::chrono::seconds answer_limit{5};
  // What earlier listings of the same caller left; may be null.
  std::shared_ptr<ServiceListMemory> memory;
};

// Opens the connection; the error is the system's reason alone.
Result<std::unique_ptr<ServiceLister>> OpenServiceLister(const ServiceListOptions& options);
Result<std::unique_ptr<ServiceLister>> OpenServiceLister();

}  // namespace tavrune::platform
