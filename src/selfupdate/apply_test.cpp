/*
 * Tests the self-update application against a fake controller that serves one fake setup package.
 * It checks the exact argument lists that InstallerCommand and OpenInstaller build, the real
 * DefaultLauncher starting a helper child, and ApplyWithOptions with hooks that replace the
 * verifier, version reader, clock, elevation check and launcher. The ApplyTest fixture resets the
 * process-wide in-flight flag and cooldown records around each test, because they persist between
 * applications in one process. Its launcher records every LaunchSpec and writes a marker file, so
 * a test can see whether any package reached a start. A download gate holds one application
 * mid-download while a second is tried.
 */
#include "selfupdate/apply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/fspath.h"
#include "base/strings.h"
#include "digest/digest.h"
#include "platform/code_trust.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "selfupdate/settings.h"
#include "support/fake_controller.h"
#include "support/selfupdate/publisher_settings.h"
#include "support/signer_chain.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tavrune::selfupdate {
namespace {

using testing::FakeController;
using testing::ScriptedReply;

TEST(InstallerCommandTest, ArgumentTables) {
  // The only accepted msi case is an elevated all-users agent. The log path follows /L*v, the
  // profile becomes an INSTALL_PROFILE property, the flags are the silent ones and the working
  // folder is the package's parent, C:\t.
  Result<LaunchSpec> msi =
      InstallerCommand("C:\\t\\Setup.MSI", "C:\\logs\\u.log", "apm", true, true);
  ASSERT_TRUE(msi.ok());
  EXPECT_TRUE(EndsWith(ToLowerAscii(msi->program), "msiexec.exe"));
  EXPECT_NE(msi->program, "msiexec.exe");  // a full path, never a search
  EXPECT_EQ(msi->args,
            (std::vector<std::string>{"/i", "C:\\t\\Setup.MSI", "/qn", "/norestart", "/L*v",
                                      "C:\\logs\\u.log", "INSTALL_PROFILE=apm"}));
  EXPECT_EQ(msi->creation_flags, 0x8000208u);
  EXPECT_TRUE(msi->hidden);
  EXPECT_EQ(msi->working_dir, "C:\\t");

  // The scope is the installation's, whatever the token says.
  struct Row {
    bool machine;
    bool elevated;
    std::vector<std::string> args;
  };
  // All four machine/elevated pairs: only the machine flag chooses /machine or /user, and with an
  // empty log path and profile no /log or /profile arguments follow /agent-update.
  const Row rows[] = {
      {true, true, {"/machine", "/quiet", "/norestart", "/agent-update"}},
      {true, false, {"/machine", "/quiet", "/norestart", "/agent-update"}},
      {false, true, {"/user", "/quiet", "/norestart", "/agent-update"}},
      {false, false, {"/user", "/quiet", "/norestart", "/agent-update"}},
  };
  for (const Row& row : rows) {
    Result<LaunchSpec> exe =
        InstallerCommand("C:\\t\\Setup.exe", "", "", row.machine, row.elevated);
    ASSERT_TRUE(exe.ok());
    EXPECT_EQ(exe->program, "C:\\t\\Setup.exe");
    EXPECT_EQ(exe->args, row.args) << row.machine << row.elevated;
    EXPECT_EQ(exe->working_dir, "C:\\t");
  }

  // A log path and a profile add "/log <path>" and then "/profile <name>" after /agent-update, in
  // that order.
  Result<LaunchSpec> exe = InstallerCommand("C:\\t\\Setup.exe", "C:\\l.log", "core", false, false);
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe->args, (std::vector<std::string>{"/user", "/quiet", "/norestart", "/agent-update",
                                                 "/log", "C:\\l.log", "/profile", "core"}));

  // Every msi case except machine and elevated together gives kErrMsiNeedsElevation.
  for (auto [machine, elevated] : {std::pair{true, false}, {false, true}, {false, false}}) {
    EXPECT_EQ(InstallerCommand("C:\\t\\Setup.msi", "", "", machine, elevated).error().message(),
              kErrMsiNeedsElevation);
  }
  // Any other ending is refused even for an elevated all-users agent, and the message carries the
  // full path.
  EXPECT_EQ(InstallerCommand("C:\\t\\Setup.zip", "", "", true, true).error().message(),
            "unsupported package type: C:\\t\\Setup.zip");
}

