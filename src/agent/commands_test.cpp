/*
 * Exercises the controller command handler through a fixture whose dependencies talk to a scripted
 * fake controller and run on a fixed clock. Single commands go straight through ExecuteCommand via
 * Run. Whole exchanges go through HandleCommands or SendHeartbeatNow, and the tests then read back
 * the requests the fake controller recorded to see which results were posted and in what order.
 * Fakes stand in for the update tracker and the instrumentation changer and record what they were
 * asked. Process-wide hooks, such as the capture runner and the setup-package switch, are set
 * inside a test and reset by a local guard's destructor, so later tests see the defaults again.
 */
#include "agent/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/capture.h"
#include "agent/update_tracker.h"
#include "apm/instrumentation.h"
#include "apm/manager.h"
#include "base/version.h"
#include "client/client.h"
#include "client/endpoints.h"
#include "digest/digest.h"
#include "selfupdate/apply.h"
#include "support/agent/agent_test_support.h"
#include "support/fake_controller.h"
#include "support/secret_texts.h"
#include "support/temp_dir.h"
#include "support/thread_start_fault.h"
#include "uploader/uploader.h"

namespace tavrune::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeController;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TempDir;

// Both paths are copied into std::string once, so they can be compared with and passed as recorded
// request paths and fake controller routes.
const std::string kPoll(client::kCommandsPollPath);
const std::string kDiagnostics(client::kDiagnosticsPath);

// The fixture's clock is a fixed instant, so every expiry and time stamp in these tests is
// compared against the same known moment instead of the wall clock.
Time FixedNow() {
  return std::chrono::sys_days{std::chrono::year{2025} / 6 / 2} + 14h + 5min;
}

// An update tracker that never runs an update. Each Request is recorded as "ring version", with "
// manual" appended when manual is set, and then returns whatever refuse holds. For example, ring
// "beta", version "9.9.0" and manual give "beta 9.9.0 manual".
class FakeTracker : public UpdateTracker {
 public:
  // Reports no update state at all, so the command under test never sees an earlier attempt
  // through this tracker.
  std::optional<model::UpdateStatus> Status() const override { return std::nullopt; }
  Error Request(const Context&, const std::shared_ptr<const client::Client>&, std::string_view ring,
                std::string_view version, bool manual, const LogFunc&) override {
    calls.push_back(std::string(ring) + " " + std::string(version) + (manual ? " manual" : ""));
    return refuse;
  }
  std::vector<std::string> calls;
  // Stays empty unless a test sets it. Once set, every later Request returns it, and the command
  // passes its text back as the command's error.
  Error refuse;
};

// Records the instrumentation changes asked of it.
class FakeChanger : public apm::InstrumentationChanger {
 public:
  // Both the IIS and the Windows-service entry points go through Apply, so a test sees one list of
  // requests whatever the target kind.
  Result<apm::InstrumentationResult> ApplyIIS(const Context&, const std::string&,
                                              const std::string&,
                                              const apm::InstrumentationRequest& req) override {
    return Apply(req);
  }
  Result<apm::InstrumentationResult> ApplyWindowsService(
      const Context&, const std::string&, const std::string&,
      const apm::InstrumentationRequest& req) override {
    return Apply(req);
  }
  // Records the request before deciding the answer, so a failing change still counts in requests.
  // It then returns fail if that is set. Otherwise it echoes the request back: state "active" when
  // enabling and "none" when removing, rollback available, and message "done".
  Result<apm::InstrumentationResult> Apply(const apm::InstrumentationRequest& req) {
    requests.push_back(req);
    if (fail) return fail;
    return apm::InstrumentationResult{req.enabled ? "active" : "none",
                                      req.target_kind,
                                      req.target_name,
                                      req.service_name,
                                      req.restart,
                                      true,
                                      "done"};
  }
  std::vector<apm::InstrumentationRequest> requests;
  Error fail;
};

class CommandsTest : public AgentStepTest {
 protected:
  // Hands the fixed clock to the base fixture, which the tests read back as now_.
  CommandsTest() : AgentStepTest(FixedNow(), true) {}

  // HasFatalFailure is checked because an ASSERT inside BuildDeps only returns from that helper.
  // The agent's directories are then created, and metric collection is replaced with one CPU pass
  // so collect_now always has exactly one batch to queue.
  void SetUp() override {
    BuildDeps();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(paths_.Ensure().ok());
    deps_->collect = [](const Context&, const config::Config&) { return OneCpuMetricPass(); };
  }

  // Every single-command run uses the same id "cmd-1". params defaults to JSON null, which
  // ExecuteCommand reads as no parameters, and no expiry is set unless a test passes one.
  CommandOutcome Run(std::string_view name, json params = nullptr,
                     OptionalTime expires_at = std::nullopt) {
    return ExecuteCommand(*deps_, "cmd-1", name, params, expires_at);
  }

