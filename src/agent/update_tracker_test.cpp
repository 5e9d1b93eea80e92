#include "agent/update_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/fspath.h"
#include "digest/digest.h"
#include "model/json_helpers.h"
#include "platform/fs.h"
#include "platform/machine_paths.h"
#include "platform/nativepath.h"
#include "selfupdate/apply.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"
#include "support/thread_start_fault.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tavrune::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::RecordedRequest;
using testing::ScriptedReply;

constexpr char kPackage[] = "MZ tracker package";

class UpdateTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    selfupdate::ResetApplyStateForTesting();
    // The host's setup path, also where this system has none.
    selfupdate::SetRunsSetupPackagesForTesting(true);
    options_.now = [this] { return now_; };
    options_.flavor = [this] { return flavor_; };
    options_.hooks.temp_root = dir_.Join("tmp");
    ASSERT_FALSE(platform::CreateDirectories(options_.hooks.temp_root, 0700));
    options_.hooks.elevated = [] { return true; };
    options_.hooks.verifier = [](const platform::HeldFile&) { return Error(); };
    options_.hooks.version_reader = [](const platform::HeldFile&) {
      return Result<std::string>(std::string("9.9.9"));
    };
    options_.hooks.launcher = [this](const selfupdate::LaunchSpec& s) {
      launches_.push_back(s);
      return Result<selfupdate::InstallerWait>(selfupdate::InstallerWait());
    };
    ASSERT_TRUE(fc_.Start().ok());
    fc_.Handle("GET", "/api/v1/agents/packages/manifest", [](const RecordedRequest& r) {
      std::string version = r.query.find("version=9.9.9") != std::string::npos ? "9.9.9" : "1.14.2";
      nlohmann::json m = {{"latest_version", version},
                          {"file_name", "TavruneAgentSetup.exe"},
                          {"file_size", std::string(kPackage).size()},
                          {"sha256", digest::Sha256Hex(kPackage)},
                          {"download_url", "/dl/setup.exe"}};
      return ScriptedReply::Json(200, m.dump());
    });
    fc_.Handle("GET", "/dl/setup.exe",
               [](const RecordedRequest&) { return ScriptedReply::Text(200, kPackage); });
    Result<client::Client> c = client::Client::New(fc_.base_url(), "", true, "agt", "key");
    ASSERT_TRUE(c.ok());
    client_ = std::make_shared<client::Client>(*c);
  }
  void TearDown() override {
    selfupdate::ResetApplyStateForTesting();
    selfupdate::SetRunsSetupPackagesForTesting(std::nullopt);
  }

  std::shared_ptr<SelfUpdateTracker> NewTracker() {
    return SelfUpdateTracker::New(dir_.Join("state"), dir_.Join("logs"), "1.14.2", options_);
  }
  void WriteAttempt(const UpdateAttempt& a) {
    ASSERT_FALSE(platform::CreateDirectories(dir_.Join("state"), 0700));
    ASSERT_FALSE(platform::WriteFileInPlace(AttemptPath(), model::Dump(ToJson(a)), 0600));
  }
  std::string AttemptPath() const { return dir_.Join("state/update-attempt.json"); }
  // Setups that write `log_text` into their log (when given) and run until
  // `*ended`, then exit with 1618.
  void LaunchSetupsRunningUntil(std::atomic<bool>* ended, std::string log_text = "") {
    options_.hooks.launcher = [this, ended, log_text](const selfupdate::LaunchSpec& s) {
      launches_.push_back(s);
      return Result<selfupdate::InstallerWait>(selfupdate::InstallerWait([ended, log_text, s] {
        if (!log_text.empty()) (void)platform::WriteFileInPlace(s.args.back(), log_text, 0600);
        while (!*ended) std::this_thread::sleep_for(5ms);
        return Result<int>(1618);
      }));
    };
  }
  UpdateAttempt StoredAttempt() const {
    UpdateAttempt a;
    EXPECT_FALSE(FromJson(*model::Parse(testing::ReadFile(AttemptPath())), &a));
    return a;
  }

  testing::TempDir dir_;
  FakeController fc_;
  std::shared_ptr<const client::Client> client_;
  UpdateTrackerOptions options_;
  Time now_ = Now();
  std::string flavor_ = "full";
  std::vector<selfupdate::LaunchSpec> launches_;
};

