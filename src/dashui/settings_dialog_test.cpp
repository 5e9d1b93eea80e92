/*
 * Drives the settings dialog through FakeForm scripts and a FakeSystem whose SettingsDeps record
 * every launch and, when asked, run SaveSettingsFile as the elevated copy would. Configurations
 * are written into a TempDir, and each test then checks the file, the host's action line and
 * refresh count, and what the form showed. SplitCommandLine parses launch parameters back into
 * arguments, so assertions compare argument lists rather than quoted strings.
 */
#include "dashui/settings_dialog.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "apm/instrumentation_state.h"
#include "config/config.h"
#include "support/dashui/fake_form.h"
#include "support/temp_dir.h"

namespace tavrune::dashui {
namespace {

using testing::FakeForm;
using testing::FakeModalRunner;
using testing::ReadFile;
using testing::TempDir;

// Holds settings the dialog never edits (labels, heartbeat, a disabled collector), so a save can
// be checked to keep them; data_dir is relative, so state and credential files lie under the
// config folder's data directory.
constexpr const char* kAgentYaml =
    "controller_url: https://old.example\n"
    "data_dir: data\n"
    "heartbeat_interval_seconds: 45\n"
    "labels:\n"
    "  site: berlin\n"
    "apm:\n"
    "  enabled: true\n"
    "  profile: combined\n"
    "collectors:\n"
    "  disk_io:\n"
    "    enabled: false\n";

// Splits a command line the way the Windows C run time does (the rules
// SettingsParameters writes for).
std::vector<std::string> SplitCommandLine(std::string_view s) {
  // Blanks and tabs split arguments outside quotes, a quote toggles quoting, and backslashes
  // matter only before a quote.
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size()) {
      char c = s[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < s.size() && s[i] == '\\') ++n, ++i;
        if (i < s.size() && s[i] == '"') {
          // Before a quote, 2n backslashes give n and leave the quote to toggle quoting; 2n+1 give
          // n plus a literal quote, e.g. three backslashes and a quote give one backslash and a
          // quote.
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          // Backslashes not followed by a quote are kept as they are, so a path keeps its single
          // separators.
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    // A pair of quotes with nothing between pushes an empty argument, which the quoting test's ""
    // case needs.
    out.push_back(arg);
  }
  return out;
}

// The machine as the dialog sees it, with every call recorded.
struct FakeSystem {
  // The defaults describe an unelevated, per-user machine with the bundle installed, no snapshot,
  // and launches that succeed with exit 0.
  bool elevated = false;
  bool bundle = true;
  bool machine = false;
  Result<runtime::DashboardSnapshot> snapshot =
      Error::New("no dashboard snapshot", ErrorKind::kNotExist);
  Error open_error;
  Result<uint32_t> run_result = uint32_t{0};
  platform::ElevatedRunStep run_step = platform::ElevatedRunStep::kStart;
  std::vector<std::vector<std::string>> opened;  // the parsed parameters
  std::vector<std::vector<std::string>> runs;
  // The elevated save process, when the test lets it run (elevated itself).
  bool run_apply_settings = false;
  // Runs while the elevated save is waited for (the user meanwhile).
  std::function<void()> while_waiting;