  // Scripts one poll reply in the shape HandleCommands reads: has_commands true and the given
  // command list.
  void QueueCommands(json commands) {
    fc_.Enqueue(
        "POST", kPoll,
        ScriptedReply::Json(200, json{{"has_commands", true}, {"commands", commands}}.dump()));
  }
  // The results posted, in order, as (command id, body).
  std::vector<std::pair<std::string, json>> PostedResults() {
    std::vector<std::pair<std::string, json>> out;
    const std::string prefix = "/api/v1/agents/commands/";
    for (const auto& r : fc_.Requests()) {
      // A path counts only if it starts with the prefix, ends with "/result", and is longer than
      // the two together, so an empty id is skipped. The id is the text between them:
      // "/api/v1/agents/commands/c1/result" gives "c1". Failed posts are recorded requests too, so
      // they are counted.
      if (r.path.rfind(prefix, 0) == 0 && r.path.size() > prefix.size() + 7 &&
          r.path.substr(r.path.size() - 7) == "/result") {
        out.emplace_back(r.path.substr(prefix.size(), r.path.size() - prefix.size() - 7),
                         json::parse(r.body));
      }
    }
    return out;
  }
  void AcceptResults() {
    // Requests with no scripted reply are answered here. Any path containing "/result" gets 200
    // with an empty object, and everything else gets 404, so an unscripted command poll fails the
    // same way it would on a controller without that endpoint.
    fc_.SetDefaultHandler([](const RecordedRequest& r) {
      if (r.path.find("/result") != std::string::npos) return ScriptedReply::Json(200, "{}");
      return ScriptedReply::Json(404, R"({"error":"not found"})");
    });
  }
  // Builds a real APM manager over a test install folder, using the given fake changer and a
  // bundle check that accepts everything. The manager's log lines go into log_, where Logged can
  // find them.
  std::unique_ptr<apm::Manager> NewManager(std::shared_ptr<FakeChanger> changer) {
    apm::ManagerOptions options;
    options.install_dir = dir_.Join("install");
    options.changer = std::move(changer);
    // The bundle here is a test folder of this user; its protection is the
    // APM package's to test.
    options.bundle_check = [](const std::string&, const std::string&) { return Error(); };
    return std::make_unique<apm::Manager>([this](std::string_view l) { log_.emplace_back(l); },
                                          paths_, options);
  }
  // Matches by substring against any logged line, so callers can check only the stable start of a
  // message.
  bool Logged(std::string_view needle) const {
    for (const auto& l : log_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// Every case must fail with null output and exactly the expected text. Names are matched as given:
// a capital letter or a surrounding space makes a name unsupported, and the error echoes the name
// untouched, as the two spaces after the colon for " status" show. Parameter texts are trimmed
// before they appear in errors, and the profile is also lowercased (" Full " becomes "full").
TEST_F(CommandsTest, FixedAnswersOfTheCommandTable) {
  struct Case {
    std::string name;
    json params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"restart_agent", nullptr,
       "restart_agent requires service-manager integration and is not enabled in this foreground "
       "command handler"},
      {"apm_set_config", nullptr,
       "per-process APM sampling and log-source controls are planned for P2"},
      {"rotate_certificate", nullptr,
       "rotate_certificate is reserved for the future mTLS contract and is not enabled in this "
       "build"},
      {"Status", nullptr, "unsupported command: Status"},
      {" status", nullptr, "unsupported command:  status"},
      {"status ", nullptr, "unsupported command: status "},
      {"reboot", nullptr, "unsupported command: reboot"},
      {"", nullptr, "unsupported command: "},
      {"start_network_capture",
       {{"duration_s", 60}, {"interface", " no-such-if0 "}},
       "interface \"no-such-if0\" not found on this host"},
      {"start_network_capture", {{"capture_id", "  "}}, "capture_id is required"},
      {"stop_network_capture", {{"capture_id", "c1"}}, "network capture c1 is not running"},
      {"stop_network_capture", nullptr, "no network capture is running"},
      {"set_monitoring_profile",
       {{"profile", " Full "}},
       "monitoring profile must be infrastructure, apm or combined, not \"full\""},
      {"refresh_config", nullptr,
       "controller configuration polling is not available in this build"},
      {"upgrade_agent", {{"version", "2.0.0"}}, "self-update is unavailable in this run mode"},
  };
  // Each case is run on its own, with no dependency changed between cases, so the answer depends
  // on the name and parameters alone.
  for (const Case& c : cases) {
    CommandOutcome out = Run(c.name, c.params);
    EXPECT_FALSE(out.success) << c.name;
    EXPECT_TRUE(out.output.is_null()) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
  }
}

// Spans in seconds beyond what the capture's nanosecond spans hold stop at
// their end, so the engine's limits apply to them instead of the defaults
// meant for missing values.
TEST_F(CommandsTest, CaptureSpansBeyondTheClockRangeMeetTheLimitsNotTheDefaults) {
  std::mutex mu;
  std::vector<netcapture::Options> started;
  // Replaces the process-wide capture runner with one that records the options it was started
  // with. The mutex is needed because the runner runs on the capture's own thread while the test
  // reads started.
  CaptureManager::Process().set_run([&](const Context&, const std::string&,
                                        const netcapture::Options& o,
                                        const std::shared_ptr<CaptureSender>&, const LogFunc&) {
    std::lock_guard lock(mu);
    started.push_back(o);
    return std::string("completed");
  });
  // The guard puts the default runner back when the test leaves scope, including when an ASSERT
  // returns early.
  struct Restore {
    ~Restore() { CaptureManager::Process().set_run(nullptr); }
  } restore;

  using std::chrono::seconds;
  // The expected interval when a number of seconds is too large for the nanosecond duration. int64
  // nanoseconds reach only about 9.22e9 seconds, so both 9.3e9 and 1e10 land here.
  constexpr netcapture::Duration kLongest = netcapture::Duration::max();
  const double inf = std::numeric_limits<double>::infinity();
  // The defaults of 2 s sample, 10 s flush and 5000 flows are what a capture gets when the
  // parameter is missing or not usable.
  struct Case {
    json params;
    int64_t duration_s;
    netcapture::Duration sample = seconds(2);
    netcapture::Duration flush = seconds(10);
    int64_t max_flows = 5000;
  };
  // For duration: anything large, infinite or beyond int64 meets the 3600 limit. NaN, negative
  // values and 0.5 get the 300 default, because NumericParam truncates 0.5 to 0 and the capture
  // treats 0 as missing. 90.9 truncates to 90. A flush of -5 keeps the 10 s default, and 1e300
  // flows meets the 10000 cap.
  const std::vector<Case> cases = {
      {{{"duration_s", 7200}}, 3600},
      {{{"duration_s", 9.3e9}}, 3600},
      {{{"duration_s", 1e10}}, 3600},
      {{{"duration_s", 1e300}}, 3600},
      {{{"duration_s", inf}}, 3600},
      {{{"duration_s", std::numeric_limits<int64_t>::max()}}, 3600},
      {{{"duration_s", std::numeric_limits<uint64_t>::max()}}, 3600},
      {{{"duration_s", std::nan("")}}, 300},
      {{{"duration_s", -inf}}, 300},
      {{{"duration_s", -1e300}}, 300},
      {{{"duration_s", 0.5}}, 300},
      {{{"duration_s", 90.9}}, 90},
      {{{"sample_interval_s", 1e10}, {"flush_interval_s", 1e300}}, 300, kLongest, kLongest},
      {{{"sample_interval_s", 9.3e9}, {"flush_interval_s", -5}}, 300, kLongest},
      {{{"sample_interval_s", 0.5}, {"flush_interval_s", 30}}, 300, seconds(2), seconds(30)},
      {{{"max_flows", 1e300}}, 300, seconds(2), seconds(10), 10000},
  };
  // Each case gets its own capture_id, so no start is answered as a duplicate of an earlier one.
  // WaitIdle lets that capture finish before started is read, so index i belongs to case i.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.params.dump());
    json params = c.params;
    params["capture_id"] = "cap-span-" + std::to_string(i);
    CommandOutcome out = Run("start_network_capture", params);
    ASSERT_TRUE(out.success) << out.error;
    EXPECT_EQ(out.output["duration_s"], c.duration_s);
    ASSERT_TRUE(CaptureManager::Process().WaitIdle(10s));
    std::lock_guard lock(mu);
    ASSERT_EQ(started.size(), i + 1);
    EXPECT_EQ(started[i].duration, seconds(c.duration_s));
    EXPECT_EQ(started[i].sample_interval, c.sample);
    EXPECT_EQ(started[i].flush_interval, c.flush);
    EXPECT_EQ(started[i].max_flows, c.max_flows);
  }
}

// The expected error is built from the platform's message for resource_unavailable_try_again, so
// it matches whatever text the standard library gives.
std::string NoThreadError() {
  return "no thread could be started: " +
         std::make_error_code(std::errc::resource_unavailable_try_again).message();
}

// A host out of threads: the capture command is answered unsuccessful, the
// capture is not recorded, and the agent goes on (the same command runs once
// a thread can be started).
TEST_F(CommandsTest, ACaptureWithoutAThreadIsRefusedAndLeavesNoState) {
  // Counts runner calls, so the test can show that the refused start never reached the runner and
  // only the later start did.
  std::atomic<int> runs{0};
  CaptureManager::Process().set_run([&](const Context&, const std::string&,
                                        const netcapture::Options&,
                                        const std::shared_ptr<CaptureSender>&, const LogFunc&) {
    ++runs;
    return std::string("completed");
  });
  struct Restore {
    ~Restore() { CaptureManager::Process().set_run(nullptr); }
  } restore;
  const json params = {{"capture_id", "cap-no-thread"}};
  {
    // Makes thread starts for "network capture" fail while fault is in scope. left() reaching 0
    // shows the injected failure was actually used by this command.
    testing::ThreadStartFault fault("network capture");
    CommandOutcome out = Run("start_network_capture", params);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.error, NoThreadError());
    EXPECT_EQ(fault.left(), 0);
  }
  EXPECT_TRUE(Logged("network capture cap-no-thread not started: " + NoThreadError()));
  // No status is recorded and stop reports "not running", so the refused start left nothing
  // half-registered under that id.
  EXPECT_FALSE(CaptureManager::Process().Status("cap-no-thread").has_value());
  CommandOutcome stop = Run("stop_network_capture", params);
  EXPECT_FALSE(stop.success);
  EXPECT_EQ(stop.error, "network capture cap-no-thread is not running");