TEST_F(UpdateTrackerTest, SettlesThePreviousAttempt) {
  EXPECT_FALSE(NewTracker()->Status().has_value()) << "no attempt file, no record";

  std::string log =
      dir_.WriteFile("logs/update-9.9.9.log", "line one\r\n  Setup failed:\tcode 5\n");
  std::string completed = dir_.WriteFile("logs/update-1.14.5.log",
                                         "[10:00] Installing\nSetup completed successfully.\n");
  std::string cut = dir_.WriteFile("logs/cut.log", "[10:00] Staging files\n");
  std::string empty = dir_.WriteFile("logs/empty.log", "");
  std::string blank = dir_.WriteFile("logs/blank.log", "\r\n \n");
  const std::string no_installation =
      "the agent's update found no installation to update: \"C:\\\\Program "
      "Files\\\\Tavrune\\\\Agent\\\\tavrune-agent.exe\" is missing (the agent was removed "
      "while this update waited); nothing was changed";
  std::string gone = dir_.WriteFile("logs/gone.log",
                                    "[10:00] Installing Tavrune Agent 9.9.9 (machine)\r\nSetup "
                                    "failed: " +
                                        no_installation + "\r\n");
  struct Case {
    UpdateAttempt attempt;
    std::string state;
    std::string error;
    bool file_kept;
  } cases[] = {
      // A success stays in the file until a heartbeat has carried it.
      {{"", "1.14.2", "1.14.1", "full", "", now_, "", "", true}, "succeeded", "", true},
      {{"", "1.14.2", "1.14.1", "core", "", now_, "", "", true},
       "failed",
       "installed 1.14.2 (full), expected 1.14.2 (core)",
       true},
      // Settled by what runs now: a completed setup, or another version than
      // the change started from, is never a restored installation.
      {{"", "1.14.5", "1.14.3", "", "", now_, completed, "", true},
       "failed",
       "installed 1.14.2, expected 1.14.5",
       true},
      {{"", "9.9.9", "1.14.3", "", "", now_, log, "", true},
       "failed",
       "installed 1.14.2, expected 9.9.9",
       true},
      {{"", "9.9.9", "1.14.2", "", "", now_, cut, "", true},
       "failed",
       "Setup stopped before it finished; version 1.14.2 runs: [10:00] Staging files",
       true},
      {{"", "9.9.9", "1.14.2", "", "", now_, log, "download failed", true},
       "failed",
       "download failed",
       true},
      {{"", "9.9.9", "1.14.2", "", "", now_, log, "", true},
       "failed",
       "Setup did not complete and the previous installation was restored: line one Setup "
       "failed: code 5",
       true},
      // The installation was removed while the setup waited: nothing was
      // restored, and the agent installed since runs, whatever its version.
      {{"", "9.9.9", "1.14.2", "", "", now_, gone, "", true},
       "failed",
       "Setup changed nothing because the installation had been removed; version 1.14.2 runs: " +
           no_installation,
       true},
      {{"", "9.9.9", "1.14.1", "", "", now_, gone, "", true},
       "failed",
       "Setup changed nothing because the installation had been removed; version 1.14.2 runs: " +
           no_installation,
       true},
      // Cut off before its first log line: nothing was changed or restored.
      {{"", "9.9.9", "1.14.2", "", "", now_, dir_.Join("missing.log"), "", true},
       "failed",
       "Setup ended before it wrote its log; version 1.14.2 runs",
       true},
      {{"", "9.9.9", "1.14.2", "", "", now_, empty, "", true},
       "failed",
       "Setup ended before it wrote its log; version 1.14.2 runs",
       true},
      {{"", "9.9.9", "1.14.2", "", "", now_, blank, "", true},
       "failed",
       "Setup ended before it wrote its log; version 1.14.2 runs",
       true},
      {{"", "9.9.9", "1.14.2", "", "", now_, "", "", false},
       "failed",
       "the agent restarted before the change could start",
       true},
      {{"", "9.9.9", "1.14.2", "", "", now_, "", std::string(1500, 'x'), false},
       "failed",
       std::string(1000, 'x'),
       true},
  };
  for (const Case& c : cases) {
    WriteAttempt(c.attempt);
    std::optional<model::UpdateStatus> s = NewTracker()->Status();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->kind, "upgrade");
    EXPECT_EQ(s->state, c.state);
    EXPECT_EQ(s->error, c.error);
    EXPECT_EQ(s->updated_at, now_);
    EXPECT_EQ(std::filesystem::exists(AttemptPath()), c.file_kept) << c.state << c.error;
  }
  for (const char* bad : {"{not json", R"({"from_version":"1.0"})"}) {
    ASSERT_FALSE(platform::WriteFileInPlace(AttemptPath(), bad, 0600));
    EXPECT_FALSE(NewTracker()->Status().has_value());
    EXPECT_TRUE(std::filesystem::exists(AttemptPath()));
  }
}