TEST(OpenInstallerTest, BothScopesStartInThePackageFolderAndMsiIsRefused) {
  std::vector<LaunchSpec> started;
  // Records each spec and returns an empty wait, as a start through the elevation prompt would.
  auto launcher = [&](const LaunchSpec& s) -> Result<InstallerWait> {
    started.push_back(s);
    return InstallerWait();
  };
  EXPECT_EQ(OpenInstaller("C:\\t\\Setup.msi", false, launcher).message(),
            "interactive updates require the EXE installer");
  // The test is on the file name's ending: a folder called "t.exe" holding an extensionless file
  // is still refused.
  EXPECT_EQ(OpenInstaller("C:\\t.exe\\Setup", false, launcher).message(),
            "interactive updates require the EXE installer");
  // Refused packages must not reach the launcher at all.
  EXPECT_TRUE(started.empty());
  // The ending is matched case-insensitively, so ".EXE" is accepted; a false Error means success.
  EXPECT_FALSE(OpenInstaller("C:\\t\\Setup.EXE", false, launcher));
  EXPECT_FALSE(OpenInstaller("C:\\t\\Setup.exe", true, launcher));
  ASSERT_EQ(started.size(), 2u);
  // The current-user start is direct, with 0x208, which lacks the no-window flag of the silent
  // start.
  EXPECT_EQ(started[0].args, (std::vector<std::string>{"/user", "/norestart"}));
  EXPECT_EQ(started[0].creation_flags, 0x208u);
  EXPECT_FALSE(started[0].elevation_prompt);
  EXPECT_EQ(started[1].args, (std::vector<std::string>{"/machine", "/norestart"}));
  // The all-users start goes through the elevation prompt instead of a direct start.
  EXPECT_TRUE(started[1].elevation_prompt);
  for (const LaunchSpec& s : started) {
    EXPECT_FALSE(s.hidden);
    EXPECT_EQ(s.working_dir, "C:\\t");
  }
}

// Turns a failed wait into -1, so comparing with a real exit code such as 0 or 7 cannot pass by
// chance.
int CodeOf(const Result<int>& r) {
  return r.ok() ? *r : -1;
}

// The test-child program of this build tree (under Wine through drive Z:).
std::string TestChild() {
  std::string dir = platform::GetEnv("TAVRUNE_TEST_BINARY_DIR").value_or("");
  Result<std::string> self = platform::SelfExecutablePath();
  // A build is taken to be Windows when its own executable ends in ".exe".
  const bool windows = self.ok() && EndsWith(ToLowerAscii(*self), ".exe");
  if (!windows) return dir + "/tests/support/test-child";
  // A Unix-style build folder is mapped onto drive Z: with backslashes, e.g. "/b/x" becomes
  // "Z:\b\x".
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
  for (char& c : dir) {
    if (c == '/') c = '\\';
  }
  return dir + "\\tests\\support\\test-child.exe";
}