  // The same id then starts as a new capture (duplicate false), and the runner has run once in
  // total.
  CommandOutcome again = Run("start_network_capture", params);
  ASSERT_TRUE(again.success) << again.error;
  EXPECT_EQ(again.output["status"], "running");
  EXPECT_EQ(again.output["duplicate"], false);
  ASSERT_TRUE(CaptureManager::Process().WaitIdle(10s));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(CaptureManager::Process().Status("cap-no-thread"), "completed");
}

// The same for an upgrade: answered unsuccessful, recorded as a failed
// attempt, and the next request is not refused as still in progress.
TEST_F(CommandsTest, AnUpgradeWithoutAThreadFailsAndEndsTheAttempt) {
  // The update worker is started only where setup packages run.
  struct Restore {
    // Clears the forced setup-package mode on exit, so later tests see the platform's own answer.
    ~Restore() { selfupdate::SetRunsSetupPackagesForTesting(std::nullopt); }
  } restore;
  // Forcing setup-package mode on means the update worker thread is actually started, which is the
  // step the fault below makes fail.
  selfupdate::SetRunsSetupPackagesForTesting(true);
  std::shared_ptr<SelfUpdateTracker> tracker =
      SelfUpdateTracker::New(dir_.Join("state"), dir_.Join("logs"), kAgentVersion);
  deps_->updates = tracker.get();
  const json params = {{"version", "99.0.0"}};
  {
    // Only thread starts for "update worker" fail while fault is in scope.
    testing::ThreadStartFault fault("update worker");
    CommandOutcome out = Run("upgrade_agent", params);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.error, NoThreadError());
    EXPECT_EQ(fault.left(), 0);
  }
  std::optional<model::UpdateStatus> st = tracker->Status();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->state, "failed");
  EXPECT_EQ(st->error, NoThreadError());
  EXPECT_TRUE(Logged("self-update: upgrade failed: " + NoThreadError()));
  // WaitIdle with no wait returning true shows that the failed attempt is over, not still counted
  // as running.
  EXPECT_TRUE(tracker->WaitIdle(0ms)) << "no change is left in flight";

  // The second request must not be refused as in progress. Waiting up to 30 s lets its worker
  // finish before the fixture is torn down.
  CommandOutcome again = Run("upgrade_agent", params);
  EXPECT_TRUE(again.success) << again.error;
  ASSERT_TRUE(tracker->WaitIdle(30s));
}

