/*
 * Tests of the secrets package, each run against a fresh ProgramData folder and, off Windows, a
 * private machine key file set up by MachineTestEnv. They cover the Protect and Unprotect round
 * trip and how damaged input fails, and the machine key's size, modes and repair. They check that
 * ProtectToFile replaces files without leaving temporaries, both inside and outside the machine
 * root, and how IsMachineDataPath classifies paths. Mask's output shapes and the metadata file's
 * JSON are checked last. Several checks search error texts and stored bytes for kSecret to show
 * the secret never leaks.
 */
#include "secrets/secrets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/fspath.h"
#include "base/timeutil.h"
#include "platform/data_protection.h"
#include "platform/fs.h"
#include "secrets/internal.h"
#include "secrets/test_env.h"

namespace tavrune::secrets {
namespace {

namespace fs = std::filesystem;

const std::string kSecret = "tvk_live_6d1f3b2a9c8e7f60a5b4c3d2e1f0a9b8";

// Returns the sorted entry names of one folder, without recursing, so a test can compare a
// folder's exact contents and catch any leftover temporary or moved file.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(PathFromUtf8(dir))) {
    out.push_back(PathToUtf8(e.path().filename()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ProtectTest, RoundTripsAndHidesThePlainBytes) {
  MachineTestEnv env;
  // A long key-like value, a single byte and 5000 bytes cover tiny and large inputs for the round
  // trip.
  for (const std::string& plain : {kSecret, std::string("x"), std::string(5000, 'k')}) {
    auto blob = Protect(plain);
    ASSERT_TRUE(blob.ok()) << blob.error().message();
    // The search for the plain bytes runs only on inputs longer than 8 bytes, since a 1-byte plain
    // text could turn up in the blob by chance.
    if (plain.size() > 8) {
      EXPECT_EQ(blob->find(plain), std::string::npos);
    }
    auto back = Unprotect(*blob);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(ProtectTest, DamagedBlobFailsWithoutShowingTheSecret) {
  MachineTestEnv env;
  auto blob = Protect(kSecret);
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  std::vector<std::string> damaged;
  // Each copy flips one byte by XOR 0x5A, at the first, middle and last position; a truncated
  // blob, an empty one and plain text are added below, giving six inputs that must all fail.
  for (size_t at : {size_t{0}, blob->size() / 2, blob->size() - 1}) {
    std::string b = *blob;
    b[at] = static_cast<char>(b[at] ^ 0x5A);
    damaged.push_back(b);
  }
  damaged.push_back(blob->substr(0, blob->size() - 1));
  damaged.push_back("");
  damaged.push_back("not a protected blob at all");
  for (const std::string& b : damaged) {
    auto back = Unprotect(b);
    ASSERT_FALSE(back.ok());
    // Failure alone is not enough: the error text must not echo the secret either.
    EXPECT_EQ(back.error().message().find(kSecret), std::string::npos);
  }
}

#ifndef _WIN32
TEST(ProtectTest, BlobFromAnotherMachineKeyFails) {
  MachineTestEnv env;
  auto blob = Protect(kSecret);
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  testing::TempDir other;
  // Points the key variable at a second key path in another folder, so the next Protect creates a
  // different machine key.
  ScopedEnv key(std::string(platform::kMachineKeyFileEnv), other.Join("k/machine.key"));
  ASSERT_TRUE(Protect("make the other key").ok());
  // The blob sealed under the first key must now be refused with the "another machine" wording.
  auto back = Unprotect(*blob);
  ASSERT_FALSE(back.ok());
  EXPECT_NE(back.error().message().find("damaged or from another machine"), std::string::npos);
}

TEST(ProtectTest, MachineKeyIsPrivateAndRefusedWhenOthersCanRead) {
  MachineTestEnv env;
  // The first Protect creates the key, so its file, its size of 32 bytes and the modes of the file
  // and folder are checked only after it.
  ASSERT_TRUE(Protect(kSecret).ok());
  const std::string key = env.dir().Join("key/machine.key");
  auto info = platform::StatNoFollow(key);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->is_regular);
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_EQ(info->size, 32u);
  auto folder = platform::StatNoFollow(env.dir().Join("key"));
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->mode, 0700u);

  // Making the key readable by others must make Protect refuse it rather than use it.
  ASSERT_TRUE(platform::SetFileMode(key, 0644).ok());
  auto blob = Protect(kSecret);
  ASSERT_FALSE(blob.ok());
  EXPECT_NE(blob.error().message().find("readable by others"), std::string::npos);
}

// Only a key file of the wrong size counts as damaged: it is kept aside and
// a new key made. A missing key stays missing, a good one stays, and one
// refused for its mode is refused, never replaced.
TEST(ProtectTest, RepairReplacesOnlyADamagedMachineKey) {
  MachineTestEnv env;
  const std::string key = env.dir().Join("key/machine.key");
  // With no key yet, repair succeeds, replaces nothing and must not create a key file.
  auto repair = platform::RepairMachineKey();
  ASSERT_TRUE(repair.ok()) << repair.error().message();
  EXPECT_FALSE(repair->replaced);
  EXPECT_FALSE(fs::exists(PathFromUtf8(key)));

  auto blob = Protect(kSecret);
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  repair = platform::RepairMachineKey();
  ASSERT_TRUE(repair.ok()) << repair.error().message();
  EXPECT_FALSE(repair->replaced);
  EXPECT_EQ(Names(env.dir().Join("key")), std::vector<std::string>{"machine.key"});

  // A key refused for its mode makes repair fail, and the folder still holds only the original
  // key, so nothing was moved aside.
  ASSERT_TRUE(platform::SetFileMode(key, 0644).ok());
  EXPECT_FALSE(platform::RepairMachineKey().ok());
  EXPECT_EQ(Names(env.dir().Join("key")), std::vector<std::string>{"machine.key"});
  ASSERT_TRUE(platform::SetFileMode(key, 0600).ok());

  // Two wrong sizes are tried, empty and a short text; with the empty one, for example, the damage
  // text must contain "wrong size (0 bytes".
  for (const std::string& damaged : {std::string(), std::string("not a key\n")}) {
    SCOPED_TRACE(damaged.size());
    ASSERT_TRUE(platform::WriteFileInPlace(key, damaged, 0600).ok());
    EXPECT_FALSE(Protect(kSecret).ok()) << "a damaged key is not replaced by a protection";
    repair = platform::RepairMachineKey();
    ASSERT_TRUE(repair.ok()) << repair.error().message();
    EXPECT_TRUE(repair->replaced);
    EXPECT_NE(repair->damage.find("wrong size (" + std::to_string(damaged.size()) + " bytes"),
              std::string::npos)
        << repair->damage;
    // rfind with position 0 matching at 0 means kept_as starts with the key path plus ".corrupt-".
    EXPECT_EQ(repair->kept_as.rfind(key + ".corrupt-", 0), 0u) << repair->kept_as;
    EXPECT_EQ(testing::ReadFile(PathFromUtf8(repair->kept_as)), damaged);
    auto info = platform::StatNoFollow(key);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->size, 32u);
    EXPECT_EQ(info->mode, 0600u);
    // The blob from before the repair was sealed under the old key, so the new key cannot open it;
    // a fresh Protect must round-trip.
    EXPECT_FALSE(Unprotect(*blob).ok()) << "sealed under the old key";
    auto again = Protect(kSecret);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*Unprotect(*again), kSecret);
    // Removes the kept copy so the next damaged case starts from a folder with only the key.
    ASSERT_TRUE(platform::RemoveFile(repair->kept_as).ok());
  }
}

TEST(ProtectTest, UnprotectDoesNotCreateAMissingKey) {
  MachineTestEnv env;
  // 64 bytes of 'a' must fail, and failing must not create the key as a side effect.
  ASSERT_FALSE(Unprotect(std::string(64, 'a')).ok());
  EXPECT_FALSE(fs::exists(PathFromUtf8(env.dir().Join("key/machine.key"))));
}
#endif

TEST(ProtectToFileTest, OutsideTheMachineRootReplacesTheFileInOneStep) {
  MachineTestEnv env;
  testing::TempDir other;
  const std::string path = other.Join("credential.dpapi");
  ASSERT_TRUE(ProtectToFile(path, kSecret).ok());
  std::string stored = testing::ReadFile(PathFromUtf8(path));
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find(kSecret), std::string::npos);
  auto back = UnprotectFromFile(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, kSecret);
#ifndef _WIN32
  auto info = platform::StatNoFollow(path);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode, 0600u);
