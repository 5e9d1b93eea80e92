/*
 * Tests for NewLayout's scope choice and derived folders, PathWithin, the install presence checks
 * and install preflight. Sources builds fixed folder lambdas so a case controls every input.
 * ScopedKnownFolders and ScopedEnv replace process-wide folder lookups and environment variables
 * for one block and restore them when it ends, so expectations that depend on them must stay
 * inside that block.
 */
#include "setup/layout.h"

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "platform/nativepath.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrune::setup {
namespace {

using nativepath::Join;

// Absolute folders in the platform's own form.
std::string Root() {
  // A drive path counts as absolute only under Windows path rules, so Root() is "C:\" there and
  // "/" elsewhere, and one set of expectations serves both.
  return nativepath::IsAbs("C:\\x") ? "C:\\" : "/";
}

// Each lambda captures its string by value, so the sources outlive the arguments; self_path always
// succeeds.
LayoutSources Sources(std::string local, std::string roaming, std::string self) {
  LayoutSources s;
  std::string pf = Join(Root(), "Program Files");
  std::string pd = Join(Root(), "ProgramData");
  s.program_files = [pf] { return pf; };
  s.program_data = [pd] { return pd; };
  s.local_app_data = [local] { return local; };
  s.roaming_app_data = [roaming] { return roaming; };
  s.self_path = [self] { return Result<std::string>(self); };
  return s;
}

TEST(LayoutTest, ScopeChoiceAndFolders) {
  std::string local = Join(Root(), "Users", "a", "AppData", "Local");
  std::string roaming = Join(Root(), "Users", "a", "AppData", "Roaming");
  std::string installed =
      Join(Root(), "Program Files", "Tavrune", "Agent", "TavruneAgentSetup.exe");
  std::string downloaded = Join(Root(), "Users", "a", "Downloads", "TavruneAgentSetup.exe");
  // Per row: elevation, the three option flags, where the running setup lives, and the expected
  // scope. Elevation alone picks machine, an explicit user flag beats elevation, and an explicit
  // machine flag works unelevated. An uninstall without flags follows the setup's location: inside
  // the machine install folder means machine, a downloaded copy means user.
  const struct {
    bool elevated;
    bool machine, user, uninstall;
    std::string self;
    std::string scope;
  } cases[] = {
      {true, false, false, false, downloaded, "machine"},
      {false, false, false, false, downloaded, "user"},
      {true, false, true, false, downloaded, "user"},
      {false, true, false, false, downloaded, "machine"},
      {false, false, false, true, installed, "machine"},
      {false, false, true, true, installed, "user"},
      {false, false, false, true, downloaded, "user"},
  };
  for (const auto& c : cases) {
    Options o;
    o.machine = c.machine;
    o.user = c.user;
    o.uninstall = c.uninstall;
    auto l = NewLayout(c.elevated, o, Sources(local, roaming, c.self));
    ASSERT_TRUE(l.ok()) << l.error().message();
    // Bools stream as digits, so a failing first row prints 1000.
    EXPECT_EQ(l->Scope, c.scope) << c.elevated << c.machine << c.user << c.uninstall;
  }

  Options machine;
  machine.machine = true;
  // Machine scope here needs no elevation; all-users shortcuts go under program data while the
  // per-user start menu still derives from roaming.
  auto m = NewLayout(false, machine, Sources(local, roaming, downloaded));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->InstallDir, Join(Root(), "Program Files", "Tavrune", "Agent"));
  EXPECT_EQ(m->DataDir, Join(Root(), "ProgramData", "Tavrune", "Agent"));
  EXPECT_EQ(m->ConfigPath, Join(m->DataDir, "config", "agent.yaml"));
  EXPECT_EQ(m->StartMenuDir, Join(Root(), "ProgramData", "Microsoft", "Windows", "Start Menu",
                                  "Programs", "Tavrune Agent"));
  EXPECT_EQ(m->StartupDir, Join(Root(), "ProgramData", "Microsoft", "Windows", "Start Menu",
                                "Programs", "Startup"));
  EXPECT_EQ(m->UserStartMenuDir,
            Join(roaming, "Microsoft", "Windows", "Start Menu", "Programs", "Tavrune Agent"));
  EXPECT_EQ(m->SetupPath, Join(m->InstallDir, "TavruneAgentSetup.exe"));
  // An all-users install looks for the current user's installation too.
  EXPECT_EQ(m->UserInstallDir, Join(local, "Programs", "Tavrune", "Agent"));