TEST_F(CommandsTest, UpgradeWithoutVersionAsksThePublishedManifest) {
  // A null params object, a non-string version and a blank version all mean no version was given.
  // In each case the command asks for the package manifest, the fake controller does not serve it,
  // and the error reports both the controller channel and the public fallback.
  for (json params : {json(nullptr), json{{"version", 2}}, json{{"version", "  "}}}) {
    CommandOutcome out = Run("upgrade_agent", params);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.error.rfind("package manifest unavailable: controller channel: ", 0), 0u)
        << out.error;
    EXPECT_NE(out.error.find("; public fallback: "), std::string::npos) << out.error;
  }
  auto reqs = fc_.RequestsTo("GET", "/api/v1/agents/packages/manifest");
  // One manifest GET per command. Its query starts with the Windows platform and a channel.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query.rfind("platform=windows&channel=", 0), 0u) << reqs[0].query;
}

TEST_F(CommandsTest, ExpiredCommandsDoNotRun) {
  // Expiry is checked before the name is looked up, so even an unknown command is answered as
  // expired.
  EXPECT_EQ(Run("status", nullptr, now_ - 1s).error, "command expired before execution");
  EXPECT_EQ(Run("bogus", nullptr, now_ - 1s).error, "command expired before execution");
  // A command is refused only once the clock is strictly past expires_at. At exactly expires_at it
  // still runs.
  EXPECT_TRUE(Run("status", nullptr, now_).success) << "expiry is strictly after";
  EXPECT_TRUE(Run("status", nullptr, now_ + 1h).success);
}

// The status output is the status record field by field, plus the version from kAgentVersion.
TEST_F(CommandsTest, StatusReportsTheStatusRecord) {
  status_.agent_id = "agent-1";
  status_.server_id = "server-1";
  status_.queue_depth = 4;
  status_.spool_bytes = 1234;
  status_.quarantined_batches = 1;
  status_.quarantined_bytes = 99;
  status_.quarantined_original_bytes = 300;
  status_.last_upload_error = "upload down";
  status_.last_heartbeat_error = "hb down";
  status_.last_config_error = "bad config";

  CommandOutcome out = Run("status");
  ASSERT_TRUE(out.success);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.output, (json{{"agent_id", "agent-1"},
                              {"server_id", "server-1"},
                              {"version", kAgentVersion},
                              {"queue_depth", 4},
                              {"spool_bytes", 1234},
                              {"quarantined_batches", 1},
                              {"quarantined_bytes", 99},
                              {"quarantined_original_bytes", 300},
                              {"next_upload_retry_at", nullptr},
                              {"last_upload_error", "upload down"},
                              {"last_heartbeat_error", "hb down"},
                              {"last_config_error", "bad config"}}));

  // An unset next_upload_retry_at is sent as JSON null. Once set, it is sent as RFC 3339 with
  // nanoseconds, here 1.5 s after now_.
  status_.next_upload_retry_at = now_ + 1500ms;
  out = Run("status");
  EXPECT_EQ(out.output["next_upload_retry_at"], FormatRFC3339Nano(now_ + 1500ms));
}

// What a command sends the controller is redacted as the log is, with
// every rule: the status command's error texts and a failed command's
// message.
TEST_F(CommandsTest, TextsSentToTheControllerHoldNoCredentials) {
  // Each secret form from the shared list must come back in its redacted form, both in all three
  // status error fields and in a failed result's error_message.
  for (const auto& form : testing::kSecretForms) {
    const std::string quoted(form.quoted), redacted(form.redacted);
    SCOPED_TRACE(quoted);
    status_.last_upload_error = quoted;
    status_.last_heartbeat_error = quoted;
    status_.last_config_error = quoted;
    CommandOutcome out = Run("status");
    ASSERT_TRUE(out.success);
    for (const char* key : {"last_upload_error", "last_heartbeat_error", "last_config_error"}) {
      EXPECT_EQ(out.output[key], redacted) << key;
    }
    // Built with aggregate initialisation: success false, null output, and the secret text as the
    // error, so only ToResult's redaction is tested here.
    CommandOutcome failed{false, nullptr, quoted};
    EXPECT_EQ(failed.ToResult().error_message, redacted);
  }
}

TEST_F(CommandsTest, CollectNowQueuesOneBatch) {
  // One batch is queued beforehand, so a queue depth of 2 shows the command added its batch to the
  // queue rather than replacing what was there.
  ASSERT_TRUE(store_->Enqueue("old", R"({"batch_id":"old"})", 0).ok());
  CommandOutcome out = Run("collect_now");
  ASSERT_TRUE(out.success) << out.error;
  EXPECT_EQ(out.output, (json{{"uploaded_batches", 0},
                              {"queued_batches", 1},
                              {"queue_depth", 2},
                              {"upload_scheduled", true}}));
  EXPECT_EQ(store_->Stats().depth, 2);
}

TEST_F(CommandsTest, UpgradeAgent) {
  // The requested version is trimmed before it is compared, and an equal version is answered at
  // once without involving any tracker.
  CommandOutcome same = Run("upgrade_agent", {{"version", " " + std::string(kAgentVersion) + " "}});
  ASSERT_TRUE(same.success);
  EXPECT_EQ(same.output, (json{{"status", "already running the requested version"},
                               {"version", kAgentVersion}}));

  FakeTracker tracker;
  deps_->updates = &tracker;
  cfg_.update_ring = "beta";
  // The running version spelt otherwise is the running version.
  const std::string running = kAgentVersion;
  // Different spellings of the running version count as equal: with X.Y.Z running, "vX.Y.Z",
  // "X.Y.Z.0" and "vX.Y.Z.0" all match, and the tracker is never called.
  for (const std::string& version : {"v" + running, running + ".0", "v" + running + ".0"}) {
    CommandOutcome spelt = Run("upgrade_agent", {{"version", version}});
    ASSERT_TRUE(spelt.success) << version;
    EXPECT_EQ(spelt.output,
              (json{{"status", "already running the requested version"}, {"version", running}}));
  }
  EXPECT_TRUE(tracker.calls.empty());
  CommandOutcome up = Run("upgrade_agent", {{"version", "9.9.0"}});
  ASSERT_TRUE(up.success) << up.error;
  EXPECT_EQ(up.output, (json{{"status", "upgrade requested"},
                             {"from_version", kAgentVersion},
                             {"to_version", "9.9.0"}}));
  // A real request reaches the tracker with the ring from the config and marked as manual.
  EXPECT_EQ(tracker.calls, std::vector<std::string>{"beta 9.9.0 manual"});

  // The tracker's refusal becomes the command's error word for word.
  tracker.refuse = Error::New("version 1.0.0 is not newer than 1.14.2");
  CommandOutcome refused = Run("upgrade_agent", {{"version", "1.0.0"}});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "version 1.0.0 is not newer than 1.14.2");
}

