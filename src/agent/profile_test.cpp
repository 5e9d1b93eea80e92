/*
 * Drives "set_monitoring_profile" through ExecuteCommand, using a fake tracker and replaced
 * ProfileChangeOps, and checks outcomes, saved files, tracker records and calls. The fixture
 * installs the fake operations in its constructor and restores the previous set in its destructor.
 * The installed flavour comes from a deps override, which takes precedence over the ops. Tests
 * inspect the vectors the fakes append to; some reuse fixture state across cases.
 */
#include "agent/profile.h"

#include <gtest/gtest.h>

#include "base/fspath.h"
#include "base/version.h"
#include "config/config.h"
#include "support/agent/agent_test_support.h"

namespace tavrune::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The tracker as a profile change sees it: what it was asked and recorded.
class FakeProfileTracker : public UpdateTracker, public ProfileTracker {
 public:
  std::optional<model::UpdateStatus> Status() const override { return std::nullopt; }
  // Fails any call, so an unexpected use of the general update path shows up as a command failure.
  Error Request(const Context&, const std::shared_ptr<const client::Client>&, std::string_view,
                std::string_view, bool, const LogFunc&) override {
    return Error::New("not expected");
  }
  std::string ConfigPath() const override { return path; }
  // Logs "channel flavor profile" and returns refuse, which is an empty Error unless a case sets
  // it.
  Error ChangePackage(const Context&, const std::shared_ptr<const client::Client>& client,
                      std::string_view channel, std::string_view flavor, const LogFunc&,
                      std::string_view profile) override {
    EXPECT_NE(client, nullptr);
    changes.push_back(std::string(channel) + " " + std::string(flavor) + " " +
                      std::string(profile));
    return refuse;
  }
  // Checks that every record is a profile attempt at the current version, then logs
  // "state|error|flavor|profile".
  void Set(std::string_view state, std::string_view error, const UpdateAttempt& a) override {
    EXPECT_EQ(a.kind, "profile");
    EXPECT_EQ(a.target_version, kAgentVersion);
    EXPECT_EQ(a.from_version, kAgentVersion);
    records.push_back(std::string(state) + "|" + std::string(error) + "|" + a.target_flavor + "|" +
                      a.target_profile);
  }
  std::string path;
  std::vector<std::string> changes;
  std::vector<std::string> records;
  Error refuse;
};

