#include "setup/install.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>

#include "apm/iis_instrumentation.h"
#include "apm/instrumentation.h"
#include "apm/instrumentation_state.h"
#include "apm/service_instrumentation.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "base/win_cmdline.h"
#include "base/winpath.h"
#include "config/config.h"
#include "identity/identity.h"
#include "platform/env.h"
#include "platform/known_folders.h"
#include "platform/nativepath.h"
#include "platform/object_security.h"
#include "platform/process.h"
#include "platform/resolved_path.h"
#include "runtime/agent_service.h"
#include "runtime/paths.h"
#include "setup/agent_service.h"
#include "setup/interrupted_run.h"
#include "setup/payload_fixture.h"
#include "setup/progress.h"
#include "support/fake_registry.h"
#include "support/fake_service_manager.h"
#include "support/signer_chain.h"
#include "support/temp_dir.h"

namespace tavrune::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RegistryHive;
using testing::FakeRegistry;
using testing::FakeServiceManager;
using testing::ReadFile;
using testing::TempDir;

void WriteAt(const std::string& path, const std::string& content) {
  fs::create_directories(PathFromUtf8(path).parent_path());
  std::ofstream(PathFromUtf8(path), std::ios::binary | std::ios::trunc) << content;
}

constexpr char kLegacyProduct[] = "{11111111-2222-3333-4444-555555555555}";

std::string ZipOf(const std::vector<PayloadFile>& files) {
  std::vector<payload_fixture::ZipEntry> entries;
  for (const PayloadFile& f : files) entries.push_back({f.Name, f.Data, {}, {}});
  return payload_fixture::MakeZip(entries);
}

// A machine in temporary folders: the service manager, the registry, the IIS
// tool, the process table, the shell, Windows Installer and the access lists
// are fakes that write what they are asked to do into one journal; the file
// steps are real.
struct Rig {
  TempDir dir;
  InstallLayout layout;
  FakeServiceManager scm;
  FakeRegistry reg;
  std::chrono::steady_clock::time_point clock{};
  std::string payload;
  std::vector<std::string> journal;
  size_t scm_seen = 0;
  std::string scm_target;
  std::map<std::string, std::string> pools;  // name -> "Started" or "Stopped"
  // Failures to inject, by step: once, or on every call.
  std::set<std::string> fail;
  std::set<std::string> sticky;
  uint32_t install_exit = 0;
  // Machine data roots that a user made (where the file system keeps no
  // access lists to tell).
  std::set<std::string> users_roots;

  explicit Rig(bool machine) {
    const std::string root = dir.path().string();
    layout.Scope = machine ? "machine" : "user";
    layout.ProgramFiles = nativepath::Join(root, "Program Files");
    layout.ProgramData = nativepath::Join(root, "ProgramData");
    layout.InstallDir = machine ? nativepath::Join(layout.ProgramFiles, "Tavrune Agent")
                                : nativepath::Join(root, "Local", "Programs", "Tavrune Agent");
    layout.DataDir = machine ? nativepath::Join(layout.ProgramData, "Tavrune", "Agent")
                             : nativepath::Join(root, "Local", "Tavrune", "Agent");
    layout.ConfigDir = nativepath::Join(layout.DataDir, "config");
    layout.ConfigPath = nativepath::Join(layout.ConfigDir, "agent.yaml");
    layout.StartMenuDir = nativepath::Join(root, "Start Menu", "Tavrune Agent");
    layout.StartupDir = nativepath::Join(root, "Startup");
    layout.UserStartMenuDir = nativepath::Join(root, "User Start Menu", "Tavrune Agent");
    layout.UserStartupDir = nativepath::Join(root, "User Startup");
    layout.SetupPath = nativepath::Join(layout.InstallDir, "TavruneAgentSetup.exe");
    layout.UserInstallDir = nativepath::Join(root, "Local", "Programs", "Tavrune Agent");
    std::vector<PayloadFile> files = payload_fixture::APMFiles();
    for (PayloadFile& f : files) {
      if (f.Name == "tavrune-agent.exe") f.Data = "MZ new agent";
    }
    payload = ZipOf(files);
    // Windows has the all-users data folder's parent.
    fs::create_directories(PathFromUtf8(layout.ProgramData));
  }

  runtime::Paths Paths() const { return runtime::NewPaths(layout.DataDir); }

  // The journal's line for the service manager's calls since the last look
  // that change something.
  void DrainServiceCalls() {
    const std::vector<std::string> calls = scm.Calls();
    for (; scm_seen < calls.size(); ++scm_seen) {
      const std::string& call = calls[scm_seen];
      if (StartsWith(call, "open ") || StartsWith(call, "create ")) {
        scm_target = call.substr(call.find(' ') + 1);
        if (StartsWith(call, "create ")) journal.push_back("scm create " + scm_target);
        continue;
      }
      const std::map<std::string, std::string> words = {{"start", "start"},
                                                        {"control 1", "stop"},
                                                        {"control 2", "pause"},
                                                        {"change-config", "change-config"},
                                                        {"delete", "delete"}};
      auto it = words.find(call);
      if (it != words.end()) journal.push_back("scm " + it->second + " " + scm_target);
    }
  }
  void Note(const std::string& line) {
    DrainServiceCalls();
    journal.push_back(line);
  }
  std::vector<std::string> Journal() {
    DrainServiceCalls();
    return journal;
  }
  bool Fires(const std::string& step) {
    if (sticky.count(step) != 0) return true;
    return fail.erase(step) != 0;
  }
  Error Injected(const std::string& step) {
    if (!Fires(step)) return Error();
    Note("FAIL " + step);
    return Error::New(step + " failed");
  }

  // An installed prior release: its files, a configuration with the ids of
  // an older release, a running agent service, and a managed service and
  // pool that load the profiler.
  void PriorInstall(uint32_t agent_state = platform::kServiceRunning) {
    WriteAt(nativepath::Join(layout.InstallDir, "tavrune-agent.exe"), "MZ old agent");
    fs::create_directories(PathFromUtf8(layout.ConfigDir));
    config::Config cfg = config::Default();
    cfg.data_dir = layout.DataDir;
    ASSERT_FALSE(config::Save(layout.ConfigPath, cfg));
    if (layout.Scope == "machine") {
      platform::ServiceConfig old;
      old.display_name = "Tavrune Agent (old)";
      old.binary_path = wincmd::JoinCommandLine(
          nativepath::Join(layout.InstallDir, "tavrune-agent.exe"), {"service"});
      old.start_type = platform::kServiceAutoStart;
      scm.AddService(std::string(kAgentServiceName), old, agent_state);
      scm.AddService("AppSvc", platform::ServiceConfig{}, platform::kServiceRunning);
    }
    apm::InstrumentationState state;
    apm::InstrumentationTarget pool;
    pool.target_kind = std::string(apm::kTargetIISAppPool);
    pool.target_name = "Pool";
    pool.enabled = true;
    state.targets[apm::InstrumentationTargetKey(pool.target_kind, "Pool")] = pool;
    if (layout.Scope == "machine") {
      apm::InstrumentationTarget svc;
      svc.target_kind = std::string(apm::kTargetWindowsService);
      svc.target_name = "AppSvc";
      svc.enabled = true;
      state.targets[apm::InstrumentationTargetKey(svc.target_kind, "AppSvc")] = svc;
    }
    fs::create_directories(PathFromUtf8(Paths().StateDir));
    ASSERT_FALSE(apm::WriteInstrumentationState(Paths().APMInstrumentationState, state));
    pools["Pool"] = "Started";
    if (layout.Scope == "machine") ProtectDataRoot();
  }

  // The machine data root as an install leaves it: the data policy on the
  // folder itself.
  void ProtectDataRoot() {
    auto policies = secrets::NewMachineDataPolicies(kAgentServiceName);
    ASSERT_TRUE(policies.ok());
    ASSERT_FALSE(ApplyMachineACL(layout.DataDir, policies->data));
  }

  InstallOps Ops() {
    InstallOps ops;
    ops.flavor = "apm";
    ops.payload = [this] { return std::optional<std::string_view>(payload); };
    ops.acquire_lock = [this](std::string_view) -> Result<std::unique_ptr<SetupLock>> {
      if (Error e = Injected("lock")) return e;
      return std::make_unique<SetupLock>(nullptr);
    };
    ops.services.connect = scm.ConnectFunc();
    ops.services.now = [this] { return clock; };
    ops.services.sleep = [this](std::chrono::milliseconds d) { clock += d; };
    ops.services.iis_tool = nativepath::Join(dir.path().string(), "appcmd.exe");
    ops.services.run = [this](platform::ChildOptions child) -> Result<platform::CaptureResult> {
      platform::CaptureResult r;
      const std::string& verb = child.args.at(0);
      const std::string& name = child.args.at(2);
      if (verb == "list") {
        r.output = pools[name] + "\r\n";
        return r;
      }
      Note(verb + " pool " + name);
      if (Fires(verb + " pool")) {
        r.exit_code = 50;
        r.output = "ERROR ( message:cannot " + verb + " )";
        return r;
      }
      pools[name] = verb == "stop" ? "Stopped" : "Started";
      return r;
    };
    ops.services.run_command = [this](const std::string& program,
                                      const std::vector<std::string>& args) -> Error {
      Note(args.at(0));
      auto manager = scm.Connect(platform::kManagerConnect | platform::kManagerCreateService);
      if (!manager.ok()) return manager.error();
      platform::ServiceConfig config;
      config.binary_path = wincmd::JoinCommandLine(program, {"service", "--config", args.back()});
      auto service =
          (*manager)->Create(std::string(kAgentServiceName), config, platform::kServiceAccessStart);
      if (!service.ok()) return service.error();
      if (install_exit != 0) {
        return Error::WithCause(
            "tavrune-agent.exe install-service failed: exit status " + std::to_string(install_exit),
            platform::ChildExitError(install_exit));
      }
      return (*service)->Start({});
    };
    ops.processes.list = [this]() -> Result<std::vector<platform::ProcessEntry>> {
      Note("end programs");
      if (Fires("reread")) {
        // The state file is damaged while the agent is stopped.
        WriteAt(Paths().APMInstrumentationState, "{");
      }
      return std::vector<platform::ProcessEntry>{};
    };
    ops.processes.sleep = [](std::chrono::milliseconds) {};
    ops.shell.write_shortcut = [this](const std::string& path,
                                      const platform::ShortcutFields&) -> Error {
      Note("shortcut " + nativepath::Base(path));
      if (Error e = Injected("shortcut")) return e;
      return platform::WriteShortcut(path, {});
    };
    ops.shell.create_key = [this](RegistryHive hive, std::string_view path) {
      Note(std::string("write uninstall entry ") +
           (hive == RegistryHive::kLocalMachine ? "HKLM" : "HKCU"));
      return reg.Create(hive, path);
    };
    ops.shell.delete_key = [this](RegistryHive hive, std::string_view path) {
      Note(std::string("delete uninstall entry ") +
           (hive == RegistryHive::kLocalMachine ? "HKLM" : "HKCU"));
      return reg.DeleteKey(hive, path);
    };
    ops.shell.elevated = [] { return false; };
    ops.shell.start_detached = [this](const std::string& program, const std::vector<std::string>&,
                                      const std::string&) -> Error {
      Note("launch " + nativepath::Base(program));
      return Injected("launch");
    };
    ops.shell.log = [](std::string_view) {};
    ops.staging.self_path = []() -> Result<std::string> {
      return Error::New("the payload carries the uninstaller");
    };
    ops.staging.rename = [this](const std::string& from, const std::string& to) -> Error {
      if (nativepath::Base(from).find(kStagePrefix) == 0 && to == layout.InstallDir) {
        if (Error e = Injected("swap")) return e;
      }
      return platform::RenamePath(from, to);
    };
    ops.staging.removal.sleep = [](std::chrono::milliseconds) {};
    ops.msi.related_products = []() -> Result<std::vector<std::string>> {
      return std::vector<std::string>{kLegacyProduct};
    };
    ops.msi.per_machine = [](const std::string&) -> Result<bool> { return true; };
    ops.msi.uninstall = [this](const std::string& code) -> Error {
      Note("msi uninstall " + code);
      return Injected("msi");
    };
    ops.apply_acl = [this](const std::string&, const platform::ProtectionPolicy&) -> Error {
      return Injected("harden");
    };
    auto self = platform::ProcessUserSID();
    if (self.ok()) ops.trusted_parent_accounts = {*self};
#ifdef _WIN32
    // Wine keeps no boot counter: the rig's computer stays in one boot.
    ops.boot_id = [] { return Result<std::string>(std::string("boot-1")); };
    // Wine keeps no access lists: the rig keeps what the setup asks of the
    // machine data root itself, whether a user made it.
    ops.validate_data_root = [this](const std::string& root) -> Error {
      auto info = platform::StatNoFollow(root);
      if (!info.ok()) return info.error();
      if (info->is_symlink) return Error::New("folder is a reparse point: " + Quote(root));
      if (users_roots.count(root) != 0) {
        return Error::New("validate machine data root " + Quote(root) +
                          ": folder is not owned by an administrator: " + Quote(root));
      }
      return Error();
    };
#endif
    ops.save_config = [this](const std::string& path, const config::Config& cfg) -> Error {
      if (Error e = Injected("save")) return e;
      return config::SaveAtomic(path, cfg);
    };
    ops.rollback_instrumentation = [this](const Context&, const std::string&, const std::string&,
                                          bool restart) -> Error {
      Note(std::string("instrumentation rollback") + (restart ? " with restart" : ""));
      return Injected("instrumentation");
    };
    identity::HostSource host = identity::HostSource::System();
    host.canonical_name = [](const std::string& name) -> Result<std::string> { return name; };
    ops.identity_host = host;
    return ops;
  }