// Where this system runs no setup packages, the upgrade command asks for no
// manifest and no package: it is answered unsuccessful, and the update record
// says why.
TEST_F(CommandsTest, UpgradeWithoutSetupPackagesIsRefused) {
  struct Restore {
    ~Restore() { selfupdate::SetRunsSetupPackagesForTesting(std::nullopt); }
  } restore;
  // Forces the mode in which this system runs no setup packages.
  selfupdate::SetRunsSetupPackagesForTesting(false);
  const std::string why =
      "self-update is not available on Linux: install the new program by hand (see Running the "
      "agent on Linux: Upgrade and roll back)";
  std::shared_ptr<SelfUpdateTracker> tracker =
      SelfUpdateTracker::New(paths_.StateDir, paths_.LogDir, kAgentVersion);
  deps_->updates = tracker.get();
  struct Case {
    json params;
    std::string target;
  } cases[] = {{{{"version", "9.9.0"}}, "9.9.0"}, {nullptr, ""}, {{{"version", " "}}, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    CommandOutcome out = Run("upgrade_agent", c.params);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.error, why);
    ASSERT_TRUE(tracker->Status().has_value());
    EXPECT_EQ(tracker->Status()->state, "failed");
    EXPECT_EQ(tracker->Status()->error, why);
    EXPECT_EQ(tracker->Status()->target_version, c.target);
  }
  // The running version needs nothing installed.
  CommandOutcome same = Run("upgrade_agent", {{"version", kAgentVersion}});
  EXPECT_TRUE(same.success);
  // No request reached the fake controller: no manifest and no package was asked for.
  EXPECT_TRUE(fc_.Requests().empty());

  // The answer the controller gets.
  AcceptResults();
  QueueCommands(json::array(
      {{{"id", "u1"}, {"command", "upgrade_agent"}, {"params", {{"version", "9.9.0"}}}}}));
  HandleCommands(*deps_);
  auto results = PostedResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].second, (json{{"success", false}, {"error_message", why}}));
  for (const auto& r : fc_.Requests()) {
    EXPECT_EQ(r.path.find("/packages/"), std::string::npos) << r.target;
  }
}

TEST_F(CommandsTest, InstrumentationPreconditionsInOrder) {
  auto changer = std::make_shared<FakeChanger>();
  auto manager = NewManager(changer);
  const json params = {
      {"runtime", "dotnet"}, {"target_kind", "windows_service"}, {"target_name", "Orders"}};
  struct Case {
    const char* name;
    std::string command;
    bool apm_enabled;
    std::string profile;
    bool elevated;
    bool with_manager;
    std::string error;  // "" = reaches the manager
  };
  const std::string disabled =
      "managed instrumentation is unavailable while the agent monitoring profile has APM disabled";
  const std::string not_elevated =
      "managed instrumentation requires the all-users Windows service installation";
  // The checks run in a fixed order. The APM profile comes first (APM disabled or the
  // infrastructure profile), then elevation, then whether a manager exists. apm_restart_target
  // with everything wrong reports the profile error, which proves the profile check comes first.
  // apm_uninstrument skips the profile check but not the elevation check.
  const std::vector<Case> cases = {
      {"apm off", "apm_instrument", false, "combined", true, true, disabled},
      {"infrastructure", "apm_instrument", true, "infrastructure", true, true, disabled},
      {"restart, apm off", "apm_restart_target", false, "combined", false, false, disabled},
      {"not elevated", "apm_instrument", true, "combined", false, true, not_elevated},
      {"no manager", "apm_instrument", true, "combined", true, false,
       "local APM manager is unavailable"},
      {"uninstrument, apm off", "apm_uninstrument", false, "infrastructure", true, true, ""},
      {"uninstrument, not elevated", "apm_uninstrument", false, "combined", false, true,
       not_elevated},
  };
  for (const Case& c : cases) {
    cfg_.apm.enabled = c.apm_enabled;
    cfg_.apm.profile = c.profile;
    elevated_ = c.elevated;
    // A null apm_manager stands for a host without a local APM manager.
    deps_->apm_manager = c.with_manager ? manager.get() : nullptr;
    // Cleared on every case, so a leftover request from an earlier case cannot hide a refusal that
    // reached the changer.
    changer->requests.clear();
    CommandOutcome out = Run(c.command, params);
    if (c.error.empty()) {
      EXPECT_TRUE(out.success) << c.name << ": " << out.error;
      EXPECT_EQ(changer->requests.size(), 1u) << c.name;
    } else {
      EXPECT_FALSE(out.success) << c.name;
      EXPECT_EQ(out.error, c.error) << c.name;
      EXPECT_TRUE(out.output.is_null()) << c.name;
      EXPECT_TRUE(changer->requests.empty()) << c.name;
    }
  }
}