  // Each lambda captures this, so the FakeSystem must outlive the SettingsDeps it returns.
  SettingsDeps Deps() {
    SettingsDeps d;
    d.elevated = [this] { return elevated; };
    d.executable_path = [] { return Result<std::string>("C:\\Program Files\\Tavrune\\app.exe"); };
    d.bundle_installed = [this] { return bundle; };
    d.machine_config = [this](const std::string&) { return machine; };
    d.machine_snapshot = [this](const std::string&) { return snapshot; };
    d.open_elevated = [this](const std::string& file, const std::string& params) {
      EXPECT_EQ(file, "C:\\Program Files\\Tavrune\\app.exe");
      // Parameters are recorded parsed, so tests compare argument lists.
      opened.push_back(SplitCommandLine(params));
      return open_error;
    };
    d.run_elevated_and_wait = [this](const std::string& file, const std::string& params,
                                     platform::ElevatedRunStep* step) -> Result<uint32_t> {
      EXPECT_EQ(file, "C:\\Program Files\\Tavrune\\app.exe");
      runs.push_back(SplitCommandLine(params));
      *step = run_step;
      // The hook runs while the save is in flight, imitating what the user does during the wait.
      if (while_waiting) while_waiting();
      if (run_apply_settings) {
        // What the elevated copy does with these arguments.
        const auto& a = runs.back();
        // A copy with elevation on and the recursion switched off plays the elevated process,
        // sharing the other settings such as machine and bundle.
        FakeSystem admin = *this;
        admin.elevated = true;
        admin.run_apply_settings = false;
        // The arguments come in a fixed order (--apply-settings, --config, path, --controller,
        // url, --profile, profile), so indices 2, 4 and 6 hold the values; any error becomes exit
        // 1, success exit 0.
        return SaveSettingsFile(a.at(2), a.at(4), a.at(6), admin.Deps()) ? 1u : 0u;
      }
      return run_result;
    };
    return d;
  }
};

// A dialog run: the host's outcomes and what the user saw.
struct Host {
  std::vector<Text> actions;
  int refreshes = 0;
  std::vector<form::Spec> shown;
  DialogHost Make(const std::string& config, std::function<void(FakeForm&)> script) {
    DialogHost h;
    h.config = config;
    // Each shown spec is appended to shown, so a test can tell whether the dialog opened at all.
    h.run_modal = FakeModalRunner(std::move(script), &shown);
    h.set_action = [this](const Text& t) { actions.push_back(t); };
    h.refresh = [this] { ++refreshes; };
    return h;
  }
};

// Writes `enabled` enabled app-pool targets plus one target left disabled, so the counts show that
// only enabled targets block; e.g. 0 leaves only the disabled one.
std::string WriteTargets(const std::string& state_path, int enabled) {
  apm::InstrumentationState state;
  for (int i = 0; i < enabled; ++i) {
    apm::InstrumentationTarget t;
    t.target_kind = std::string(apm::kTargetIISAppPool);
    t.target_name = "pool" + std::to_string(i);
    t.enabled = true;
    state.targets[apm::InstrumentationTargetKey(t.target_kind, t.target_name)] = t;
  }
  apm::InstrumentationTarget restored;
  restored.target_kind = std::string(apm::kTargetWindowsService);
  restored.target_name = "billing";
  state.targets[apm::InstrumentationTargetKey(restored.target_kind, restored.target_name)] =
      restored;
  // An empty Error converts to false, so this asserts that the write succeeded.
  EXPECT_FALSE(apm::WriteInstrumentationState(state_path, state));
  return state_path;
}

// Looks for leftover files in the folder whose names start with ".settings-".
bool TemporaryFilesLeft(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".settings-", 0) == 0) return true;
  }
  return false;
}