  // Default options unelevated give user scope, with the per-user folders doubling as the active
  // ones.
  auto u = NewLayout(false, Options{}, Sources(local, roaming, downloaded));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->InstallDir, Join(local, "Programs", "Tavrune", "Agent"));
  EXPECT_EQ(u->DataDir, Join(local, "Tavrune", "Agent"));
  EXPECT_EQ(u->StartupDir, u->UserStartupDir);
  EXPECT_EQ(u->UserInstallDir, u->InstallDir);

  // Relative folders: install and data refused, shortcuts skipped.
  auto rel = NewLayout(false, Options{}, Sources("AppData/Local", roaming, downloaded));
  // User scope derives the install and data folders from local app data, so a relative one is
  // fatal.
  ASSERT_FALSE(rel.ok());
  EXPECT_NE(rel.error().message().find("is not an absolute path"), std::string::npos);
  // Elevated, so machine scope: a relative roaming folder only empties the per-user shortcut
  // folders.
  auto no_roaming = NewLayout(true, Options{}, Sources(local, "AppData/Roaming", downloaded));
  ASSERT_TRUE(no_roaming.ok());
  EXPECT_EQ(no_roaming->UserStartMenuDir, "");
  EXPECT_EQ(no_roaming->UserStartupDir, "");
  EXPECT_NE(no_roaming->StartMenuDir, "");
  // Likewise, a relative local folder only empties the per-user install folder.
  auto no_local = NewLayout(true, Options{}, Sources("AppData/Local", roaming, downloaded));
  ASSERT_TRUE(no_local.ok());
  EXPECT_EQ(no_local->UserInstallDir, "");
}

using testing::ScopedEnv;

// Sets the known-folder override for its lifetime and clears it with nullptr on destruction.
struct ScopedKnownFolders {
  explicit ScopedKnownFolders(platform::KnownFolderSource s) {
    platform::SetKnownFolderSourceForTesting(std::move(s));
  }
  ~ScopedKnownFolders() { platform::SetKnownFolderSourceForTesting(nullptr); }
};

// The system's folders win over a hostile environment; the variables apply
// only when the call fails.
TEST(LayoutTest, KnownFoldersBeforeTheEnvironment) {
  std::string sys_pd = Join(Root(), "SysData");
  std::string sys_pf = Join(Root(), "SysPrograms");
  std::string user_pd = Join(Root(), "Users", "mallory", "pd");
  // The program folder variables point into a user profile and must lose to the system's answers;
  // the app data variables are unset so their fallbacks come from USERPROFILE.
  ScopedEnv pd("ProgramData", user_pd);
  ScopedEnv pf("ProgramFiles", Join(Root(), "Users", "mallory", "pf"));
  ScopedEnv la("LOCALAPPDATA", std::nullopt);
  ScopedEnv ra("APPDATA", std::nullopt);
  ScopedEnv up("USERPROFILE", Join(Root(), "Users", "a"));
  {
    // Answers both program folders and a relative local app data, and nothing else, roaming
    // included.
    ScopedKnownFolders folders([&](platform::KnownFolder id) -> std::optional<std::string> {
      if (id == platform::KnownFolder::kProgramData) return sys_pd;
      if (id == platform::KnownFolder::kProgramFiles) return sys_pf;
      if (id == platform::KnownFolder::kLocalAppData) return std::string("relative\\local");
      return std::nullopt;
    });
    Options machine;
    machine.machine = true;
    auto l = NewLayout(true, machine);
    ASSERT_TRUE(l.ok()) << l.error().message();
    EXPECT_EQ(l->DataDir, Join(sys_pd, "Tavrune", "Agent"));
    EXPECT_EQ(l->InstallDir, Join(sys_pf, "Tavrune", "Agent"));
    // A relative answer from the system counts as a failed call.
    EXPECT_EQ(platform::KnownFolderPath(platform::KnownFolder::kLocalAppData),
              Join(Root(), "Users", "a", "AppData", "Local"));
    // No answer for roaming also falls back to USERPROFILE.
    EXPECT_EQ(platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData),
              Join(Root(), "Users", "a", "AppData", "Roaming"));
  }
  {
    ScopedKnownFolders failing([](platform::KnownFolder) { return std::nullopt; });
    // With every lookup failing, ProgramData's value is returned as set.
    EXPECT_EQ(platform::KnownFolderPath(platform::KnownFolder::kProgramData), user_pd);
    // Once the variable is empty or unset, a fixed drive path is returned on every platform, as
    // the literal expectations show.
    ScopedEnv empty_pd("ProgramData", "");
    ScopedEnv empty_pf("ProgramFiles", std::nullopt);
    EXPECT_EQ(platform::KnownFolderPath(platform::KnownFolder::kProgramData), "C:\\ProgramData");
    EXPECT_EQ(platform::KnownFolderPath(platform::KnownFolder::kProgramFiles), "C:\\Program Files");
    // Without USERPROFILE only a relative path remains.
    ScopedEnv no_profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(platform::KnownFolderPath(platform::KnownFolder::kLocalAppData),
              Join("AppData", "Local"));
    // Without any folder for the user, the current user's layout is refused.
    auto l = NewLayout(false, Options{});
    EXPECT_FALSE(l.ok());
  }
}