TEST_F(CommandsTest, InstrumentationRequestAndOutput) {
  auto changer = std::make_shared<FakeChanger>();
  auto manager = NewManager(changer);
  deps_->apm_manager = manager.get();
  cfg_.apm.enabled = true;
  cfg_.apm.profile = "combined";

  // Texts are trimmed. service_name 42 is not a string, so it reads as absent and the target name
  // is used for it, as the output's service_name shows. The string "true" is not a JSON boolean,
  // so no restart is asked for. The output adds process_key to the changer's result.
  CommandOutcome out = Run("apm_uninstrument", {{"runtime", " dotnet "},
                                                {"process_key", " pk-7 "},
                                                {"target_kind", "windows_service"},
                                                {"target_name", " Orders "},
                                                {"service_name", 42},
                                                {"environment", "staging"},
                                                {"restart", "true"}});
  ASSERT_TRUE(out.success) << out.error;
  ASSERT_EQ(changer->requests.size(), 1u);
  const apm::InstrumentationRequest& req = changer->requests[0];
  EXPECT_FALSE(req.enabled);
  EXPECT_EQ(req.runtime, "dotnet");
  EXPECT_EQ(req.process_key, "pk-7");
  EXPECT_EQ(req.target_name, "Orders");
  EXPECT_EQ(req.environment, "staging");
  EXPECT_FALSE(req.restart) << "only the JSON boolean true asks for a restart";
  EXPECT_EQ(out.output, (json{{"instrumentation_state", "none"},
                              {"target_kind", "windows_service"},
                              {"target_name", "Orders"},
                              {"service_name", "Orders"},
                              {"restarted", false},
                              {"rollback_available", true},
                              {"message", "done"},
                              {"process_key", "pk-7"}}));

  // A restart command asks for a restart whatever its parameter says; the
  // Java runtime needs its agent file in the bundle.
  std::string jar = (std::filesystem::path(manager->install_dir()) / "apm" / "instrumentation" /
                     "java" / "opentelemetry-javaagent.jar")
                        .string();
  std::filesystem::create_directories(std::filesystem::path(jar).parent_path());
  std::ofstream(jar) << "jar";
  changer->requests.clear();
  out = Run("apm_restart_target", {{"runtime", "java"},
                                   {"target_kind", "windows_service"},
                                   {"target_name", "Billing"},
                                   {"restart", false}});
  ASSERT_TRUE(out.success) << out.error;
  ASSERT_EQ(changer->requests.size(), 1u);
  EXPECT_TRUE(changer->requests[0].enabled);
  EXPECT_TRUE(changer->requests[0].restart);
  EXPECT_EQ(out.output["restarted"], true);

  // A failed change answers with the failed state beside the error.
  changer->fail = Error::New("service Billing did not stop");
  out = Run("apm_instrument", {{"runtime", "java"},
                               {"process_key", "pk-9"},
                               {"target_kind", "windows_service"},
                               {"target_name", "Billing"},
                               {"restart", true}});
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.error, "service Billing did not stop");
  EXPECT_EQ(out.output, (json{{"process_key", "pk-9"},
                              {"target_name", "Billing"},
                              {"instrumentation_state", "failed"}}));
  ASSERT_EQ(changer->requests.size(), 2u);
  EXPECT_TRUE(changer->requests[1].restart);

  // The manager's own validation error comes back the same way.
  out = Run("apm_instrument", {{"runtime", "cobol"}, {"target_name", "X"}});
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.error,
            "managed instrumentation supports IIS, .NET, Java, and Node.js Windows services only");
  EXPECT_EQ(out.output["instrumentation_state"], "failed");
}

TEST_F(CommandsTest, RefreshConfigRunsAForcedPoll) {
  std::vector<bool> polls;
  // refresh_config must call the poll with force true. The command then answers with the config
  // etag as config_hash, read after the poll.
  deps_->poll_config = [&](const Context&, bool force) {
    polls.push_back(force);
    cfg_.config_etag = "etag-7";
  };
  CommandOutcome out = Run("refresh_config");
  ASSERT_TRUE(out.success) << out.error;
  EXPECT_EQ(out.output, (json{{"config_hash", "etag-7"}}));
  EXPECT_EQ(polls, std::vector<bool>{true});

  // An empty etag is still a success, answered as an empty config_hash.
  deps_->poll_config = [&](const Context&, bool) { cfg_.config_etag.clear(); };
  out = Run("refresh_config");
  ASSERT_TRUE(out.success);
  EXPECT_EQ(out.output, (json{{"config_hash", ""}}));

  // The command judges the poll by last_config_error after it ran: a non-empty text there makes
  // the command fail with that text.
  deps_->poll_config = [&](const Context&, bool) {
    status_.last_config_error = "config signature invalid";
  };
  out = Run("refresh_config");
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.error, "config signature invalid");
}

TEST_F(CommandsTest, UploadDiagnosticsRegistersTheLogDigestOnly) {
  // With no log file there is nothing to hash, so the command fails before anything is posted.
  CommandOutcome missing = Run("upload_diagnostics");
  EXPECT_FALSE(missing.success);
  EXPECT_FALSE(missing.error.empty());
  EXPECT_TRUE(fc_.RequestsTo("POST", kDiagnostics).empty()) << "nothing posted without a log";

  const std::string content = "line one\nline two\n";
  { std::ofstream(paths_.LogFile, std::ios::binary) << content; }
  fc_.Enqueue("POST", kDiagnostics, ScriptedReply::Json(200, "{}"));
  CommandOutcome out = Run("upload_diagnostics", {{"diagnostic_id", " d-1 "}});
  ASSERT_TRUE(out.success) << out.error;
  // The digest is computed from the same bytes that were written, so the expected value follows
  // whatever the content is.
  const std::string sha = digest::Sha256Hex(content);
  EXPECT_EQ(out.output, (json{{"file_name", "agent.log"}, {"sha256", sha}}));
  auto posts = fc_.RequestsTo("POST", kDiagnostics);
  ASSERT_EQ(posts.size(), 1u);
  json body = json::parse(posts[0].body);
  EXPECT_EQ(body["agent_id"], "agent-1");
  EXPECT_EQ(body["file_name"], "agent.log");
  EXPECT_EQ(body["file_size"], content.size());
  EXPECT_EQ(body["sha256"], sha);
  // Unlike other text parameters, diagnostic_id is passed on untrimmed.
  EXPECT_EQ(body["diagnostic_id"], " d-1 ") << "not trimmed";
  EXPECT_EQ(posts[0].body.find("line one"), std::string::npos) << "the content is never sent";

  // A diagnostic id that is not a string is left out; a failed post fails.
  fc_.Enqueue("POST", kDiagnostics, ScriptedReply::Json(503, R"({"error":"busy"})"));
  // A diagnostic_id that is not a string is left out of the body. A 503 reply fails the command,
  // and the status code appears in the error.
  out = Run("upload_diagnostics", {{"diagnostic_id", 7}});
  EXPECT_FALSE(out.success);
  EXPECT_NE(out.error.find("503"), std::string::npos) << out.error;
  posts = fc_.RequestsTo("POST", kDiagnostics);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_FALSE(json::parse(posts[1].body).contains("diagnostic_id"));
}