// The setup starts in the folder it is given (its package folder), never in
// the agent's own (an install folder the setup must rename), and its end is
// watched.
TEST(DefaultLauncherTest, StartsInTheGivenFolderAndIsWatched) {
  testing::TempDir dir;
  const std::string package_dir = dir.path().string();
  const std::string out = dir.Join("cwd.txt");
  LaunchSpec spec;
  spec.program = TestChild();
  spec.args = {"cwd", out};
  spec.creation_flags = kSilentCreationFlags;
  spec.hidden = true;
  spec.working_dir = package_dir;
  // A real start with the silent flags; the child writes its current directory into cwd.txt, which
  // is read back after the wait returns.
  Result<InstallerWait> wait = DefaultLauncher(spec);
  ASSERT_TRUE(wait.ok()) << wait.error().message();
  ASSERT_TRUE(static_cast<bool>(*wait));
  Result<int> code = (*wait)();
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 0);
  std::error_code ec;
  const std::string cwd = testing::ReadFile(out);
  EXPECT_TRUE(std::filesystem::equivalent(PathFromUtf8(cwd), PathFromUtf8(package_dir), ec))
      << cwd << " is not " << package_dir;
  // The child's folder must also differ from the test's own, which shows the working folder was
  // applied, not inherited.
  EXPECT_FALSE(std::filesystem::equivalent(PathFromUtf8(cwd), std::filesystem::current_path(), ec));

  // The wait returns the child's exit code: "exit 7" must give 7.
  spec.args = {"exit", "7"};
  wait = DefaultLauncher(spec);
  ASSERT_TRUE(wait.ok());
  EXPECT_EQ(CodeOf((*wait)()), 7);

  // A bare program name, not a full path, must fail to start.
  spec.program = "test-child";
  EXPECT_FALSE(DefaultLauncher(spec).ok());
}

// Whether this process holds `path` open. Windows: the file is shared for
// reading only, so nobody may open it for writing or deletion.
bool HeldOpen(const std::string& path) {
#ifdef _WIN32
  // Asks for write and delete access while sharing everything: the open can only fail with a
  // sharing violation when an existing handle shares the file for reading only.
  HANDLE h = CreateFileW(PathFromUtf8(path).c_str(), GENERIC_WRITE | DELETE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  // Any other failure, such as a missing file or denied access, counts as not held.
  return GetLastError() == ERROR_SHARING_VIOLATION;
#else
  std::error_code ec;
  // Elsewhere the canonical path is compared with the target of each descriptor link of this
  // process; a path that cannot be resolved counts as not held.
  const std::filesystem::path want = std::filesystem::canonical(PathFromUtf8(path), ec);
  if (ec) return false;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec) == want) return true;
  }
  return false;
#endif
}