TEST_F(UpdateTrackerTest, RequestDownloadsVerifiesAndLaunches) {
  bool marked_before_launch = false;
  options_.hooks.launcher = [this, &marked_before_launch](const selfupdate::LaunchSpec& s) {
    marked_before_launch = StoredAttempt().setup_launched;
    launches_.push_back(s);
    return Result<selfupdate::InstallerWait>(selfupdate::InstallerWait());
  };
  auto t = NewTracker();
  ASSERT_FALSE(t->Request(Context::Background(), client_, "", "9.9.9", true, nullptr));
  ASSERT_TRUE(t->WaitIdle(10s));
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_TRUE(marked_before_launch) << "the file says so before the installer starts";
  const std::string log_path = (dir_.path() / "logs" / "update-9.9.9.log").string();
  EXPECT_EQ(launches_[0].args.back(), log_path);
  std::optional<model::UpdateStatus> s = t->Status();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->state, "installing");
  UpdateAttempt a = StoredAttempt();
  EXPECT_TRUE(a.setup_launched);
  EXPECT_EQ(a.log_path, log_path);
  auto reqs = fc_.RequestsTo("GET", "/api/v1/agents/packages/manifest");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "platform=windows&channel=stable&arch=amd64&flavor=full&version=9.9.9");

  // After the restart into 9.9.9 the same file reads as succeeded.
  auto next = SelfUpdateTracker::New(dir_.Join("state"), dir_.Join("logs"), "9.9.9", options_);
  ASSERT_TRUE(next->Status().has_value());
  EXPECT_EQ(next->Status()->state, "succeeded");
}

// A manifest or a requested version written otherwise than the running
// agent writes its own ("1.15.0.0", "01.15.0") is that version: the change
// it asked for settles as succeeded.
TEST_F(UpdateTrackerTest, AVersionSpeltOtherwiseSettlesAsSucceeded) {
  const std::string completed = dir_.WriteFile(
      "logs/update-1.15.0.0.log", "[10:00] Installing\nSetup completed successfully.\n");
  for (const char* target : {"1.15.0.0", "01.15.0", "v1.15", "1.15.0"}) {
    SCOPED_TRACE(target);
    WriteAttempt({"", target, "1.14.2", flavor_, "", now_, completed, "", true});
    auto t = SelfUpdateTracker::New(dir_.Join("state"), dir_.Join("logs"), "1.15.0", options_);
    ASSERT_TRUE(t->Status().has_value());
    EXPECT_EQ(t->Status()->state, "succeeded");
    EXPECT_EQ(t->Status()->error, "");
  }

  // The whole way: the manifest says 1.15.0.0, the package is 1.15.0.
  std::filesystem::remove(PathFromUtf8(AttemptPath()));
  fc_.Handle("GET", "/api/v1/agents/packages/manifest", [](const RecordedRequest&) {
    nlohmann::json m = {{"latest_version", "1.15.0.0"},
                        {"file_name", "TavruneAgentSetup.exe"},
                        {"file_size", std::string(kPackage).size()},
                        {"sha256", digest::Sha256Hex(kPackage)},
                        {"download_url", "/dl/setup.exe"}};
    return ScriptedReply::Json(200, m.dump());
  });
  options_.hooks.version_reader = [](const platform::HeldFile&) {
    return Result<std::string>(std::string("1.15.0"));
  };
  auto t = NewTracker();
  ASSERT_FALSE(t->Request(Context::Background(), client_, "", "1.15.0", true, nullptr));
  ASSERT_TRUE(t->WaitIdle(10s));
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(t->Status()->state, "installing");
  dir_.WriteFile("logs/update-1.15.0.0.log", "Setup completed successfully.\n");
  auto next = SelfUpdateTracker::New(dir_.Join("state"), dir_.Join("logs"), "1.15.0", options_);
  ASSERT_TRUE(next->Status().has_value());
  EXPECT_EQ(next->Status()->state, "succeeded") << next->Status()->error;
}

