/*
 * Checks shell registration against real files in a temporary folder laid out like a Windows
 * profile and ProgramData. Shortcuts are written through the platform writer and read back for a
 * field-by-field comparison. The registry is replaced by `FakeRegistry`, and process starts by
 * lambdas that record each call, so launches are checked by the command lines they would run. The
 * elevation flag and the desktop start's failure are set per case.
 */
#include "setup/shell_registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fspath.h"
#include "base/strings.h"
#include "base/version.h"
#include "platform/nativepath.h"
#include "support/fake_registry.h"
#include "support/temp_dir.h"

namespace tavrune::setup {
namespace {

using platform::RegistryHive;
using testing::FakeRegistry;
using testing::TempDir;
namespace fs = std::filesystem;
using List = std::vector<std::string>;

class ShellRegistrationTest : public ::testing::Test {
 protected:
  // A layout below the temporary folder; the user's profile has quotes in
  // its name.
  InstallLayout Layout(const std::string& scope) const {
    InstallLayout l;
    const std::string root = dir_.path().string();
    // The profile name has a straight and a typographic apostrophe, so every derived path carries
    // quote characters into shortcut arguments and the uninstall command.
    const std::string profile = nativepath::Join(root, "Users", "O'Brien’s");
    l.Scope = scope;
    l.ProgramData = nativepath::Join(root, "ProgramData");
    const std::string machine_programs =
        nativepath::Join(l.ProgramData, "Microsoft", "Windows", "Start Menu", "Programs");
    const std::string user_programs = nativepath::Join(profile, "AppData", "Roaming", "Microsoft",
                                                       "Windows", "Start Menu", "Programs");
    l.UserStartMenuDir = nativepath::Join(user_programs, "Tavrune Agent");
    l.UserStartupDir = nativepath::Join(user_programs, "Startup");
    // All-users data lives below ProgramData; the current user's data lives inside the install
    // folder.
    if (scope == "machine") {
      l.InstallDir = nativepath::Join(root, "Program Files", "Tavrune Agent");
      l.DataDir = nativepath::Join(l.ProgramData, "Tavrune", "Agent");
      l.StartMenuDir = nativepath::Join(machine_programs, "Tavrune Agent");
      l.StartupDir = nativepath::Join(machine_programs, "Startup");
    } else {
      l.InstallDir = nativepath::Join(profile, "AppData", "Local", "Tavrune Agent");
      l.DataDir = nativepath::Join(l.InstallDir, "data");
      l.StartMenuDir = l.UserStartMenuDir;
      l.StartupDir = l.UserStartupDir;
    }
    l.ConfigDir = nativepath::Join(l.DataDir, "config");
    l.ConfigPath = nativepath::Join(l.ConfigDir, "agent.yaml");
    l.SetupPath = nativepath::Join(l.InstallDir, "TavruneAgentSetup.exe");
    return l;
  }