TEST(SaveSettingsFileTest, RefusalsLeaveTheFileAndSuccessKeepsEverythingElse) {
  struct Case {
    const char* label;
    std::string yaml;       // empty: no file
    // -1 writes no state file at all.
    int instrumented = -1;  // >= 0: the state file holds that many managed targets
    bool corrupt_state = false;
    bool bundle = true;
    bool machine = false;
    bool elevated = false;
    std::string controller, profile;
    std::string want_error;  // prefix of the error; empty: saved
    std::string want_url;
  } cases[] = {
      {"missing file", "", -1, false, true, false, false, "https://c.example", "combined",
       "read installed configuration: "},
      {"address with another scheme", kAgentYaml, -1, false, true, false, false, "ftp://c.example",
       "combined", "controller_url must use http or https"},
      {"empty address", kAgentYaml, -1, false, true, false, false, " ", "combined",
       "controller URL is required"},
      {"APM without its bundle", kAgentYaml, -1, false, false, false, false, "https://c.example",
       "apm",
       "APM is enabled for this server, but its APM components are not installed. Install the "
       "Tavrune Agent package with APM to use it."},
      {"no profile without the bundle", kAgentYaml, -1, false, false, false, false,
       "https://c.example", "", "APM is enabled for this server, but its APM components"},
      {"no profile with the bundle", kAgentYaml, -1, false, true, false, false, "https://c.example",
       "", "profile must be infrastructure, apm, or combined"},
      {"instrumented targets", kAgentYaml, 2, false, true, false, false, "https://c.example",
       "infrastructure",
       "2 application target(s) are instrumented; uninstrument them before disabling APM"},
      {"unreadable instrumentation state", kAgentYaml, -1, true, true, false, false,
       "https://c.example", "infrastructure", "check managed APM targets: parse instrumentation"},
      {"all-users file without elevation", kAgentYaml, -1, false, true, true, false,
       "https://c.example", "combined",
       "administrator approval is required to save all-users settings"},
      {"infrastructure with restored targets only", kAgentYaml, 0, false, false, false, false,
       " c.example// ", " Infrastructure ", "", "https://c.example"},
      {"all-users file elevated", kAgentYaml, -1, false, true, true, true, "http://127.0.0.1:8080/",
       "apm", "", "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string path = dir.Join("config/agent.yaml");
    if (!c.yaml.empty()) dir.WriteFile("config/agent.yaml", c.yaml);
    // With data_dir "data" relative to config/agent.yaml, the instrumentation state lies under
    // config/data/state.
    std::string state = dir.Join("config/data/state/apm-instrumentation.json");
    if (c.instrumented >= 0) WriteTargets(state, c.instrumented);
    // A truncated JSON document makes the state unreadable.
    if (c.corrupt_state)
      dir.WriteFile("config/data/state/apm-instrumentation.json", "{\"targets\":");
    FakeSystem sys;
    sys.bundle = c.bundle;
    sys.machine = c.machine;
    sys.elevated = c.elevated;

    Error err = SaveSettingsFile(path, c.controller, c.profile, sys.Deps());
    if (!c.want_error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().substr(0, c.want_error.size()), c.want_error) << err.message();
      // Every refusal leaves the file exactly as it was written.
      EXPECT_EQ(ReadFile(path), c.yaml);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    // The expected configuration is the original passed through the same address, ApplyProfile and
    // Validate steps, then compared whole.
    auto before = config::LoadForEdit(dir.WriteFile("before.yaml", c.yaml));
    ASSERT_TRUE(before.ok());
    config::Config want = *before;
    want.controller_url = c.want_url;
    ASSERT_FALSE(config::ApplyProfile(want, c.profile));
    ASSERT_FALSE(config::Validate(want));
    auto after = config::LoadForEdit(path);
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(*after, want);
    // Settings the dialog does not show survive the save.
    EXPECT_EQ(after->labels.at("site"), "berlin");
    EXPECT_EQ(after->heartbeat_interval_seconds, 45);
    // No temporary file remains beside the configuration after the save.
    EXPECT_FALSE(TemporaryFilesLeft(dir.path() / "config"));
  }
}

TEST(SettingsParametersTest, QuotesByTheRunTimeRulesAndRefusesNul) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"--settings"}, "--settings"},
      {{""}, "\"\""},
      {{"--config", "C:\\Program Data\\agent.yaml"}, "--config \"C:\\Program Data\\agent.yaml\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"a\\\\b", "c"}, "a\\\\b c"},
  };
  for (const auto& c : cases) {
    auto got = SettingsParameters(c.args);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
    // Each quoted line must also split back to its input; e.g. a trailing backslash inside quotes
    // is doubled so that it does not escape the closing quote.
    EXPECT_EQ(SplitCommandLine(*got), c.args) << *got;
  }
  // An embedded NUL fails instead of being cut short.
  EXPECT_FALSE(SettingsParameters({"--config", std::string("a\0b", 3)}).ok());
}