// The controller's automatic repeat of a failed version, written another
// way, is the same change: it waits for the cooldown.
TEST_F(UpdateTrackerTest, TheCooldownReadsVersionsAsNumbers) {
  options_.hooks.verifier = nullptr;  // nothing is trusted here: the change fails
  auto t = NewTracker();
  ASSERT_FALSE(t->Request(Context::Background(), client_, "", "9.9.9", false, nullptr));
  ASSERT_TRUE(t->WaitIdle(10s));
  ASSERT_EQ(t->Status()->state, "failed");
  now_ += 30min;
  for (const char* spelt : {"9.9.9.0", "09.9.9", "v9.9.9"}) {
    EXPECT_TRUE(Is(t->Request(Context::Background(), client_, "", spelt, false, nullptr),
                   ErrChangeCooldown()))
        << spelt;
  }
  EXPECT_EQ(fc_.RequestsTo("GET", "/api/v1/agents/packages/manifest").size(), 1u);
}

// A settled success is reported by every start until a heartbeat has
// carried it; then its file goes.
TEST_F(UpdateTrackerTest, ASettledSuccessStaysUntilAHeartbeatCarriedIt) {
  WriteAttempt({"", "1.14.2", "1.14.1", "", "", now_, "", "", true});
  auto first = NewTracker();
  ASSERT_EQ(first->Status()->state, "succeeded");
  // Started again before any heartbeat: the outcome is still there.
  auto second = NewTracker();
  ASSERT_TRUE(second->Status().has_value());
  EXPECT_EQ(second->Status()->state, "succeeded");
  EXPECT_EQ(second->Status()->target_version, "1.14.2");
  // Another record than the settled one removes nothing.
  model::UpdateStatus other = *second->Status();
  other.state = "failed";
  second->Reported(other);
  EXPECT_TRUE(std::filesystem::exists(PathFromUtf8(AttemptPath())));
  second->Reported(*second->Status());
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(AttemptPath())));
  EXPECT_EQ(second->Status()->state, "succeeded") << "this run keeps reporting it";
  EXPECT_FALSE(NewTracker()->Status().has_value());

  // A change started before the heartbeat keeps its own file.
  WriteAttempt({"", "1.14.2", "1.14.1", "", "", now_, "", "", true});
  auto third = NewTracker();
  const model::UpdateStatus settled = *third->Status();
  ASSERT_FALSE(third->Request(Context::Background(), client_, "", "9.9.9", true, nullptr));
  ASSERT_TRUE(third->WaitIdle(10s));
  third->Reported(settled);
  EXPECT_EQ(StoredAttempt().target_version, "9.9.9");
}

