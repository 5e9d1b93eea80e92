// The update tracker: runs the agent's installation changes (an upgrade to
// another version, or the running version in another package flavour for a
// new monitoring profile) one at a time on a worker thread, and remembers
// each change in the update-attempt file across the restart that the
// installer causes. At the next start it settles the previous attempt.
//
// The worker is never waited for: it holds the tracker, the controller
// client and the log by shared ownership, and the run context ends its
// download when the agent stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/heartbeat.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "model/control.h"
#include "selfupdate/apply.h"

namespace tavrune::agent {

inline constexpr std::string_view kUpdateAttemptFile = "update-attempt.json";
inline constexpr std::chrono::hours kChangeCooldown{1};
inline constexpr size_t kMaxUpdateErrorBytes = 1000;
inline constexpr size_t kInstallerLogTailBytes = 600;
inline constexpr std::string_view kSetupRestoredText =
    "Setup did not complete and the previous installation was restored";
inline constexpr std::string_view kRestartedBeforeStartText =
    "the agent restarted before the change could start";
// A launched setup that left no log (or an empty one) changed nothing yet:
// followed by " <running version> runs".
inline constexpr std::string_view kSetupEndedBeforeLogText =
    "Setup ended before it wrote its log; version";
// The last lines the setup program writes to its log.
inline constexpr std::string_view kSetupCompletedLine = "Setup completed successfully.";
inline constexpr std::string_view kSetupFailedPrefix = "Setup failed:";
// How the setup of an update ends when the installation was removed while
// it waited: it changed nothing.
inline constexpr std::string_view kSetupFoundNoInstallationPrefix =
    "the agent's update found no installation to update:";
// Followed by "; version <running version> runs: " and the setup's message;
// the agent that runs was installed since.
inline constexpr std::string_view kSetupFoundNoInstallationText =
    "Setup changed nothing because the installation had been removed";
// How long after its start the tracker reads a launched setup's log again
// while that log does not yet say how the setup ended (the setup may still
// be writing its last line when the restored agent starts).
inline constexpr std::chrono::minutes kSetupLogRereadWindow{10};

// "another installation change is already in progress" (compare with Is()).
const Error& ErrChangeInProgress();
// "the same change failed recently and is retried after the cooldown".
const Error& ErrChangeCooldown();

// The record of the update-attempt file.
struct UpdateAttempt {
  std::string kind;  // "upgrade" or "profile"; empty reads as "upgrade"
  std::string target_version;
  std::string from_version;
  std::string target_flavor;
  std::string target_profile;
  OptionalTime started_at;
  std::string log_path;
  std::string error;
  bool setup_launched = false;