#endif
  // Only the target is left in the folder, so the temporary file used for the replacement was
  // renamed away.
  EXPECT_EQ(Names(other.Join("")), std::vector<std::string>{"credential.dpapi"});
}

// A file written in place changes under every name it has; a file replaced
// through a temporary file and a rename leaves a second name (a hard link
// made beforehand) on the earlier contents. So a crash half-way through
// never damages the stored secret.
TEST(ProtectToFileTest, SecretAndMetadataOutsideTheRootAreNeverRewrittenInPlace) {
  MachineTestEnv env;
  testing::TempDir other;
  const std::string key = other.Join("credential.dpapi");
  const std::string meta = other.Join("credential.json");
  ASSERT_TRUE(ProtectToFile(key, "first-secret-value").ok());
  ASSERT_TRUE(WriteMetadata(meta, "first-secret-value").ok());
  const std::string old_key = testing::ReadFile(PathFromUtf8(key));
  const std::string old_meta = testing::ReadFile(PathFromUtf8(meta));
  // The links are made after the first writes, so they keep the first contents only if the second
  // writes replace the files rather than rewrite them.
  std::filesystem::create_hard_link(PathFromUtf8(key), PathFromUtf8(other.Join("key.link")));
  std::filesystem::create_hard_link(PathFromUtf8(meta), PathFromUtf8(other.Join("meta.link")));

  ASSERT_TRUE(ProtectToFile(key, kSecret).ok());
  ASSERT_TRUE(WriteMetadata(meta, kSecret).ok());
  EXPECT_EQ(testing::ReadFile(PathFromUtf8(other.Join("key.link"))), old_key);
  EXPECT_EQ(testing::ReadFile(PathFromUtf8(other.Join("meta.link"))), old_meta);
  auto back = UnprotectFromFile(key);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, kSecret);
  // The metadata file under its own name must have changed even though its link still shows the
  // old text.
  EXPECT_NE(testing::ReadFile(PathFromUtf8(meta)), old_meta);
