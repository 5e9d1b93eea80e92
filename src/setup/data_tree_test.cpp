/*
 * Exercises the hardening of the machine data tree and the checks around it. A Journal stands in
 * for the ACL call, so the tests can see the order of the calls and the policy each path gets, and
 * can prove that a refused tree gets no call at all. Other tests apply the real policies and read
 * back owner and access list. They also check how a parent and a root are made and checked against
 * trusted accounts, and how the dashboard snapshot is removed under a ProgramData that points into
 * a temporary folder.
 */
#include "setup/data_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/fspath.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/known_folders.h"
#include "platform/nativepath.h"
#include "platform/object_security.h"
#include "support/temp_dir.h"

namespace tavrune::setup {
namespace {

using testing::ReadFile;
using testing::TempDir;
namespace fs = std::filesystem;

// Each policy's text is its name, so a journal line shows which policy was chosen. The set is
// filled in the order data, secret, dashboard, each with two modes.
secrets::MachineDataPolicies Policies() {
  return {{"DATA", 0700, 0600}, {"SECRET", 0700, 0600}, {"DASHBOARD", 0755, 0644}};
}

// The apply calls in order: "<path relative to the root's parent> <policy>".
struct Journal {
  // Calls are made relative to this folder. The tests pass the root's parent (or the temp folder),
  // so lines read "Agent/...".
  std::string base;
  std::vector<std::string> calls;
  ApplyACLFunc Func() {
    // Always returns no error, so hardening goes on through every entry and the journal holds the
    // full order.
    return [this](const std::string& path, const platform::ProtectionPolicy& p) -> Error {
      fs::path rel = PathFromUtf8(path).lexically_relative(PathFromUtf8(base));
      std::string text = PathToUtf8(rel);
      // Windows separators become '/', so one expected list holds on every platform.
      for (char& c : text) c = c == '\\' ? '/' : c;
      calls.push_back(text + " " + p.sddl);
      return {};
    };
  }
};

class DataTreeTest : public ::testing::Test {
 protected:
  // The root is <temp>/Tavrune/Agent. Write creates the file and its missing folders below it.
  std::string Root() const { return nativepath::Join(dir_.path().string(), "Tavrune", "Agent"); }
  void Write(const std::string& rel) { dir_.WriteFile("Tavrune/Agent/" + rel, "x"); }

