/*
 * Handles a controller request to change the monitoring profile. ChangeMonitoringProfile checks
 * the request, then either saves the profile to the agent's config file or asks the tracker to
 * start a package change to the other flavour. For the infrastructure profile, it first counts the
 * APM-instrumented applications and, when the controller allows it, rolls them back. The
 * operations it calls on other components come from a process-wide ProfileChangeOps set, guarded
 * by a mutex. SetMonitoringProfileCommand fills that set from the heartbeat dependencies and
 * adapts the update tracker when needed.
 */
#include "agent/profile.h"

#include <mutex>

#include "apm/instrumentation.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "base/version.h"
#include "config/config.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "selfupdate/manifest.h"
#include "uploader/uploader.h"

namespace tavrune::agent {
namespace {

// Deadline given to rollback_all, so removing instrumentation cannot hold the command forever.
constexpr auto kRollbackLimit = std::chrono::seconds(300);

// g_ops_mu guards g_ops for both reading and replacing.
std::mutex g_ops_mu;
ProfileChangeOps* g_ops = nullptr;  // null: the defaults

// Fills each empty member from the defaults. ChangeMonitoringProfile calls every member without
// checking it, and an empty std::function would throw.
ProfileChangeOps Completed(ProfileChangeOps ops) {
  ProfileChangeOps d = DefaultProfileChangeOps();
  if (!ops.elevated) ops.elevated = d.elevated;
  if (!ops.installed_flavor) ops.installed_flavor = d.installed_flavor;
  if (!ops.managed_count) ops.managed_count = d.managed_count;
  if (!ops.rollback_all) ops.rollback_all = d.rollback_all;
  if (!ops.executable_path) ops.executable_path = d.executable_path;
  return ops;
}

// The update tracker of the running agent as a profile tracker.
class SelfUpdateProfileTracker : public ProfileTracker {
 public:
  // Keeps only a reference, so the tracker it wraps must outlive the adapter.
  explicit SelfUpdateProfileTracker(SelfUpdateTracker& t) : t_(t) {}
  std::string ConfigPath() const override { return t_.config_path(); }
  Error ChangePackage(const Context& ctx, const std::shared_ptr<const client::Client>& client,
                      std::string_view channel, std::string_view flavor, const LogFunc& log,
                      std::string_view profile) override {
    return t_.ChangePackage(ctx, client, channel, flavor, log, profile);
  }
  void Set(std::string_view state, std::string_view error, const UpdateAttempt& a) override {
    t_.Set(state, error, a);
  }