TEST(SettingsTextsTest, RegistrationAndPackageNote) {
  struct Case {
    const char* state;
    const char* want;
  } cases[] = {
      {"ok", "Authorized"},
      {"pending", "Pending appliance approval"},
      {"unenrolled", "Pending appliance approval"},
      {"revoked", "Revoked by appliance"},
      {"unauthorized", "Authorization required"},
      {"", "Starting registration"},
      {"OK", "Starting registration"},
  };
  // Matching is exact, so an upper-case "OK" is not shown as Authorized.
  for (const auto& c : cases) EXPECT_EQ(RegistrationStateLabel(c.state), c.want) << c.state;
  EXPECT_EQ(ApmPackageNote(false), " - requires the APM package");
  EXPECT_EQ(ApmPackageNote(true), "");
}

class SettingsDialogTest : public ::testing::Test {
 protected:
  std::string Config(const std::string& yaml = kAgentYaml) {
    // The folder name holds a space, so every launch path needs quoting.
    return dir_.WriteFile("my agent/config/agent.yaml", yaml);
  }
  std::string StatePath() {
    return dir_.Join("my agent/config/data/state/apm-instrumentation.json");
  }
  TempDir dir_;
  FakeSystem sys_;
  Host host_;
};

TEST_F(SettingsDialogTest, AddressWithoutSchemeIsSavedWithHttpsAndTheWindowRefreshes) {
  std::string path = Config();
  bool closed = false;
  ShowSettings(host_.Make(path,
                          [&](FakeForm& f) {
                            EXPECT_EQ(f.Text(kSettingsController), "https://old.example");
                            EXPECT_TRUE(f.Checked(kSettingsCombined));
                            // Leading blanks and trailing slashes are dropped and https is added
                            // on save.
                            f.Type(kSettingsController, "  new.example/// ");
                            EXPECT_TRUE(f.Press(kSettingsSave));
                            closed = f.closed();
                          }),
               sys_.Deps());
  EXPECT_TRUE(closed);
  auto saved = config::LoadForEdit(path);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->controller_url, "https://new.example");
  EXPECT_EQ(saved->apm.profile, "combined");
  EXPECT_EQ(host_.actions, (std::vector<Text>{{kSettingsSavedText, kColorOK}}));
  EXPECT_EQ(host_.refreshes, 1);
  // A per-user save writes directly, with no elevated run.
  EXPECT_TRUE(sys_.runs.empty());
}