  TempDir dir_;
};

// Files are placed at several depths, with credential files that differ only in name and case, to
// pin down both the call order and the secret-by-name choice.
TEST_F(DataTreeTest, DeepestFirstWithSecretsByName) {
  Write("config/agent.yaml");
  Write("state/apm-credential.dpapi");
  Write("state/.apm-credential.DPAPI.new-1f.tmp");
  Write("state/apm-credential.json");
  Write("state/spool/b/batch.db");
  Write("a.log");
  // Based at Tavrune, so each recorded path starts with "Agent/".
  Journal j{nativepath::Join(dir_.path().string(), "Tavrune"), {}};
  ASSERT_FALSE(HardenMachineDataTreeWith(Root(), Policies(), j.Func()));
  // The list runs deepest first, and within one depth in byte order: depth 4 batch.db; depth 3
  // spool/b; depth 2 config/agent.yaml, then state/.apm…, apm-credential.dpapi,
  // apm-credential.json, spool; depth 1 a.log, config, state; then the root. Both names carrying
  // "dpapi" in either case get SECRET, while the .json credential gets DATA.
  EXPECT_EQ(j.calls, (std::vector<std::string>{
                         "Agent/state/spool/b/batch.db DATA",
                         "Agent/state/spool/b DATA",
                         "Agent/config/agent.yaml DATA",
                         "Agent/state/.apm-credential.DPAPI.new-1f.tmp SECRET",
                         "Agent/state/apm-credential.dpapi SECRET",
                         "Agent/state/apm-credential.json DATA",
                         "Agent/state/spool DATA",
                         "Agent/a.log DATA",
                         "Agent/config DATA",
                         "Agent/state DATA",
                         "Agent DATA",
                     }));
}

TEST_F(DataTreeTest, ALinkBelowTheRootRefusesBeforeAnyChange) {
  Write("config/agent.yaml");
  Write("state/x.json");
  fs::create_directories(dir_.path() / "elsewhere");
  std::error_code ec;
  // Making a folder link can fail, for example without the right on Windows. The test is then
  // skipped rather than failed.
  fs::create_directory_symlink(dir_.path() / "elsewhere", PathFromUtf8(Root()) / "state" / "link",
                               ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  Journal j{dir_.path().string(), {}};
  Error err = HardenMachineDataTreeWith(Root(), Policies(), j.Func());
  ASSERT_TRUE(err);
  const std::string link = nativepath::Join(Root(), "state", "link");
  // The error names the cleaned root and the link's own path. The empty journal below shows that
  // the whole tree is walked before the first change.
  EXPECT_EQ(err.message(), "enumerate machine data tree " + Quote(nativepath::Clean(Root())) +
                               ": refusing to apply machine data ACL through reparse point " +
                               Quote(link));
  EXPECT_TRUE(j.calls.empty()) << "nothing changed";

  // A root that is itself a link is refused the same way.
  const std::string root_link = nativepath::Join(dir_.path().string(), "RootLink");
  // Reuses `ec`. Links are known to work by now, so a failure here is a real failure.
  fs::create_directory_symlink(PathFromUtf8(Root()), PathFromUtf8(root_link), ec);
  ASSERT_FALSE(ec);
  err = HardenMachineDataTreeWith(root_link, Policies(), j.Func());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("reparse point " + Quote(root_link)), std::string::npos)
      << err.message();
  EXPECT_TRUE(j.calls.empty());
}

// Every case must fail before any ACL call, so the shared journal stays empty across all of them.
TEST_F(DataTreeTest, RefusedRootsAndPolicies) {
  Journal j{dir_.path().string(), {}};
#ifdef _WIN32
  // The volume root differs by platform; its quoted text is what the message shows.
  const std::string volume = "C:\\";
  const std::string volume_text = "C:\\";
#else
  const std::string volume = "/";
  const std::string volume_text = "/";
#endif
  // Only the leading part of `error` is compared, so a case may end where system text follows.
  struct Case {
    std::string root;
    secrets::MachineDataPolicies policies;
    std::string error;
  } cases[] = {
      {"", Policies(), "machine data path must be absolute: \"\""},
      {"  ", Policies(), "machine data path must be absolute: \"  \""},
      {"data/Agent", Policies(), "machine data path must be absolute: \"data/Agent\""},
      {volume, Policies(), "refusing to harden volume root " + Quote(volume_text)},
      {Root(),
       {{"", 0700, 0600}, {"SECRET", 0700, 0600}, {}},
       "machine data ACL set is incomplete"},
      {Root(),
       {{"DATA", 0700, 0600}, {"SECRET", 0, 0600}, {}},
       "machine data ACL set is incomplete"},
      {Root(), Policies(),
       "enumerate machine data tree " + Quote(nativepath::Clean(Root())) + ": inspect " +
           Quote(nativepath::Clean(Root())) + " before ACL migration: "},
  };
  // The cases, in order: a blank, a space-only and a relative root are not absolute. A volume root
  // is refused. A policy set with an empty text or a zero mode is incomplete. The last root exists
  // nowhere, so inspecting it fails and an OS message follows the prefix.
  for (const Case& c : cases) {
    Error err = HardenMachineDataTreeWith(c.root, c.policies, j.Func());
    ASSERT_TRUE(err) << c.root;
    EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << c.root;
  }
  EXPECT_TRUE(j.calls.empty());
}

// Runs the real hardening for the service, then compares what is on disk with the security
// expected from the same service's policies.
TEST_F(DataTreeTest, AppliesThePoliciesAndThenTheParentAlone) {
  Write("config/agent.yaml");
  Write("state/apm-credential.dpapi");
  dir_.WriteFile("Tavrune/AgentDashboard/snapshot.json", "{}");
  ASSERT_FALSE(HardenMachineDataTree(Root(), kAgentServiceName));
  auto policies = secrets::NewMachineDataPolicies(kAgentServiceName);
  ASSERT_TRUE(policies.ok());
#ifdef _WIN32
  {
    auto root = platform::SecuredObject::Open(Root(), platform::SecuredObject::Access::kInspect);
    ASSERT_TRUE(root.ok());
    auto got = root->ReadSecurity();
    // A Windows file system that keeps no protected access list after hardening cannot show the
    // result. The journal tests still cover order and policy choice.
    if (!got.ok() || !got->dacl_protected) {
      GTEST_SKIP() << "this file system keeps no access lists (Wine); the journal tests cover "
                      "the order and the policies";
    }
  }
#endif
  // Checks the owner, the protected flag and the exact access list against what the policy should
  // produce for a folder or a file.
  auto expect = [&](const std::string& path, const platform::ProtectionPolicy& policy,
                    bool directory) {
    auto obj = platform::SecuredObject::Open(path, platform::SecuredObject::Access::kInspect);
    ASSERT_TRUE(obj.ok()) << path;
    auto got = obj->ReadSecurity();
    auto want = platform::ExpectedSecurity(policy, directory);
    ASSERT_TRUE(got.ok() && want.ok()) << path;
    EXPECT_EQ(got->owner, want->owner) << path;
    EXPECT_TRUE(got->dacl_protected) << path;
    EXPECT_EQ(got->dacl, want->dacl) << path;
  };
  // Root and config file get the data policy, and the credential gets the secret policy.
  expect(Root(), policies->data, true);
  expect(nativepath::Join(Root(), "config", "agent.yaml"), policies->data, false);
  expect(nativepath::Join(Root(), "state", "apm-credential.dpapi"), policies->secret, false);
  // The folder above keeps Users' read access: the dashboard reads its list.
  expect(nativepath::Join(dir_.path().string(), "Tavrune"), policies->dashboard, true);
#ifndef _WIN32
  // The stand-in's modes: the dashboard folder beside the root kept its own.
  EXPECT_EQ(fs::status(PathFromUtf8(Root())).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(
      fs::status(dir_.path() / "Tavrune" / "AgentDashboard").permissions() & fs::perms::others_read,
      fs::perms::others_read);
#endif
}

// The account that stands for the installing user: this process's own, or
// under Linux as root (where root stands for Administrators) another account
// that the folder is handed to.
std::string InstallingUser(const fs::path& folder) {
#ifndef _WIN32
  // When running as root, the folder is handed to uid 12345, and the account string the tests pair
  // with that uid is returned.
  if (geteuid() == 0) {
    EXPECT_EQ(chown(folder.c_str(), 12345, 12345), 0);
    return "S-1-22-1-12345";
  }
#else
  (void)folder;
#endif
  // Otherwise the process's own account is returned. On failure the test is already marked failed,
  // and an empty string comes back.
  auto self = platform::ProcessUserSID();
  EXPECT_TRUE(self.ok());
  return self.ok() ? *self : "";
}

// The parent belongs to the installing user, so it is refused by default and accepted only when
// that account is passed as trusted.
TEST_F(DataTreeTest, TheParentMustBelongToAdministrators) {
  fs::create_directories(dir_.path() / "Tavrune");
  const std::string user = InstallingUser(dir_.path() / "Tavrune");
  Error err = PrepareMachineDataParent(Root(), kAgentServiceName);
  ASSERT_TRUE(err);
  const std::string parent = nativepath::Join(dir_.path().string(), "Tavrune");
  EXPECT_EQ(err.message(), "validate machine data parent " + Quote(parent) +
                               ": folder is not owned by an administrator: " + Quote(parent));
  EXPECT_FALSE(PrepareMachineDataParent(Root(), kAgentServiceName, {user}));
  auto self = platform::ProcessUserSID();
  ASSERT_TRUE(self.ok());

  // A missing parent is made with the data policy, then checked.
  const std::string other = nativepath::Join(dir_.path().string(), "New", "Agent");
  // A missing parent ("New") is created and passes. The root "Agent" below it is not created.
  EXPECT_FALSE(PrepareMachineDataParent(other, kAgentServiceName, {*self}));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "New"));
  EXPECT_FALSE(fs::exists(PathFromUtf8(other))) << "nothing below the parent is made";