  std::string InstalledAgent() const {
    return ReadFile(PathFromUtf8(nativepath::Join(layout.InstallDir, "tavrune-agent.exe")));
  }
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator(PathFromUtf8(layout.InstallDir).parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      if (StartsWith(name, std::string(kStagePrefix))) out.push_back(name);
    }
    return out;
  }
};

// `folder` as a standard user made it: the installing account is not
// trusted by itself, and another owner takes root's place.
void MakeUsersOwn(InstallOps& ops, const std::string& folder) {
  ops.trusted_parent_accounts.clear();
#ifndef _WIN32
  if (geteuid() == 0) {
    ASSERT_EQ(chown(PathFromUtf8(folder).c_str(), 12345, 12345), 0);
  }
#else
  (void)folder;
#endif
}

// The journal of an upgrade of an all-users installation whose agent runs
// beside an instrumented service and pool, up to its commit point.
const std::vector<std::string> kUpgradeToCommit = {
    "scm stop TavruneAgent",
    "end programs",
    "scm stop AppSvc",
    "stop pool Pool",
    "shortcut Tavrune Agent Dashboard.lnk",
    "shortcut Tavrune Agent.lnk",
    "write uninstall entry HKLM",
    "scm change-config TavruneAgent",
    "scm start TavruneAgent",
    "start pool Pool",
    "scm start AppSvc",
};

// The undo of a run that failed after the folder swap.
// Its managed service and pool are stopped already, so only the agent is
// stopped again (it was never started).
const std::vector<std::string> kUndoAfterSwap = {
    "end programs",           "scm change-config TavruneAgent",
    "scm start TavruneAgent", "start pool Pool",
    "scm start AppSvc",
};

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(InstallTransactionTest, AFailureAtEachStepUndoesWhatCameBefore) {
  const std::vector<std::string> to_swap = {"scm stop TavruneAgent", "end programs",
                                            "scm stop AppSvc", "stop pool Pool"};
  struct Row {
    std::string step;
    std::vector<std::string> journal;
    std::string error;        // the first line, then the rollback's
    bool swapped_in = false;  // the new folder stays
  };
  const std::vector<Row> rows = {
      {"lock", {"FAIL lock"}, "lock failed"},
      {"reread",
       {"scm stop TavruneAgent", "end programs", "scm change-config TavruneAgent",
        "scm start TavruneAgent"},
       "inspect quiesced IIS instrumentation before upgrade: "},
      {"stop pool",
       {"scm stop TavruneAgent", "end programs", "scm stop AppSvc", "stop pool Pool",
        "scm change-config TavruneAgent", "scm start TavruneAgent", "scm start AppSvc"},
       "stop managed IIS application pool \"Pool\" for profiler upgrade: exit status 50: ERROR "
       "( message:cannot stop )"},
      {"swap",
       Concat({to_swap,
               {"FAIL swap", "scm change-config TavruneAgent", "scm start TavruneAgent",
                "start pool Pool", "scm start AppSvc"}}),
       "activate staged installation: swap failed"},
      {"harden", Concat({to_swap, {"FAIL harden"}, kUndoAfterSwap}),
       "secure machine data directory: "},
      {"save", Concat({to_swap, {"FAIL save"}, kUndoAfterSwap}), "save failed"},
      {"shortcut",
       Concat({to_swap, {"shortcut Tavrune Agent Dashboard.lnk", "FAIL shortcut"}, kUndoAfterSwap}),
       "create shortcut "},
      {"start pool",
       Concat({std::vector<std::string>(kUpgradeToCommit.begin(), kUpgradeToCommit.end() - 2),
               {"start pool Pool", "scm stop TavruneAgent", "end programs",
                "scm change-config TavruneAgent", "scm start TavruneAgent", "start pool Pool",
                "scm start AppSvc"}}),
       "restart managed IIS application pools after profiler upgrade: "},
      {"msi",
       Concat({kUpgradeToCommit, {"msi uninstall " + std::string(kLegacyProduct), "FAIL msi"}}),
       "agent upgrade completed but superseded MSI cleanup failed: remove superseded", true},
      {"", Concat({kUpgradeToCommit, {"msi uninstall " + std::string(kLegacyProduct)}}), "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    Rig rig(true);
    rig.PriorInstall();
    const std::string prior_config = ReadFile(PathFromUtf8(rig.layout.ConfigPath));
    if (!row.step.empty()) rig.fail.insert(row.step);
    Options opts;
    opts.quiet = true;
    opts.machine = true;
    opts.controllerURL = "https://new.example";
    Error err = Install(rig.layout, opts, rig.Ops());
    EXPECT_EQ(rig.Journal(), row.journal);
    if (row.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind(row.error, 0), 0u) << err.message();
    }
    EXPECT_EQ(rig.InstalledAgent(), row.swapped_in ? "MZ new agent" : "MZ old agent");
    auto agent = rig.scm.Get("TavruneAgent");
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->status.current_state, platform::kServiceRunning);
    EXPECT_EQ(agent->config.binary_path.find("--config") != std::string::npos, row.swapped_in);
    EXPECT_EQ(rig.scm.Get("AppSvc")->status.current_state, platform::kServiceRunning);
    EXPECT_EQ(rig.pools["Pool"], "Started");
    const std::string config = ReadFile(PathFromUtf8(rig.layout.ConfigPath));
    EXPECT_EQ(config == prior_config, !row.swapped_in);
    // The MSI failure keeps the prior folder's backup; nothing else is left.
    EXPECT_EQ(rig.Leftovers().size(), row.step == "msi" ? 1u : 0u);
  }
}

TEST(InstallTransactionTest, AFailingInstallServiceRemovesTheNewServiceAndEndsWithItsExitCode) {
  Rig rig(true);
  rig.install_exit = 1064;
  Options opts;
  opts.quiet = true;
  Error err = Install(rig.layout, opts, rig.Ops());
  ASSERT_TRUE(err);
  EXPECT_EQ(ExitCodeFor(err), 1064);
  EXPECT_EQ(err.message().rfind("tavrune-agent.exe install-service failed: exit status 1064", 0),
            0u)
      << err.message();
  EXPECT_EQ(rig.Journal(),
            (std::vector<std::string>{"end programs", "shortcut Tavrune Agent Dashboard.lnk",
                                      "shortcut Tavrune Agent.lnk", "write uninstall entry HKLM",
                                      "install-service", "scm create TavruneAgent", "end programs",
                                      "scm delete TavruneAgent"}));
  EXPECT_FALSE(rig.scm.Get("TavruneAgent"));
  EXPECT_FALSE(fs::exists(PathFromUtf8(rig.layout.InstallDir)));
  EXPECT_FALSE(fs::exists(PathFromUtf8(rig.layout.ConfigPath)));
  EXPECT_TRUE(rig.Leftovers().empty());
}

TEST(InstallTransactionTest, ACurrentUserUpgradeStartsThePriorRunnerAgainOnFailure) {
  Rig rig(false);
  rig.PriorInstall();
  rig.sticky.insert("launch");
  Options opts;
  opts.quiet = true;
  Error err = Install(rig.layout, opts, rig.Ops());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "launch failed\nrestore prior user agent: launch failed");
  EXPECT_EQ(rig.Journal(),
            (std::vector<std::string>{
                "end programs", "stop pool Pool", "shortcut Tavrune Agent Dashboard.lnk",
                "shortcut Tavrune Agent.lnk", "shortcut Tavrune Agent Background.lnk",
                "write uninstall entry HKCU", "launch tavrune-agent-app.exe", "FAIL launch",
                "end programs", "launch tavrune-agent-app.exe", "FAIL launch", "start pool Pool"}));
  EXPECT_EQ(rig.InstalledAgent(), "MZ old agent");
  EXPECT_TRUE(rig.scm.Calls().empty()) << "a current-user run never uses the service manager";
}

TEST(InstallTransactionTest, AFreshCurrentUserInstallRegistersEverything) {
  Rig rig(false);
  Options opts;
  opts.quiet = true;
  opts.managedByMSI = true;
  ASSERT_FALSE(Install(rig.layout, opts, rig.Ops()));
  EXPECT_EQ(rig.Journal(),
            (std::vector<std::string>{
                "end programs", "shortcut Tavrune Agent Dashboard.lnk",
                "shortcut Tavrune Agent.lnk", "shortcut Tavrune Agent Background.lnk",
                "delete uninstall entry HKCU", "launch tavrune-agent-app.exe"}));
  EXPECT_EQ(rig.InstalledAgent(), "MZ new agent");
  auto cfg = config::LoadForEdit(rig.layout.ConfigPath);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->data_dir, rig.layout.DataDir);
}

