// Pieces of the agent shared by its start-up, main loop and one-shot
// operations. Not for use outside the package.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "collectors/collectors.h"
#include "config/config.h"
#include "enroll/enroll.h"
#include "identity/identity.h"
#include "model/status.h"
#include "runtime/dashboard_snapshot.h"
#include "runtime/paths.h"

namespace tavrune::spool {
class Store;
struct Dropped;
}  // namespace tavrune::spool

namespace tavrune::agent {

using LogFunc = std::function<void(std::string_view)>;

// Runs `f` when the scope ends (closing what a function opened, on every way
// out).
template <typename F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  ~Finally() { f_(); }

 private:
  F f_;
};

// What the agent knows of its enrollment with the controller.
using EnrollmentState = enroll::Result;

// The intervals and policy that enrollment set override the file's.
void ApplyEnrollmentOverrides(const EnrollmentState& result, config::Config* cfg);

// One collection pass into the spool; fills the status record's collection
// fields. `tick`: the monotonic time at which the collection timer was due,
// for a periodic pass (the collectors' schedule counts from tick to tick).
// Returns why the pass was not stored (stopped, too large, refused by the
// spool, each also logged), or no error when its batch is in the spool.
Error RunCollection(const Context& ctx, spool::Store& store, model::Status* status,
                    const LogFunc& log, const config::Config& cfg, const runtime::Paths& paths,
                    const EnrollmentState& result,
                    std::optional<std::chrono::steady_clock::time_point> tick = std::nullopt);

// The log line of what the spool's bounds dropped in one collection pass:
// "spool dropped 3 batches (861 KB) over spool.max_bytes 30000", the age
// form "... older than spool.max_age_hours 24", or both joined by " and ".
std::string SpoolDropLine(const spool::Dropped& dropped, const config::Config& cfg);

// A version-4 UUID in its 36-character text form (the Unix time in
// nanoseconds when the random source fails).
std::string RandomUUID();
// "name: error; name: error" sorted by name ("collection failed" for an empty
// error text); "" for no errors.
std::string CollectorErrorSummary(const std::map<std::string, std::string>& errors);

// The collection pass that RunCollection uses; tests substitute their own.
using CollectFunc =
    std::function<collectors::CollectionResult(const Context&, const config::Config&)>;
Error RunCollectionWith(const CollectFunc& collect, const Context& ctx, spool::Store& store,
                        model::Status* status, const LogFunc& log, const config::Config& cfg,
                        const runtime::Paths& paths, const EnrollmentState& result);

// The collect-now operation with the collection pass and the log function
// it uses (CollectNow: the collectors' own pass, a log that discards).
Error CollectNowWith(const Context& ctx, const std::string& config_path, const CollectFunc& collect,
                     const LogFunc& log);

// For a command run by hand that writes to the data folder (run --once,
// register, collect-now): fails, before anything is changed, when the data
// folder belongs to another account than the one this process runs as (the
// unit's, while the command runs as root): what the command wrote there the
// service could not read or replace. Where the system decides by access
// lists (Windows), nothing to check.
Error CheckDataFolderAccount(const std::string& data_dir);

// A fresh status record for this start.
model::Status NewStatus(const config::Config& cfg, Time started_at, const EnrollmentState* result);

// The status file as a program other than the agent reads it: a regular
// file (links followed) of at most kMaxStatusFileBytes, decoded.
inline constexpr size_t kMaxStatusFileBytes = 1024 * 1024;
Result<model::Status> ReadStatusFile(const std::string& path);
// WriteStatus, flushed to the disk before it replaces the file, and the
// folder after it.
Error WriteStatusDurably(const std::string& path, const model::Status& status);

// Writes the status file and the machine dashboard snapshot when their
// content changed or a minute has passed.
class StatusPublisher {
 public:
  // `clock` is monotonic, so that a step of the wall clock neither holds
  // back nor hurries the once-a-minute rewrite.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `log` hears when the status file cannot be written, and when it can be
  // again (once each).
  explicit StatusPublisher(Clock clock = nullptr, LogFunc log = nullptr)
      : clock_(std::move(clock)), log_(std::move(log)) {}
  void Publish(const runtime::Paths& paths, const config::Config& cfg, const identity::Identity& id,
               const model::Status& status);

  // The loop woke the upload worker: publishing waits for the drain's
  // outcome (ReleaseHold), at most kUploadHold, so that one write carries the
  // pass's collection, heartbeat and upload instead of one write each. A hold
  // under way is not extended.
  static constexpr std::chrono::seconds kUploadHold{1};
  void HoldForUpload();
  void ReleaseHold();
  // When the hold ends; the loop publishes then if no outcome came first.
  std::optional<std::chrono::steady_clock::time_point> HoldDeadline() const { return hold_until_; }

 private:
  std::chrono::steady_clock::time_point Now() const;

  Clock clock_;
  LogFunc log_;
  // The last write of the status file failed (and was logged).
  bool write_failing_ = false;
  std::optional<std::chrono::steady_clock::time_point> hold_until_;
  // What the last write held.
  std::string last_status_text_;
  std::string last_controller_url_;
  runtime::DashboardIdentity last_identity_;
  runtime::DashboardConfigSnapshot last_config_;
  std::optional<std::chrono::steady_clock::time_point> last_published_at_;
};

// The change stamp of one file: "" for a blank path, "missing:<path>",
// "error:<path>:<text>", or "<path>:<size>:<mtime ns>".
std::string FileStamp(const std::string& path);
// The stamps of the credential, credential metadata and pending-secret files.
std::string AuthFileStamp(const runtime::Paths& paths);

// Called by Run after the start-up status write, before the main loop
// listens to the update tracker (null: nothing), so that a test can make a
// change in that moment. For tests.
void SetBeforeLoopHookForTesting(std::function<void()> hook);

}  // namespace tavrune::agent