 private:
  SelfUpdateTracker& t_;
};

// Refusal outcome with null output.
CommandOutcome Fail(std::string text) {
  return {false, nullptr, std::move(text)};
}

}  // namespace

ProfileChangeOps DefaultProfileChangeOps() {
  ProfileChangeOps ops;
  ops.elevated = platform::ProcessIsElevated;
  ops.installed_flavor = selfupdate::InstalledFlavor;
  ops.managed_count = apm::ManagedInstrumentationCount;
  ops.rollback_all = [](const Context& ctx, const std::string& state, const std::string& dir,
                        bool restart) { return apm::RollbackAll(ctx, state, dir, restart); };
  ops.executable_path = platform::SelfExecutablePath;
  return ops;
}

// Returns a copy taken under the lock, so a later replacement does not change a change already
// running.
ProfileChangeOps CurrentProfileChangeOps() {
  std::lock_guard lock(g_ops_mu);
  return g_ops ? *g_ops : DefaultProfileChangeOps();
}

// The returned set is always complete (defaults when nothing was installed), so passing it back
// restores the earlier state.
ProfileChangeOps ReplaceProfileChangeOps(ProfileChangeOps ops) {
  std::lock_guard lock(g_ops_mu);
  ProfileChangeOps previous = g_ops ? *g_ops : DefaultProfileChangeOps();
  if (!g_ops) g_ops = new ProfileChangeOps();
  *g_ops = Completed(std::move(ops));
  return previous;
}

CommandOutcome ChangeMonitoringProfile(const ProfileChangeOps& ops, const Context& ctx,
                                       const nlohmann::json& params, const config::Config* cfg,
                                       const runtime::Paths& paths,
                                       const std::shared_ptr<uploader::Uploader>& up,
                                       ProfileTracker* tracker, const LogFunc& log) {
  // Refusals up to the run-mode check return before the attempt record exists, so the tracker
  // never hears of them.
  Result<std::string> profile = NormalizeProfile(TextParam(params, "profile"));
  if (!profile.ok()) return Fail(profile.error().message());
  if (!ops.elevated()) return Fail(std::string(kErrProfileNotElevated));
  // A tracker with an empty config path means there is no file to save a profile to.
  if (cfg == nullptr || tracker == nullptr || tracker->ConfigPath().empty()) {
    return Fail(std::string(kErrProfileRunMode));
  }
  const std::string installed = ops.installed_flavor();
  // Only infrastructure maps to "core"; apm and combined both map to "full". Installed "full" with
  // target "infrastructure" therefore needs a package change.
  const std::string target_flavor = *profile == config::kProfileInfrastructure ? "core" : "full";
  const bool change_package = installed != target_flavor;

  UpdateAttempt record;
  record.kind = "profile";
  record.target_version = std::string(kAgentVersion);
  record.from_version = std::string(kAgentVersion);
  record.target_profile = *profile;
  // Every failure after this point goes through here, so it is recorded as "failed" with the
  // target flavour and the same text.
  auto failed = [&](std::string text) {
    record.target_flavor = target_flavor;
    tracker->Set("failed", text, record);
    return Fail(std::move(text));
  };

  int removed = 0;
  // Only the infrastructure profile turns APM off, so only it checks for instrumented
  // applications.
  if (*profile == config::kProfileInfrastructure) {
    Result<int> count = ops.managed_count(paths.APMInstrumentationState);
    if (!count.ok())
      return failed("check applications instrumented by APM: " + count.error().message());
    if (*count > 0) {
      // With any instrumented application, removal needs explicit consent in the params. Otherwise
      // the change is refused and nothing is rolled back.
      if (!BoolParam(params, "remove_instrumentation")) {
        return failed(std::to_string(*count) +
                      " application(s) on this server are instrumented by Tavrune APM. Choose to "
                      "remove their instrumentation (they are restarted) to turn APM off.");
      }
      Result<std::string> exe = ops.executable_path();
      if (!exe.ok()) return failed("locate the agent installation: " + exe.error().message());
      // Install dir is the executable's parent, e.g. ".../bin/tavrune-agent" gives ".../bin".
      const std::string install_dir = PathToUtf8(PathFromUtf8(*exe).parent_path());
      Error err;
      {
        // The inner block ends the timeout context and releases its cancel right after the
        // rollback. Later steps use the caller's ctx with no 300-second limit.
        auto [rollback_ctx, cancel] = WithTimeout(ctx, kRollbackLimit);
        ScopedCancel release(cancel);
        err = ops.rollback_all(rollback_ctx, paths.APMInstrumentationState, install_dir, true);
      }
      if (err) return failed("remove APM instrumentation: " + err.message());
      log("monitoring profile: removed APM instrumentation from " + std::to_string(*count) +
          " application(s)");
      // The rollback has already happened at this point. If the package change below fails, the
      // instrumentation stays removed.
      removed = *count;
    }
  }

  nlohmann::json output = {
      {"profile", *profile}, {"package", target_flavor}, {"instrumentation_removed", removed}};
  // A package change returns before the config file is written, and records nothing here because
  // the tracker records the attempt itself. The profile travels with ChangePackage instead.
  if (change_package) {
    if (!up) return failed("the appliance connection is unavailable");
    if (Error err = tracker->ChangePackage(ctx, up->Client(), cfg->update_ring, target_flavor, log,
                                           *profile)) {
      return failed(err.message());
    }
    output["status"] = "package change started";
    return {true, std::move(output), ""};
  }
  // Reached only when the installed flavour already fits, so the file is the only thing to change.
  if (Error err = config::SetProfileInFile(tracker->ConfigPath(), *profile)) {
    return failed("save the monitoring profile: " + err.message());
  }
  // Equals target_flavor here, because change_package was false.
  record.target_flavor = installed;
  tracker->Set("succeeded", "", record);
  log("monitoring profile changed to " + *profile + " by the appliance");
  output["status"] = "profile applied";
  return {true, std::move(output), ""};
}

CommandOutcome SetMonitoringProfileCommand(HeartbeatDeps& deps, const nlohmann::json& params) {
  // Prefers a tracker that already implements ProfileTracker. Otherwise it wraps a
  // SelfUpdateTracker in an adapter held in this frame, which lives for the whole call. With
  // neither, tracker stays null and the change is refused as the wrong run mode.
  ProfileTracker* tracker = dynamic_cast<ProfileTracker*>(deps.updates);
  std::optional<SelfUpdateProfileTracker> adapter;
  if (tracker == nullptr) {
    if (auto* self = dynamic_cast<SelfUpdateTracker*>(deps.updates)) {
      adapter.emplace(*self);
      tracker = &*adapter;
    }
  }
  ProfileChangeOps ops = CurrentProfileChangeOps();
  // Dependency overrides take precedence over the process-wide set, but only for these two
  // operations.
  if (deps.process_elevated) ops.elevated = deps.process_elevated;
  if (deps.installed_flavor) ops.installed_flavor = deps.installed_flavor;
  return ChangeMonitoringProfile(ops, deps.ctx, params, &deps.cfg, deps.paths,
                                 deps.clients.uploader, tracker, deps.log);
}

}  // namespace tavrune::agent