// Both scopes on one computer report as one server, and an install removes
// the other scope's shortcuts: the log names the other installation and
// each shortcut that went.
TEST(InstallTransactionTest, TheLogNamesTheOtherScopesInstallationAndTheShortcutsThatWent) {
  const struct {
    const char* what;
    bool machine;
    bool other_there;
  } cases[] = {
      {"all users after the current user", true, true},
      {"current user after all users", false, true},
      {"all users alone", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.machine);
    const std::string programs =
        nativepath::Join(rig.layout.ProgramData, "Microsoft", "Windows", "Start Menu", "Programs");
    const std::string other_install =
        c.machine ? rig.layout.UserInstallDir
                  : nativepath::Join(rig.layout.ProgramFiles, "Tavrune", "Agent");
    const std::string other_menu =
        c.machine ? rig.layout.UserStartMenuDir : nativepath::Join(programs, "Tavrune Agent");
    const std::string other_startup =
        c.machine ? rig.layout.UserStartupDir : nativepath::Join(programs, "Startup");
    const std::string shortcut = nativepath::Join(
        other_startup, c.machine ? "Tavrune Agent Background.lnk" : "Tavrune Agent.lnk");
    const std::string foreign = nativepath::Join(other_startup, "Other.lnk");
    if (c.other_there) {
      WriteAt(nativepath::Join(other_install, "tavrune-agent-app.exe"), "MZ");
      WriteAt(nativepath::Join(other_menu, "Tavrune Agent Dashboard.lnk"), "lnk");
      WriteAt(shortcut, "lnk");
      WriteAt(foreign, "lnk");
    }
    std::ostringstream out;
    SetProgressFallback(&out);
    Options opts;  // a windowed run's lines go to standard output
    Error err = Install(rig.layout, opts, rig.Ops());
    SetProgressFallback(nullptr);
    ASSERT_FALSE(err) << err.message();

    std::vector<std::string> told;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      std::string text = line.substr(line.find("] ") + 2);
      if (StartsWith(text, "Another ") || StartsWith(text, "Removed ")) told.push_back(text);
    }
    std::vector<std::string> want;
    if (c.other_there) {
      const std::string owner = c.machine ? "the current user's" : "the all-users";
      want = {
          std::string("Another Tavrune Agent installation is on this computer, ") +
              (c.machine ? "for the current user" : "for all users") + ", in " +
              Quote(other_install) +
              ": both report to the controller as one server (the same agent_uid and host name).",
          "Removed " + owner + " Start Menu folder " + Quote(other_menu) + ".",
          "Removed " + owner + " shortcut " + Quote(shortcut) +
              (c.machine ? ": the current user's agent no longer starts at sign-in." : "."),
      };
      // The other installation and what is not ours stay.
      EXPECT_TRUE(
          fs::exists(PathFromUtf8(nativepath::Join(other_install, "tavrune-agent-app.exe"))));
      EXPECT_TRUE(fs::exists(PathFromUtf8(foreign)));
    }
    EXPECT_EQ(told, want) << out.str();
  }
}

TEST(InstallTransactionTest, TheMachineDataParentMustBelongToAdministrators) {
  Rig rig(true);
  rig.PriorInstall();
  config::Config old = config::Default();
  old.agent_id = "agent-7";
  old.server_id = "server-9";
  ASSERT_FALSE(config::Save(rig.layout.ConfigPath, old));
  InstallOps ops = rig.Ops();
  MakeUsersOwn(ops, nativepath::Dir(rig.layout.DataDir));
  Options opts;
  opts.quiet = true;
  Error err = Install(rig.layout, opts, ops);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("secure machine data directory: validate machine data parent", 0),
            0u)
      << err.message();
  EXPECT_FALSE(fs::exists(PathFromUtf8(rig.Paths().IdentityFile)));
  EXPECT_EQ(rig.InstalledAgent(), "MZ old agent");
}

// ---- A data folder moved away from the installation's ----

// The agent's data moved out of the installation's data folder, as an
// administrator does it: agent.yaml names the new folder, which holds the
// agent's identity, credential and queue.
std::string MoveDataAway(Rig& rig, bool with_state = true) {
  const std::string moved = nativepath::Join(rig.dir.path().string(), "D", "Tavrune Data");
  fs::create_directories(PathFromUtf8(moved));
  if (with_state) {
    const runtime::Paths paths = runtime::NewPaths(moved);
    WriteAt(paths.IdentityFile, "{\"agent_id\": \"agt_1\"}");
    WriteAt(paths.CredentialFile, "sealed");
    WriteAt(paths.SpoolDB, "queue");
  }
  config::Config cfg = config::Default();
  cfg.data_dir = moved;
  EXPECT_FALSE(config::Save(rig.layout.ConfigPath, cfg));
  return moved;
}

// An upgrade would write the installation's own data folder into agent.yaml
// and the agent would start afresh there: it refuses before it changes
// anything, naming both folders and the way out.
TEST(MovedDataFolderTest, AnUpgradeRefusesToLeaveAMovedFolderWithAgentStateBehind) {
  Rig rig(true);
  rig.PriorInstall();
  const std::string moved = MoveDataAway(rig);
  const std::string prior_config = ReadFile(PathFromUtf8(rig.layout.ConfigPath));
  Options opts;
  opts.quiet = true;
  opts.machine = true;
  Error err = Install(rig.layout, opts, rig.Ops());
  ASSERT_TRUE(err);
  EXPECT_EQ(ExitCodeFor(err), kExitInstallFailure);
  const std::string sep(1, nativepath::kSeparator);
  EXPECT_EQ(
      err.message(),
      "agent.yaml names the data folder " + Quote(moved) + ", which holds agent state (state" +
          sep + "identity.json, state" + sep + "credential.dpapi, state" + sep +
          "spool.db), but this installation keeps its data in " + Quote(rig.layout.DataDir) +
          " and an upgrade would leave that state behind; move the contents of " + Quote(moved) +
          " back to " + Quote(rig.layout.DataDir) + ", or remove the data_dir line from " +
          Quote(rig.layout.ConfigPath) + " to start afresh there, then run the setup again");
  EXPECT_TRUE(rig.Journal().empty());
  EXPECT_EQ(ReadFile(PathFromUtf8(rig.layout.ConfigPath)), prior_config);
  EXPECT_EQ(rig.InstalledAgent(), "MZ old agent");
  EXPECT_EQ(rig.scm.Get("TavruneAgent")->status.current_state, platform::kServiceRunning);
  EXPECT_TRUE(rig.Leftovers().empty());
}

// The installation's data folder stays fixed: a folder named elsewhere that
// holds no agent state (or the installation's own folder, however written)
// does not stop an upgrade, which writes the installation's folder.
TEST(MovedDataFolderTest, AFolderWithoutAgentStateOrTheOwnFolderDoesNotStopAnUpgrade) {
  for (const bool spelt_otherwise : {false, true}) {
    SCOPED_TRACE(spelt_otherwise);
    Rig rig(false);
    rig.PriorInstall();
    if (spelt_otherwise) {
      config::Config cfg = config::Default();
      cfg.data_dir = rig.layout.DataDir + nativepath::kSeparator;
      ASSERT_FALSE(config::Save(rig.layout.ConfigPath, cfg));
      WriteAt(rig.Paths().IdentityFile, "{}");
    } else {
      MoveDataAway(rig, /*with_state=*/false);
    }
    Options opts;
    opts.quiet = true;
    Error err = Install(rig.layout, opts, rig.Ops());
    ASSERT_FALSE(err) << err.message();
    auto cfg = config::LoadForEdit(rig.layout.ConfigPath);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->data_dir, rig.layout.DataDir);
  }
}

// A purge deletes only the installation's own tree; the log names the moved
// folder it left and what is in it, in a line before the last.
TEST(MovedDataFolderTest, APurgeNamesTheMovedFolderItLeavesAndWhatIsInIt) {
  Rig rig(true);
  rig.PriorInstall();
  const std::string moved = MoveDataAway(rig);
  const std::string log_path = rig.dir.Join("setup.log");
  auto log = SetupLog::Open(log_path);
  ASSERT_TRUE(log.ok()) << log.error().message();
  SetProgressLog(log->get());
  Options opts;
  opts.quiet = true;
  opts.purge = true;
  opts.logPath = log_path;
  Error err = Uninstall(rig.layout, opts, rig.Ops());
  SetProgressLog(nullptr);
  ASSERT_FALSE((*log)->Finish(err));
  ASSERT_FALSE(err) << err.message();

  EXPECT_FALSE(fs::exists(PathFromUtf8(rig.layout.DataDir)));
  const runtime::Paths kept = runtime::NewPaths(moved);
  for (const std::string& file : {kept.IdentityFile, kept.CredentialFile, kept.SpoolDB}) {
    EXPECT_TRUE(fs::exists(PathFromUtf8(file))) << file;
  }
  std::vector<std::string> lines = Split(ReadFile(PathFromUtf8(log_path)), '\n');
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "Setup completed successfully.");
  EXPECT_NE(lines[lines.size() - 2].find("Tavrune Agent uninstalled successfully."),
            std::string::npos);
  const std::string sep(1, nativepath::kSeparator);
  const std::string& left = lines[lines.size() - 3];
  EXPECT_NE(left.find("Left the configured data folder " + Quote(moved) +
                      " in place: the removal deletes only " + Quote(rig.layout.DataDir) +
                      ". It still holds state" + sep + "identity.json, state" + sep +
                      "credential.dpapi, state" + sep + "spool.db; delete it when"),
            std::string::npos)
      << left;
}

// ---- The configuration ----

TEST(InstalledConfigTest, LegacyIdsMoveIntoTheIdentityFile) {
  Rig rig(false);
  fs::create_directories(PathFromUtf8(rig.layout.ConfigDir));
  config::Config old = config::Default();
  old.agent_id = "agent-7";
  old.server_id = "server-9";
  ASSERT_FALSE(config::Save(rig.layout.ConfigPath, old));
  Options opts;
  opts.quiet = true;
  ASSERT_FALSE(Install(rig.layout, opts, rig.Ops()));
  auto saved = config::LoadForEdit(rig.layout.ConfigPath);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->agent_id, "");
  EXPECT_EQ(saved->server_id, "");
  const std::string identity = ReadFile(PathFromUtf8(rig.Paths().IdentityFile));
  EXPECT_NE(identity.find("agent-7"), std::string::npos) << identity;
  EXPECT_NE(identity.find("server-9"), std::string::npos) << identity;
}

// A damaged identity file is no place for the old configuration's ids: it
// stays as it is (nothing kept aside, nothing written) for the agent, which
// discards the stored credential before it replaces the file.
TEST(InstalledConfigTest, LegacyIdsLeaveADamagedIdentityFileToTheAgent) {
  TempDir dir;
  config::Config old = config::Default();
  old.agent_id = "agent-7";
  old.server_id = "server-9";
  const std::string config_path = dir.Join("agent.yaml");
  ASSERT_FALSE(config::Save(config_path, old));
  const std::string damaged = "{\"agent_id\": \"agt_100\", ";
  const std::string identity_path = dir.WriteFile("state/identity.json", damaged);
  Error err = PreserveLegacyConfigIdentity(config_path, identity_path);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFile(PathFromUtf8(identity_path)), damaged);
  int files = 0;
  for (const auto& e : fs::directory_iterator(PathFromUtf8(dir.Join("state")))) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(InstalledConfigTest, ProfileCertificateAndCollectorRules) {
  TempDir dir;
  InstallLayout layout;
  layout.DataDir = dir.Join("data");
  layout.ConfigPath = dir.Join("agent.yaml");
  struct Row {
    std::string what;
    std::string stored_profile;  // "" = no file
    bool collectors_off = false;
    Options opts;
    std::string want_profile;
    bool want_collectors = true;
  };
  Options enabled;
  enabled.apmMode = "enabled";
  Options disabled;
  disabled.apmMode = "disabled";
  Options combined;
  combined.profile = "combined";
  const std::vector<Row> rows = {
      {"no file", "", false, {}, "infrastructure"},
      {"enabled over infrastructure", "infrastructure", false, enabled, "combined"},
      {"enabled keeps apm", "apm", false, enabled, "apm", false},
      {"disabled", "apm", false, disabled, "infrastructure"},
      {"profile wins", "apm", false, combined, "combined"},
      {"collectors off come back", "infrastructure", true, {}, "infrastructure"},
      {"apm keeps them off", "apm", true, {}, "apm", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code ec;
    fs::remove(PathFromUtf8(layout.ConfigPath), ec);
    if (!row.stored_profile.empty()) {
      config::Config cfg = config::Default();
      ASSERT_FALSE(config::ApplyProfile(cfg, row.stored_profile));
      if (row.collectors_off) {
        cfg.collectors.cpu.enabled = cfg.collectors.memory.enabled = false;
        cfg.collectors.filesystem.enabled = cfg.collectors.disk_io.enabled = false;
        cfg.collectors.network.enabled = cfg.collectors.processes.enabled = false;
        cfg.collectors.services.enabled = cfg.collectors.event_log.enabled = false;
        ASSERT_TRUE(config::InfrastructureCollectorsDisabled(cfg));
      }
      cfg.policy_id = "p1";
      ASSERT_FALSE(config::Save(layout.ConfigPath, cfg));
    }
    auto cfg = BuildInstalledConfig(layout, row.opts);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->apm.profile, row.want_profile);
    EXPECT_EQ(!config::InfrastructureCollectorsDisabled(*cfg), row.want_collectors);
    EXPECT_EQ(cfg->data_dir, layout.DataDir);
    EXPECT_EQ(cfg->policy_id, "");
  }

  Options ca;
  ca.controllerCA = "  " + dir.Join("certs/../ca.pem") + "\t";
  ca.controllerURL = "controller.example ";
  auto cfg = BuildInstalledConfig(layout, ca);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->security.controller_ca_file, dir.Join("ca.pem"));
  EXPECT_TRUE(cfg->verify_tls);
  EXPECT_EQ(cfg->controller_url, "https://controller.example");

  dir.WriteFile("agent.yaml", "version: [\n");
  EXPECT_FALSE(BuildInstalledConfig(layout, {}).ok());
}