// While a setup that a change started still runs, a second change is
// refused before anything is downloaded, and the running one keeps its
// record; once the setup has ended, changes start again.
TEST_F(UpdateTrackerTest, ASecondChangeWhileTheSetupRunsIsRefused) {
  std::atomic<bool> ended{false};
  LaunchSetupsRunningUntil(&ended);
  auto t = NewTracker();
  ASSERT_FALSE(t->Request(Context::Background(), client_, "", "9.9.9", true, nullptr));
  ASSERT_TRUE(t->WaitIdle(10s));
  ASSERT_EQ(t->Status()->state, "installing");
  const size_t manifests = fc_.RequestsTo("GET", "/api/v1/agents/packages/manifest").size();
  const size_t downloads = fc_.RequestsTo("GET", "/dl/setup.exe").size();

  EXPECT_TRUE(Is(t->Request(Context::Background(), client_, "", "9.9.10", true, nullptr),
                 ErrChangeInProgress()));
  EXPECT_TRUE(Is(t->Request(Context::Background(), client_, "", "9.9.10", false, nullptr),
                 ErrChangeInProgress()));
  EXPECT_TRUE(Is(t->ChangePackage(Context::Background(), client_, "", "core", nullptr, "apm"),
                 ErrChangeInProgress()));
  EXPECT_FALSE(t->Request(Context::Background(), client_, "", "1.0.0", true, nullptr).ok());
  EXPECT_EQ(t->Status()->state, "installing");
  EXPECT_EQ(t->Status()->target_version, "9.9.9");
  EXPECT_EQ(StoredAttempt().target_version, "9.9.9");
  EXPECT_EQ(fc_.RequestsTo("GET", "/api/v1/agents/packages/manifest").size(), manifests);
  EXPECT_EQ(fc_.RequestsTo("GET", "/dl/setup.exe").size(), downloads);
  EXPECT_EQ(launches_.size(), 1u);

  ended = true;
  for (int i = 0; i < 2000 && t->Status()->state == "installing"; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(t->Status()->state, "failed");
  // The watch has let go of the setup: a new change starts.
  Error again;
  for (int i = 0; i < 2000; ++i) {
    again = t->Request(Context::Background(), client_, "", "9.9.9", true, nullptr);
    if (!Is(again, ErrChangeInProgress())) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(again) << again.message();
  ASSERT_TRUE(t->WaitIdle(10s));
  EXPECT_EQ(launches_.size(), 2u);
  // Its setup ends at once too; the watch is done with this test's state.
  for (int i = 0; i < 2000 && t->Status()->state != "failed"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(t->Status()->state, "failed");
}

// A setup whose end no thread can watch still counts as running: no second
// change starts beside it. Once its log says it ended, the attempt is
// settled as the next start would settle it, and changes start again.
TEST_F(UpdateTrackerTest, ASetupWhoseEndIsNotWatchedIsSettledFromItsLog) {
  const std::string log_path = dir_.Join("logs/update-9.9.9.log");
  const std::string restored =
      "Setup did not complete and the previous installation was restored: ";
  struct Case {
    std::string name;
    std::string earlier;  // an earlier run's log of the same version
    std::string first;    // this run's lines while it runs
    std::string last;     // and its last
    std::string want;
  } cases[] = {
      {"refused", "", "[10:00] Preflight\n", "Setup failed: another setup is running\n",
       restored + "[10:00] Preflight Setup failed: another setup is running"},
      {"after an earlier refusal", "[09:00] Preflight\nSetup failed: disk full\n",
       "[10:00] Preflight\n", "Setup failed: the package is not trusted\n",
       restored + "[09:00] Preflight Setup failed: disk full [10:00] Preflight Setup failed: the "
                  "package is not trusted"},
      {"completed without replacing this agent", "", "[10:00] Staging\n",
       "Setup completed successfully.\n", "installed 1.14.2, expected 9.9.9"},
  };
  std::atomic<bool> ended{false};
  LaunchSetupsRunningUntil(&ended);
  ASSERT_FALSE(platform::CreateDirectories(dir_.Join("logs"), 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    selfupdate::ResetApplyStateForTesting();
    launches_.clear();
    ASSERT_FALSE(platform::WriteFileInPlace(log_path, c.earlier, 0600));
    auto t = NewTracker();
    std::vector<std::string> log;
    {
      testing::ThreadStartFault fault("update watcher");
      ASSERT_FALSE(t->Request(Context::Background(), client_, "", "9.9.9", true,
                              [&log](std::string_view l) { log.emplace_back(l); }));
      ASSERT_TRUE(t->WaitIdle(10s));
      EXPECT_EQ(fault.left(), 0);
    }
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const std::string& l) {
                             return l.find("self-update: the setup's end is not watched: ") == 0;
                           }),
              log.end());
    // Running: the earlier run's last line says nothing of this one.
    for (const std::string& written : {std::string(), c.first}) {
      ASSERT_FALSE(platform::WriteFileInPlace(log_path, c.earlier + written, 0600));
      EXPECT_EQ(t->Status()->state, "installing");
      EXPECT_TRUE(Is(t->Request(Context::Background(), client_, "", "9.9.10", true, nullptr),
                     ErrChangeInProgress()));
      EXPECT_TRUE(Is(t->ChangePackage(Context::Background(), client_, "", "core", nullptr, "apm"),
                     ErrChangeInProgress()));
    }
    EXPECT_EQ(launches_.size(), 1u);

    ASSERT_FALSE(platform::WriteFileInPlace(log_path, c.earlier + c.first + c.last, 0600));
    std::optional<model::UpdateStatus> s = t->Status();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->state, "failed");
    EXPECT_EQ(s->error, c.want);
    EXPECT_EQ(s->target_version, "9.9.9");
    EXPECT_EQ(StoredAttempt().error, c.want);
    EXPECT_EQ(log.back(), "self-update: upgrade failed: " + c.want);
    // What the next start reports.
    EXPECT_EQ(NewTracker()->Status()->error, c.want);

    // Changes start again; this one's setup is watched.
    ASSERT_FALSE(t->Request(Context::Background(), client_, "", "9.9.9", true, nullptr));
    ASSERT_TRUE(t->WaitIdle(10s));
    EXPECT_EQ(launches_.size(), 2u);
    // Its setup ends; the watch is done with this case's state.
    ended = true;
    for (int i = 0; i < 2000 && t->Status()->state != "failed"; ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(t->Status()->state, "failed");
    ended = false;
  }
}

// Where this system runs no setup packages, nothing is asked of the
// controller: the request is refused and recorded, saying why.
TEST_F(UpdateTrackerTest, WithoutSetupPackagesNothingIsDownloaded) {
  selfupdate::SetRunsSetupPackagesForTesting(false);
  const std::string why =
      "self-update is not available on Linux: install the new program by hand (see Running the "
      "agent on Linux: Upgrade and roll back)";
  std::vector<std::string> log;
  auto logf = [&log](std::string_view l) { log.emplace_back(l); };
  auto t = NewTracker();
  for (bool manual : {true, false}) {
    Error err = t->Request(Context::Background(), client_, "", "9.9.9", manual, logf);
    EXPECT_EQ(err.message(), why);
  }
  ASSERT_TRUE(t->Status().has_value());
  EXPECT_EQ(t->Status()->state, "failed");
  EXPECT_EQ(t->Status()->error, why);
  EXPECT_EQ(t->Status()->target_version, "9.9.9");
  EXPECT_EQ(StoredAttempt().error, why);
  EXPECT_FALSE(StoredAttempt().setup_launched);
  // The command's request was recorded; the heartbeat's repeat was not.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "self-update: upgrade requested by the appliance (version 9.9.9, package "
                     "full, profile unchanged)",
                     "self-update: upgrade failed: " + why}));
  // A profile's package change is refused too.
  EXPECT_EQ(t->ChangePackage(Context::Background(), client_, "", "core", nullptr, "infrastructure")
                .message(),
            why);
  EXPECT_TRUE(fc_.Requests().empty());
  EXPECT_TRUE(launches_.empty());
  // The next start reports the same.
  EXPECT_EQ(NewTracker()->Status()->error, why);
}