TEST_F(SettingsDialogTest, RefusedSavesStayInTheDialogAndLeaveTheFile) {
  struct Case {
    const char* label;
    std::string address;
    int radio;
    bool bundle;
    std::string want;
  } cases[] = {
      {"empty address", "", kSettingsCombined, true,
       "invalid controller URL: controller URL is required"},
      {"instrumented targets", "https://old.example", kSettingsInfrastructure, true,
       "2 application target(s) are still instrumented; uninstrument them in APM before "
       "disabling APM"},
      {"APM without its bundle", "https://old.example", kSettingsAPM, false,
       "save failed: APM is enabled for this server, but its APM components are not installed. "
       "Install the Tavrune Agent package with APM to use it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = Config();
    // Each case rewrites the file and two instrumented targets, so cases cannot affect one
    // another.
    WriteTargets(StatePath(), 2);
    Host host;
    sys_.bundle = c.bundle;
    std::string message;
    std::optional<Rgb> color;
    bool closed = true;
    ShowSettings(host.Make(path,
                           [&](FakeForm& f) {
                             f.Type(kSettingsController, c.address);
                             f.Press(c.radio);
                             f.Press(kSettingsSave);
                             message = f.Text(kSettingsMessage);
                             color = f.Foreground(kSettingsMessage);
                             closed = f.closed();
                           }),
                 sys_.Deps());
    // The instrumentation refusal comes from the dialog's own check and has no prefix; the bundle
    // refusal comes from SaveSettingsFile, wrapped as "save failed".
    EXPECT_EQ(message, c.want);
    EXPECT_EQ(color, kColorBad);
    EXPECT_FALSE(closed);
    EXPECT_EQ(ReadFile(path), kAgentYaml);
    EXPECT_TRUE(host.actions.empty());
    EXPECT_EQ(host.refreshes, 0);
  }
}

TEST_F(SettingsDialogTest, AllUsersWithoutElevationSavesThroughTheElevatedCopy) {
  std::string path = Config();
  WriteTargets(StatePath(), 2);  // the dialog leaves this check to the elevated copy
  sys_.machine = true;
  struct Case {
    const char* label;
    Result<uint32_t> result;
    platform::ElevatedRunStep step;
    std::string want_message;  // empty: saved
  } cases[] = {
      {"saved", uint32_t{0}, platform::ElevatedRunStep::kStart, ""},
      {"refused prompt", Error::New("The operation was canceled by the user."),
       platform::ElevatedRunStep::kStart,
       "save failed: administrator approval: The operation was canceled by the user."},
      {"helper failed", uint32_t{1}, platform::ElevatedRunStep::kStart,
       "save failed: settings were not saved (helper exit 1); see the settings error dialog"},
      {"no process", Error::New("no process handle"), platform::ElevatedRunStep::kNoProcess,
       "save failed: settings helper did not start"},
      {"wait ended otherwise", Error::New("wait status", ErrorKind::kGeneric, 0x80),
       platform::ElevatedRunStep::kWait, "save failed: could not wait for settings save"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Host host;
    sys_.runs.clear();
    sys_.run_result = c.result;
    sys_.run_step = c.step;
    std::string message;
    ShowSettings(host.Make(path,
                           [&](FakeForm& f) {
                             f.Type(kSettingsController, "x.example");
                             f.Press(kSettingsInfrastructure);
                             f.Press(kSettingsSave);
                             message = f.Text(kSettingsMessage);
                           }),
                 sys_.Deps());
    ASSERT_EQ(sys_.runs.size(), 1u);
    // The copy receives the normalised address and the lower-case profile of the ticked radio.
    EXPECT_EQ(sys_.runs[0],
              (std::vector<std::string>{"--apply-settings", "--config", path, "--controller",
                                        "https://x.example", "--profile", "infrastructure"}));
    EXPECT_EQ(message, c.want_message);
    if (c.want_message.empty()) {
      EXPECT_EQ(host.actions, (std::vector<Text>{{kSettingsSavedText, kColorOK}}));
      EXPECT_EQ(host.refreshes, 1);
    } else {
      EXPECT_TRUE(host.actions.empty());
    }
    // This fake runner never writes, so the file stays unchanged even in the saved case.
    EXPECT_EQ(ReadFile(path), kAgentYaml);
  }
}

TEST_F(SettingsDialogTest, WhileTheElevatedSaveIsWaitedForTheDialogTakesNoInput) {
  std::string path = Config();
  sys_.machine = true;
  FakeForm* form = nullptr;
  bool waited = false;
  // Runs once, during the first save: inputs must be disabled, Save refused and a close click
  // ignored.
  sys_.while_waiting = [&] {
    if (waited) return;
    waited = true;
    for (int id : {kSettingsSave, kSettingsCancel, kSettingsController, kSettingsAPM}) {
      EXPECT_FALSE(form->Enabled(id)) << id;
    }
    EXPECT_FALSE(form->Press(kSettingsSave));
    form->ClickClose();
    EXPECT_FALSE(form->closed());
  };
  bool enabled_after = false;
  ShowSettings(host_.Make(path,
                          [&](FakeForm& f) {
                            form = &f;
                            // The first save fails with exit 1, so the inputs must come back; the
                            // second then succeeds.
                            sys_.run_result = uint32_t{1};
                            f.Press(kSettingsSave);
                            enabled_after = f.Enabled(kSettingsSave) && f.Enabled(kSettingsAPM);
                            sys_.run_result = uint32_t{0};
                            f.Press(kSettingsSave);
                          }),
               sys_.Deps());
  EXPECT_TRUE(waited);
  EXPECT_TRUE(enabled_after);
  // Both presses reached the elevated run, but only the successful one set an action and
  // refreshed.
  EXPECT_EQ(sys_.runs.size(), 2u);
  EXPECT_EQ(host_.actions, (std::vector<Text>{{kSettingsSavedText, kColorOK}}));
  EXPECT_EQ(host_.refreshes, 1);
}

TEST_F(SettingsDialogTest, TheElevatedCopyRefusesInstrumentedTargetsAndSavesOtherwise) {
  std::string path = Config();
  sys_.machine = true;
  sys_.run_apply_settings = true;
  WriteTargets(StatePath(), 2);
  std::string message;
  auto script = [&](int radio) {
    return [&message, radio](FakeForm& f) {
      f.Press(radio);
      f.Press(kSettingsSave);
      message = f.Text(kSettingsMessage);
    };
  };
  // The elevated copy finds the two instrumented targets and exits 1; the file stays as written.
  ShowSettings(host_.Make(path, script(kSettingsInfrastructure)), sys_.Deps());
  EXPECT_EQ(message,
            "save failed: settings were not saved (helper exit 1); see the settings error dialog");
  EXPECT_EQ(ReadFile(path), kAgentYaml);

  ShowSettings(host_.Make(path, script(kSettingsAPM)), sys_.Deps());
  EXPECT_EQ(message, "");
  auto saved = config::LoadForEdit(path);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->apm.profile, "apm");
  // The apm profile turns the CPU collector off while inventory stays on.
  EXPECT_FALSE(saved->collectors.cpu.enabled);
  EXPECT_TRUE(saved->collectors.inventory.enabled);

  // Elevated, the dialog saves by itself.
  sys_.elevated = true;
  sys_.runs.clear();
  // With no enabled targets left, an elevated combined save writes directly.
  WriteTargets(StatePath(), 0);
  ShowSettings(host_.Make(path, script(kSettingsCombined)), sys_.Deps());
  EXPECT_TRUE(sys_.runs.empty());
  saved = config::LoadForEdit(path);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->apm.profile, "combined");
  EXPECT_TRUE(saved->collectors.cpu.enabled);
}