// Only Windows runs the agent's setup packages; elsewhere the reason says how
// to upgrade instead.
TEST(SelfUpdateSupportTest, OnlyWindowsRunsSetupPackages) {
  Result<std::string> self = platform::SelfExecutablePath();
  const bool windows = self.ok() && EndsWith(ToLowerAscii(*self), ".exe");
  Error err = SelfUpdateUnsupported();
  EXPECT_EQ(static_cast<bool>(err), !windows);
  if (err) {
    EXPECT_EQ(err.message(),
              "self-update is not available on Linux: install the new program by hand (see "
              "Running the agent on Linux: Upgrade and roll back)");
  }
  // Forcing the opposite answer flips the result, and nullopt brings back the system's answer.
  SetRunsSetupPackagesForTesting(!windows);
  EXPECT_EQ(static_cast<bool>(SelfUpdateUnsupported()), windows);
  SetRunsSetupPackagesForTesting(std::nullopt);
  EXPECT_EQ(static_cast<bool>(SelfUpdateUnsupported()), !windows);
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The in-flight flag and cooldown records live for the whole process and would otherwise carry
    // over from an earlier test.
    ResetApplyStateForTesting();
    ASSERT_TRUE(fc_.Start().ok());
    fc_.Handle("GET", "/dl/TavruneAgentSetup.exe", [this](const testing::RecordedRequest&) {
      // When the gate is set, the reply waits, polling every 5 ms, until release_download_ is set,
      // which holds an application inside its download.
      if (download_gate_) {
        while (!release_download_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return ScriptedReply::Text(200, kBody);
    });
    Result<client::Client> c = client::Client::New(fc_.base_url(), "", true, "", "");
    ASSERT_TRUE(c.ok());
    client_ = std::make_unique<client::Client>(*c);
    hooks_.temp_root = temp_.path().string();
    // Defaults: every package verifies, the agent counts as elevated, and the clock reads now_,
    // which tests move by hand to cross the one-hour cooldown.
    hooks_.verifier = [](const platform::HeldFile&) { return Error(); };
    hooks_.elevated = [] { return true; };
    hooks_.now = [this] { return now_; };
    hooks_.launcher = [this](const LaunchSpec& s) -> Result<InstallerWait> {
      launches_.push_back(s);
      // Proves which packages reached a start.
      (void)platform::WriteFileInPlace(marker_, "started", 0600);
      // A wait that reports exit code 0 at once.
      return InstallerWait([] { return Result<int>(0); });
    };
    options_.machine_install = true;
    options_.manifest.latest_version = "9.9.9";
    options_.manifest.flavor = "full";
    options_.manifest.file_name = "TavruneAgentSetup.exe";
    // Size and SHA-256 are those of kBody, so the download passes the manifest checks unless a
    // test changes them.
    options_.manifest.file_size = static_cast<int64_t>(std::string(kBody).size());
    options_.manifest.sha256 = digest::Sha256Hex(kBody);
    options_.manifest.download_url = "/dl/TavruneAgentSetup.exe";
    options_.installer_log_path = temp_.Join("update-9.9.9.log");
  }
  void TearDown() override { ResetApplyStateForTesting(); }

  Error Apply(std::string_view running = "1.14.2") {
    // A copy, so the default version reader added below never sticks to the fixture's hooks.
    ApplyHooks hooks = hooks_;
    // The package is what its manifest offers unless a test says otherwise.
    if (!hooks.version_reader) {
      // The version is captured at each call, so a test that changes latest_version before Apply
      // gets a package of that version.
      hooks.version_reader = [v = options_.manifest.latest_version](const platform::HeldFile&) {
        return Result<std::string>(v);
      };
    }
    return ApplyWithOptions(Context::Background(), *client_, running, nullptr, options_, hooks);
  }
  // Counts requests to the package URL, which stays the same even when a test changes the file
  // name.
  size_t Downloads() const { return fc_.RequestsTo("GET", "/dl/TavruneAgentSetup.exe").size(); }
  bool Marker() const { return std::filesystem::exists(marker_); }

  static constexpr char kBody[] = "MZ fake installer";
  FakeController fc_;
  testing::TempDir temp_;
  std::string marker_ = temp_.Join("marker");
  std::unique_ptr<client::Client> client_;
  ApplyHooks hooks_;
  ApplyOptions options_;
  Time now_ = Now();
  std::vector<LaunchSpec> launches_;
  // Atomic because the download reply reads them while the test thread sets them.
  std::atomic<bool> download_gate_{false};
  std::atomic<bool> release_download_{false};
};

TEST_F(ApplyTest, LaunchesTheVerifiedPackageOnce) {
  InstallerLauncher record = hooks_.launcher;
  std::vector<bool> held;
  // Checks, at the moment of the start, that the package file is still held open, then records the
  // start as usual.
  hooks_.launcher = [&](const LaunchSpec& s) {
    held.push_back(HeldOpen(s.program));
    return record(s);
  };
  int watched = 0;
  // Adds 1 for a wait that returns 0 and 100 otherwise, so a total of 1 means launched ran once
  // with a successful wait.
  options_.launched = [&](InstallerWait wait) { watched += CodeOf(wait()) == 0 ? 1 : 100; };
  ASSERT_FALSE(Apply());
  EXPECT_EQ(watched, 1) << "the caller gets the installer's wait";
  ASSERT_EQ(launches_.size(), 1u);
  // Nothing could replace the checked file before the installer started.
  EXPECT_EQ(held, std::vector<bool>{true});
  EXPECT_FALSE(HeldOpen(launches_[0].program)) << "let go once it has started";
  EXPECT_TRUE(EndsWith(launches_[0].program, "TavruneAgentSetup.exe"));
  EXPECT_EQ(launches_[0].args,
            (std::vector<std::string>{"/machine", "/quiet", "/norestart", "/agent-update", "/log",
                                      options_.installer_log_path}));
  EXPECT_EQ(launches_[0].creation_flags, kSilentCreationFlags);
  // The working folder is the downloaded package's own folder.
  EXPECT_EQ(launches_[0].working_dir, PathToUtf8(PathFromUtf8(launches_[0].program).parent_path()));
  // The package stays for the running installer.
  EXPECT_EQ(testing::ReadFile(launches_[0].program), kBody);
}

TEST_F(ApplyTest, SameVersionAndDowngrade) {
  // The same version as the running 1.14.2 ends without error and without any download.
  options_.manifest.latest_version = "1.14.2";
  EXPECT_FALSE(Apply());
  EXPECT_EQ(Downloads(), 0u);
  // With allow_same_version the same version is downloaded and started.
  options_.allow_same_version = true;
  EXPECT_FALSE(Apply());
  EXPECT_EQ(launches_.size(), 1u);

  options_.manifest.latest_version = "1.14.1";
  EXPECT_EQ(Apply().message(), "refusing to downgrade agent from 1.14.2 to 1.14.1");
  // No attempt was recorded for the refused version.
  options_.manifest.latest_version = "1.14.1";
  // From 1.14.0, 1.14.1 is an upgrade, and the empty message shows that no cooldown record blocks
  // it.
  EXPECT_EQ(Apply("1.14.0").message(), "");
}

// A version written another way ("1.15.0.0", "01.15.0") is the same version
// wherever an application compares it: no downgrade, no new cooldown key.
TEST_F(ApplyTest, AVersionSpeltOtherwiseIsTheSameTarget) {
  options_.manifest.latest_version = "1.15.0.0";
  EXPECT_FALSE(Apply("1.15.0"));
  EXPECT_EQ(Downloads(), 0u);
  options_.allow_same_version = true;
  EXPECT_FALSE(Apply("01.15.0"));
  EXPECT_EQ(launches_.size(), 1u);

  // Clears the record of the launch above so that only the failed 9.9.9 attempt stays.
  ResetApplyStateForTesting();
  options_.allow_same_version = false;
  hooks_.verifier = [](const platform::HeldFile&) { return Error::New("bad signature"); };
  options_.manifest.latest_version = "9.9.9";
  EXPECT_EQ(Apply().message(), "package signature verification failed: bad signature");
  // Each spelling of 9.9.9, a leading "v" included, hits the failed attempt's cooldown key and is
  // refused with that attempt's time, while the message keeps the spelling as given.
  for (const char* spelt : {"9.9.9.0", "09.9.9", "v9.9.9"}) {
    options_.manifest.latest_version = spelt;
    EXPECT_EQ(Apply().message(), std::string("installing ") + spelt + " was already attempted at " +
                                     FormatRFC3339(now_) + "; retry after cooldown");
  }
  // Two downloads: the same-version launch and the failed 9.9.9; the refused spellings fetch
  // nothing.
  EXPECT_EQ(Downloads(), 2u);
}

TEST_F(ApplyTest, CooldownPerTargetFlavourAndProfile) {
  hooks_.verifier = [](const platform::HeldFile&) { return Error::New("bad signature"); };
  Error first = Apply();
  EXPECT_EQ(first.message(), "package signature verification failed: bad signature");
  // Thirty minutes later the same target is refused with the first attempt's time and without a
  // second download.
  now_ += std::chrono::minutes(30);
  Error second = Apply();
  EXPECT_EQ(second.message(), "installing 9.9.9 was already attempted at " +
                                  FormatRFC3339(now_ - std::chrono::minutes(30)) +
                                  "; retry after cooldown");
  EXPECT_EQ(Downloads(), 1u);
  options_.install_profile = "apm";  // another key
  EXPECT_EQ(Apply().message(), first.message());
  options_.install_profile.clear();
  options_.skip_cooldown = true;
  EXPECT_EQ(Apply().message(), first.message());
  options_.skip_cooldown = false;
  // The skipped cooldown still recorded its own start.
  now_ += std::chrono::minutes(59);
  EXPECT_NE(Apply().message(), first.message());
  now_ += std::chrono::minutes(2);
  EXPECT_EQ(Apply().message(), first.message());
  // Failed verifications never reach the launcher or write the marker.
  EXPECT_FALSE(Marker());
  EXPECT_TRUE(launches_.empty());
}

// The build's own verifier over what the system says of the file: only the
// package the manifest describes, trusted by the system and signed by the
// configured publisher, starts.
TEST_F(ApplyTest, NoUnverifiedPackageEverStarts) {
  using Name = testing::CertSubject;
  const char kIdentityOID[] = "1.3.6.1.4.1.55555.1.2";
  const Name publisher{"Tavrune Agent Signing", "Tavrune Ltd", "Tallinn", "Harjumaa", "EE"};
  Name other = publisher;
  other.o = "Someone Else";
  // A self-made root signs a leaf for the chosen subject with code-signing usage and the identity
  // OID; chain returns the leaf and the root in DER form.
  testing::Key root_key = testing::NewKey();
  testing::Cert root = testing::MakeCert({"Test Root"}, root_key.get(), nullptr, nullptr, "");
  testing::Key leaf_key = testing::NewKey();
  auto chain = [&](const Name& signer) {
    testing::Cert leaf = testing::MakeCert(signer, leaf_key.get(), root.get(), root_key.get(),
                                           std::string("codeSigning,") + kIdentityOID);
    return std::vector<std::string>{testing::Der(leaf.get()), testing::Der(root.get())};
  };
  // The settings trust this root and publisher; the Restore guard undoes them and the trust source
  // even when an assertion leaves the test early.
  SetSettingsForTesting(
      testing::PublisherSettings(publisher, kIdentityOID, testing::Der(root.get())));
  struct Restore {
    ~Restore() {
      SetSettingsForTesting(std::nullopt);
      platform::SetFileTrustSourceForTesting(nullptr);
    }
  } restore;

  // What the replaced trust source reports: a chain, a not-trusted error or a chain error;
  // kOwnCheck installs no replacement, so the platform's own check runs on the unsigned fake body.
  enum class System { kTrusts, kRefuses, kCannotReadChain, kOwnCheck };
  struct Row {
    const char* name;
    System system;
    Name signer;
    std::string sha256;  // empty: the package's own
    std::string error;   // empty: started
  };
  const Row rows[] = {
      {"the publisher's package", System::kTrusts, publisher, "", ""},
      {"another publisher", System::kTrusts, other, "",
       "package signature verification failed: installer publisher is not trusted: package is "
       "signed by"},
      {"not trusted by the system", System::kRefuses, publisher, "",
       "package signature verification failed: Windows does not trust this installer: revoked"},
      {"an unreadable signer chain", System::kCannotReadChain, publisher, "",
       "package signature verification failed: installer publisher is not trusted: no chain"},
      {"not the manifest's package", System::kTrusts, publisher, std::string(64, 'a'),
       "package checksum mismatch"},
      {"the system's own check of an unsigned file", System::kOwnCheck, publisher, "",
       "package signature verification failed: Windows does not trust this installer: "},
  };
  // A null verifier makes the application use the build's own verifier; skipping the cooldown lets
  // every row try 9.9.9 again.
  hooks_.verifier = nullptr;
  options_.skip_cooldown = true;
  const std::string sha256 = options_.manifest.sha256;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    launches_.clear();
    std::error_code ec;
    std::filesystem::remove(PathFromUtf8(marker_), ec);
    // A row's 64 'a' digits never match kBody, so the checksum check refuses the package.
    options_.manifest.sha256 = row.sha256.empty() ? sha256 : row.sha256;
    if (row.system == System::kOwnCheck) {
      platform::SetFileTrustSourceForTesting(nullptr);
    } else {
      platform::SetFileTrustSourceForTesting([&](const std::string&) {
        platform::FileTrust trust;
        if (row.system == System::kRefuses) trust.not_trusted = Error::New("revoked");
        if (row.system == System::kCannotReadChain) trust.chain_error = Error::New("no chain");
        if (row.system == System::kTrusts) trust.chain = chain(row.signer);
        return trust;
      });
    }
    Error err = Apply();
    if (row.error.empty()) {
      EXPECT_FALSE(err) << err.message();
      ASSERT_EQ(launches_.size(), 1u);
      EXPECT_TRUE(Marker());
      // The folder stays for the running installer; the test takes it away.
      std::error_code ec;
      // A started package keeps its folder, so the next row would otherwise find it in the temp
      // root.
      std::filesystem::remove_all(PathFromUtf8(launches_[0].program).parent_path(), ec);
      continue;
    }
    // A prefix match, since the messages go on with details such as the actual signer.
    EXPECT_EQ(err.message().rfind(row.error, 0), 0u) << err.message();
    EXPECT_TRUE(launches_.empty());
    EXPECT_FALSE(Marker());
    // A refused package leaves no package folder behind in the temp root.
    for (const auto& e : std::filesystem::directory_iterator(temp_.path())) {
      EXPECT_EQ(e.path().filename().string().rfind("tavrune-agent-update-", 0), std::string::npos);
    }
  }
}