  // A file or a link in its place is refused.
  dir_.WriteFile("File/x", "");
  fs::remove(dir_.path() / "File" / "x");
  fs::remove(dir_.path() / "File");
  dir_.WriteFile("File", "x");
  err = PrepareMachineDataParent(nativepath::Join(dir_.path().string(), "File", "Agent"),
                                 kAgentServiceName, {*self});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
  std::error_code ec;
  // A link standing in for the parent is refused, but only where links can be made.
  fs::create_directory_symlink(dir_.path() / "Tavrune", dir_.path() / "Link", ec);
  if (!ec) {
    err = PrepareMachineDataParent(nativepath::Join(dir_.path().string(), "Link", "Agent"),
                                   kAgentServiceName, {*self});
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("reparse point"), std::string::npos) << err.message();
  }
  // A relative root is refused even with a trusted account.
  EXPECT_TRUE(PrepareMachineDataParent("Agent", kAgentServiceName, {*self}));
}

// A missing root is reported as kNotExist. Prepare then makes it, Check accepts it, and a second
// Prepare adopts it.
TEST_F(DataTreeTest, TheRootIsMadeProtectedAndOnlySuchARootPasses) {
  auto self = platform::ProcessUserSID();
  ASSERT_TRUE(self.ok());
  const std::set<std::string> trusted = {*self};
  EXPECT_TRUE(
      IsKind(CheckMachineDataRoot(Root(), kAgentServiceName, trusted), ErrorKind::kNotExist));
  Error err = PrepareMachineDataRoot(Root(), kAgentServiceName, trusted);
#ifdef _WIN32
  // Without protected access lists the new root still inherits, so the test is skipped.
  if (err && err.message().find("inherits from its parent") != std::string::npos) {
    GTEST_SKIP() << "this file system keeps no access lists (Wine)";
  }
#endif
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(CheckMachineDataRoot(Root(), kAgentServiceName, trusted));
  EXPECT_FALSE(PrepareMachineDataRoot(Root(), kAgentServiceName, trusted)) << "adopted again";

  // A root with a wider list (or a user's own) is refused, and so is a link.
#ifdef _WIN32
  ASSERT_FALSE(
      ApplyMachineACL(Root(), {"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)", 0, 0}));
#else
  // Widening the root (Windows: a wider list; Linux: mode 0777) must make both Prepare and Check
  // refuse it.
  fs::permissions(PathFromUtf8(Root()), fs::perms::all);
#endif
  err = PrepareMachineDataRoot(Root(), kAgentServiceName, trusted);
  ASSERT_TRUE(err);
  // `rfind(prefix, 0) == 0` is a starts-with test on the message.
  EXPECT_EQ(err.message().rfind("validate machine data root " + Quote(Root()) + ": ", 0), 0u)
      << err.message();
  EXPECT_TRUE(CheckMachineDataRoot(Root(), kAgentServiceName, trusted));
  // The emptied root is replaced by a folder link. Without link support the test ends here.
  fs::remove(PathFromUtf8(Root()));
  std::error_code ec;
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", PathFromUtf8(Root()), ec);
  if (ec) return;
  err = CheckMachineDataRoot(Root(), kAgentServiceName, trusted);
  EXPECT_NE(err.message().find("reparse point"), std::string::npos) << err.message();
}