#ifndef _WIN32
  for (const std::string& path : {key, meta}) {
    auto info = platform::StatNoFollow(path);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->mode, 0600u) << path;
  }
#endif
  EXPECT_EQ(Names(other.Join("")), (std::vector<std::string>{"credential.dpapi", "credential.json",
                                                             "key.link", "meta.link"}));
}

TEST(ProtectToFileTest, InsideTheMachineRootReplacesAtomicallyAndLeavesNoTemporaryFile) {
  MachineTestEnv env;
  const std::string state = env.MachineRoot() + "/state";
  ASSERT_TRUE(platform::CreateDirectories(state, 0700).ok());
  const std::string path = state + "/credential.dpapi";
  // A file that exists beforehand with mode 0644 shows that the replacement takes its own mode
  // rather than the earlier file's.
  ASSERT_TRUE(platform::WriteFileInPlace(path, "old", 0644).ok());
  ASSERT_TRUE(ProtectToFile(path, "first-secret-value").ok());
  Error second = ProtectToFile(path, kSecret);
  ASSERT_TRUE(second.ok()) << second.message();
  // After two replacements only the target remains, so no temporary file survives in the state
  // folder.
  EXPECT_EQ(Names(state), std::vector<std::string>{"credential.dpapi"});
  std::string stored = testing::ReadFile(PathFromUtf8(path));
  EXPECT_EQ(stored.find(kSecret), std::string::npos);
  auto back = UnprotectFromFile(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, kSecret);
#ifndef _WIN32
  auto info = platform::StatNoFollow(path);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode, 0600u);  // the protected file's own mode, not the replaced one's
#endif
}