// A signed package is only what it says it is when its own version is the
// offered one: an older signed build under a newer manifest never starts.
TEST_F(ApplyTest, APackageOfAnotherVersionNeverStarts) {
  struct Row {
    Result<std::string> version;
    std::string error;  // empty: started
  };
  const Row rows[] = {
      {std::string("9.9.9"), ""},
      {std::string("9.9.9.0"), ""},
      {std::string("1.14.2"), "package version 1.14.2 does not match the offered 9.9.9"},
      {std::string("9.9.10"), "package version 9.9.10 does not match the offered 9.9.9"},
      {Error::New("no fixed file version"), "read package version: no fixed file version"},
  };
  options_.skip_cooldown = true;
  for (const Row& row : rows) {
    launches_.clear();
    hooks_.version_reader = [&row](const platform::HeldFile&) { return row.version; };
    Error err = Apply();
    EXPECT_EQ(err.message(), row.error);
    EXPECT_EQ(launches_.size(), row.error.empty() ? 1u : 0u) << row.error;
    for (const LaunchSpec& l : launches_) {
      std::error_code ec;
      std::filesystem::remove_all(PathFromUtf8(l.program).parent_path(), ec);
    }
    for (const auto& e : std::filesystem::directory_iterator(temp_.path())) {
      EXPECT_EQ(e.path().filename().string().rfind("tavrune-agent-update-", 0), std::string::npos);
    }
  }
}

