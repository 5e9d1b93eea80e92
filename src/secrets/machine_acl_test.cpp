/*
 * Tests the machine access-list rules at two levels. Table tests feed hand-built ObjectSecurity
 * descriptors to the internal checks and path recognisers. The DashboardFolderTest fixture runs
 * the public functions on a real folder supplied by MachineTestEnv. The fixture's steps run in a
 * fixed order: prepare the folder, write and protect a temporary snapshot, move it over
 * snapshot.json, and only then compare the stored security with the dashboard file policy to learn
 * whether the file system keeps access lists. POSIX-only tests change modes, owners and links to
 * reach each refusal message.
 */
#include "secrets/machine_acl.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fspath.h"
#include "base/strings.h"
#include "platform/child_process.h"
#include "platform/fs.h"
#include "platform/object_security.h"
#include "secrets/internal.h"
#include "secrets/test_env.h"

namespace tavrune::secrets {
namespace {

namespace fs = std::filesystem;
using platform::AccessEntry;
using platform::ObjectSecurity;

// Shorthand for the inheritance flags: kOICI marks entries inherited by both folders and files, as
// every entry of the policy SDDL texts is, and kIO marks entries that apply only to children.
constexpr uint8_t kOICI = platform::kObjectInheritAce | platform::kContainerInheritAce;
constexpr uint8_t kIO = platform::kInheritOnlyAce;
constexpr uint32_t kFA = internal::kFileAllAccess;
// The read-and-execute mask that the dashboard policy grants local Users, the FRFX of the SDDL
// text.
constexpr uint32_t kFRFX = internal::kFileGenericRead | internal::kFileGenericExecute;

// SIDs are held as strings so they compare directly with the SIDs in AccessEntry; kUser is an
// ordinary account SID that no policy grants.
const std::string kSY(internal::kLocalSystemSID);
const std::string kBA(internal::kAdministratorsSID);
const std::string kBU(internal::kUsersSID);
const std::string kEveryone = "S-1-1-0";
const std::string kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

// On failure this records a test failure and returns an empty string, so the test keeps running
// but every comparison with the service SID then fails.
std::string ServiceSID() {
  auto sid = internal::ServiceSIDString(kServiceName);
  EXPECT_TRUE(sid.ok());
  return sid.ok() ? *sid : "";
}

// Flags default to kOICI, which gives the same entry the system builds from an OICI entry in SDDL.
AccessEntry Allow(std::string sid, uint32_t mask, uint8_t flags = kOICI) {
  return {platform::kAccessAllowedAceType, flags, mask, std::move(sid)};
}

// The second field is always true here; only the "no DACL" case below builds a descriptor with it
// false.
ObjectSecurity Descriptor(std::string owner, bool is_protected, std::vector<AccessEntry> dacl) {
  return {std::move(owner), true, is_protected, std::move(dacl)};
}

// The dashboard policy as the system builds it from its SDDL text.
ObjectSecurity DashboardPolicy() {
  // Entries follow the order of kDashboardSDDL; the "other order" case shows that order does not
  // matter to the check.
  return Descriptor(
      kBA, true, {Allow(kSY, kFA), Allow(kBA, kFA), Allow(ServiceSID(), kFA), Allow(kBU, kFRFX)});
}

// TrustedInstaller has a known per-service SID, so this pins the derivation to a fixed value
// rather than only comparing it with itself.
TEST(ServiceSIDTest, MatchesTheKnownSIDOfAWindowsService) {
  auto sid = internal::ServiceSIDString("TrustedInstaller");
  ASSERT_TRUE(sid.ok());
  EXPECT_EQ(*sid, internal::kTrustedInstallerSID);
}

// Names that differ only in letter case or surrounding whitespace must give one SID. A different
// name must give another SID, which shows the result depends on the name.
TEST(ServiceSIDTest, IgnoresLetterCaseAndSurroundingBlanks) {
  const std::string want = ServiceSID();
  EXPECT_TRUE(want.starts_with("S-1-5-80-")) << want;
  for (const char* name : {"TAVRUNEAGENT", "tavruneagent", "  TavruneAgent\t\n"}) {
    auto sid = internal::ServiceSIDString(name);
    ASSERT_TRUE(sid.ok());
    EXPECT_EQ(*sid, want) << name;
  }
  EXPECT_NE(*internal::ServiceSIDString("TavruneAgent2"), want);
}

// A whitespace-only name counts as empty after trimming, and NewMachineACLSet reports the same
// message for an empty name.
TEST(ServiceSIDTest, EmptyNameFails) {
  auto sid = internal::ServiceSIDString(" \t");
  ASSERT_FALSE(sid.ok());
  EXPECT_EQ(sid.error().message(), "Windows service name is empty");
  auto set = internal::NewMachineACLSet("");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message(), "Windows service name is empty");
}

// In these SDDL texts, O:BA sets the owner, D:P protects the access list from inheritance, and
// each OICI entry is inherited by folders and files. The dashboard text differs from the data text
// only by the FRFX entry for BU, and the secret text equals the data text.
TEST(MachineACLSetTest, PoliciesNameTheServiceSID) {
  const std::string sid = ServiceSID();
  EXPECT_EQ(internal::FormatSDDL(internal::kDashboardSDDL, sid),
            "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + sid + ")(A;OICI;FRFX;;;BU)");
  EXPECT_EQ(internal::FormatSDDL(internal::kDataSDDL, sid),
            "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + sid + ")");
  EXPECT_EQ(internal::kSecretSDDL, internal::kDataSDDL);
  auto set = internal::NewMachineACLSet(kServiceName);
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(set->service_sid, sid);
  EXPECT_EQ(set->dashboard.policy.sddl, internal::FormatSDDL(internal::kDashboardSDDL, sid));
  EXPECT_EQ(set->secret.policy.sddl, internal::FormatSDDL(internal::kSecretSDDL, sid));
#ifdef _WIN32
  // The system's reading of the SDDL texts.
  EXPECT_EQ(set->dashboard.directory, DashboardPolicy());
  EXPECT_EQ(set->dashboard.file, DashboardPolicy());
  // The data policy as read by the system: the same owner and protection, without the Users entry.
  EXPECT_EQ(set->data.directory,
            Descriptor(kBA, true, {Allow(kSY, kFA), Allow(kBA, kFA), Allow(sid, kFA)}));
#else
  // The POSIX stand-in: folders 0755 / files 0644 for the dashboard, 0700 /
  // 0600 for data and secrets.
  EXPECT_EQ(set->dashboard.policy.directory_mode, 0755u);
  EXPECT_EQ(set->dashboard.policy.file_mode, 0644u);
  EXPECT_EQ(set->secret.policy.file_mode, 0600u);
  EXPECT_EQ(set->data.policy.directory_mode, 0700u);
  // The entry counts pin how the POSIX modes are turned into descriptor entries for the dashboard
  // folder and a secret file.
  EXPECT_EQ(set->dashboard.directory.dacl.size(), 3u);
  EXPECT_EQ(set->secret.file.dacl.size(), 1u);
#endif
}

// The check compares the rights each SID ends up with, not the entries. Entry order, one SID's
// rights split over two entries, generic rights and differing inheritance flags all pass. Any
// extra SID or right, even in an inherit-only entry, a missing SID or right, a deny entry, an
// unprotected list, or a wrong or empty owner fails.
TEST(MachineACLTest, ValidationTable) {
  const std::string svc = ServiceSID();
  const struct {
    const char* name;
    ObjectSecurity actual;
    std::string want;  // "" = trusted
  } cases[] = {
      {"same entries", DashboardPolicy(), ""},
      {"other order",
       Descriptor(kBA, true,
                  {Allow(kBU, kFRFX), Allow(svc, kFA), Allow(kBA, kFA), Allow(kSY, kFA)}),
       ""},
      {"one SID split over two entries",
       Descriptor(
           kBA, true,
           {Allow(kSY, kFA), Allow(kBA, kFA), Allow(svc, kFA),
            Allow(kBU, internal::kFileGenericRead), Allow(kBU, internal::kFileGenericExecute, 0)}),
       ""},
      {"generic rights",
       Descriptor(kBA, true,
                  {Allow(kSY, internal::kGenericAll), Allow(kBA, kFA), Allow(svc, kFA),
                   Allow(kBU, internal::kGenericRead | internal::kGenericExecute)}),
       ""},
      {"inheritance flags differ",
       Descriptor(kBA, true,
                  {Allow(kSY, kFA, 0), Allow(kBA, kFA, platform::kInheritedAce), Allow(svc, kFA),
                   Allow(kBU, kFRFX, 0), Allow(kBU, internal::kFileGenericRead, kIO | kOICI)}),
       ""},
      {"Everyone may read too",
       Descriptor(kBA, true,
                  {Allow(kSY, kFA), Allow(kBA, kFA), Allow(svc, kFA), Allow(kBU, kFRFX),
                   Allow(kEveryone, internal::kFileGenericRead)}),
       "DACL does not match the read-only dashboard policy"},
      {"Everyone in an inherit-only entry",
       Descriptor(kBA, true,
                  {Allow(kSY, kFA), Allow(kBA, kFA), Allow(svc, kFA), Allow(kBU, kFRFX),
                   Allow(kEveryone, internal::kFileGenericRead, kIO | kOICI)}),
       "DACL does not match the read-only dashboard policy"},
      {"Users may also write",
       Descriptor(kBA, true,
                  {Allow(kSY, kFA), Allow(kBA, kFA), Allow(svc, kFA), Allow(kBU, kFRFX),
                   Allow(kBU, internal::kFileGenericWrite, kIO | kOICI)}),
       "DACL does not match the read-only dashboard policy"},
      {"no Users entry", Descriptor(kBA, true, {Allow(kSY, kFA), Allow(kBA, kFA), Allow(svc, kFA)}),
       "DACL does not match the read-only dashboard policy"},
      {"service lacks a right",
       Descriptor(
           kBA, true,
           {Allow(kSY, kFA), Allow(kBA, kFA), Allow(svc, kFA & ~0x40000u), Allow(kBU, kFRFX)}),
       "DACL does not match the read-only dashboard policy"},
      {"deny entry",
       Descriptor(kBA, true,
                  {Allow(kSY, kFA),
                   Allow(kBA, kFA),
                   Allow(svc, kFA),
                   Allow(kBU, kFRFX),
                   {platform::kAccessDeniedAceType, 0, internal::kFileGenericWrite, kUser}}),
       "dashboard DACL contains a non-allow entry"},
      {"not protected",
       Descriptor(kBA, false,
                  {Allow(kSY, kFA), Allow(kBA, kFA), Allow(svc, kFA), Allow(kBU, kFRFX)}),
       "DACL inherits from its parent"},
      {"owned by a user", Descriptor(kUser, true, DashboardPolicy().dacl),
       "owner does not match the protected dashboard policy"},
      {"no owner", Descriptor("", true, DashboardPolicy().dacl),
       "owner does not match the protected dashboard policy"},
      {"no DACL", ObjectSecurity{kBA, false, true, {}}, "read DACL: the object has no DACL"},
  };
  // The message is the verdict: an empty message means trusted, and otherwise it names the rule
  // that failed.
  for (const auto& c : cases) {
    Error err = internal::ValidateMachineACL(c.actual, DashboardPolicy());
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
  // An empty expected descriptor is refused with its own message instead of being compared, so an
  // incomplete policy cannot make every object look trusted.
  EXPECT_EQ(internal::ValidateMachineACL(DashboardPolicy(), ObjectSecurity{}).message(),
            "expected machine ACL is incomplete");
}

// MachineACLGrants merges each SID's entries and maps generic rights to file rights. The first map
// holds what applies to the object itself and skips inherit-only entries; the second also holds
// what passes to children. Here SY's GenericRead plus 0x40000 becomes kFileGenericRead|0x40000 in
// both maps, while BU's inherit-only entry appears only in the second.
TEST(MachineACLTest, GrantsSeparateInheritOnlyEntries) {
  auto grants = internal::MachineACLGrants(Descriptor(
      kBA, true,
      {Allow(kSY, internal::kGenericRead), Allow(kSY, 0x40000), Allow(kBU, kFRFX, kIO)}));
  ASSERT_TRUE(grants.ok());
  EXPECT_EQ(grants->first, (internal::Grants{{kSY, internal::kFileGenericRead | 0x40000}}));
  EXPECT_EQ(grants->second,
            (internal::Grants{{kSY, internal::kFileGenericRead | 0x40000}, {kBU, kFRFX}}));
  // Generic bits are replaced by their file-specific rights and specific bits are kept, so
  // GenericWrite|0x1 gives 0x120117 and GenericExecute gives 0x1200A0.
  EXPECT_EQ(internal::MapGenericRights(internal::kGenericWrite | 0x1), 0x120117u);
  EXPECT_EQ(internal::MapGenericRights(internal::kGenericExecute), 0x1200A0u);
}

// Only the owner varies, and the list grants nothing beyond SY and BA, so ownership alone decides
// each case.
TEST(MachineACLTest, ParentOwnerTable) {
  const std::set<std::string> owners = {kSY, kBA};
  const struct {
    std::string owner;
    bool ok;
  } cases[] = {
      {kSY, true},        {kBA, true},
      {kUser, false},      // a user who owns the folder can grant himself anything
      {kEveryone, false},  //
      {"", false},         // no owner at all
  };
  for (const auto& c : cases) {
    // The access list itself grants nothing beyond the administrators.
    Error err =
        internal::CheckParentOwner(Descriptor(c.owner, true, {Allow(kSY, kFA), Allow(kBA, kFA)}),
                                   owners, "C:\\ProgramData\\T");
    EXPECT_EQ(err.ok(), c.ok) << c.owner << ": " << err.message();
    if (!c.ok) {
      // Quote doubles each backslash of the path in the message.
      EXPECT_EQ(err.message(),
                "folder is not owned by an administrator: \"C:\\\\ProgramData\\\\T\"");
    }
  }
}

// Only rights over the folder itself count against it. The "ProgramData's own entries" case passes
// although Users may add files and folders. Inherit-only entries pass, and deny entries are
// ignored, so they neither rescue nor fail a folder. The list is left unprotected and owned by BA
// so that only the grants are judged.
TEST(MachineACLTest, ParentGrantTable) {
  const std::set<std::string> trusted = {kSY, kBA, ServiceSID(),
                                         std::string(internal::kCreatorOwnerSID)};
  const uint32_t kAddFileAndFolder = 0x2 | 0x4 | 0x10 | 0x100;  // WD, AD, WEA, WA
  const struct {
    const char* name;
    std::vector<AccessEntry> dacl;
    bool ok;
  } cases[] = {
      {"ProgramData's own entries",
       {Allow(kSY, kFA), Allow(kBA, kFA),
        Allow(std::string(internal::kCreatorOwnerSID), internal::kGenericAll, kOICI | kIO),
        Allow(kBU, kFRFX), Allow(kBU, kAddFileAndFolder, platform::kContainerInheritAce)},
       true},
      {"Users may modify", {Allow(kSY, kFA), Allow(kBU, 0x1301BF)}, false},
      {"Everyone has full control", {Allow(kEveryone, internal::kGenericAll, 0)}, false},
      {"a user may change the access list", {Allow(kUser, 0x40000 | kFRFX)}, false},
      {"a user may delete children", {Allow(kUser, 0x40 | kFRFX)}, false},
      {"only inherited by children", {Allow(kUser, kFA, kOICI | kIO)}, true},
      {"deny entries take nothing away from the check",
       {{platform::kAccessDeniedAceType, 0, kFA, kEveryone}},
       true},
  };
  for (const auto& c : cases) {
    Error err =
        internal::CheckParentGrants(Descriptor(kBA, false, c.dacl), trusted, "C:\\ProgramData\\T");
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.message();
    if (!c.ok) {
      EXPECT_EQ(err.message(),
                "folder is writable by non-administrators: \"C:\\\\ProgramData\\\\T\"");
    }
  }
}

// With ProgramData unset, the C:\ProgramData root is still recognised. Matching ignores letter
// case, accepts either slash, "." components and a trailing separator. A temporary name must be a
// numbered .snapshot-*.json directly in the dashboard folder: a suffix, a subfolder or another
// folder fails.
TEST(MachinePlacesTest, RecogniseTheCanonicalDashboardPaths) {
  ScopedEnv pd("ProgramData", std::nullopt);
  const struct {
    std::string path;
    bool dir, snapshot, temp;
  } cases[] = {
      {"C:\\ProgramData\\Tavrune\\AgentDashboard", true, false, false},
      {"c:\\programdata\\tavrune\\.\\AGENTDASHBOARD\\", true, false, false},
      {"C:\\ProgramData\\Tavrune\\Agent", false, false, false},
      {"C:\\Users\\x\\Tavrune\\AgentDashboard", false, false, false},
      {"C:\\ProgramData\\Tavrune\\AgentDashboard\\snapshot.json", false, true, false},
      {"C:/PROGRAMDATA/Tavrune/AgentDashboard/./Snapshot.JSON", false, true, false},
      {"C:\\ProgramData\\Tavrune\\Agent\\snapshot.json", false, false, false},
      {"C:\\ProgramData\\Tavrune\\AgentDashboard\\.snapshot-12345.json", false, false, true},
      {"C:\\ProgramData\\Tavrune\\AgentDashboard\\.SNAPSHOT-9.JSON", false, false, true},
      {"C:\\ProgramData\\Tavrune\\AgentDashboard\\.snapshot-1.json.bak", false, false, false},
      {"C:\\ProgramData\\Tavrune\\AgentDashboard\\x\\.snapshot-1.json", false, false, false},
      {"C:\\ProgramData\\Tavrune\\Agent\\.snapshot-1.json", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::IsMachineDashboardDirectory(c.path), c.dir) << c.path;
    EXPECT_EQ(internal::IsMachineDashboardSnapshotPath(c.path), c.snapshot) << c.path;
    EXPECT_EQ(internal::IsMachineDashboardTemporaryPath(c.path), c.temp) << c.path;
  }
}

// Each public function refuses a path that is not the canonical one. The prepare call creates
// nothing in that case, as the exists check confirms. A snapshot placed directly under the machine
// root is refused because it does not sit in AgentDashboard.
TEST(MachineDashboardTest, RefusesPathsOutsideTheDashboardFolder) {
  MachineTestEnv env;
  testing::TempDir other;
  const std::string dir = other.Join("AgentDashboard");
  EXPECT_EQ(PrepareMachineDashboardDirectory(dir).message(),
            "machine dashboard directory is not canonical: " + Quote(dir));
  EXPECT_FALSE(fs::exists(PathFromUtf8(dir)));
  const std::string tmp = other.Join(".snapshot-1.json");
  EXPECT_EQ(ProtectMachineDashboardFile(tmp).message(),
            "machine dashboard temporary file is not canonical: " + Quote(tmp));
  const std::string snap = env.MachineRoot() + "/snapshot.json";
  EXPECT_EQ(ValidateMachineDashboardSnapshot(snap).message(),
            "machine dashboard snapshot is not canonical: " + Quote(snap));
}

// Prepares the folder, writes a protected snapshot and reports whether the
// file system keeps what was applied (Wine keeps no access lists).
class DashboardFolderTest : public ::testing::Test {
 protected:
  // The temporary file is written with mode 0600. On POSIX, a match with the dashboard file policy
  // therefore shows that ProtectMachineDashboardFile applied its mode and that ReplaceFile kept it
  // on the snapshot.
  void SetUp() override {
    dir_ = env_.DashboardDir();
    snapshot_ = dir_ + "/snapshot.json";
    Error err = PrepareMachineDashboardDirectory(dir_);
    ASSERT_TRUE(err.ok()) << err.message();
    const std::string tmp = dir_ + "/.snapshot-42.json";
    ASSERT_TRUE(platform::WriteFileInPlace(tmp, "{}", 0600).ok());
    err = ProtectMachineDashboardFile(tmp);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(platform::ReplaceFile(tmp, snapshot_).ok());
    auto obj = platform::SecuredObject::Open(snapshot_, platform::SecuredObject::Access::kInspect);
    ASSERT_TRUE(obj.ok());
    auto sec = obj->ReadSecurity();
    auto set = internal::NewMachineACLSet(kServiceName);
    ASSERT_TRUE(set.ok());
    keeps_acls_ = sec.ok() && internal::ValidateMachineACL(*sec, set->dashboard.file).ok();
  }

  MachineTestEnv env_;
  std::string dir_;
  std::string snapshot_;
  // Only tests that use REQUIRE_STORED_ACLS read this; the POSIX-only tests below run even where
  // it is false.
  bool keeps_acls_ = false;
};

// GTEST_SKIP returns from the test body, so this bare if must stand as the first statement of a
// TEST_F body.
#define REQUIRE_STORED_ACLS()                                                            \
  if (!keeps_acls_) {                                                                    \
    GTEST_SKIP() << "this file system keeps no access lists (Wine); the table tests of " \
                    "ValidateMachineACL cover the checks with fake descriptors";         \
  }

// The contents are the "{}" written in SetUp, read through the handle that passed the checks. On
// POSIX the modes are the dashboard policy's 0755 and 0644.
TEST_F(DashboardFolderTest, PreparedSnapshotIsTrustedAndReadThroughTheCheckedHandle) {
  REQUIRE_STORED_ACLS();
  std::string contents;
  Error err = ValidateMachineDashboardSnapshot(snapshot_, &contents);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(contents, "{}");
#ifndef _WIN32
  EXPECT_EQ(platform::StatNoFollow(dir_)->mode, 0755u);
  EXPECT_EQ(platform::StatNoFollow(snapshot_)->mode, 0644u);
#endif
}

// The kNotExist kind lets callers tell a snapshot that is not there yet from one that is
// untrusted.
TEST_F(DashboardFolderTest, MissingSnapshotIsNotExist) {
  REQUIRE_STORED_ACLS();  // the folder is checked before the file
  ASSERT_TRUE(platform::RemoveFile(snapshot_).ok());
  Error err = ValidateMachineDashboardSnapshot(snapshot_);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(IsKind(err, ErrorKind::kNotExist)) << err.message();
}

// A folder at the snapshot path passes no access check as a file; it is refused by type with its
// own message.
TEST_F(DashboardFolderTest, FolderInPlaceOfTheSnapshotIsRefused) {
  REQUIRE_STORED_ACLS();  // the folder is checked before the file
  ASSERT_TRUE(platform::RemoveFile(snapshot_).ok());
  ASSERT_TRUE(platform::CreateDirectories(snapshot_, 0755).ok());
  EXPECT_EQ(ValidateMachineDashboardSnapshot(snapshot_).message(),
            "machine dashboard path is not a regular file: " + Quote(snapshot_));
}

#ifndef _WIN32
// A symbolic link counts as a reparse point on POSIX too. Both validation and preparation refuse
// it, and the message names the linked folder, not the snapshot.
TEST_F(DashboardFolderTest, LinkedDashboardFolderIsRefused) {
  testing::TempDir elsewhere;
  fs::rename(PathFromUtf8(dir_), elsewhere.path() / "moved");
  fs::create_directory_symlink(elsewhere.path() / "moved", PathFromUtf8(dir_));
  EXPECT_EQ(ValidateMachineDashboardSnapshot(snapshot_).message(),
            "machine dashboard path is a reparse point: " + Quote(dir_));
  EXPECT_EQ(PrepareMachineDashboardDirectory(dir_).message(),
            "machine dashboard path is a reparse point: " + Quote(dir_));
}

TEST_F(DashboardFolderTest, SnapshotOfAnotherOwnerIsRefused) {
  // Giving a file away takes root; chown(1) tells whether this run may.
  auto child = platform::ChildProcess::Spawn("/bin/chown", {"-h", "1234:1234", snapshot_});
  ASSERT_TRUE(child.ok());
  auto code = (*child)->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(code.ok());
  // A non-zero exit from chown means this run cannot give files away, so the case cannot be set
  // up.
  if (*code != 0) GTEST_SKIP() << "changing a file's owner needs root";
  EXPECT_EQ(ValidateMachineDashboardSnapshot(snapshot_).message(),
            "untrusted machine dashboard path " + Quote(snapshot_) +
                ": owner does not match the protected dashboard policy");
}

// A wider folder mode is reported against the folder, and preparing the folder again restores it.
// The snapshot's 0640 is narrower than the policy's 0644 and still fails, so modes must match
// exactly, not merely be no wider.
TEST_F(DashboardFolderTest, WiderModesAreRefusedUntilTheFolderIsPreparedAgain) {
  ASSERT_TRUE(platform::SetFileMode(dir_, 0777).ok());
  EXPECT_EQ(ValidateMachineDashboardSnapshot(snapshot_).message(),
            "untrusted machine dashboard path " + Quote(dir_) +
                ": DACL does not match the read-only dashboard policy");
  ASSERT_TRUE(PrepareMachineDashboardDirectory(dir_).ok());
  EXPECT_TRUE(ValidateMachineDashboardSnapshot(snapshot_).ok());
  ASSERT_TRUE(platform::SetFileMode(snapshot_, 0640).ok());
  EXPECT_EQ(ValidateMachineDashboardSnapshot(snapshot_).message(),
            "untrusted machine dashboard path " + Quote(snapshot_) +
                ": DACL does not match the read-only dashboard policy");
}

// The parent of the machine data root is checked first, and its failure carries the "validate
// machine dashboard parent" prefix. Preparation refuses the same parent too.
TEST_F(DashboardFolderTest, ParentThatOthersMayChangeIsRefused) {
  const std::string parent = env_.ProgramData() + "/Tavrune";
  ASSERT_TRUE(platform::SetFileMode(parent, 0777).ok());
  Error err = ValidateMachineDashboardSnapshot(snapshot_);
  EXPECT_EQ(err.message(),
            "validate machine dashboard parent: folder is writable by "
            "non-administrators: " +
                Quote(parent));
  EXPECT_FALSE(PrepareMachineDashboardDirectory(dir_).ok());
}
#endif

}  // namespace
}  // namespace tavrune::secrets