TEST_F(CommandsTest, Sha256FileOfAFile) {
  std::string path = dir_.WriteFile("f.bin", "abc");
  auto sum = Sha256File(path);
  ASSERT_TRUE(sum.ok());
  // The expected digest of the three-byte file, in lowercase hexadecimal. A missing file is an
  // error, not an empty digest.
  EXPECT_EQ(*sum, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(Sha256File(dir_.Join("missing")).ok());
}

TEST_F(CommandsTest, EachResultIsPostedBeforeTheNextCommandRuns) {
  AcceptResults();
  std::vector<size_t> results_seen_by_poll;
  // The poll hook counts the results already posted at the moment it runs, which shows whether
  // answers go out before the next command starts.
  deps_->poll_config = [&](const Context&, bool) {
    results_seen_by_poll.push_back(PostedResults().size());
  };
  QueueCommands(json::array({
      {{"id", "c1"}, {"command", "status"}},
      {{"id", "c2"}, {"command", "refresh_config"}},
      {{"id", "c3"}, {"command", "bogus"}},
      {{"id", "c4"}, {"command", "status"}, {"expires_at", FormatRFC3339Nano(now_ - 1s)}},
      {{"id", "c5"}, {"command", "refresh_config"}},
  }));

  HandleCommands(*deps_);

  // c2 sees 1 posted result (c1's) and c5 sees 4 (c1 to c4). This includes the answers for the
  // unknown c3 and the expired c4, so every command is answered before the next one runs.
  EXPECT_EQ(results_seen_by_poll, (std::vector<size_t>{1, 4}));
  auto results = PostedResults();
  ASSERT_EQ(results.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& [id, body] : results) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));
  EXPECT_EQ(results[0].second["success"], true);
  EXPECT_EQ(results[0].second["output"]["version"], kAgentVersion);
  // A successful result has no error_message, and a failed one has no output key.
  EXPECT_FALSE(results[0].second.contains("error_message"));
  EXPECT_EQ(results[2].second,
            (json{{"success", false}, {"error_message", "unsupported command: bogus"}}));
  EXPECT_EQ(results[3].second["error_message"], "command expired before execution");

  // The poll came first, then the results in order.
  auto all = fc_.Requests();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().path, kPoll);
}

// The controller sets a command's expiry on its own clock: the agent reads it
// on the host's clock corrected by the skew the heartbeat reply showed.
TEST_F(CommandsTest, ExpiryIsReadOnTheControllersClock) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> host_ahead_by;  // none: no server_time
  };
  const Case cases[] = {
      {"host an hour ahead", 1h},
      {"host an hour behind", -1h},
      {"host in step", 0ns},
      {"no server time", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fc_.ClearRequests();
    // Cleared on every case, so a skew measured in an earlier case cannot correct this one.
    supervisor_.clock_skew.reset();
    AcceptResults();
    // controller_now is the host's time moved back by how far the host is ahead. The fresh command
    // expires 5 minutes after controller_now, and the stale one 1 second before it.
    const Time controller_now = now_ - c.host_ahead_by.value_or(0ns);
    json reply = {{"ok", true}, {"has_commands", true}};
    // Without server_time no skew can be measured, and controller_now equals now_.
    if (c.host_ahead_by) reply["server_time"] = FormatRFC3339Nano(controller_now);
    fc_.Enqueue("POST", std::string(client::kHeartbeatPath),
                ScriptedReply::Json(200, reply.dump()));
    // With the host an hour ahead, fresh would look expired on the raw host clock. With the host
    // an hour behind, stale would look alive. Only reading expiry through the skew gets both
    // right.
    QueueCommands(json::array({
        {{"id", "fresh"},
         {"command", "status"},
         {"expires_at", FormatRFC3339Nano(controller_now + 5min)}},
        {{"id", "stale"},
         {"command", "status"},
         {"expires_at", FormatRFC3339Nano(controller_now - 1s)}},
    }));

    SendHeartbeatNow(*deps_);

    auto results = PostedResults();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, "fresh");
    EXPECT_EQ(results[0].second["success"], true) << results[0].second.dump();
    EXPECT_EQ(results[1].first, "stale");
    EXPECT_EQ(results[1].second["error_message"], "command expired before execution");
  }
}

// A controller that takes 25 seconds to answer stamps its time as it
// answers: the skew is measured against the reply's arrival, so the host
// does not look 25 seconds behind and a command with a short life runs.
TEST_F(CommandsTest, ASlowHeartbeatReplyDoesNotMakeTheHostLookBehind) {
  AcceptResults();
  const Time sent = now_;
  const Time answered_at = sent + 25s;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The clock returns the send time until the heartbeat handler runs, and the answer time after
  // that.
  deps_->clock = [=] { return *answered ? answered_at : sent; };
  fc_.Handle("POST", std::string(client::kHeartbeatPath), [=](const RecordedRequest&) {
    *answered = true;
    return ScriptedReply::Json(
        200,
        json{{"ok", true}, {"has_commands", true}, {"server_time", FormatRFC3339Nano(answered_at)}}
            .dump());
  });
  QueueCommands(json::array({{{"id", "short-lived"},
                              {"command", "status"},
                              {"expires_at", FormatRFC3339Nano(answered_at + 10s)}}}));

  SendHeartbeatNow(*deps_);

  // server_time equals the answer time, so a skew measured against the reply's arrival is 0.
  // Measured against the send time it would be 25 s, the corrected time would then be 15 s past
  // this command's expiry, and the command would be refused.
  EXPECT_DOUBLE_EQ(status_.clock_skew_seconds, 0.0);
  auto results = PostedResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].second["success"], true) << results[0].second.dump();
}