class ProfileChangeTest : public AgentStepTest {
 protected:
  ProfileChangeTest() : AgentStepTest(Time(std::chrono::seconds(1'800'000'000)), true) {
    BuildDeps();
    // The file starts at "combined", so any test can check that a failure or package change left
    // it unsaved.
    tracker_.path = dir_.WriteFile("agent.yaml", "apm:\n  enabled: true\n  profile: combined\n");
    deps_->updates = &tracker_;
    deps_->installed_flavor = [this] { return flavor_; };
    ProfileChangeOps ops;
    // Logs each state path asked about, then returns count_error_ when set, else instrumented_.
    ops.managed_count = [this](const std::string& state) -> Result<int> {
      count_calls_.push_back(state);
      if (count_error_) return count_error_;
      return instrumented_;
    };
    ops.rollback_all = [this](const Context& ctx, const std::string& state,
                              const std::string& install_dir, bool restart) {
      // The rollback must run under the deadline that WithTimeout adds.
      EXPECT_TRUE(ctx.Deadline().has_value());
      rollbacks_.push_back(state + "|" + install_dir + "|" + (restart ? "restart" : "no"));
      return rollback_error_;
    };
    // Puts the executable at dir_/bin/tavrune-agent, so the expected install dir is dir_/bin.
    ops.executable_path = [this]() -> Result<std::string> {
      return dir_.Join("bin/tavrune-agent");
    };
    // elevated and installed_flavor are left empty and get completed with defaults. The deps
    // override for the flavour takes precedence at call time.
    previous_ = ReplaceProfileChangeOps(ops);
  }
  ~ProfileChangeTest() override { ReplaceProfileChangeOps(previous_); }

  CommandOutcome Change(json params) {
    return ExecuteCommand(*deps_, "cmd-1", "set_monitoring_profile", params, std::nullopt);
  }
  std::string FileProfile() {
    Result<config::Config> c = config::LoadForEdit(tracker_.path);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? c->apm.profile : "";
  }

  FakeProfileTracker tracker_;
  std::string flavor_ = "full";
  int instrumented_ = 0;
  Error count_error_;
  Error rollback_error_;
  std::vector<std::string> count_calls_;
  std::vector<std::string> rollbacks_;
  ProfileChangeOps previous_;
};

// Refusals before anything is checked or recorded.
TEST_F(ProfileChangeTest, RefusalsAreNotRecorded) {
  // "full" is a flavour, not a profile. A non-string or missing profile is reported as empty.
  struct Case {
    json params;
    bool elevated;
    std::string path;
    std::string error;
  } cases[] = {
      {{{"profile", "full"}},
       true,
       "x",
       R"(monitoring profile must be infrastructure, apm or combined, not "full")"},
      {{{"profile", 5}},
       true,
       "x",
       R"(monitoring profile must be infrastructure, apm or combined, not "")"},
      {nullptr, true, "x", R"(monitoring profile must be infrastructure, apm or combined, not "")"},
      {{{"profile", "apm"}}, false, "x", std::string(kErrProfileNotElevated)},
      {{{"profile", "apm"}}, true, "", std::string(kErrProfileRunMode)},
  };
  const std::string path = tracker_.path;
  for (const Case& c : cases) {
    elevated_ = c.elevated;
    // An empty path makes ConfigPath empty, which gives the run-mode refusal.
    tracker_.path = c.path.empty() ? "" : path;
    CommandOutcome out = Change(c.params);
    EXPECT_FALSE(out.success);
    EXPECT_TRUE(out.output.is_null());
    EXPECT_EQ(out.error, c.error);
  }
  // No tracker at all.
  elevated_ = true;
  // With no updates object at all, neither a tracker nor an adapter exists.
  deps_->updates = nullptr;
  EXPECT_EQ(Change({{"profile", "apm"}}).error, kErrProfileRunMode);
  // None of these refusals reached the tracker or the instrumentation count.
  EXPECT_TRUE(tracker_.records.empty());
  EXPECT_TRUE(tracker_.changes.empty());
  EXPECT_TRUE(count_calls_.empty());
}

TEST_F(ProfileChangeTest, InfrastructureOnCoreSavesTheFile) {
  flavor_ = "core";
  // Surrounding spaces and upper case are normalised to "infrastructure". "core" fits it, so the
  // file is saved directly.
  CommandOutcome out = Change({{"profile", " Infrastructure "}});
  ASSERT_TRUE(out.success) << out.error;
  EXPECT_EQ(out.output, (json{{"profile", "infrastructure"},
                              {"package", "core"},
                              {"instrumentation_removed", 0},
                              {"status", "profile applied"}}));
  EXPECT_EQ(FileProfile(), "infrastructure");
  EXPECT_EQ(count_calls_, std::vector<std::string>{paths_.APMInstrumentationState});
  EXPECT_EQ(tracker_.records, std::vector<std::string>{"succeeded||core|infrastructure"});
  EXPECT_TRUE(tracker_.changes.empty());
  EXPECT_EQ(log_.back(), "monitoring profile changed to infrastructure by the appliance");
}

TEST_F(ProfileChangeTest, InstrumentedApplicationsNeedExplicitRemoval) {
  instrumented_ = 3;
  const std::string refusal =
      "3 application(s) on this server are instrumented by Tavrune APM. Choose to remove their "
      "instrumentation (they are restarted) to turn APM off.";
  // A missing flag, false, and the string "true" are all refused; only a JSON boolean true gives
  // consent.
  for (json params : {json{{"profile", "infrastructure"}},
                      json{{"profile", "infrastructure"}, {"remove_instrumentation", false}},
                      json{{"profile", "infrastructure"}, {"remove_instrumentation", "true"}}}) {
    CommandOutcome out = Change(params);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.error, refusal);
  }
  EXPECT_TRUE(rollbacks_.empty());
  EXPECT_TRUE(tracker_.changes.empty());
  EXPECT_EQ(FileProfile(), "combined");
  ASSERT_EQ(tracker_.records.size(), 3u);
  // The failure is recorded with target flavour "core", even though "full" is installed.
  EXPECT_EQ(tracker_.records[0], "failed|" + refusal + "|core|infrastructure");

  CommandOutcome out = Change({{"profile", "infrastructure"}, {"remove_instrumentation", true}});
  ASSERT_TRUE(out.success) << out.error;
  EXPECT_EQ(out.output, (json{{"profile", "infrastructure"},
                              {"package", "core"},
                              {"instrumentation_removed", 3},
                              {"status", "package change started"}}));
  ASSERT_EQ(rollbacks_.size(), 1u);
  EXPECT_EQ(rollbacks_[0], paths_.APMInstrumentationState + "|" +
                               PathToUtf8(PathFromUtf8(dir_.Join("bin"))) + "|restart");
  // The installed flavour is "full", so consent leads to a rollback and then a core package
  // change, with no save.
  EXPECT_EQ(tracker_.changes, std::vector<std::string>{"stable core infrastructure"});
  EXPECT_EQ(FileProfile(), "combined");
  EXPECT_EQ(log_[log_.size() - 1],
            "monitoring profile: removed APM instrumentation from 3 application(s)");
}

// Cases run in order on shared fixture state. Each arrange undoes what an earlier case set, such
// as the count error or the removed uploader.
TEST_F(ProfileChangeTest, FailuresFromTheChecksOnAreRecorded) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    json params;
    std::string error;
    std::string record;
  } cases[] = {
      {"count fails",
       [this] { count_error_ = Error::New("state file unreadable"); },
       {{"profile", "infrastructure"}},
       "check applications instrumented by APM: state file unreadable",
       "failed|check applications instrumented by APM: state file unreadable|core|infrastructure"},
      {"rollback fails",
       [this] {
         count_error_ = Error();
         instrumented_ = 2;
         rollback_error_ = Error::New("restore service \"a\": busy\nrestore service \"b\": busy");
       },
       {{"profile", "infrastructure"}, {"remove_instrumentation", true}},
       "remove APM instrumentation: restore service \"a\": busy\nrestore service \"b\": busy",
       "failed|remove APM instrumentation: restore service \"a\": busy\nrestore service \"b\": "
       "busy|core|infrastructure"},
      {"no uploader",
       [this] {
         flavor_ = "core";
         // Without an uploader, apm needs "full" over "core" and fails before ChangePackage is
         // reached.
         clients_.uploader.reset();
       },
       {{"profile", "apm"}},
       "the appliance connection is unavailable",
       "failed|the appliance connection is unavailable|full|apm"},
      {"change in flight",
       [this] {
         clients_.uploader = uploader::Uploader::New(clients_.client, *store_, "a", "s");
         // The tracker's refusal message comes through unchanged as the outcome error.
         tracker_.refuse = ErrChangeInProgress();
       },
       {{"profile", "apm"}},
       "another installation change is already in progress",
       "failed|another installation change is already in progress|full|apm"},
  };
  for (const Case& c : cases) {
    c.arrange();
    tracker_.records.clear();
    CommandOutcome out = Change(c.params);
    EXPECT_FALSE(out.success) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_EQ(tracker_.records, std::vector<std::string>{c.record}) << c.name;
  }
  EXPECT_EQ(FileProfile(), "combined");
}

TEST_F(ProfileChangeTest, OtherFlavourStartsAPackageChangeWithoutInstrumentationCheck) {
  flavor_ = "core";
  CommandOutcome out = Change({{"profile", "APM"}});
  ASSERT_TRUE(out.success) << out.error;
  EXPECT_EQ(out.output["package"], "full");
  EXPECT_EQ(out.output["status"], "package change started");
  // apm does not turn APM off, so no instrumentation count is taken.
  EXPECT_TRUE(count_calls_.empty());
  EXPECT_EQ(tracker_.changes, std::vector<std::string>{"stable full apm"});
  EXPECT_TRUE(tracker_.records.empty());  // the tracker records the attempt itself

  // The same profile again on a fitting flavour: saved again.
  flavor_ = "full";
  // A profile that fits the installed flavour is saved and recorded as succeeded, with the
  // installed flavour.
  out = Change({{"profile", " Combined "}});
  ASSERT_TRUE(out.success) << out.error;
  EXPECT_EQ(out.output["status"], "profile applied");
  EXPECT_EQ(FileProfile(), "combined");
  EXPECT_EQ(tracker_.records, std::vector<std::string>{"succeeded||full|combined"});
}

}  // namespace
}  // namespace tavrune::agent