  // Creates the parent folders and a file of `bytes` filler bytes; the sizes matter only for
  // `InstalledSizeKB`.
  static void Touch(const std::string& path, size_t bytes = 2) {
    fs::create_directories(PathFromUtf8(path).parent_path());
    std::ofstream out(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
    out << std::string(bytes, 'x');
    ASSERT_TRUE(out.good()) << path;
  }
  static bool Exists(const std::string& path) { return fs::exists(PathFromUtf8(path)); }

  // A failed read returns empty fields, so the comparison that follows fails as well.
  static platform::ShortcutFields Read(const std::string& path) {
    auto got = platform::ReadShortcut(path);
    EXPECT_TRUE(got.ok()) << path << ": " << (got.ok() ? "" : got.error().message());
    return got.ok() ? *got : platform::ShortcutFields{};
  }

  TempDir dir_;
};

TEST_F(ShellRegistrationTest, ShortcutsOfBothScopes) {
  for (const std::string scope : {"machine", "user"}) {
    const InstallLayout l = Layout(scope);
    const std::string app = nativepath::Join(l.InstallDir, "tavrune-agent-app.exe");
    Touch(app);
    // A deprecated Start Menu shortcut is planted before the first creation so that its removal
    // can be checked.
    Touch(nativepath::Join(l.StartMenuDir, "Tavrune Agent Status.lnk"));
    // Twice: one shortcut of each name, the deprecated one gone.
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(CreateShortcuts(l)) << scope;
      ASSERT_FALSE(CreateStartupShortcut(l)) << scope;
    }
    EXPECT_FALSE(Exists(nativepath::Join(l.StartMenuDir, "Tavrune Agent Status.lnk")));
    const std::string quoted = "\"" + l.ConfigPath + "\"";
    // Field order is target, arguments, working folder, description, icon path and icon index,
    // with the icon taken from the target.
    EXPECT_EQ(Read(nativepath::Join(l.StartMenuDir, "Tavrune Agent Dashboard.lnk")),
              (platform::ShortcutFields{app, "--config " + quoted, l.InstallDir, "Tavrune Agent",
                                        app, 0}))
        << scope;
    EXPECT_EQ(Read(nativepath::Join(l.StartupDir, "Tavrune Agent.lnk")),
              (platform::ShortcutFields{app, "--config " + quoted + " --start-hidden", l.InstallDir,
                                        "Tavrune Agent", app, 0}))
        << scope;
    const std::string background = nativepath::Join(l.StartupDir, "Tavrune Agent Background.lnk");
    // The all-users scope never writes the background shortcut.
    if (scope == "machine") {
      EXPECT_FALSE(Exists(background));
      continue;
    }
    // With no separate runner in the install folder, the background shortcut starts the dashboard
    // with `--run-agent`.
    EXPECT_EQ(Read(background),
              (platform::ShortcutFields{app, "--run-agent --config " + quoted, l.InstallDir,
                                        "Tavrune Agent Background", app, 0}));
    // With the separate runner present, the background shortcut starts it.
    const std::string runner = nativepath::Join(l.InstallDir, "tavrune-agent-user.exe");
    Touch(runner);
    // Writing again replaces the existing background shortcut with the runner's command.
    ASSERT_FALSE(CreateStartupShortcut(l));
    EXPECT_EQ(Read(background),
              (platform::ShortcutFields{runner, "--config " + quoted, l.InstallDir,
                                        "Tavrune Agent Background", runner, 0}));
    EXPECT_EQ(UserRunnerCommand(l), std::make_pair(runner, List{"--config", l.ConfigPath}));
  }
}

TEST_F(ShellRegistrationTest, ShortcutFailuresAndUnknownFolders) {
  InstallLayout l = Layout("user");
  ShellOps ops;
  // Every shortcut write fails, so `CreateStartupShortcut` stops at its first shortcut, whose
  // quoted path leads the message.
  ops.write_shortcut = [](const std::string&, const platform::ShortcutFields&) {
    return Error::New("Access is denied.");
  };
  Error err = CreateStartupShortcut(l, ops);
  EXPECT_EQ(err.message(), "create shortcut " +
                               Quote(nativepath::Join(l.StartupDir, "Tavrune Agent.lnk")) +
                               ": Access is denied.");
  // With both folders unknown, creation succeeds without calling the failing writer.
  l.StartMenuDir.clear();
  l.StartupDir.clear();
  EXPECT_FALSE(CreateShortcuts(l, ops)) << "an unknown folder is skipped";
  EXPECT_FALSE(CreateStartupShortcut(l, ops));
}

TEST_F(ShellRegistrationTest, Removals) {
  const InstallLayout user = Layout("user");
  const InstallLayout machine = Layout("machine");
  const std::string machine_programs =
      nativepath::Join(machine.ProgramData, "Microsoft", "Windows", "Start Menu", "Programs");
  // Plants our shortcuts for both scopes, a foreign "Other.lnk" in each Startup folder, the user's
  // program and a legacy runtime file, so each removal can be seen leaving the rest.
  auto plant = [&] {
    for (const InstallLayout* l : {&user, &machine}) {
      Touch(nativepath::Join(l->StartMenuDir, "Tavrune Agent Dashboard.lnk"));
      for (const char* name : {"Tavrune Agent.lnk", "Tavrune Agent Background.lnk",
                               "TavruneAgent.vbs", "TavruneAgent.lnk", "Other.lnk"}) {
        Touch(nativepath::Join(l->StartupDir, name));
      }
    }
    Touch(nativepath::Join(user.InstallDir, "tavrune-agent-app.exe"));
    Touch(nativepath::Join(machine.DataDir, "bin", "tavrune-agent.exe"));
  };
  // Sorted, so the comparison does not depend on directory order.
  auto startup_left = [&](const std::string& dir) {
    List names;
    for (const auto& e : fs::directory_iterator(PathFromUtf8(dir))) {
      names.push_back(PathToUtf8(e.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  };

  // Each removal tells what of ours was there and went.
  auto ours = [](const InstallLayout& l) {
    // Built in the order `RemoveOppositeScopeShortcuts` reports: the Start Menu folder, then the
    // four Startup names.
    std::vector<ShellEntry> entries = {{l.StartMenuDir, true}};
    for (const char* name : {"Tavrune Agent.lnk", "Tavrune Agent Background.lnk",
                             "TavruneAgent.vbs", "TavruneAgent.lnk"}) {
      entries.push_back({nativepath::Join(l.StartupDir, name)});
    }
    return entries;
  };

  // An all-users installation after a current-user one.
  plant();
  // An all-users install clears the user's shortcuts but keeps the user's program files and its
  // own Start Menu folder.
  EXPECT_EQ(RemoveOppositeScopeShortcuts(machine), ours(user));
  EXPECT_FALSE(Exists(user.StartMenuDir));
  EXPECT_EQ(startup_left(user.StartupDir), List{"Other.lnk"});
  EXPECT_TRUE(Exists(nativepath::Join(user.InstallDir, "tavrune-agent-app.exe")));
  EXPECT_TRUE(Exists(machine.StartMenuDir));

  // A current-user installation after an all-users one.
  plant();
  EXPECT_EQ(RemoveOppositeScopeShortcuts(user), ours(machine));
  // The same call again finds nothing present, so it reports nothing.
  EXPECT_TRUE(RemoveOppositeScopeShortcuts(user).empty()) << "nothing was left to remove";
  // The all-users folder rebuilt from ProgramData is the same path as the layout's Start Menu
  // folder, which is gone.
  EXPECT_FALSE(Exists(nativepath::Join(machine_programs, "Tavrune Agent")));
  EXPECT_EQ(startup_left(machine.StartupDir), List{"Other.lnk"});
  EXPECT_TRUE(Exists(user.StartMenuDir));

  // Uninstallation, legacy startup files included.
  plant();
  // Uninstalling the all-users scope also clears the user's Startup names, but not the user's
  // Start Menu folder.
  RemoveShortcuts(machine);
  EXPECT_FALSE(Exists(machine.StartMenuDir));
  EXPECT_EQ(startup_left(machine.StartupDir), List{"Other.lnk"});
  EXPECT_EQ(startup_left(user.StartupDir), List{"Other.lnk"}) << "the user's too";

  RemoveLegacyRuntime(machine);
  EXPECT_FALSE(Exists(nativepath::Join(machine.DataDir, "bin")));
  EXPECT_TRUE(Exists(machine.DataDir));
  RemoveLegacyRuntime(machine);  // nothing left: no failure to see
}

TEST_F(ShellRegistrationTest, UninstallEntry) {
  for (const std::string scope : {"machine", "user"}) {
    const InstallLayout l = Layout(scope);
    // 6000000 bytes here and 4000000 in a subfolder give 10000000 bytes, 9765 KiB after rounding
    // down.
    Touch(nativepath::Join(l.InstallDir, "tavrune-agent.exe"), 6000000);
    Touch(nativepath::Join(l.InstallDir, "apm", "gateway.exe"), 4000000);
    FakeRegistry reg;
    ShellOps ops;
    ops.create_key = reg.CreateFunc();
    ops.delete_key = reg.DeleteKeyFunc();
    ASSERT_FALSE(WriteUninstallRegistry(l, ops)) << scope;
    const RegistryHive hive =
        scope == "machine" ? RegistryHive::kLocalMachine : RegistryHive::kCurrentUser;
    const RegistryHive other =
        scope == "machine" ? RegistryHive::kCurrentUser : RegistryHive::kLocalMachine;
    // The entry goes only to the hive of the layout's scope.
    EXPECT_FALSE(reg.HasKey(other, kUninstallKeyPath));
    auto value = [&](const char* name) { return reg.GetValue(hive, kUninstallKeyPath, name); };
    const std::string setup = "\"" + l.SetupPath + "\" /uninstall";
    const std::string tail = scope == "machine" ? " /machine" : " /user";
    EXPECT_EQ(value("DisplayName"), FakeRegistry::Value(std::string("Tavrune Agent")));
    EXPECT_EQ(value("DisplayVersion"), FakeRegistry::Value(std::string(kAgentVersion)));
    EXPECT_EQ(value("Publisher"), FakeRegistry::Value(std::string(kPublisher)));
    EXPECT_EQ(value("InstallLocation"), FakeRegistry::Value(l.InstallDir));
    EXPECT_EQ(value("DisplayIcon"),
              FakeRegistry::Value(nativepath::Join(l.InstallDir, "tavrune-agent-app.exe")));
    EXPECT_EQ(value("UninstallString"), FakeRegistry::Value(setup + tail));
    EXPECT_EQ(value("QuietUninstallString"), FakeRegistry::Value(setup + " /quiet" + tail));
    EXPECT_EQ(value("InstallScope"), FakeRegistry::Value(scope));
    EXPECT_EQ(value("NoModify"), FakeRegistry::Value(uint32_t{1}));
    EXPECT_EQ(value("NoRepair"), FakeRegistry::Value(uint32_t{1}));
    EXPECT_EQ(value("EstimatedSize"), FakeRegistry::Value(uint32_t{9765})) << "10000000 bytes";
    // Eight strings, the two flags and the size.
    EXPECT_EQ(reg.ValueNames(hive, kUninstallKeyPath).size(), 11u);

    ASSERT_FALSE(DeleteUninstallRegistry(l, ops));
    EXPECT_FALSE(reg.HasKey(hive, kUninstallKeyPath));
    // A second delete reports the missing key, which the caller is left to judge.
    EXPECT_TRUE(IsKind(DeleteUninstallRegistry(l, ops), ErrorKind::kNotExist));
  }
}

TEST_F(ShellRegistrationTest, UninstallEntryFailures) {
  const InstallLayout l = Layout("user");  // its install folder does not exist
  FakeRegistry reg;
  ShellOps ops;
  ops.create_key = reg.CreateFunc();
  // With no install folder the size is unknown, so `EstimatedSize` is left out and the write still
  // succeeds.
  ASSERT_FALSE(WriteUninstallRegistry(l, ops));
  EXPECT_FALSE(reg.GetValue(RegistryHive::kCurrentUser, kUninstallKeyPath, "EstimatedSize"))
      << "no size without a folder to measure";
  EXPECT_FALSE(InstalledSizeKB(l.InstallDir).ok());

  // Only the "NoRepair" write fails; the strings and "NoModify" before it are written first.
  reg.Fail("write", Error::New("Access is denied."), "NoRepair");
  EXPECT_EQ(WriteUninstallRegistry(l, ops).message(),
            "write uninstall registry value NoRepair: Access is denied.");
  // A failed key creation stops before any value is written.
  reg.Fail("create", Error::New("Access is denied."));
  EXPECT_EQ(WriteUninstallRegistry(l, ops).message(),
            "create uninstall registry key: Access is denied.");
}

TEST_F(ShellRegistrationTest, Launches) {
  const InstallLayout l = Layout("user");
  const std::string app = nativepath::Join(l.InstallDir, "tavrune-agent-app.exe");
  // Each case sets the elevation and the desktop start's failure, and lists the recorded starts,
  // the log lines and the expected error message.
  struct Case {
    const char* name;
    bool elevated;
    Error desktop_error;
    List journal;
    List log;
    std::string error;
  } cases[] = {
      {"unelevated",
       false,
       {},
       {"detached " + app + " --run-agent --config " + l.ConfigPath},
       {},
       ""},
      {"elevated", true, {}, {"desktop " + app + " --run-agent --config " + l.ConfigPath}, {}, ""},
      {"elevated without a shell",
       true,
       Error::New("no desktop shell is running", ErrorKind::kUnavailable),
       {"desktop " + app + " --run-agent --config " + l.ConfigPath},
       {"Not starting the per-user agent: no desktop shell is running"},
       ""},
      {"elevated, another user's shell",
       true,
       Error::New("the desktop shell runs as another user", ErrorKind::kUnavailable),
       {"desktop " + app + " --run-agent --config " + l.ConfigPath},
       {"Not starting the per-user agent: the desktop shell runs as another user"},
       ""},
      {"elevated, start fails",
       true,
       Error::New("start x: Access is denied."),
       {"desktop " + app + " --run-agent --config " + l.ConfigPath},
       {},
       "start x: Access is denied."},
  };
  // Fresh hooks per case; `record` also checks that every start runs in the install folder.
  for (const Case& c : cases) {
    List journal, log;
    ShellOps ops;
    ops.elevated = [&] { return c.elevated; };
    auto record = [&](const char* how, const std::string& program, const List& args,
                      const std::string& dir) {
      EXPECT_EQ(dir, l.InstallDir) << c.name;
      std::string line = std::string(how) + " " + program;
      for (const std::string& a : args) line += " " + a;
      journal.push_back(line);
    };
    ops.start_detached = [&](const std::string& p, const List& a, const std::string& d) {
      record("detached", p, a, d);
      return Error();
    };
    ops.start_as_desktop_user = [&](const std::string& p, const List& a,
                                    const std::string& d) -> Result<int> {
      record("desktop", p, a, d);
      if (c.desktop_error) return c.desktop_error;
      // A success value that `Launch` does not look at.
      return 42;
    };
    ops.log = [&](std::string_view line) { log.emplace_back(line); };
    Error err = LaunchUserRunner(l, ops);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.name;
    EXPECT_EQ(journal, c.journal) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
  }

  List journal;
  ShellOps ops;
  // Not elevated, so the dashboard starts detached, and the start's failure is returned without
  // extra wrapping.
  ops.elevated = [] { return false; };
  ops.start_detached = [&](const std::string& p, const List& a, const std::string&) {
    journal.push_back(p + " " + a.at(0) + " " + a.at(1));
    return Error::New("The system cannot find the file specified.");
  };
  EXPECT_EQ(LaunchDashboard(l, ops).message(), "The system cannot find the file specified.");
  // Without `hidden`, only `--config` and the path are passed.
  EXPECT_EQ(journal, List{app + " --config " + l.ConfigPath});
}

}  // namespace
}  // namespace tavrune::setup
