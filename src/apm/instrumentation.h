// Instrumentation of IIS application pools and Windows services on the
// controller's command: the request and result of one change, their
// validation, the count of instrumented targets and the removal of all
// instrumentation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apm/instrumentation_state.h"
#include "base/context.h"
#include "base/error.h"

namespace tavrune::apm {

// One change of one target, as the controller's commands ask for it.
struct InstrumentationRequest {
  bool enabled = false;      // true: apply instrumentation; false: remove it
  std::string runtime;       // "iis", "dotnet", "dotnet_framework", "java" or "node"
  std::string process_key;   // discovery key of the chosen process; stored, never interpreted
  std::string target_kind;   // "iis_app_pool" or "windows_service"
  std::string target_name;   // application-pool or service name
  std::string service_name;  // service name reported in traces; the target name when empty
  std::string environment;   // deployment environment reported in traces; "prod" when empty
  bool restart = false;      // recycle the pool or restart the service after the change
  bool operator==(const InstrumentationRequest&) const = default;
};

// The outcome of one change. JSON keys in brackets; none is left out.
struct InstrumentationResult {
  std::string state;         // "instrumentation_state": "active", "pending" or "none"
  std::string target_kind;   // "target_kind"
  std::string target_name;   // "target_name"
  std::string service_name;  // "service_name"
  bool restarted = false;    // "restarted"
  bool rollback = false;     // "rollback_available"
  std::string message;       // "message"
  bool operator==(const InstrumentationResult&) const = default;
};

nlohmann::ordered_json ToJson(const InstrumentationResult& result);
Error FromJson(const nlohmann::json& j, InstrumentationResult* out);

// Request texts.
inline constexpr std::string_view kErrUnsupportedInstrumentation =
    "managed instrumentation supports IIS, .NET, Java, and Node.js Windows services only";
inline constexpr std::string_view kErrInvalidTargetName = "invalid instrumentation target name";
inline constexpr std::string_view kErrInvalidServiceName = "invalid service name";
inline constexpr std::string_view kErrInvalidEnvironment = "invalid deployment environment";

// Trims every text, lower-cases runtime and target kind, fills the service
// name and environment defaults and checks the request; on success *req
// holds the normalised request.
Error NormalizeInstrumentationRequest(InstrumentationRequest* req);

// Where a runtime's assets lie in the APM bundle under `install_dir`: the
// folder apm\instrumentation\dotnet for "iis", "dotnet" and
// "dotnet_framework", the file apm\instrumentation\java\opentelemetry-javaagent.jar
// for "java", the folder apm\instrumentation\node for "node"; empty otherwise.
std::string InstrumentationBundlePath(std::string_view install_dir, std::string_view runtime);

// The folder that holds every runtime's assets under `install_dir`
// (apm\instrumentation): what instrumented applications load.
std::string InstrumentationBundleRoot(std::string_view install_dir);

// Checks that the runtime's assets are complete; the error names the first
// missing path. Runtimes without assets pass.
Error ValidateRuntimeBundle(std::string_view runtime, const std::string& bundle_path);

// "<label>: <cause>", or no error when there is no cause: one failed step of
// undoing a change.
inline Error WrapRollbackError(std::string_view label, const Error& err) {
  return Wrap(label, err);
}

// Refusal of a bundle that someone other than the machine's administrators
// could replace.
inline constexpr std::string_view kErrBundleNotProtected =
    "managed instrumentation requires the all-users Windows service installation";

// Checks that the runtime's assets at `bundle_path`, and every folder from
// there up to and including `install_dir`, can be changed only by SYSTEM,
// Administrators and TrustedInstaller (Linux: owned by root, no group or
// other write): a service running as SYSTEM must not load files that a user
// can replace. Links and reparse points are refused too.
Error CheckBundleProtected(const std::string& install_dir, const std::string& bundle_path);

// The changes themselves: each applies or removes the instrumentation of one
// target, restarting it when asked, writes the target's record in the state
// file and returns the result. On an error the result is empty and the change
// has already undone what it could and written what the record must say.
class InstrumentationChanger {
 public:
  virtual ~InstrumentationChanger() = default;
  virtual Result<InstrumentationResult> ApplyIIS(const Context& ctx, const std::string& state_path,
                                                 const std::string& bundle_path,
                                                 const InstrumentationRequest& req) = 0;
  virtual Result<InstrumentationResult> ApplyWindowsService(const Context& ctx,
                                                            const std::string& state_path,
                                                            const std::string& bundle_path,
                                                            const InstrumentationRequest& req) = 0;
};

struct IISDeps;
struct WindowsServiceDeps;

// The changer of this build: IIS through PowerShell, services through the
// registry and the service control manager. `log` hears of a corrupt state
// file that was copied aside.
std::shared_ptr<InstrumentationChanger> DefaultInstrumentationChanger(
    std::function<void(std::string_view)> log = nullptr);
// The same with other dependencies (tests).
std::shared_ptr<InstrumentationChanger> NewInstrumentationChanger(IISDeps iis,
                                                                  WindowsServiceDeps services);

// The number of targets in the state file that are enabled or wait for a
// restart. A missing file counts 0; a read or parse failure is returned.
Result<int> ManagedInstrumentationCount(const std::string& state_path);

// The request that removes the instrumentation of the target recorded in
// `target`: its runtime (runtime "iis" for an IIS record without one), key,
// kind, names and environment, restarting the target when `restart` says so.
InstrumentationRequest RemovalRequest(const InstrumentationTarget& target, bool restart);

// Removes the instrumentation of one target as recorded in the state file:
// the record's RemovalRequest, no validation and no bundle check, dispatched
// by the recorded kind. The change rewrites the state file itself. Callers that run
// beside other changes hold the manager's instrumentation lock.
Error RollbackTarget(const Context& ctx, const std::string& state_path,
                     const std::string& install_dir, const InstrumentationTarget& target,
                     bool restart, InstrumentationChanger& changer);

// Removes the instrumentation of every managed target, in ascending order of
// their keys, with the restart flag given; a failing target does not stop the
// others. Returns the failures ("restore <kind> "<name>": <cause>") joined one
// per line, or no error. Takes no lock of a Manager and honours `ctx`.
Error RollbackAll(const Context& ctx, const std::string& state_path, const std::string& install_dir,
                  bool restart);
Error RollbackAll(const Context& ctx, const std::string& state_path, const std::string& install_dir,
                  bool restart, InstrumentationChanger& changer);

}  // namespace tavrune::apm