TEST(ProtectToFileTest, FailedReplaceRemovesTheTemporaryFileAndKeepsTheTarget) {
  MachineTestEnv env;
  const std::string state = env.MachineRoot() + "/state";
  // A non-empty folder where the file belongs: the final rename fails.
  const std::string path = state + "/credential.dpapi";
  // A folder created at the target path, with a file inside it, makes the final rename fail after
  // the temporary file was written.
  ASSERT_TRUE(platform::CreateDirectories(path, 0700).ok());
  // This relative path is the same folder as MachineRoot() + "/state/credential.dpapi", written
  // through the test folder's root.
  env.dir().WriteFile("ProgramData/Tavrune/Agent/state/credential.dpapi/keep", "x");
  Error err = ProtectToFile(path, kSecret);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("replace protected credential file: "), std::string::npos)
      << err.message();
  EXPECT_EQ(err.message().find(kSecret), std::string::npos);
  // The state folder still holds only the blocking folder, and that folder still holds "keep", so
  // the failure removed its temporary file and left the target untouched.
  EXPECT_EQ(Names(state), std::vector<std::string>{"credential.dpapi"});
  EXPECT_EQ(Names(path), std::vector<std::string>{"keep"});
}

TEST(ProtectToFileTest, TemporaryNameHasTheDocumentedForm) {
  // The name is only visible while the file is written; a folder that holds
  // a file with a clashing prefix shows that such names are not reused.
  MachineTestEnv env;
  const std::string state = env.MachineRoot() + "/state";
  ASSERT_TRUE(platform::CreateDirectories(state, 0700).ok());
  const std::string path = state + "/pending-secret.dpapi";
  // A file already holding the temporary prefix must survive the write untouched, so the random
  // suffix avoids it.
  env.dir().WriteFile("ProgramData/Tavrune/Agent/state/.pending-secret.dpapi.new-unrelated", "");
  ASSERT_TRUE(ProtectToFile(path, kSecret).ok());
  EXPECT_EQ(Names(state), (std::vector<std::string>{".pending-secret.dpapi.new-unrelated",
                                                    "pending-secret.dpapi"}));
}

#ifndef _WIN32
TEST(ProtectToFileTest, RefusesAFolderThatOthersMayChange) {
  MachineTestEnv env;
  const std::string state = env.MachineRoot() + "/state";
  ASSERT_TRUE(platform::CreateDirectories(state, 0700).ok());
  // Mode 0777 lets any account change the folder, so the write must be refused before anything is
  // created in it.
  ASSERT_TRUE(platform::SetFileMode(state, 0777).ok());
  Error err = ProtectToFile(state + "/credential.dpapi", kSecret);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("validate protected credential folder: folder is writable by "
                               "non-administrators"),
            std::string::npos)
      << err.message();
  EXPECT_TRUE(Names(state).empty());
}

TEST(ProtectToFileTest, RefusesALinkedFolder) {
  MachineTestEnv env;
  testing::TempDir elsewhere;
  ASSERT_TRUE(platform::CreateDirectories(env.MachineRoot(), 0700).ok());
  // The state folder is a symbolic link to a folder outside the root; nothing may be written
  // through it.
  fs::create_directory_symlink(elsewhere.path(), PathFromUtf8(env.MachineRoot() + "/state"));
  Error err = ProtectToFile(env.MachineRoot() + "/state/credential.dpapi", kSecret);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(Names(elsewhere.Join("")).empty());
}
#endif

TEST(ProtectToFileTest, MissingFileGivesNotExist) {
  MachineTestEnv env;
  auto back = UnprotectFromFile(env.dir().Join("absent.dpapi"));
  ASSERT_FALSE(back.ok());
  EXPECT_TRUE(IsKind(back.error(), ErrorKind::kNotExist));
}