TEST_F(UpdateTrackerTest, FailuresCooldownDowngradeAndInFlight) {
  options_.hooks.verifier = nullptr;  // the build's trust check: nothing is trusted here
  auto t = NewTracker();
  ASSERT_FALSE(t->Request(Context::Background(), client_, "", "9.9.9", false, nullptr));
  ASSERT_TRUE(t->WaitIdle(10s));
  std::optional<model::UpdateStatus> s = t->Status();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->state, "failed");
  EXPECT_EQ(s->error.rfind("package signature verification failed: ", 0), 0u) << s->error;
  EXPECT_TRUE(launches_.empty());
  UpdateAttempt a = StoredAttempt();
  EXPECT_FALSE(a.setup_launched);
  EXPECT_EQ(a.error, s->error);

  // Automatic repeats wait for the cooldown; the upgrade command does not.
  now_ += 30min;
  EXPECT_TRUE(Is(t->Request(Context::Background(), client_, "", "9.9.9", false, nullptr),
                 ErrChangeCooldown()));
  ASSERT_FALSE(t->Request(Context::Background(), client_, "", "9.9.9", true, nullptr));
  ASSERT_TRUE(t->WaitIdle(10s));

  // A downgrade is recorded as failed and writes no file.
  const std::string before = testing::ReadFile(AttemptPath());
  Error down = t->Request(Context::Background(), client_, "", "1.0.0", false, nullptr);
  EXPECT_EQ(down.message(), "refusing to downgrade from 1.14.2 to 1.0.0");
  EXPECT_EQ(t->Status()->error, down.message());
  EXPECT_EQ(testing::ReadFile(AttemptPath()), before);
}

