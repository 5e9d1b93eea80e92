// The monitoring-profile change that the controller asks for: saves the new
// profile when the installed package flavour fits it, else starts a tracked
// package change to the other flavour; turning APM off first removes the
// instrumentation of managed applications when the controller says so.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/commands.h"
#include "agent/update_tracker.h"

namespace tavrune::agent {

inline constexpr std::string_view kErrProfileNotElevated =
    "changing the monitoring profile remotely requires the all-users Windows service installation";
inline constexpr std::string_view kErrProfileRunMode =
    "profile changes are unavailable in this run mode";

// What a profile change needs of the update tracker.
class ProfileTracker {
 public:
  virtual ~ProfileTracker() = default;
  // The configuration file the agent was started with ("" for none).
  virtual std::string ConfigPath() const = 0;
  virtual Error ChangePackage(const Context& ctx,
                              const std::shared_ptr<const client::Client>& client,
                              std::string_view channel, std::string_view flavor, const LogFunc& log,
                              std::string_view profile) = 0;
  virtual void Set(std::string_view state, std::string_view error,
                   const UpdateAttempt& attempt) = 0;
};

// The operations of other components that a profile change calls; the
// defaults are the real ones. Process-wide and replaceable (tests).
struct ProfileChangeOps {
  std::function<bool()> elevated;
  std::function<std::string()> installed_flavor;
  std::function<Result<int>(const std::string& state_path)> managed_count;
  std::function<Error(const Context& ctx, const std::string& state_path,
                      const std::string& install_dir, bool restart)>
      rollback_all;
  std::function<Result<std::string>()> executable_path;
};
ProfileChangeOps DefaultProfileChangeOps();
ProfileChangeOps CurrentProfileChangeOps();
// Installs `ops` (members left empty keep the defaults); returns the
// previous set.
ProfileChangeOps ReplaceProfileChangeOps(ProfileChangeOps ops);

// Runs "set_monitoring_profile" with `ops` (complete). `cfg` and `tracker`
// may be null, `up` too.
CommandOutcome ChangeMonitoringProfile(const ProfileChangeOps& ops, const Context& ctx,
                                       const nlohmann::json& params, const config::Config* cfg,
                                       const runtime::Paths& paths,
                                       const std::shared_ptr<uploader::Uploader>& up,
                                       ProfileTracker* tracker, const LogFunc& log);

// The command handlers behind "start_network_capture",
// "stop_network_capture" and "set_monitoring_profile".
CommandOutcome StartNetworkCaptureCommand(HeartbeatDeps& deps, std::string_view id,
                                          const nlohmann::json& params);
CommandOutcome StopNetworkCaptureCommand(HeartbeatDeps& deps, const nlohmann::json& params);
CommandOutcome SetMonitoringProfileCommand(HeartbeatDeps& deps, const nlohmann::json& params);

}  // namespace tavrune::agent
