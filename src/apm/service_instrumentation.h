// Instrumentation of one Windows service: the OpenTelemetry variables go into
// the service's registry `Environment` value, the replaced values into the
// state file, and the service can be restarted to pick them up. An enabling
// change whose restart fails is undone and the service brought back up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apm/instrumentation.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "platform/registry.h"
#include "platform/service_manager.h"

namespace tavrune::apm {

// What the service changes talk to; every member has a working default.
struct WindowsServiceDeps {
  std::function<Result<std::unique_ptr<platform::ServiceManager>>(uint32_t access)> connect;
  std::function<Result<std::unique_ptr<platform::EditableRegistryKey>>(std::string_view path,
                                                                       bool write)>
      open_key;
  std::function<Time()> now;
  // Where a corrupt state file that was copied aside is reported; may be empty.
  std::function<void(std::string_view)> log;
  // Pauses between status polls; the context's error when it ends first.
  std::function<Error(const Context& ctx, std::chrono::milliseconds d)> sleep;
  // The limit of each wait for a service state, and the pause between polls.
  std::chrono::milliseconds state_wait{std::chrono::seconds(45)};
  std::chrono::milliseconds poll{500};
};

// The defaults filled in where `deps` leaves a member empty.
WindowsServiceDeps WithDefaults(WindowsServiceDeps deps);

// "invalid Windows service name", or the protected-service refusal.
Error ValidateManagedWindowsService(std::string_view name);
// One of the services the host depends on (trimmed, letter case ignored).
bool IsProtectedService(std::string_view name);

// The service's `Environment` list; a missing value is an empty list.
Result<std::vector<std::string>> ReadWindowsServiceEnvironment(const WindowsServiceDeps& deps,
                                                               std::string_view service);
// Stores the list; an empty list deletes the value.
Error WriteWindowsServiceEnvironment(const WindowsServiceDeps& deps, std::string_view service,
                                     const std::vector<std::string>& list);

// Polls until the service is in `state`; fails after the deps' limit.
Error WaitForServiceState(const Context& ctx, const WindowsServiceDeps& deps,
                          platform::Service& service, uint32_t state);
// Stops and starts a running service (true), leaves a stopped one alone
// (false) and refuses every other state.
Result<bool> RestartWindowsService(const Context& ctx, const WindowsServiceDeps& deps,
                                   platform::Service& service);
// Brings the service back to running after a rolled-back change.
Error RecoverWindowsServiceAfterRollback(const Context& ctx, const WindowsServiceDeps& deps,
                                         platform::Service& service);

// One change of one service; `req` is normalised and validated already.
Result<InstrumentationResult> ApplyWindowsServiceInstrumentation(const Context& ctx,
                                                                 const WindowsServiceDeps& deps,
                                                                 const std::string& state_path,
                                                                 const std::string& bundle_path,
                                                                 const InstrumentationRequest& req);

}  // namespace tavrune::apm