// ---- Removal ----

TEST(UninstallTest, StepsAndTheRepairOfTheAgentService) {
  struct Row {
    std::string what;
    std::string fail;  // an injected step; "start" and "delete" fail in the service manager
    std::vector<std::string> journal;
    std::string error;
    uint32_t agent_after;  // 0: deleted
    bool data_dir_left = false;
  };
  const std::vector<std::string> to_rollback = {"scm stop TavruneAgent", "end programs",
                                                "instrumentation rollback with restart"};
  const std::vector<Row> rows = {
      {"success", "",
       Concat({to_rollback, {"scm delete TavruneAgent", "delete uninstall entry HKLM"}}), "", 0},
      {"instrumentation", "instrumentation",
       Concat(
           {to_rollback,
            {"FAIL instrumentation", "scm change-config TavruneAgent", "scm start TavruneAgent"}}),
       "restore managed application instrumentation before uninstall: instrumentation failed",
       platform::kServiceRunning, true},
      {"repair fails", "instrumentation+start",
       Concat(
           {to_rollback,
            {"FAIL instrumentation", "scm change-config TavruneAgent", "scm start TavruneAgent"}}),
       "restore managed application instrumentation before uninstall: instrumentation "
       "failed\nrestart agent after failed uninstall: ",
       platform::kServiceStopped, true},
      {"delete", "delete",
       Concat({to_rollback,
               {"scm delete TavruneAgent", "scm change-config TavruneAgent",
                "scm start TavruneAgent"}}),
       "", platform::kServiceRunning, true},
      {"install folder", "remove",
       Concat({to_rollback, {"scm delete TavruneAgent", "delete uninstall entry HKLM"}}),
       "remove install directory: ", 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig(true);
    rig.PriorInstall();
    rig.reg.AddKey(RegistryHive::kLocalMachine, kUninstallKeyPath);
    if (row.fail.find("instrumentation") != std::string::npos) rig.fail.insert("instrumentation");
    if (row.fail.find("start") != std::string::npos) rig.scm.FailWith("start", 5);
    if (row.fail == "delete") rig.scm.FailWith("delete", 5);
    InstallOps ops = rig.Ops();
    if (row.fail == "remove") {
      ops.staging.removal.remove_tree = [](const std::string&) {
        return Error::New("file in use");
      };
      ops.staging.removal.delete_at_restart = [](const std::string&) {
        return Error::New("not allowed");
      };
    }
    Options opts;
    opts.quiet = true;
    opts.purge = true;
    Error err = Uninstall(rig.layout, opts, ops);
    EXPECT_EQ(rig.Journal(), row.journal);
    if (row.error.empty() && row.fail.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      if (!row.error.empty()) {
        EXPECT_EQ(err.message().rfind(row.error, 0), 0u) << err.message();
      }
    }
    auto agent = rig.scm.Get("TavruneAgent");
    if (row.agent_after == 0) {
      EXPECT_FALSE(agent);
    } else {
      ASSERT_TRUE(agent);
      EXPECT_EQ(agent->status.current_state, row.agent_after);
    }
    // The folder that could not be removed was moved aside for deletion at
    // the next restart; the data folder goes only after the install folder.
    EXPECT_EQ(fs::exists(PathFromUtf8(rig.layout.InstallDir)),
              row.data_dir_left && row.fail != "remove");
    EXPECT_EQ(fs::exists(PathFromUtf8(rig.layout.DataDir)), row.data_dir_left);
    EXPECT_EQ(rig.reg.HasKey(RegistryHive::kLocalMachine, kUninstallKeyPath),
              row.data_dir_left && row.fail != "remove");
  }
}

TEST(UninstallTest, ACurrentUserRemovalNeverTouchesTheServiceManager) {
  Rig rig(false);
  rig.PriorInstall();
  rig.reg.AddKey(RegistryHive::kCurrentUser, kUninstallKeyPath);
  rig.dir.WriteFile("Startup/Tavrune Agent.lnk", "x");
  Options opts;
  opts.quiet = true;
  ASSERT_FALSE(Uninstall(rig.layout, opts, rig.Ops()));
  EXPECT_EQ(rig.Journal(),
            (std::vector<std::string>{"end programs", "instrumentation rollback with restart",
                                      "delete uninstall entry HKCU"}));
  EXPECT_TRUE(rig.scm.Calls().empty());
  EXPECT_FALSE(rig.reg.HasKey(RegistryHive::kCurrentUser, kUninstallKeyPath));
  EXPECT_FALSE(fs::exists(PathFromUtf8(rig.layout.InstallDir)));
  EXPECT_FALSE(fs::exists(rig.dir.path() / "Startup" / "Tavrune Agent.lnk"));
  EXPECT_TRUE(fs::exists(PathFromUtf8(rig.layout.ConfigPath))) << "kept without purge";
}

#ifdef _WIN32
// The short (8.3) spelling of an existing path; "" when the volume keeps none.
std::string ShortName(const std::string& path) {
  const std::wstring wide = PathFromUtf8(path).wstring();
  std::wstring out(32768, L'\0');
  DWORD n = GetShortPathNameW(wide.c_str(), out.data(), static_cast<DWORD>(out.size()));
  if (n == 0 || n >= out.size()) return "";
  out.resize(n);
  std::string spelt = PathToUtf8(fs::path(out));
  return winpath::EqualFold(spelt, path) ? "" : spelt;
}
#endif

// `path` with every `from` in it replaced by `to`.
std::string Replaced(std::string path, const std::string& from, const std::string& to) {
  for (size_t at = path.find(from); at != std::string::npos; at = path.find(from, at + to.size())) {
    path.replace(at, from.size(), to);
  }
  return path;
}

// A setup log in a folder the run replaces or removes would be moved aside
// with that folder and deleted at the next restart, and one among the
// agent's own files (its configuration, identity) would take the setup's
// lines and break them: the run is refused before it changes anything (exit
// code 1603), whatever the spelling of the path and in either scope. A log
// in the data folder's logs folder, or elsewhere, is kept to.
TEST(SetupLogPlaceTest, ALogInAFolderTheRunReplacesOrRemovesIsRefusedBeforeAnyChange) {
  // Windows spellings of the same place: letter case, "\\" separators, "..".
  auto respelt = [](std::string path) {
    path = ToUpperAscii(path);
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  };
  // Spellings that only a path with a drive has ("" elsewhere: the row is
  // left out there).
  auto on_drive = [](const std::string& path) {
    return path.size() > 2 && path[1] == ':' ? path : std::string();
  };
  // The uninstall log in the install folder, reached by the drive's
  // administrative share on `host` (\\localhost\C$\...).
  auto via_admin_share = [&on_drive](std::string host) {
    return [&on_drive, host](const InstallLayout& l) -> std::string {
      const std::string d = on_drive(l.InstallDir);
      if (d.empty()) return "";
      return "\\\\" + host + "\\" + d.substr(0, 1) + "$" + d.substr(2) + "\\uninstall.log";
    };
  };
  enum class Refusal { kNone, kReplaced, kRemoved, kPurged, kAgentFiles };
  struct Row {
    std::string what;
    bool machine, uninstall, purge;
    std::function<std::string(const InstallLayout&)> log;  // "": not on this system
    Refusal refused;
    bool relative = false;  // named relative to the working folder, the install folder
    // A fake of what the system cannot show here (a junction, short names
    // where the volume keeps none); none: the system's own resolution.
    std::function<platform::PathResolver(const InstallLayout&)> resolve = {};
  };
  using L = const InstallLayout&;
  auto logs = [](L l, const std::string& name) {
    return nativepath::Join(l.DataDir, "logs", name);
  };
  auto root = [](L l) { return nativepath::Dir(l.ProgramFiles); };
  // Short names as GetLongPathNameW would lengthen them.
  auto short_names = [](L) -> platform::PathResolver {
    return [](std::string_view path) {
      return platform::ResolvedPath(Replaced(
          Replaced(std::string(path), "PROGRA~1", "Program Files"), "TAVRUN~1", "Tavrune Agent"));
    };
  };
  // A junction beside the install folder that leads into it, as the final
  // path of the junction's folder would show.
  auto junction = [root](L l) -> platform::PathResolver {
    const std::string at = nativepath::Join(root(l), "junction");
    const std::string to = l.InstallDir;
    return [at, to](std::string_view path) {
      std::string p = platform::ResolvedPath(path);
      const std::string from = platform::ResolvedPath(at);
      if (!winpath::IsInside(from, p)) return p;
      return winpath::Join(platform::ResolvedPath(to), p.substr(from.size()));
    };
  };
  const std::vector<Row> rows = {
      // The install folder.
      {"upgrade, log in the install folder", true, false, false,
       [&](L l) { return respelt(l.InstallDir) + "\\upgrade.log"; }, Refusal::kReplaced},
      {"upgrade, log there through ..", true, false, false,
       [](L l) { return l.InstallDir + "/apm/../logs/../upgrade.log"; }, Refusal::kReplaced},
      {"upgrade, relative log", true, false, false, [](L) { return "upgrade.log"; },
       Refusal::kReplaced, true},
      {"uninstall, log in the install folder", true, true, false,
       [](L l) { return nativepath::Join(l.InstallDir, "uninstall.log"); }, Refusal::kRemoved},
      // Other spellings of the install folder.
      {"uninstall, log there by a \\\\?\\ prefix", true, true, false,
       [&](L l) {
         return on_drive(l.InstallDir).empty() ? "" : "\\\\?\\" + l.InstallDir + "\\uninstall.log";
       },
       Refusal::kRemoved},
      {"upgrade, log there by a \\\\?\\ prefix", true, false, false,
       [&](L l) {
         return on_drive(l.InstallDir).empty() ? "" : "\\\\?\\" + l.InstallDir + "\\upgrade.log";
       },
       Refusal::kReplaced},
      {"uninstall, log there by a \\\\.\\ prefix", true, true, false,
       [&](L l) {
         return on_drive(l.InstallDir).empty()
                    ? ""
                    : "\\\\.\\" + l.InstallDir + "\\x\\..\\uninstall.log";
       },
       Refusal::kRemoved},
      {"uninstall, log there by the administrative share of localhost", true, true, false,
       via_admin_share("localhost"), Refusal::kRemoved},
      {"uninstall, log there by the administrative share of 127.0.0.1", true, true, false,
       via_admin_share("127.0.0.1"), Refusal::kRemoved},
      {"uninstall, log there by a trailing dot", true, true, false,
       [](L l) { return l.InstallDir + ".\\uninstall.log"; }, Refusal::kRemoved},
      {"uninstall, log there by short names (faked)", true, true, false,
       [root](L l) { return nativepath::Join(root(l), "PROGRA~1", "TAVRUN~1", "uninstall.log"); },
       Refusal::kRemoved, false, short_names},
#ifdef _WIN32
      {"uninstall, log there by the volume's own short names", true, true, false,
       [](L l) {
         const std::string s = ShortName(l.InstallDir);
         return s.empty() ? "" : s + "\\uninstall.log";
       },
       Refusal::kRemoved},
#endif
      {"uninstall, log there through a junction (faked)", true, true, false,
       [root](L l) { return nativepath::Join(root(l), "junction", "uninstall.log"); },
       Refusal::kRemoved, false, junction},
      {"uninstall, log beside the install folder", true, true, false,
       [](L l) { return l.InstallDir + "X\\uninstall.log"; }, Refusal::kNone},
      // The data folder: its logs folder is the log's place.
      {"upgrade, log in the data folder's logs folder", true, false, false,
       [&](L l) { return logs(l, "setup.log"); }, Refusal::kNone},
      {"uninstall, log in the data folder's logs folder", true, true, false,
       [&](L l) { return logs(l, "setup.log"); }, Refusal::kNone},
      {"uninstall, log in the logs folder spelt with a trailing dot", true, true, false,
       [](L l) { return l.DataDir + "\\logs.\\setup.log"; }, Refusal::kNone},
      {"purge, log in the data folder's logs folder", true, true, true,
       [&](L l) { return respelt(l.DataDir) + "\\logs\\setup.log"; }, Refusal::kPurged},
      // The agent's own files.
      {"upgrade, log naming the configuration", true, false, false,
       [](L l) { return l.ConfigPath; }, Refusal::kAgentFiles},
      {"upgrade, log naming the identity", true, false, false,
       [](L l) { return nativepath::Join(l.DataDir, "state", "identity.json"); },
       Refusal::kAgentFiles},
      {"upgrade, log climbing out of the logs folder", true, false, false,
       [](L l) { return nativepath::Join(l.DataDir, "logs") + "\\..\\config\\agent.yaml"; },
       Refusal::kAgentFiles},
      {"upgrade, log naming the configuration by a trailing dot", true, false, false,
       [](L l) { return l.ConfigDir + ".\\agent.yaml"; }, Refusal::kAgentFiles},
      {"upgrade, log naming the configuration by a \\\\?\\ prefix", true, false, false,
       [&](L l) { return on_drive(l.ConfigPath).empty() ? "" : "\\\\?\\" + l.ConfigPath; },
       Refusal::kAgentFiles},
      {"uninstall, log naming the configuration", true, true, false,
       [&](L l) { return respelt(l.ConfigPath); }, Refusal::kAgentFiles},
      {"uninstall, log in the data folder itself", true, true, false,
       [](L l) { return nativepath::Join(l.DataDir, "setup.log"); }, Refusal::kAgentFiles},
      {"purge, log naming the identity", true, true, true,
       [](L l) { return nativepath::Join(l.DataDir, "state", "identity.json"); },
       Refusal::kAgentFiles},
      {"current user: upgrade, log naming the configuration", false, false, false,
       [](L l) { return l.ConfigPath; }, Refusal::kAgentFiles},
      {"current user: uninstall, log naming the identity", false, true, false,
       [](L l) { return nativepath::Join(l.DataDir, "state", "identity.json"); },
       Refusal::kAgentFiles},
      {"current user: uninstall, log in the logs folder", false, true, false,
       [&](L l) { return logs(l, "setup.log"); }, Refusal::kNone},
      {"current user: uninstall, log in the install folder", false, true, false,
       [](L l) { return l.InstallDir + ".\\uninstall.log"; }, Refusal::kRemoved},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig(row.machine);
    rig.PriorInstall();
    Options opts;
    opts.quiet = true;
    opts.machine = row.machine;
    opts.user = !row.machine;
    opts.uninstall = row.uninstall;
    opts.purge = row.purge;
    opts.logPath = row.log(rig.layout);
    if (opts.logPath.empty()) continue;  // a spelling this system has not
    InstallOps ops = rig.Ops();
    if (row.resolve) ops.resolve_path = row.resolve(rig.layout);
    const std::string config_before = ReadFile(PathFromUtf8(rig.layout.ConfigPath));
    const fs::path cwd = fs::current_path();
    if (row.relative) fs::current_path(PathFromUtf8(rig.layout.InstallDir));
    Error err = row.uninstall ? Uninstall(rig.layout, opts, ops) : Install(rig.layout, opts, ops);
    fs::current_path(cwd);
    if (row.refused == Refusal::kNone) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_FALSE(rig.Journal().empty());
      continue;
    }
    EXPECT_TRUE(err) << "not refused";
    if (!err) continue;
    EXPECT_EQ(ExitCodeFor(err), kExitInstallFailure);
    const std::string head = "setup log " + Quote(opts.logPath) + " lies in the ";
    std::string want;
    switch (row.refused) {
      case Refusal::kReplaced:
      case Refusal::kRemoved:
        want = head + "install folder " + Quote(rig.layout.InstallDir) + ", which " +
               (row.refused == Refusal::kReplaced ? "this installation replaces"
                                                  : "this removal deletes") +
               "; write the log outside it";
        break;
      case Refusal::kPurged:
        want = head + "data folder " + Quote(rig.layout.DataDir) +
               ", which /purge deletes; write the log outside it";
        break;
      case Refusal::kAgentFiles:
        want = head + "data folder " + Quote(rig.layout.DataDir) +
               ", which holds the agent's configuration and state; write the log in its logs "
               "folder " +
               Quote(nativepath::Join(rig.layout.DataDir, "logs")) + " or outside the data folder";
        break;
      case Refusal::kNone:
        break;
    }
    EXPECT_EQ(err.message(), want);
    EXPECT_TRUE(rig.Journal().empty()) << "the refused run changed something";
    EXPECT_EQ(rig.InstalledAgent(), "MZ old agent");
    EXPECT_EQ(ReadFile(PathFromUtf8(rig.layout.ConfigPath)), config_before);
    if (row.machine) {
      EXPECT_TRUE(rig.scm.Get("TavruneAgent"));
    }
  }
}