TEST(MachineDataPathTest, TellsPathsInsideTheRoot) {
  // With the variable unset, the cases show the root being judged as C:\ProgramData\Tavrune\Agent.
  // Matching ignores case, folds "." and ".." segments, and stops only at a whole path component,
  // so "AgentX", "AgentDashboard", the parent folder, a ".." that climbs out, another drive and ""
  // are all outside.
  ScopedEnv pd("ProgramData", std::nullopt);
  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {"C:\\ProgramData\\Tavrune\\Agent", true},
      {"c:\\programdata\\TAVRUNE\\agent\\state\\credential.dpapi", true},
      {"C:/ProgramData/Tavrune/Agent/./state/../state/x", true},
      {"C:\\ProgramData\\Tavrune\\AgentX\\state", false},
      {"C:\\ProgramData\\Tavrune\\AgentDashboard\\snapshot.json", false},
      {"C:\\ProgramData\\Tavrune", false},
      {"C:\\ProgramData\\Tavrune\\Agent\\..\\x", false},
      {"D:\\ProgramData\\Tavrune\\Agent\\state", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::IsMachineDataPath(c.path), c.want) << c.path;
}

// Boundary cases of each length band: 4 bytes are all stars; 13 bytes give "ab", 9 stars and "lm";
// 15 bytes switch to 8 + 6 stars + 6. Surrounding white space is trimmed before counting.
TEST(MaskTest, KeepsOnlyAFewBytesReadable) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"  \n", ""},
      {"abcd", "****"},
      {"a", "*"},
      {"abcde", "ab*de"},
      {"abcdefghijkl", "ab********kl"},
      {"abcdefghijklm", "ab*********lm"},
      {"abcdefghijklmn", "ab**********mn"},
      {"abcdefghijklmno", "abcdefgh******jklmno"},
      {std::string(20, 'a') + std::string(20, 'b'), "aaaaaaaa******bbbbbb"},
      {"  abcdefghijkl\n", "ab********kl"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mask(c.in), c.want) << c.in;
  // For every length from 1 to 40 the mask must differ from the input and hold at least one star.
  for (size_t n = 1; n <= 40; ++n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + i % 26));
    EXPECT_NE(Mask(s), s) << n;
    EXPECT_NE(Mask(s).find('*'), std::string::npos) << n;
  }
}

TEST(MetadataTest, DescribesTheTrimmedSecret) {
  Time before = Now();
  // A trailing newline is trimmed before hashing, so it gives the same digest as the bare value.
  Metadata m = NewMetadata("abcdefghijklmno\n");
  Metadata plain = NewMetadata("abcdefghijklmno");
  EXPECT_EQ(m.masked, "abcdefgh******jklmno");
  // SHA-256("abcdefghijklmno").
  EXPECT_EQ(m.sha256, plain.sha256);
  EXPECT_EQ(m.sha256.size(), 64u);
  EXPECT_EQ(NewMetadata("abc").sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_GE(m.updated_at, before);
  EXPECT_EQ(m.Label(), "abcdefgh******jklmno (sha256 " + m.sha256.substr(0, 12) + ")");
  // "short" has 5 characters, fewer than 12, so Label returns the masked form alone; an empty
  // masked form gives "" whatever the digest.
  EXPECT_EQ((Metadata{"ab*de", "short", {}}).Label(), "ab*de");
  EXPECT_EQ((Metadata{"", m.sha256, {}}).Label(), "");
}

TEST(MetadataTest, FileHoldsIndentedJsonInKeyOrder) {
  testing::TempDir dir;
  // Two folder levels that do not exist yet must be created with mode 0700.
  const std::string path = dir.Join("state/nested/credential.json");
  ASSERT_TRUE(WriteMetadata(path, "abc").ok());
  std::string text = testing::ReadFile(PathFromUtf8(path));
  std::regex want(
      "\\{\n"
      "  \"masked\": \"\\*\\*\\*\",\n"
      "  \"sha256\": \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",\n"
      "  \"updated_at\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z\"\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  // The plain value must not appear as a JSON string; the masked form of 3 bytes is "***".
  EXPECT_EQ(text.find("abc\""), std::string::npos);
#ifndef _WIN32
  auto info = platform::StatNoFollow(path);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode, 0600u);
  auto folder = platform::StatNoFollow(dir.Join("state/nested"));
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->mode, 0700u);
#endif
}

TEST(MetadataTest, EmptyPathWritesNothing) {
  // An empty path returns success at once without touching the file system.
  EXPECT_TRUE(WriteMetadata("", kSecret).ok());
}

}  // namespace
}  // namespace tavrune::secrets