TEST_F(SettingsDialogTest, UnreadableAllUsersConfigurationShowsTheSnapshot) {
  // Unparseable YAML makes LoadForEdit fail, which leads to the snapshot.
  std::string path = Config("controller_url: [unclosed\n");
  sys_.machine = true;
  runtime::DashboardSnapshot snap;
  snap.SchemaVersion = 1;
  snap.Config.ControllerURL = "https://snap.example";
  snap.Config.VerifyTLS = true;
  snap.Config.DataDir = dir_.Join("machine-data");
  snap.Config.MonitoringProfile = "apm";
  snap.Status.auth_state = "ok";
  sys_.snapshot = snap;
  // Without the bundle both APM radios carry the package note.
  sys_.bundle = false;
  std::map<int, std::string> texts;
  int checked = 0;
  ShowSettings(
      host_.Make(path,
                 [&](FakeForm& f) {
                   for (int id : {kSettingsController, kSettingsAuthorization, kSettingsCredential,
                                  kSettingsCombined, kSettingsAPM}) {
                     texts[id] = f.Text(id);
                   }
                   for (int id : {kSettingsCombined, kSettingsInfrastructure, kSettingsAPM}) {
                     // Checked ids are packed as decimal digits, so a single ticked radio yields
                     // exactly its id.
                     if (f.Checked(id)) checked = checked * 10 + id;
                   }
                 }),
      sys_.Deps());
  EXPECT_EQ(texts[kSettingsController], "https://snap.example");
  EXPECT_EQ(texts[kSettingsAuthorization], "Authorized");
  // The snapshot's "ok" auth state alone marks the credential as issued; no credential file is
  // looked for.
  EXPECT_EQ(texts[kSettingsCredential], "Issued by appliance and protected by Windows");
  EXPECT_EQ(texts[kSettingsCombined], "Server monitoring + APM - requires the APM package");
  EXPECT_EQ(texts[kSettingsAPM],
            "APM only (agent health and inventory remain enabled) - requires the APM package");
  EXPECT_EQ(checked, kSettingsAPM);
  // A readable snapshot means no elevated restart.
  EXPECT_TRUE(sys_.opened.empty());
  EXPECT_TRUE(host_.actions.empty());
}