TEST_F(UpdateTrackerTest, AnInterruptedDownloadSettlesAsARestartBeforeTheChange) {
  // A slow server: the package does not arrive while the test looks.
  fc_.Handle("GET", "/dl/setup.exe", [](const RecordedRequest&) {
    ScriptedReply r = ScriptedReply::Text(200, kPackage);
    r.trickle_gap = 2s;
    return r;
  });
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "the agent stops during the download" : "the agent is killed");
    selfupdate::ResetApplyStateForTesting();
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto t = NewTracker();
    const size_t before = fc_.RequestsTo("GET", "/dl/setup.exe").size();
    ASSERT_FALSE(t->Request(ctx, client_, "", "9.9.9", true, nullptr));
    for (int i = 0; i < 2000 && fc_.RequestsTo("GET", "/dl/setup.exe").size() == before; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(fc_.RequestsTo("GET", "/dl/setup.exe").size(), before);
    EXPECT_EQ(t->Status()->state, "installing");
    if (stop) {
      cancel();
      ASSERT_TRUE(t->WaitIdle(10s));
    }
    // The next start reads what the interrupted agent left behind.
    std::optional<model::UpdateStatus> s = NewTracker()->Status();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->state, "failed");
    EXPECT_EQ(s->error, "the agent restarted before the change could start");
    EXPECT_EQ(StoredAttempt().target_version, "9.9.9");
    EXPECT_FALSE(StoredAttempt().setup_launched);
    cancel();
    ASSERT_TRUE(t->WaitIdle(10s));
    EXPECT_TRUE(launches_.empty());
  }
}

TEST_F(UpdateTrackerTest, RequestsWhileAChangeRunsLeaveItsRecordAlone) {
  std::atomic<bool> release{false};
  fc_.Handle("GET", "/dl/setup.exe", [&](const RecordedRequest&) {
    while (!release) std::this_thread::sleep_for(5ms);
    return ScriptedReply::Text(200, kPackage);
  });
  auto t = NewTracker();
  ASSERT_FALSE(t->Request(Context::Background(), client_, "", "9.9.9", true, nullptr));
  while (fc_.RequestsTo("GET", "/dl/setup.exe").empty()) std::this_thread::sleep_for(5ms);
  const model::UpdateStatus running = *t->Status();
  EXPECT_TRUE(Is(t->Request(Context::Background(), client_, "", "9.9.10", true, nullptr),
                 ErrChangeInProgress()));
  EXPECT_FALSE(t->Request(Context::Background(), client_, "", "1.0.0", true, nullptr).ok());
  EXPECT_EQ(t->Status()->state, running.state);
  EXPECT_EQ(t->Status()->target_version, "9.9.9");
  release = true;
  ASSERT_TRUE(t->WaitIdle(10s));
  EXPECT_EQ(launches_.size(), 1u);
}

TEST_F(UpdateTrackerTest, ProfileChangeNeedsANewEnoughPackage) {
  fc_.Handle("GET", "/api/v1/agents/packages/manifest", [](const RecordedRequest&) {
    nlohmann::json m = {{"latest_version", "1.13.0"},           {"flavor", "core"},
                        {"file_name", "TavruneAgentSetup.exe"}, {"file_size", 5},
                        {"sha256", std::string(64, 'a')},       {"download_url", "/dl/setup.exe"}};
    return ScriptedReply::Json(200, m.dump());
  });
  auto t = NewTracker();
  ASSERT_FALSE(
      t->ChangePackage(Context::Background(), client_, "", "core", nullptr, "infrastructure"));
  ASSERT_TRUE(t->WaitIdle(10s));
  ASSERT_TRUE(t->Status().has_value());
  EXPECT_EQ(t->Status()->kind, "profile");
  EXPECT_EQ(t->Status()->error,
            "the appliance publishes the server-monitoring package only at 1.13.0, older than "
            "the running 1.14.2; publish 1.14.2 or newer");
}