// The machine places under a temporary ProgramData.
class SnapshotRemovalTest : public ::testing::Test {
 protected:
  // ProgramData points into the temp folder. The known-folder source answers nothing, so the test
  // can place the machine paths through the variable.
  SnapshotRemovalTest() : old_(platform::GetEnv("ProgramData")) {
    platform::SetEnv("ProgramData", dir_.Join("ProgramData"));
    platform::SetKnownFolderSourceForTesting(
        [](platform::KnownFolder) -> std::optional<std::string> { return std::nullopt; });
  }
  // Restores the known-folder source and the saved variable, so later tests see the real machine
  // places.
  ~SnapshotRemovalTest() override {
    platform::SetKnownFolderSourceForTesting(nullptr);
    platform::SetEnv("ProgramData", old_);
  }
  TempDir dir_;
  std::optional<std::string> old_;
};

// Traces three outcomes. A user data folder removes nothing. A root under ProgramData removes the
// snapshot but keeps a folder that still holds other.txt. With only the snapshot left, the folder
// goes too.
TEST_F(SnapshotRemovalTest, OnlyTheMachineSnapshotAndAnEmptyFolder) {
  const std::string snapshot =
      dir_.WriteFile("ProgramData/Tavrune/AgentDashboard/snapshot.json", "{}");
  const fs::path folder = dir_.path() / "ProgramData" / "Tavrune" / "AgentDashboard";
  // A user's data folder has none.
  const std::string user_data = dir_.Join("Users/u/AppData/Local/Tavrune Agent/data");
  EXPECT_FALSE(RemoveMachineDashboardSnapshot(user_data));
  EXPECT_TRUE(fs::exists(PathFromUtf8(snapshot)));

  const std::string root = dir_.Join("ProgramData/Tavrune/Agent");
  dir_.WriteFile("ProgramData/Tavrune/AgentDashboard/other.txt", "x");
  EXPECT_FALSE(RemoveMachineDashboardSnapshot(root));
  EXPECT_FALSE(fs::exists(PathFromUtf8(snapshot)));
  EXPECT_TRUE(fs::exists(folder)) << "something else lies in it";

  fs::remove(folder / "other.txt");
  dir_.WriteFile("ProgramData/Tavrune/AgentDashboard/snapshot.json", "{}");
  EXPECT_FALSE(RemoveMachineDashboardSnapshot(root));
  EXPECT_FALSE(fs::exists(folder));
  // A second call with nothing left still reports no error.
  EXPECT_FALSE(RemoveMachineDashboardSnapshot(root)) << "nothing left is no failure";
}

// AgentDashboard is planted as a link to a folder holding another snapshot.json. The removal must
// fail with the "not a plain folder" prefix, leave that file's content intact and leave the link
// in place.
TEST_F(SnapshotRemovalTest, NothingIsDeletedThroughAPlantedDashboardLink) {
  const std::string theirs = dir_.WriteFile("elsewhere/snapshot.json", "theirs");
  const fs::path folder = dir_.path() / "ProgramData" / "Tavrune" / "AgentDashboard";
  fs::create_directories(folder.parent_path());
  std::error_code ec;
  fs::create_directory_symlink(dir_.path() / "elsewhere", folder, ec);
  if (ec || !fs::is_symlink(fs::symlink_status(folder))) GTEST_SKIP() << "no folder links here";
  Error err = RemoveMachineDashboardSnapshot(dir_.Join("ProgramData/Tavrune/Agent"));
  EXPECT_TRUE(err);
  EXPECT_EQ(err.message().rfind("machine dashboard directory is not a plain folder: ", 0), 0u)
      << err.message();
  EXPECT_EQ(ReadFile(PathFromUtf8(theirs)), "theirs");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder)));
}

}  // namespace
}  // namespace tavrune::setup