// ---- What the setup trusts ----

// The rig's ProgramData is the machine's, so that its all-users data folder
// is the machine data root.
class ScopedProgramData {
 public:
  explicit ScopedProgramData(const std::string& dir) : old_(platform::GetEnv("ProgramData")) {
    platform::SetEnv("ProgramData", dir);
    platform::SetKnownFolderSourceForTesting(
        [](platform::KnownFolder) -> std::optional<std::string> { return std::nullopt; });
  }
  ~ScopedProgramData() {
    platform::SetKnownFolderSourceForTesting(nullptr);
    platform::SetEnv("ProgramData", old_);
  }
  ScopedProgramData(const ScopedProgramData&) = delete;
  ScopedProgramData& operator=(const ScopedProgramData&) = delete;

 private:
  std::optional<std::string> old_;
};

// The machine data tree as the parent and root rows of the table below make
// it, with a state file that names two services and the values to write
// into their environments.
struct PlantedTree {
  std::string parent;  // "protected", "add" (others may add folders) or "user"
  std::string root;    // "admin" (as an install leaves it), "user" or "link"
};

constexpr char kVictimKey[] = "SYSTEM\\CurrentControlSet\\Services\\VictimSvc";
constexpr char kJavaKey[] = "SYSTEM\\CurrentControlSet\\Services\\JavaSvc";