// The skew belongs to the controller whose reply measured it: kept while
// that controller's replies carry no server time, forgotten when the agent
// talks to another one.
TEST_F(CommandsTest, ASkewIsReadOnlyOnTheControllerThatMeasuredIt) {
  AcceptResults();
  const std::string heartbeat(client::kHeartbeatPath);
  cfg_.controller_url = "https://first.example.com";
  // The first controller: the host an hour ahead of it.
  fc_.Enqueue("POST", heartbeat,
              ScriptedReply::Json(
                  200, json{{"ok", true}, {"server_time", FormatRFC3339Nano(now_ - 1h)}}.dump()));
  SendHeartbeatNow(*deps_);
  // The first reply shows the host 3600 s ahead of that controller.
  ASSERT_DOUBLE_EQ(status_.clock_skew_seconds, 3600.0);

  // Expired half an hour ago on this host's clock, alive on the first
  // controller's.
  const json half_hour_ago = FormatRFC3339Nano(now_ - 30min);
  struct Step {
    const char* controller_url;
    const char* id;
    bool runs;
  } steps[] = {
      {"https://FIRST.example.com/", "same-controller", true},
      {"https://second.example.com", "other-controller", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    fc_.ClearRequests();
    cfg_.controller_url = step.controller_url;
    // No server time in the reply.
    fc_.Enqueue("POST", heartbeat,
                ScriptedReply::Json(200, json{{"ok", true}, {"has_commands", true}}.dump()));
    QueueCommands(
        json::array({{{"id", step.id}, {"command", "status"}, {"expires_at", half_hour_ago}}}));
    SendHeartbeatNow(*deps_);
    auto results = PostedResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second["success"], step.runs) << results[0].second.dump();
  }
  // After the switch the reported skew is 0 and the stored skew is cleared.
  EXPECT_DOUBLE_EQ(status_.clock_skew_seconds, 0.0);
  EXPECT_FALSE(supervisor_.clock_skew.has_value());
}

TEST_F(CommandsTest, FailedPollAndFailedResultPostsAreLoggedAndDropped) {
  // No poll reply is scripted, so the default 404 applies, and the client's message for it ends up
  // in the log.
  HandleCommands(*deps_);  // no poll endpoint: 404
  EXPECT_TRUE(Logged(
      "command poll failed: agent command endpoint is not available on this controller yet"));

  QueueCommands(
      json::array({{{"id", "c1"}, {"command", "status"}}, {{"id", "c2"}, {"command", "status"}}}));
  // c1's result post is answered 500 and c2's 200. Only c1's failure is logged, with its id.
  fc_.Enqueue("POST", client::CommandResultPath("c1"),
              ScriptedReply::Json(500, R"({"error":"down"})"));
  fc_.Enqueue("POST", client::CommandResultPath("c2"), ScriptedReply::Json(200, "{}"));
  HandleCommands(*deps_);
  EXPECT_TRUE(Logged("command result failed command_id=c1: "));
  EXPECT_FALSE(Logged("command_id=c2"));
  // Both posts were recorded, including the one that failed, so a failed answer does not stop the
  // next command from running.
  EXPECT_EQ(PostedResults().size(), 2u) << "the next command still runs and is answered";
}

TEST(CommandParams, ReadOnlyValuesOfTheRightType) {
  const json p = {{"s", "  text "},  {"n", 5},    {"f", 2.9},        {"half", 0.5},
                  {"zero", 0},       {"neg", -3}, {"str", "7"},      {"t", true},
                  {"f_bool", false}, {"one", 1},  {"null", nullptr}, {"big", 7200.0}};
  // Text is trimmed unless trim is false. A number is not text, and a missing key or null params
  // gives an empty string.
  EXPECT_EQ(TextParam(p, "s"), "text");
  EXPECT_EQ(TextParam(p, "s", false), "  text ");
  EXPECT_EQ(TextParam(p, "n"), "");
  EXPECT_EQ(TextParam(p, "absent"), "");
  EXPECT_EQ(TextParam(nullptr, "s"), "");

  // Only the JSON value true counts. false, 1 and the string "true" all read as false.
  EXPECT_TRUE(BoolParam(p, "t"));
  EXPECT_FALSE(BoolParam(p, "f_bool"));
  EXPECT_FALSE(BoolParam(p, "one"));
  EXPECT_FALSE(BoolParam(p, "str"));
  EXPECT_FALSE(BoolParam(p, "absent"));

  struct Case {
    const char* key;
    int64_t want;
  };
  // Fractions above 0 truncate toward zero, so 2.9 gives 2 and 0.5 gives 0 with no fallback. 0,
  // -3, the string "7", true, null and a missing key all give the fallback. 7200.0 reads as 7200.
  for (const Case& c : std::vector<Case>{{"n", 5},
                                         {"f", 2},
                                         {"half", 0},
                                         {"zero", 300},
                                         {"neg", 300},
                                         {"str", 300},
                                         {"t", 300},
                                         {"null", 300},
                                         {"absent", 300},
                                         {"big", 7200}}) {
    EXPECT_EQ(NumericParam(p, c.key, 300), c.want) << c.key;
  }
  // Parameters that are an array rather than an object read as none, so the fallback 9 comes back.
  EXPECT_EQ(NumericParam(json::array({1}), "n", 9), 9);
}

}  // namespace
}  // namespace tavrune::agent