TEST(LayoutTest, PathWithin) {
  // A target equal to or under the base matches, ignoring letter case and slash style, after dot
  // segments and a trailing separator are resolved. A prefix sibling (b against bc), a different
  // drive, a relative side or an empty base never matches.
  const struct {
    std::string base, target;
    bool want;
  } cases[] = {
      {"C:\\a\\b", "C:\\a\\b\\c.exe", true},
      {"C:\\a\\b", "C:\\a\\b", true},
      {"C:\\a\\b", "C:\\A\\B\\c.exe", true},
      {"C:\\a\\b\\", "C:/a/b/x/../c.exe", true},
      {"C:\\a\\b", "C:\\a\\bc", false},
      {"C:\\a\\b", "C:\\a\\b\\..\\c", false},
      {"C:\\a", "D:\\a\\x", false},
      {"C:\\a", "a\\x", false},
      {"a", "C:\\a\\x", false},
      {"", "C:\\a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathWithin(c.base, c.target), c.want) << c.base << " | " << c.target;
  }
}

TEST(LayoutTest, PresenceAndSelf) {
  testing::TempDir dir;
  std::string only_setup = dir.Join("a");
  std::string only_app = dir.Join("b");
  std::string neither = dir.Join("c");
  // The setup executable or the app executable each marks a folder as an install; the agent
  // executable alone does not, and a missing folder is neither present nor holds the running
  // program.
  dir.WriteFile("a/TavruneAgentSetup.exe", "x");
  dir.WriteFile("b/tavrune-agent-app.exe", "x");
  dir.WriteFile("c/tavrune-agent.exe", "x");
  EXPECT_TRUE(InstallPathPresent(only_setup));
  EXPECT_TRUE(InstallPathPresent(only_app));
  EXPECT_FALSE(InstallPathPresent(neither));
  EXPECT_FALSE(InstallPathPresent(dir.Join("missing")));
  EXPECT_FALSE(SelfInside(dir.Join("missing")));
}

TEST(LayoutTest, Preflight) {
  std::optional<std::string_view> no_payload;
  // No payload is ever passed, so every row fails; the prefix shows whether the settings failed
  // first or passed on to the payload check. Traced: a bare host passes, plain http to a remote
  // host fails configuration validation while loopback passes, and a scheme without a host fails
  // URL validation.
  const struct {
    std::string url, profile, apm;
    std::string error;  // prefix; the payload error when the settings pass
  } cases[] = {
      {"c.example", "", "", "the installer payload is missing"},
      {"http://c.example", "", "", "validate installation configuration: "},
      {"http://127.0.0.1:8080", "", "", "the installer payload is missing"},
      {"https://", "", "", "validate controller URL: "},
      {"", "apm", "disabled", "the installer payload is missing"},
      {"", "", "enabled", "the installer payload is missing"},
  };
  for (const auto& c : cases) {
    Options o;
    o.controllerURL = c.url;
    o.profile = c.profile;
    o.apmMode = c.apm;
    auto got = PreflightInstall(o, no_payload, "core");
    ASSERT_FALSE(got.ok());
    // rfind from 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u)
        << c.url << ": " << got.error().message();
    // The settings alone: the same verdict without the payload.
    Error settings = PreflightSettings(o);
    // A settings failure must come out of PreflightSettings with the same message; otherwise the
    // settings alone pass.
    if (c.error.rfind("validate ", 0) == 0) {
      EXPECT_EQ(settings.message(), got.error().message()) << c.url;
    } else {
      EXPECT_TRUE(settings.ok()) << c.url << ": " << settings.message();
    }
  }
}

}  // namespace
}  // namespace tavrune::setup