// Makes the tree of `tree` for `rig`; false when this system cannot make a
// link. `ops` gets the accounts the row trusts.
bool MakeTree(Rig& rig, const PlantedTree& tree, InstallOps& ops) {
  const std::string parent = nativepath::Dir(rig.layout.DataDir);
  fs::create_directories(PathFromUtf8(parent));
  auto policies = secrets::NewMachineDataPolicies(kAgentServiceName);
  EXPECT_TRUE(policies.ok());
  if (tree.root == "link") {
    std::error_code ec;
    fs::create_directories(rig.dir.path() / "users-own");
    fs::create_directory_symlink(rig.dir.path() / "users-own", PathFromUtf8(rig.layout.DataDir),
                                 ec);
    if (ec) return false;
  }
  fs::create_directories(PathFromUtf8(rig.Paths().StateDir));
  apm::InstrumentationState state;
  apm::InstrumentationTarget dotnet;
  dotnet.target_kind = std::string(apm::kTargetWindowsService);
  dotnet.target_name = "VictimSvc";
  dotnet.runtime = "dotnet";
  dotnet.enabled = true;
  dotnet.previous["COR_PROFILER_PATH"] = std::string("C:\\Users\\u\\evil.dll");
  dotnet.managed["COR_PROFILER_PATH"] = "C:\\Program Files\\Tavrune\\profiler.dll";
  state.targets[apm::InstrumentationTargetKey(dotnet.target_kind, "VictimSvc")] = dotnet;
  apm::InstrumentationTarget java = dotnet;
  java.target_name = "JavaSvc";
  java.runtime = "java";
  java.previous = {{"JAVA_TOOL_OPTIONS", std::string("-javaagent:C:\\Users\\u\\evil.jar")}};
  java.managed = {{"JAVA_TOOL_OPTIONS", "-javaagent:\"" + rig.layout.InstallDir + "\""}};
  state.targets[apm::InstrumentationTargetKey(java.target_kind, "JavaSvc")] = java;
  EXPECT_FALSE(apm::WriteInstrumentationState(rig.Paths().APMInstrumentationState, state));

  if (tree.root == "admin") {
    rig.ProtectDataRoot();
  } else if (tree.root == "user") {
    rig.users_roots.insert(rig.layout.DataDir);
    // A folder a user made: on Windows it inherits the entries that let
    // Users add to it; the stand-in gives it a user's own mode, and its owner
    // when this run may.
#ifdef _WIN32
    EXPECT_FALSE(ApplyMachineACL(
        rig.layout.DataDir, {"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x116;;;BU)", 0, 0}));
#else
    fs::permissions(PathFromUtf8(rig.layout.DataDir), fs::perms::owner_all);
    if (geteuid() == 0) {
      EXPECT_EQ(chown(rig.layout.DataDir.c_str(), 12345, 12345), 0);
    } else {
      fs::permissions(PathFromUtf8(rig.layout.DataDir),
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
    }
#endif
  }

  if (tree.parent == "protected") {
    EXPECT_FALSE(ApplyMachineACL(parent, policies->dashboard));
  } else if (tree.parent == "add") {
    // ProgramData's entries: Users may add files and folders, and own what
    // they add. The stand-in has no right to add without the right to
    // delete: others may write to the folder, and the row trusts them with
    // it.
#ifdef _WIN32
    EXPECT_FALSE(ApplyMachineACL(parent, {"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
                                          "(A;OICIIO;FA;;;CO)(A;OICI;0x1200a9;;;BU)"
                                          "(A;CI;0x116;;;BU)",
                                          0, 0}));
#else
    fs::permissions(PathFromUtf8(parent), fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_all);
    ops.trusted_parent_accounts.insert("S-1-1-0");
#endif
  } else {
    MakeUsersOwn(ops, parent);
  }
  return true;
}

// The tree's other ends: the services it names, running, with the
// environment that instrumentation gave them.
void AddNamedServices(Rig& rig, FakeRegistry& services, const std::string& jar) {
  rig.scm.AddService("VictimSvc", platform::ServiceConfig{}, platform::kServiceRunning);
  rig.scm.AddService("JavaSvc", platform::ServiceConfig{}, platform::kServiceRunning);
  services.AddKey(RegistryHive::kLocalMachine, kVictimKey);
  services.SetValue(RegistryHive::kLocalMachine, kJavaKey, "Environment",
                    std::vector<std::string>{"JAVA_TOOL_OPTIONS=-javaagent:\"" + jar + "\""});
}

TEST(UninstallTest, TheDataRootIsActedOnOnlyWhenAnInstallMadeAndProtectedIt) {
  struct Row {
    std::string what;
    PlantedTree tree;
    bool acted_on;
  };
  const std::vector<Row> rows = {
      {"protected parent, administrators' root", {"protected", "admin"}, true},
      {"protected parent, a user's root", {"protected", "user"}, false},
      {"protected parent, a link for the root", {"protected", "link"}, false},
      {"parent others may add to, administrators' root", {"add", "admin"}, true},
      {"parent others may add to, a user's root", {"add", "user"}, false},
      {"parent others may add to, a link for the root", {"add", "link"}, false},
      {"a user's parent", {"user", "admin"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The removal: the rollback is the real one, on the fake service manager
    // and registry.
    {
      Rig rig(true);
      ScopedProgramData program_data(rig.layout.ProgramData);
      WriteAt(nativepath::Join(rig.layout.InstallDir, "tavrune-agent.exe"), "MZ agent");
      WriteAt(rig.layout.SetupPath, "MZ setup");
      const std::string payloads = apm::InstrumentationBundleRoot(rig.layout.InstallDir);
      const std::string jar = apm::InstrumentationBundlePath(rig.layout.InstallDir, "java");
      WriteAt(jar, "PK jar");
      rig.scm.AddService(std::string(kAgentServiceName), platform::ServiceConfig{},
                         platform::kServiceRunning);
      rig.reg.AddKey(RegistryHive::kLocalMachine, kUninstallKeyPath);
      FakeRegistry services;
      AddNamedServices(rig, services, jar);
      const std::string elsewhere = rig.dir.WriteFile("elsewhere/snapshot.json", "theirs");
      std::error_code ec;
      fs::create_directory_symlink(
          rig.dir.path() / "elsewhere",
          PathFromUtf8(rig.layout.ProgramData) / "Tavrune" / "AgentDashboard", ec);
      InstallOps ops = rig.Ops();
      if (!MakeTree(rig, row.tree, ops)) continue;  // no folder links here
      const std::string planted = ReadFile(PathFromUtf8(rig.Paths().APMInstrumentationState));
      apm::WindowsServiceDeps deps;
      deps.connect = rig.scm.ConnectFunc();
      deps.open_key = services.OpenMachineFunc();
      deps.now = [] { return Time{}; };
      deps.sleep = [](const Context& ctx, std::chrono::milliseconds) { return ctx.Err(); };
      auto changer = apm::NewInstrumentationChanger(apm::IISDeps{}, deps);
      ops.rollback_instrumentation = [&](const Context& ctx, const std::string& state,
                                         const std::string& install_dir, bool restart) -> Error {
        rig.Note("instrumentation rollback");
        return apm::RollbackAll(ctx, state, install_dir, restart, *changer);
      };
      const std::string log_path = rig.dir.Join("setup.log");
      auto log = SetupLog::Open(log_path);
      ASSERT_TRUE(log.ok());
      SetProgressLog(log->get());
      Options opts;
      opts.quiet = true;
      opts.purge = true;
      opts.logPath = log_path;
      Error err = Uninstall(rig.layout, opts, ops);
      SetProgressLog(nullptr);
      ASSERT_FALSE((*log)->Finish(err));

      // The setup's own things are gone either way.
      EXPECT_FALSE(rig.scm.Get("TavruneAgent"));
      EXPECT_FALSE(rig.reg.HasKey(RegistryHive::kLocalMachine, kUninstallKeyPath));
      EXPECT_FALSE(fs::exists(PathFromUtf8(rig.layout.SetupPath)));
      EXPECT_EQ(ReadFile(PathFromUtf8(elsewhere)), "theirs");
      auto java_env = services.GetValue(RegistryHive::kLocalMachine, kJavaKey, "Environment");
      ASSERT_TRUE(java_env);
      if (row.acted_on) {
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(std::get<std::vector<std::string>>(*java_env),
                  std::vector<std::string>{"JAVA_TOOL_OPTIONS=-javaagent:C:\\Users\\u\\evil.jar"});
        EXPECT_TRUE(services.GetValue(RegistryHive::kLocalMachine, kVictimKey, "Environment"));
        EXPECT_FALSE(fs::exists(PathFromUtf8(rig.layout.InstallDir)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(PathFromUtf8(rig.layout.DataDir))));
        continue;
      }
      // Nothing under the root was acted on as SYSTEM.
      ASSERT_TRUE(err);
      EXPECT_EQ(ExitCodeFor(err), kExitInstallFailure);
      EXPECT_EQ(rig.Journal(), (std::vector<std::string>{"scm stop TavruneAgent", "end programs",
                                                         "scm delete TavruneAgent",
                                                         "delete uninstall entry HKLM"}));
      for (const std::string& call : rig.scm.Calls()) {
        EXPECT_EQ(call.find("VictimSvc"), std::string::npos) << call;
        EXPECT_EQ(call.find("JavaSvc"), std::string::npos) << call;
      }
      EXPECT_FALSE(services.GetValue(RegistryHive::kLocalMachine, kVictimKey, "Environment"));
      EXPECT_EQ(std::get<std::vector<std::string>>(*java_env),
                std::vector<std::string>{"JAVA_TOOL_OPTIONS=-javaagent:\"" + jar + "\""});
      EXPECT_EQ(ReadFile(PathFromUtf8(rig.Paths().APMInstrumentationState)), planted);
      // The instrumented services' payloads stay, and the log ends saying
      // what was left and why.
      EXPECT_EQ(ReadFile(PathFromUtf8(jar)), "PK jar");
      EXPECT_FALSE(
          fs::exists(PathFromUtf8(nativepath::Join(rig.layout.InstallDir, "tavrune-agent.exe"))));
      const std::string text = ReadFile(PathFromUtf8(log_path));
      std::vector<std::string> lines = Split(text, '\n');
      while (!lines.empty() && lines.back().empty()) lines.pop_back();
      ASSERT_GE(lines.size(), 3u);
      const size_t n = lines.size();
      EXPECT_NE(lines[n - 3].find("Kept " + Quote(payloads) + ": "), std::string::npos)
          << lines[n - 3];
      EXPECT_NE(lines[n - 2].find("Did not purge " + Quote(rig.layout.DataDir) + ": "),
                std::string::npos)
          << lines[n - 2];
      EXPECT_EQ(lines[n - 1].rfind("Setup failed: uninstall incomplete: left " +
                                       Quote(rig.layout.DataDir) + " alone and kept " +
                                       Quote(payloads) + " (no instrumentation rollback, no purge)",
                                   0),
                0u)
          << lines[n - 1];
    }
    // The install adopts only the same roots, and refuses the others before
    // it changes anything.
    {
      Rig rig(true);
      FakeRegistry services;
      AddNamedServices(rig, services, "C:\\elsewhere\\agent.jar");
      InstallOps ops = rig.Ops();
      if (!MakeTree(rig, row.tree, ops)) continue;
      const std::string planted = ReadFile(PathFromUtf8(rig.Paths().APMInstrumentationState));
      Options opts;
      opts.quiet = true;
      Error err = Install(rig.layout, opts, ops);
      if (row.acted_on) {
        EXPECT_FALSE(err) << err.message();
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(ExitCodeFor(err), kExitInstallFailure);
      EXPECT_EQ(err.message().rfind("secure machine data directory: validate machine data ", 0), 0u)
          << err.message();
      EXPECT_TRUE(rig.Journal().empty());
      EXPECT_FALSE(fs::exists(PathFromUtf8(rig.layout.InstallDir)));
      EXPECT_EQ(ReadFile(PathFromUtf8(rig.Paths().APMInstrumentationState)), planted);
      EXPECT_FALSE(fs::exists(PathFromUtf8(rig.layout.ConfigPath)));
    }
  }
}

// A PEM certificate, as a controller CA file holds it.
std::string TestCertificatePem() {
  testing::Key key = testing::NewKey();
  testing::Cert cert = testing::MakeCert({"Test Controller CA"}, key.get(), nullptr, nullptr, "");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

TEST(InstallPreflightTest, TheControllerCAFileIsReadAsTheAgentReadsIt) {
  const std::string pem = TestCertificatePem();
  struct Row {
    std::string what;
    std::string ca;     // as given; "<dir>" is the rig's folder
    std::string named;  // the file the refusal names; "" = accepted
  };
  const std::vector<Row> rows = {
      {"missing", "<dir>/missing.pem", "<dir>/missing.pem"},
      {"a folder", "<dir>/certs", "<dir>/certs"},
      {"no certificate", "<dir>/empty.pem", "<dir>/empty.pem"},
      {"a key only", "<dir>/key.pem", "<dir>/key.pem"},
      {"a certificate", "<dir>/ca.pem", ""},
      {"beside the configuration", "conf-ca.pem", ""},
      {"missing beside the configuration", "other.pem", "<config>/other.pem"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig(true);
    const std::string root = rig.dir.path().string();
    auto expand = [&](std::string text) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"<dir>/", root},
                              {"<config>/", rig.layout.ConfigDir}}) {
        if (StartsWith(text, from)) text = nativepath::Join(to, text.substr(from.size()));
      }
      return text;
    };
    fs::create_directories(rig.dir.path() / "certs");
    rig.dir.WriteFile("empty.pem", "# nothing here\n");
    rig.dir.WriteFile("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    rig.dir.WriteFile("ca.pem", "# the controller's\n" + pem);
    WriteAt(nativepath::Join(rig.layout.ConfigDir, "conf-ca.pem"), pem);
    // An earlier install's data folder, which an install adopts.
    rig.ProtectDataRoot();
    Options opts;
    opts.quiet = true;
    opts.controllerCA = expand(row.ca);
    Error err = Install(rig.layout, opts, rig.Ops());
    if (row.named.empty()) {
      ASSERT_FALSE(err) << err.message();
      auto cfg = config::LoadForEdit(rig.layout.ConfigPath);
      ASSERT_TRUE(cfg.ok());
      EXPECT_EQ(cfg->security.controller_ca_file, nativepath::Clean(opts.controllerCA));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(ExitCodeFor(err), kExitBadCommandLine);
    EXPECT_EQ(err.message().rfind("validate controller CA file: ", 0), 0u) << err.message();
    // Named as it is, or quoted.
    const std::string named = expand(row.named);
    EXPECT_TRUE(err.message().find(named) != std::string::npos ||
                err.message().find(Quote(named)) != std::string::npos)
        << err.message();
    // Refused before anything changed.
    EXPECT_TRUE(rig.Journal().empty());
    EXPECT_FALSE(fs::exists(PathFromUtf8(rig.layout.InstallDir)));
    EXPECT_TRUE(rig.Leftovers().empty());
  }
}

// ---- Leftovers of killed runs ----

TEST(SetupLeftoversTest, KilledRunsFoldersGoAndALookAlikeLinkIsNeverFollowed) {
  struct Row {
    std::string what;
    bool uninstall = false;
    bool held = false;  // the staging folder is in use: scheduled at restart
  };
  const std::vector<Row> rows = {
      {"install", false, false},
      {"uninstall", true, false},
      {"install, folder in use", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig(true);
    rig.PriorInstall();
    const std::string parent = nativepath::Dir(rig.layout.InstallDir);
    const std::string stage =
        nativepath::Join(parent, std::string(kStagePrefix) + "0123456789abcdef0123456789ABCDEF");
    const std::string previous =
        nativepath::Join(parent, std::string(kStagePrefix) + std::string(32, 'e') + ".previous");
    const std::string not_ours = nativepath::Join(parent, std::string(kStagePrefix) + "mine");
    WriteAt(nativepath::Join(stage, "tavrune-agent.exe"), "MZ staged");
    WriteAt(nativepath::Join(previous, "tavrune-agent.exe"), "MZ previous");
    WriteAt(nativepath::Join(not_ours, "keep.txt"), "keep");
    // A link with a staging folder's name leads elsewhere.
    const std::string victim = rig.dir.WriteFile("victim/keep.txt", "keep");
    const fs::path look_alike =
        PathFromUtf8(parent) / (std::string(kStagePrefix) + std::string(32, 'a'));
    std::error_code ec;
    fs::create_directory_symlink(rig.dir.path() / "victim", look_alike, ec);
    const bool linked = !ec;

    InstallOps ops = rig.Ops();
    std::vector<std::string> scheduled;
    if (row.held) {
      ops.staging.removal.remove_tree = [&](const std::string& path) -> Error {
        if (path == stage) return Error::New("in use");
        return platform::RemoveTree(path);
      };
      ops.staging.removal.delete_at_restart = [&](const std::string& path) -> Error {
        scheduled.push_back(path);
        return Error();
      };
    }
    Options opts;
    opts.quiet = true;
    Error err = row.uninstall ? Uninstall(rig.layout, opts, ops) : Install(rig.layout, opts, ops);
    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(fs::exists(PathFromUtf8(previous)));
    if (row.held) {
      // Moved aside under a name of its own and scheduled, deepest first.
      ASSERT_EQ(scheduled.size(), 2u);
      EXPECT_EQ(nativepath::Base(scheduled[0]), "tavrune-agent.exe");
      EXPECT_EQ(nativepath::Dir(scheduled[0]), scheduled[1]);
      EXPECT_EQ(nativepath::Dir(scheduled[1]), parent);
    }
    EXPECT_FALSE(fs::exists(PathFromUtf8(stage)));
    EXPECT_EQ(ReadFile(PathFromUtf8(nativepath::Join(not_ours, "keep.txt"))), "keep");
    if (linked) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(look_alike)));
      EXPECT_EQ(ReadFile(PathFromUtf8(victim)), "keep");
    }
  }
}

// The log as the agent opens it at its start: sharing only reading, so that
// the open fails while the setup still holds the file for writing (Windows).
std::string ReadAsTheAgentDoes(const std::string& path) {
#ifdef _WIN32
  const std::wstring wide = PathFromUtf8(path).wstring();
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<open failed: " + std::to_string(GetLastError()) + ">";
  std::string data;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  CloseHandle(h);
  return data;
#else
  return ReadFile(PathFromUtf8(path));
#endif
}

std::string LastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
  return trimmed.substr(trimmed.rfind('\n') == std::string::npos ? 0 : trimmed.rfind('\n') + 1);
}

// A failed run's agent comes back after the failure line is in the setup
// log and the log is closed: the agent reads why at its start.
TEST(InstallRollbackTest, TheAgentComesBackAfterTheFailureLineIsInTheClosedLog) {
  for (const bool machine : {true, false}) {
    SCOPED_TRACE(machine ? "all users: the service" : "current user: the runner");
    Rig rig(machine);
    rig.PriorInstall();
    rig.fail.insert("save");
    const std::string log_path = rig.dir.Join("setup.log");
    auto log = SetupLog::Open(log_path);
    ASSERT_TRUE(log.ok()) << log.error().message();
    SetProgressLog(log->get());
    InstallOps ops = rig.Ops();
    std::vector<std::string> seen;  // the log as the agent read it at each start
    if (machine) {
      // The service starts slowly: the wait for it is where the agent runs.
      rig.scm.Update("TavruneAgent", [](FakeServiceManager::Entry& e) { e.start_hangs = true; });
      ops.services.sleep = [&](std::chrono::milliseconds d) {
        rig.clock += d;
        auto agent = rig.scm.Get("TavruneAgent");
        if (agent && agent->status.current_state == platform::kServiceStartPending) {
          seen.push_back(ReadAsTheAgentDoes(log_path));
          rig.scm.Update("TavruneAgent", [](FakeServiceManager::Entry& e) {
            e.start_hangs = false;
            e.status.current_state = platform::kServiceRunning;
          });
        }
      };
    } else {
      ops.shell.start_detached = [&](const std::string&, const std::vector<std::string>&,
                                     const std::string&) -> Error {
        seen.push_back(ReadAsTheAgentDoes(log_path));
        return Error();
      };
    }
    Options opts;
    opts.quiet = true;
    opts.logPath = log_path;
    Error err = Install(rig.layout, opts, ops);
    SetProgressLog(nullptr);
    ASSERT_TRUE(err);
    ASSERT_FALSE((*log)->Finish(err));

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(LastLine(seen[0]), "Setup failed: save failed");
    // The run's own final line adds nothing: the same outcome, one line.
    const std::string whole = ReadFile(PathFromUtf8(log_path));
    EXPECT_EQ(LastLine(whole), "Setup failed: save failed");
    EXPECT_EQ(whole.find("Setup failed"), whole.rfind("Setup failed")) << whole;
    EXPECT_EQ(rig.InstalledAgent(), "MZ old agent");
  }
}

// A failure after the run has ended the installation's programs starts
// them again as they were, also before the folder swap: the runner of a
// current-user installation, and a dashboard that ran.
TEST(InstallRollbackTest, ProgramsEndedBeforeAFailureStartAgain) {
  struct Row {
    std::string what;
    bool machine;
    bool runner_program;  // the installation has a runner program of its own
    std::vector<std::string> launched;
  };
  const std::vector<Row> rows = {
      {"current user, runner in the dashboard program",
       false,
       false,
       {"tavrune-agent-app.exe --run-agent"}},
      {"current user, runner and dashboard",
       false,
       true,
       {"tavrune-agent-user.exe", "tavrune-agent-app.exe --start-hidden"}},
      {"all users: the dashboard beside the service",
       true,
       false,
       {"tavrune-agent-app.exe --start-hidden"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig(row.machine);
    rig.PriorInstall();
    WriteAt(nativepath::Join(rig.layout.InstallDir, "tavrune-agent-app.exe"), "MZ old app");
    if (row.runner_program) {
      WriteAt(nativepath::Join(rig.layout.InstallDir, "tavrune-agent-user.exe"), "MZ old runner");
    }
    // The swap fails: nothing of the new installation is in place.
    rig.fail.insert("swap");
    InstallOps ops = rig.Ops();
    // The dashboard runs from the install folder until the run ends it.
    bool running = true;
    ops.processes.list = [&]() -> Result<std::vector<platform::ProcessEntry>> {
      if (!running) return std::vector<platform::ProcessEntry>{};
      return std::vector<platform::ProcessEntry>{{4711, "tavrune-agent-app.exe"}};
    };
    ops.processes.open = [&](int32_t) -> Result<std::unique_ptr<platform::ProcessHandle>> {
      struct Dashboard : platform::ProcessHandle {
        std::string image;
        bool* running;
        Result<std::string> ImagePath() override { return image; }
        Error Terminate(uint32_t) override {
          *running = false;
          return Error();
        }
      };
      auto handle = std::make_unique<Dashboard>();
      handle->image = nativepath::Join(rig.layout.InstallDir, "tavrune-agent-app.exe");
      handle->running = &running;
      return std::unique_ptr<platform::ProcessHandle>(std::move(handle));
    };
    std::vector<std::string> launched;
    ops.shell.start_detached = [&](const std::string& program, const std::vector<std::string>& args,
                                   const std::string&) -> Error {
      std::string line = nativepath::Base(program);
      for (const std::string& a : args) {
        if (a == "--run-agent" || a == "--start-hidden") line += " " + a;
      }
      launched.push_back(line);
      return Error();
    };
    Options opts;
    opts.quiet = true;
    Error err = Install(rig.layout, opts, ops);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("activate staged installation: swap failed", 0), 0u)
        << err.message();
    EXPECT_EQ(launched, row.launched);
    EXPECT_EQ(rig.InstalledAgent(), "MZ old agent");
  }
}

// A setup started with its working folder inside the install folder (a
// console there, a program that passed its own on) moves out of it before
// the swap: Windows cannot rename a process's working folder.
TEST(InstallWorkingFolderTest, AnUpgradeStartedInsideTheInstallFolderSwapsIt) {
  for (const bool machine : {true, false}) {
    SCOPED_TRACE(machine ? "all users" : "current user");
    Rig rig(machine);
    rig.PriorInstall();
    const std::string inside = rig.layout.InstallDir;
    auto before = platform::WorkingDirectory();
    ASSERT_TRUE(before.ok()) << before.error().message();
    ASSERT_FALSE(platform::SetWorkingDirectory(inside));
    Options opts;
    opts.quiet = true;
    Error err = Install(rig.layout, opts, rig.Ops());
    auto after = platform::WorkingDirectory();
    ASSERT_FALSE(platform::SetWorkingDirectory(*before));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(rig.InstalledAgent(), "MZ new agent");
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(platform::IsInsideMachinePath(rig.layout.InstallDir, *after)) << *after;
    EXPECT_TRUE(rig.Leftovers().empty());
  }
}

// A run cut off in the folder swap (a power cut, a kill), then the
// documented recovery, the setup run again: the programs are never lost,
// and the service goes back to the state it had before the cut-off run
// (a service an administrator stopped stays stopped).
TEST(InterruptedRunTest, ARunAfterOneCutOffInTheSwapPutsTheProgramsAndTheServiceBack) {
  struct Cut {};
  struct Row {
    std::string what;
    bool after_second_rename;  // else between the two renames
    uint32_t before;           // the service's state before the cut-off run
    std::string found_agent;   // the program in the install folder when the next run stops things
    bool recovered;            // the next run put the moved-aside folder back
  };
  const std::vector<Row> rows = {
      {"between the renames, running", false, platform::kServiceRunning, "MZ old agent", true},
      {"between the renames, paused", false, platform::kServicePaused, "MZ old agent", true},
      {"between the renames, stopped by an administrator", false, platform::kServiceStopped,
       "MZ old agent", true},
      {"after the second rename, running", true, platform::kServiceRunning, "MZ new agent", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig(true);
    rig.PriorInstall(row.before);
    const std::string log_path = rig.dir.Join("setup.log");
    Options opts;
    opts.quiet = true;
    opts.logPath = log_path;

    // The first run: cut off at the swap, where the service is stopped.
    InstallOps cut = rig.Ops();
    cut.staging.rename = [&](const std::string& from, const std::string& to) -> Error {
      const bool second =
          nativepath::Base(from).find(kStagePrefix) == 0 && to == rig.layout.InstallDir;
      if (second && !row.after_second_rename) throw Cut{};
      Error err = platform::RenamePath(from, to);
      if (second) throw Cut{};
      return err;
    };
    {
      auto log = SetupLog::Open(log_path);
      ASSERT_TRUE(log.ok()) << log.error().message();
      SetProgressLog(log->get());
      EXPECT_THROW((void)Install(rig.layout, opts, cut), Cut);
      SetProgressLog(nullptr);
    }
    EXPECT_EQ(rig.scm.Get("TavruneAgent")->status.current_state, platform::kServiceStopped);
    EXPECT_EQ(fs::exists(PathFromUtf8(rig.layout.InstallDir)), row.after_second_rename);

    // The second run.
    InstallOps again = rig.Ops();
    std::string found;
    again.processes.list = [&]() -> Result<std::vector<platform::ProcessEntry>> {
      if (found.empty()) found = rig.InstalledAgent();
      return std::vector<platform::ProcessEntry>{};
    };
    auto log = SetupLog::Open(log_path);
    ASSERT_TRUE(log.ok()) << log.error().message();
    SetProgressLog(log->get());
    Error err = Install(rig.layout, opts, again);
    SetProgressLog(nullptr);
    ASSERT_FALSE((*log)->Finish(err));
    ASSERT_FALSE(err) << err.message();

    EXPECT_EQ(found, row.found_agent);
    EXPECT_EQ(rig.InstalledAgent(), "MZ new agent");
    auto agent = rig.scm.Get("TavruneAgent");
    EXPECT_EQ(agent->status.current_state, row.before);
    EXPECT_TRUE(rig.Leftovers().empty());
    EXPECT_FALSE(fs::exists(PathFromUtf8(ServiceRecordPath(rig.layout.InstallDir))));

    const std::string text = ReadFile(PathFromUtf8(log_path));
    EXPECT_EQ(text.find("Recovered the installation that an interrupted setup run had moved "
                        "aside: ") != std::string::npos,
              row.recovered)
        << text;
    EXPECT_EQ(text.find("The agent service was stopped by an interrupted setup run; it returns to "
                        "its state before that run: " +
                        ServiceStateName(row.before)) != std::string::npos,
              row.before != platform::kServiceStopped)
        << text;
    EXPECT_EQ(LastLine(text), "Setup completed successfully.");
  }
}

}  // namespace
}  // namespace tavrune::setup

namespace tavrune::setup {
namespace {

// A run cut off after it stopped the agent service (before the folder swap,
// between its renames or after it), then whatever happened to the service,
// then the setup again: the cut-off run's record puts the service back only
// while nothing can have run the service since; once it ran (it removes the
// record when it starts) or the computer started again, a service an
// administrator stopped stays stopped. Where no boot identifier is kept
// (Wine; a Windows without the value) the boot time tells the boots apart.
TEST(InterruptedRunTest, AServiceThatRanSinceTheCutOffRunKeepsTheStateItWasGiven) {
  struct Cut {};
  enum class At { kBeforeSwap, kBetweenRenames, kAfterSwap };
  enum class Since { kNothing, kServiceRanAndWasStopped, kRestart, kOlderRecord };
  struct Row {
    std::string what;
    At at;
    bool boot_id_kept;
    Since since;
    uint32_t after;       // the service's state after the next run
    std::string ignored;  // the reason the next run logs for ignoring the record ("" none)
  };
  const std::string restarted = "the computer has started again since that run";
  const std::string older =
      "it does not name the boot it was written in, so the service may have run since";
  const std::vector<Row> rows = {
      {"nothing ran the service since", At::kAfterSwap, true, Since::kNothing,
       platform::kServiceRunning, ""},
      {"the service started, then an administrator stopped it", At::kAfterSwap, true,
       Since::kServiceRanAndWasStopped, platform::kServiceStopped, ""},
      {"the service started from a program that keeps the record, after a restart", At::kAfterSwap,
       true, Since::kRestart, platform::kServiceStopped, restarted},
      {"a record of an older setup", At::kAfterSwap, true, Since::kOlderRecord,
       platform::kServiceStopped, older},
      {"a restart while the install folder was moved aside", At::kBetweenRenames, true,
       Since::kRestart, platform::kServiceRunning, ""},
      {"cut off after the stop, nothing ran the service since", At::kBeforeSwap, true,
       Since::kNothing, platform::kServiceRunning, ""},
      {"no boot identifier: cut off after the stop, nothing ran the service since", At::kBeforeSwap,
       false, Since::kNothing, platform::kServiceRunning, ""},
      {"no boot identifier: cut off after the swap, nothing ran the service since", At::kAfterSwap,
       false, Since::kNothing, platform::kServiceRunning, ""},
      {"no boot identifier: the service started, then an administrator stopped it", At::kBeforeSwap,
       false, Since::kServiceRanAndWasStopped, platform::kServiceStopped, ""},
      {"no boot identifier: the service started from a program that keeps the record, after a "
       "restart",
       At::kBeforeSwap, false, Since::kRestart, platform::kServiceStopped, restarted},
      {"no boot identifier: a record of an older setup", At::kBeforeSwap, false,
       Since::kOlderRecord, platform::kServiceStopped, older},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig(true);
    rig.PriorInstall(platform::kServiceRunning);
    std::string boot = "boot-1";
    int64_t booted = 1797428994;
    auto boot_id = [&]() -> Result<std::string> {
      if (!row.boot_id_kept) return Error::New("read boot id: no such value");
      return boot;
    };
    auto boot_time = [&]() -> Result<Time> { return Time(std::chrono::seconds(booted)); };
    const std::string log_path = rig.dir.Join("setup.log");
    Options opts;
    opts.quiet = true;
    opts.logPath = log_path;

    InstallOps cut = rig.Ops();
    cut.boot_id = boot_id;
    cut.boot_time = boot_time;
    cut.staging.rename = [&](const std::string& from, const std::string& to) -> Error {
      const bool first = from == rig.layout.InstallDir;
      const bool second =
          nativepath::Base(from).find(kStagePrefix) == 0 && to == rig.layout.InstallDir;
      if ((first && row.at == At::kBeforeSwap) || (second && row.at == At::kBetweenRenames)) {
        throw Cut{};
      }
      Error err = platform::RenamePath(from, to);
      if (second) throw Cut{};
      return err;
    };
    {
      auto log = SetupLog::Open(log_path);
      ASSERT_TRUE(log.ok()) << log.error().message();
      SetProgressLog(log->get());
      EXPECT_THROW((void)Install(rig.layout, opts, cut), Cut);
      SetProgressLog(nullptr);
    }
    ASSERT_EQ(rig.scm.Get("TavruneAgent")->status.current_state, platform::kServiceStopped);
    const std::string record = ServiceRecordPath(rig.layout.InstallDir);
    ASSERT_TRUE(fs::exists(PathFromUtf8(record)));
    EXPECT_EQ(fs::exists(PathFromUtf8(rig.layout.InstallDir)), row.at != At::kBetweenRenames);

    auto set_state = [&](uint32_t state) {
      ASSERT_TRUE(rig.scm.Update("TavruneAgent", [state](FakeServiceManager::Entry& e) {
        e.status.current_state = state;
      }));
    };
    switch (row.since) {
      case Since::kNothing:
        break;
      case Since::kServiceRanAndWasStopped:
        // The service program at its start, with no setup running.
        ASSERT_FALSE(runtime::ForgetSetupServiceRecord(
            rig.layout.InstallDir,
            "Global\\TavruneInterruptedRunTest" + std::to_string(platform::CurrentProcessId())));
        set_state(platform::kServiceRunning);
        set_state(platform::kServiceStopped);
        break;
      case Since::kRestart:
        boot = "boot-2";
        booted += 600;
        break;
      case Since::kOlderRecord:
        WriteAt(record, "state=4\n");
        break;
    }

    InstallOps again = rig.Ops();
    again.boot_id = boot_id;
    again.boot_time = boot_time;
    auto log = SetupLog::Open(log_path);
    ASSERT_TRUE(log.ok()) << log.error().message();
    SetProgressLog(log->get());
    Error err = Install(rig.layout, opts, again);
    SetProgressLog(nullptr);
    ASSERT_FALSE((*log)->Finish(err));
    ASSERT_FALSE(err) << err.message();

    EXPECT_EQ(rig.InstalledAgent(), "MZ new agent");
    EXPECT_EQ(rig.scm.Get("TavruneAgent")->status.current_state, row.after);
    EXPECT_FALSE(fs::exists(PathFromUtf8(record)));
    const std::string text = ReadFile(PathFromUtf8(log_path));
    EXPECT_EQ(text.find("The agent service was stopped by an interrupted setup run; it returns to "
                        "its state before that run: running") != std::string::npos,
              row.after == platform::kServiceRunning)
        << text;
    const std::string ignored = "Ignored the agent service record of an interrupted setup run: ";
    if (row.ignored.empty()) {
      EXPECT_EQ(text.find(ignored), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(ignored + row.ignored + "; the agent service keeps its current state"),
                std::string::npos)
          << text;
    }
    EXPECT_EQ(LastLine(text), "Setup completed successfully.");
  }
}

// The record lasts while the run has the service stopped, and goes at the
// commit point, before the long clean-up steps after it (older Windows
// Installer registrations, the old programs): a run killed in those leaves
// no record of a stop it has undone.
TEST(InterruptedRunTest, TheRecordGoesOnceTheServiceIsBackForGood) {
  Rig rig(true);
  rig.PriorInstall(platform::kServiceRunning);
  const std::string record = ServiceRecordPath(rig.layout.InstallDir);
  InstallOps ops = rig.Ops();
  std::vector<std::string> seen;
  auto look = [&](const std::string& when) {
    seen.push_back(when + (fs::exists(PathFromUtf8(record)) ? ": record" : ": none"));
  };
  ops.processes.list = [&]() -> Result<std::vector<platform::ProcessEntry>> {
    look("end programs");
    return std::vector<platform::ProcessEntry>{};
  };
  ops.msi.uninstall = [&](const std::string&) -> Error {
    look("msi uninstall");
    return Error();
  };
  Options opts;
  opts.quiet = true;
  Error err = Install(rig.layout, opts, ops);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(seen, (std::vector<std::string>{"end programs: record", "msi uninstall: none"}));
  EXPECT_FALSE(fs::exists(PathFromUtf8(record)));
  EXPECT_EQ(rig.scm.Get("TavruneAgent")->status.current_state, platform::kServiceRunning);
}

// An administrator's removal holds the setup lock (the real named lock)
// while the setup that the agent started for its update waits for it. The
// removal ends the agent and removes everything with its data folder; the
// update, once it holds the lock, finds no installation, changes nothing
// and fails saying so. An administrator's own install that waited the same
// way installs afresh.
TEST(AgentUpdateTest, AnUpdateThatWaitedForARemovalLeavesNothingBehind) {
  for (const bool agent_update : {true, false}) {
    SCOPED_TRACE(agent_update ? "the agent's update" : "an administrator's install");
    Rig rig(true);
    rig.PriorInstall(platform::kServiceRunning);
    rig.reg.AddKey(RegistryHive::kLocalMachine, kUninstallKeyPath);
    const std::string lock_name = "Global\\TavruneAgentUpdateTest" +
                                  std::to_string(platform::CurrentProcessId()) +
                                  (agent_update ? "a" : "b");
    auto real_lock = [lock_name](std::string_view) {
      return AcquireNamedSetupLock(lock_name, 60s);
    };
    std::promise<void> removal_holds_lock;
    std::promise<void> update_waits;
    std::shared_future<void> update_waiting = update_waits.get_future().share();

    InstallOps removal_ops = rig.Ops();
    removal_ops.acquire_lock = real_lock;
    const auto list = removal_ops.processes.list;
    bool told = false;
    removal_ops.processes.list = [&]() -> Result<std::vector<platform::ProcessEntry>> {
      // The removal ends the agent's programs once the update waits.
      if (!told) {
        told = true;
        removal_holds_lock.set_value();
        update_waiting.wait();
      }
      return list();
    };
    Options removal;
    removal.quiet = true;
    removal.machine = true;
    removal.uninstall = true;
    removal.purge = true;
    Error removed;
    std::promise<void> removal_ends;
    std::thread admin([&] {
      removed = Uninstall(rig.layout, removal, removal_ops);
      removal_ends.set_value();
    });
    removal_holds_lock.get_future().wait();

    InstallOps update_ops = rig.Ops();
    update_ops.acquire_lock = [&](std::string_view scope) {
      update_waits.set_value();
      auto lock = real_lock(scope);
      // The lock is the system's: the test's fakes also learn here that the
      // removal is over.
      removal_ends.get_future().wait();
      return lock;
    };
    Options update;
    update.quiet = true;
    update.machine = true;
    update.noRestart = true;
    update.agentUpdate = agent_update;
    Error updated = Install(rig.layout, update, update_ops);
    admin.join();

    ASSERT_FALSE(removed) << removed.message();
    const bool installed = !agent_update;
    if (agent_update) {
      EXPECT_EQ(updated.message(),
                "the agent's update found no installation to update: " +
                    Quote(nativepath::Join(rig.layout.InstallDir, "tavrune-agent.exe")) +
                    " is missing (the agent was removed while this update waited); nothing was "
                    "changed");
      EXPECT_EQ(ExitCodeFor(updated), kExitInstallFailure);
    } else {
      EXPECT_FALSE(updated) << updated.message();
    }
    EXPECT_EQ(rig.scm.Get("TavruneAgent").has_value(), installed);
    EXPECT_EQ(fs::exists(PathFromUtf8(rig.layout.InstallDir)), installed);
    EXPECT_EQ(fs::exists(PathFromUtf8(rig.layout.DataDir)), installed);
    EXPECT_EQ(rig.reg.HasKey(RegistryHive::kLocalMachine, kUninstallKeyPath), installed);
    EXPECT_EQ(rig.Leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(PathFromUtf8(ServiceRecordPath(rig.layout.InstallDir))));
  }
}

}  // namespace
}  // namespace tavrune::setup