TEST_F(SettingsDialogTest, NeitherConfigurationNorSnapshot) {
  std::string path = Config("controller_url: [unclosed\n");
  struct Case {
    const char* label;
    bool machine, elevated;
    Error open_error;
    bool want_opened;
    std::string want_action;
    Rgb want_color;
  } cases[] = {
      {"all-users, not elevated: restarts elevated", true, false, Error(), true,
       kSettingsOpenedElevatedText, kColorMuted},
      {"all-users, refused", true, false, Error::New("The operation was canceled by the user."),
       true, "Unable to open settings: The operation was canceled by the user.", kColorBad},
      {"all-users, elevated", true, true, Error(), false, "Unable to open settings: parse config",
       kColorBad},
      {"per-user", false, false, Error(), false, "Unable to open settings: parse config",
       kColorBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeSystem sys;
    sys.machine = c.machine;
    sys.elevated = c.elevated;
    sys.open_error = c.open_error;
    Host host;
    // A null script together with an empty shown list asserts the dialog never opened.
    ShowSettings(host.Make(path, nullptr), sys.Deps());
    EXPECT_TRUE(host.shown.empty());
    if (c.want_opened) {
      ASSERT_EQ(sys.opened.size(), 1u);
      EXPECT_EQ(sys.opened[0], (std::vector<std::string>{"--settings", "--config", path}));
    } else {
      EXPECT_TRUE(sys.opened.empty());
    }
    ASSERT_EQ(host.actions.size(), 1u);
    EXPECT_EQ(host.actions[0].text.substr(0, c.want_action.size()), c.want_action);
    // The action text may be at most 90 characters longer than its prefix.
    EXPECT_LE(host.actions[0].text.size(), std::string("Unable to open settings: ").size() + 90);
    EXPECT_EQ(host.actions[0].color, c.want_color);
  }
}

TEST_F(SettingsDialogTest, LayoutRadiosRegistrationAndCancel) {
  struct Case {
    std::string profile;
    int radio;
  } cases[] = {{"combined", kSettingsCombined},
               {"infrastructure", kSettingsInfrastructure},
               {"apm", kSettingsAPM}};
  for (const auto& c : cases) {
    // Infrastructure files carry apm.enabled false, matching their profile.
    std::string yaml = "controller_url: https://old.example\napm:\n  enabled: " +
                       std::string(c.profile == "infrastructure" ? "false" : "true") +
                       "\n  profile: " + c.profile + "\n";
    std::string path = Config(yaml);
    // The status and credential files sit in the data directory's state folder, where the dialog
    // reads the registration and credential texts from.
    dir_.WriteFile("my agent/config/data/state/status.json", R"({"auth_state":"pending"})");
    dir_.WriteFile("my agent/config/data/state/credential.dpapi", "blob");
    Host host;
    std::vector<int> checked;
    std::string registration, credential;
    ShowSettings(
        host.Make(path,
                  [&](FakeForm& f) {
                    for (int id : {kSettingsCombined, kSettingsInfrastructure, kSettingsAPM}) {
                      if (f.Checked(id)) checked.push_back(id);
                    }
                    registration = f.Text(kSettingsAuthorization);
                    credential = f.Text(kSettingsCredential);
                    f.Type(kSettingsController, "https://changed.example");
                    EXPECT_TRUE(f.Press(kSettingsCancel));
                    EXPECT_TRUE(f.closed());
                  }),
        sys_.Deps());
    EXPECT_EQ(checked, std::vector<int>{c.radio}) << c.profile;
    EXPECT_EQ(registration, "Pending appliance approval");
    EXPECT_EQ(credential, "Issued by appliance and protected by Windows");
    // Cancel leaves the typed address unsaved.
    EXPECT_EQ(ReadFile(path), yaml);
    EXPECT_TRUE(host.actions.empty());
    ASSERT_EQ(host.shown.size(), 1u);
    const form::Spec& s = host.shown[0];
    EXPECT_EQ(s.title, "Tavrune Agent Settings");
    EXPECT_EQ(s.default_button, kSettingsSave);
    EXPECT_EQ(s.cancel_button, kSettingsCancel);
    EXPECT_EQ(s.min, (Size{580, 470}));
    EXPECT_EQ(s.initial, (Size{610, 500}));
  }

  // Without a status file or credential.
  std::filesystem::remove_all(dir_.path() / "my agent/config/data");
  std::string registration, credential;
  ShowSettings(host_.Make(Config(),
                          [&](FakeForm& f) {
                            registration = f.Text(kSettingsAuthorization);
                            credential = f.Text(kSettingsCredential);
                          }),
               sys_.Deps());
  EXPECT_EQ(registration, "Starting registration");
  EXPECT_EQ(credential, "Not issued yet");
}

TEST_F(SettingsDialogTest, MissingPerUserFileOpensWithDefaultsAndSaveSaysSo) {
  std::string path = dir_.Join("none/agent.yaml");
  std::string message, shown_url;
  ShowSettings(host_.Make(path,
                          [&](FakeForm& f) {
                            shown_url = f.Text(kSettingsController);
                            f.Press(kSettingsSave);
                            message = f.Text(kSettingsMessage);
                          }),
               sys_.Deps());
  EXPECT_EQ(shown_url, config::Default().controller_url);
  // A missing per-user file opens with defaults, but SaveSettingsFile refuses to create it.
  EXPECT_EQ(message.rfind("save failed: read installed configuration: ", 0), 0u) << message;
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SettingsDialogTest, DialogThatCannotBeCreatedAndTheDialogAlone) {
  std::string path = Config();
  DialogHost host = host_.Make(path, nullptr);
  // This runner fails the way a window that cannot be created would.
  host.run_modal = [](const form::Spec&, const form::Handlers&) {
    return Error::New("CreateWindowExW: Access is denied.");
  };
  ShowSettings(host, sys_.Deps());
  EXPECT_EQ(host_.actions,
            (std::vector<Text>{
                {"Unable to open settings: CreateWindowExW: Access is denied.", kColorBad}}));

  // The settings-only mode: a failure goes to a message box and the exit
  // code; a save ends quietly.
  std::vector<std::string> boxes;
  auto box = [&](const std::string& caption, const std::string& text) {
    boxes.push_back(caption + ": " + text);
  };
  // In settings-only mode the same failure goes to the message box under the dialog title and is
  // also returned.
  Error err = RunSettingsAlone(path, host.run_modal, box, sys_.Deps());
  ASSERT_TRUE(err);
  EXPECT_EQ(boxes, std::vector<std::string>{"Tavrune Agent Settings: Unable to open settings: "
                                            "CreateWindowExW: Access is denied."});
  boxes.clear();
  // A successful save in settings-only mode shows nothing and returns no error.
  err = RunSettingsAlone(path, FakeModalRunner([](FakeForm& f) {
                           f.Type(kSettingsController, "https://alone.example");
                           f.Press(kSettingsSave);
                         }),
                         box, sys_.Deps());
  EXPECT_FALSE(err);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(config::LoadForEdit(path)->controller_url, "https://alone.example");
}

}  // namespace
}  // namespace tavrune::dashui
