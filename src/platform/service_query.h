// What the service control manager tells about one service: whether it
// exists, its start type and its current state. Linux has no service control
// manager: there every service reads as not installed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace tavrune::platform