  std::string KindOrUpgrade() const { return kind.empty() ? "upgrade" : kind; }
  // The same-change key; versions count as the same the way
  // selfupdate::SameVersion reads them.
  std::string Key() const;
};
nlohmann::ordered_json ToJson(const UpdateAttempt& a);
Error FromJson(const nlohmann::json& j, UpdateAttempt* out);

// The last `count` bytes of a file on one line (white space runs become one
// blank); "" for an empty path or an unreadable file. The file is read while
// its writer may still hold it open.
std::string ReadTail(const std::string& path, size_t count);
// The last line of text among the last `count` bytes of a file, without
// surrounding white space; "" as for ReadTail.
std::string ReadLastLine(const std::string& path, size_t count);

struct UpdateTrackerOptions {
  std::function<Time()> now;            // null: the wall clock
  std::function<std::string()> flavor;  // null: selfupdate::InstalledFlavor
  selfupdate::ApplyHooks hooks;         // the host of each application
  // Whether this agent belongs to the all-users installation; null:
  // selfupdate::MachineInstallation of the configuration path.
  std::function<bool()> machine_install;
};

class SelfUpdateTracker : public UpdateTracker,
                          public std::enable_shared_from_this<SelfUpdateTracker> {
 public:
  // A tracker whose status is already the outcome of the previous attempt.
  static std::shared_ptr<SelfUpdateTracker> New(std::string state_dir, std::string log_dir,
                                                std::string running_version,
                                                UpdateTrackerOptions options = {});

  // The current record. While a launched setup's log does not yet say how
  // the setup ended, each call reads it again and settles anew.
  std::optional<model::UpdateStatus> Status() const override;
  // A settled success stays in the attempt file until a heartbeat has
  // carried it, so that an agent started again before that reports it too.
  void Reported(const model::UpdateStatus& status) override;
  void SetChangeNotifier(std::function<void()> notify) override;
  Error Request(const Context& ctx, const std::shared_ptr<const client::Client>& client,
                std::string_view ring, std::string_view version, bool manual,
                const LogFunc& log) override;
  // The running version in another flavour, installed with `profile`.
  Error ChangePackage(const Context& ctx, const std::shared_ptr<const client::Client>& client,
                      std::string_view channel, std::string_view flavor, const LogFunc& log,
                      std::string_view profile);
  // Replaces the current record (also from a reader that settles an
  // attempt, Status).
  void Set(std::string_view state, std::string_view error, const UpdateAttempt& attempt) const;

  void set_config_path(std::string path);
  std::string config_path() const;
  const std::string& state_path() const { return state_path_; }
  // Waits until no change is in flight. For tests.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  using Resolve = std::function<Result<selfupdate::Manifest>()>;
  // `launching` runs just before the installer starts.
  // `launched` gets the wait of the started installer.
  using Apply =
      std::function<Error(const std::string& log_path, const selfupdate::Manifest& m,
                          const std::function<void()>& launching,
                          const std::function<void(selfupdate::InstallerWait)>& launched)>;

  SelfUpdateTracker(std::string state_dir, std::string log_dir, std::string running_version,
                    UpdateTrackerOptions options);
  Time NowUtc() const;
  std::string Flavor() const;
  void SettlePreviousAttempt();
  // The record of an attempt settled from what runs now and the setup's log;
  // `final` tells whether that can no longer change, `succeeded` whether the
  // target runs.
  model::UpdateStatus OutcomeOf(const UpdateAttempt& a, bool* final, bool* succeeded) const;
  // The reason of a launched setup after which the target does not run;
  // `final` tells whether its log said how the setup ended.
  std::string LaunchedSetupOutcome(const UpdateAttempt& a, bool* final) const;
  // Reads an unsettled setup's log again (Status).
  void ResettleFromLog() const;
  // Settles a started setup whose end no thread watches once its log says
  // it ended, as the next start would, and lets later changes start.
  void SettleUnwatchedSetup() const;
  // Waits for a started setup; when it ends while this agent still runs,
  // the attempt failed.
  void WatchSetup(const LogFunc& log, UpdateAttempt attempt, const selfupdate::InstallerWait& wait);
  bool MachineInstall() const;
  // Records that this system installs no package, once per version for the
  // controller's automatic requests.
  Error RefuseUnsupported(const Error& why, std::string_view version, bool manual,
                          const LogFunc& log);
  // Wraps the wait of a started setup so that the tracker counts the setup
  // as running while the wait (and whoever holds it) lives.
  selfupdate::InstallerWait MarkSetupRunning(selfupdate::InstallerWait wait);
  // Whether a change is in flight or a setup it started still runs; under mu_.
  bool BusyLocked() const;
  std::optional<UpdateAttempt> Load() const;
  void Save(const UpdateAttempt& a) const;
  Error Start(const Context& ctx, bool manual, const LogFunc& log, Resolve resolve, Apply apply,
              UpdateAttempt attempt);
  void Work(const Context& ctx, const LogFunc& log, const Resolve& resolve, const Apply& apply,
            UpdateAttempt attempt);
  void Fail(const Context& ctx, const LogFunc& log, UpdateAttempt* attempt, const Error& err) const;
  // Calls the change notifier; never under mu_.
  void Changed() const;

  const std::string state_path_;
  const std::string log_dir_;
  const std::string current_;
  const UpdateTrackerOptions options_;

  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  mutable std::optional<model::UpdateStatus> status_;
  // A settled attempt whose setup log did not yet say how the setup ended,
  // and until when (monotonic clock) its log is read again.
  mutable std::optional<UpdateAttempt> unsettled_;
  std::chrono::steady_clock::time_point reread_until_;
  bool in_flight_ = false;
  // Alive while a started setup has not ended.
  std::weak_ptr<void> setup_running_;
  // A started setup whose end no thread watches: its wait holds the setup
  // counted as running until its log says it ended.
  struct UnwatchedSetup {
    selfupdate::InstallerWait wait;
    UpdateAttempt attempt;
    LogFunc log;
    // The log's size just before the setup started: the setup appends to
    // the log of an earlier run of the same version, whose last line says
    // nothing of this run.
    uint64_t log_size_at_launch = 0;
  };
  mutable std::optional<UnwatchedSetup> unwatched_;
  // Taken while an unwatched setup is being settled, before mu_.
  mutable std::mutex settle_mu_;
  // A settled success whose file goes once a heartbeat carried it.
  mutable std::optional<UpdateAttempt> unreported_success_;
  std::string config_path_;
  // Held while the notifier is called or replaced, so that a notifier once
  // replaced is not called any more.
  mutable std::mutex notify_mu_;
  std::function<void()> notify_;
};

}  // namespace tavrune::agent