// A setup that has not yet written how it ended (it restores the agent
// first, or holds its log open) is read again until it has.
TEST_F(UpdateTrackerTest, ALogStillBeingWrittenIsReadAgain) {
  const std::string log_path = dir_.Join("logs/update-9.9.9.log");
  ASSERT_FALSE(platform::CreateDirectories(dir_.Join("logs"), 0700));
  struct Case {
    std::string first;  // "" : no log yet
    std::string then;
    std::string before;
    std::string after;
  } cases[] = {
      {"", "[10:00] Staging\nSetup failed: preflight: another setup is running\n",
       "Setup ended before it wrote its log; version 1.14.2 runs",
       "Setup did not complete and the previous installation was restored: [10:00] Staging "
       "Setup failed: preflight: another setup is running"},
      {"[10:00] Staging\n", "[10:00] Staging\nSetup failed: x\n",
       "Setup stopped before it finished; version 1.14.2 runs: [10:00] Staging",
       "Setup did not complete and the previous installation was restored: [10:00] Staging "
       "Setup failed: x"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    std::filesystem::remove(PathFromUtf8(log_path), ec);
    if (!c.first.empty()) {
      ASSERT_FALSE(platform::WriteFileInPlace(log_path, c.first, 0600));
    }
    WriteAttempt({"", "9.9.9", "1.14.2", "", "", now_, log_path, "", true});
    auto t = NewTracker();
    EXPECT_EQ(t->Status()->error, c.before);
    ASSERT_FALSE(platform::WriteFileInPlace(log_path, c.then, 0600));
    EXPECT_EQ(t->Status()->error, c.after);
    EXPECT_EQ(t->Status()->state, "failed");
  }
}

// A setup that ends while this agent still runs (another setup holds the
// lock, a refusal before it stops the agent) has failed: the attempt is
// settled at once with its exit code and its last log line, not left
// "installing" until the next start.
TEST_F(UpdateTrackerTest, ASetupThatEndsBeforeReplacingTheAgentFailsTheAttempt) {
  std::atomic<bool> ended{false};
  LaunchSetupsRunningUntil(&ended, "[10:00] Preflight\nSetup failed: another setup is running\n");
  auto t = NewTracker();
  ASSERT_FALSE(t->Request(Context::Background(), client_, "", "9.9.9", false, nullptr));
  ASSERT_TRUE(t->WaitIdle(10s));
  EXPECT_EQ(t->Status()->state, "installing");
  ended = true;
  const std::string want =
      "Setup exited with code 1618 and this agent was not replaced: Setup failed: another "
      "setup is running";
  for (int i = 0; i < 2000 && t->Status()->state == "installing"; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(t->Status()->state, "failed");
  EXPECT_EQ(t->Status()->error, want);
  EXPECT_EQ(StoredAttempt().error, want);
  // The next start reports the same.
  EXPECT_EQ(NewTracker()->Status()->error, want);
}

// The setup's scope is the installation's: an elevated agent of the current
// user's installation updates that installation.
TEST_F(UpdateTrackerTest, TheScopeComesFromTheConfigurationPath) {
  const std::string machine_config = nativepath::Join(platform::MachineDataRoot(), "agent.yaml");
  struct Case {
    std::string config;
    std::string scope;
  } cases[] = {{dir_.Join("user/agent.yaml"), "/user"}, {machine_config, "/machine"}};
  for (const Case& c : cases) {
    selfupdate::ResetApplyStateForTesting();
    launches_.clear();
    auto t = NewTracker();
    t->set_config_path(c.config);
    ASSERT_FALSE(t->Request(Context::Background(), client_, "", "9.9.9", true, nullptr));
    ASSERT_TRUE(t->WaitIdle(10s));
    ASSERT_EQ(launches_.size(), 1u) << c.config;
    EXPECT_EQ(launches_[0].args[0], c.scope) << c.config;
  }
}

TEST(ReadTailTest, OneLineOfTheLastBytes) {
  testing::TempDir dir;
  std::string path = dir.WriteFile("l.log", "first\r\nsecond  third\n\n");
  EXPECT_EQ(ReadTail(path, 600), "first second third");
  EXPECT_EQ(ReadTail(path, 7), "third");
  EXPECT_EQ(ReadTail("", 600), "");
  EXPECT_EQ(ReadTail(dir.Join("none"), 600), "");
  EXPECT_EQ(ReadLastLine(path, 600), "second third");
}

// The setup's log is read while the setup still holds it open for writing.
TEST(ReadTailTest, ReadsALogItsWriterHoldsOpen) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("setup.log", "[10:00] Step\nSetup failed: code 5\n");
#ifdef _WIN32
  HANDLE writer =
      CreateFileW(PathFromUtf8(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
#endif
  EXPECT_EQ(ReadTail(path, 600), "[10:00] Step Setup failed: code 5");
  EXPECT_EQ(ReadLastLine(path, 600), "Setup failed: code 5");
#ifdef _WIN32
  CloseHandle(writer);
#endif
}

}  // namespace
}  // namespace tavrune::agent