TEST_F(ApplyTest, AnElevatedCurrentUserAgentUpdatesItsOwnInstallationAndRefusesMsi) {
  // Although the agent is elevated, a current-user installation gets /user.
  options_.machine_install = false;
  ASSERT_TRUE(hooks_.elevated());
  ASSERT_FALSE(Apply());
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].args[0], "/user");

  options_.manifest.file_name = "TavruneAgent.msi";
  options_.manifest.latest_version = "9.9.10";
  // The download count stays at the exe run's 1, so the msi is refused before anything is fetched.
  EXPECT_EQ(Apply().message(), kErrMsiNeedsElevation);
  EXPECT_EQ(Downloads(), 1u);
}

TEST_F(ApplyTest, AFailedLaunchRemovesTheFolder) {
  hooks_.launcher = [](const LaunchSpec&) -> Result<InstallerWait> {
    return Error::New("access denied");
  };
  // The launcher's error comes back wrapped in "launch installer", and the downloaded folder is
  // removed.
  EXPECT_EQ(Apply().message(), "launch installer: access denied");
  for (const auto& e : std::filesystem::directory_iterator(temp_.path())) {
    EXPECT_EQ(e.path().filename().string().rfind("tavrune-agent-update-", 0), std::string::npos);
  }
}

TEST_F(ApplyTest, ASecondApplicationWhileOneRunsIsRefused) {
  download_gate_ = true;
  Error first;
  // The first application blocks inside its download on another thread; the loop waits until the
  // controller has seen a request.
  std::thread t([&] { first = Apply(); });
  while (Downloads() == 0 && fc_.RequestCount() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Another version, so the cooldown record of 9.9.9 is not what refuses the second application.
  options_.manifest.latest_version = "9.9.10";
  EXPECT_EQ(Apply().message(), kErrApplyInProgress);
  // Releasing the download lets the first application finish, and it must still succeed.
  release_download_ = true;
  t.join();
  EXPECT_FALSE(first);
}

}  // namespace
}  // namespace tavrune::selfupdate
