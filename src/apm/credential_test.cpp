/*
 * Tests the APM credential code: trimming and validation of the binding fields, the ingest
 * credential format, the binding MAC, atomic writes, and the persist, load and invalidate cycle of
 * the credential file and its metadata file. The Store fixture gives each test a secrets test
 * environment, a temporary data directory with runtime paths under it, a binding and a prefixed
 * key. The tamper cases each start from a fresh Store, persist, confirm that a load works, alter
 * one file and then expect the load to fail.
 */
#include "apm/credential.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fspath.h"
#include "platform/fs.h"
#include "runtime/paths.h"
#include "secrets/secrets.h"
#include "secrets/test_env.h"
#include "support/temp_dir.h"

namespace tavrune::apm {
namespace {

using tavrune::testing::ReadFile;
using tavrune::testing::TempDir;

// Files in `dir` whose names begin with "." and hold ".tmp-".
int TempLeftovers(const std::filesystem::path& dir) {
  // Counts the temporary files an atomic write would leave behind, so tests can check that none
  // remain.
  int n = 0;
  std::error_code ec;
  // With the error_code overload, a missing or unreadable directory yields no entries, so the
  // count comes out 0.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = PathToUtf8(e.path().filename());
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) ++n;
  }
  return n;
}

TEST(CredentialTest, BindingIsTrimmedAndValidatedInOrder) {
  CredentialBinding b = NewCredentialBinding(" https://c.example/// ", " a1 ", "s1 ", " prod");
  EXPECT_EQ(b.controller_url, "https://c.example");
  EXPECT_EQ(b.agent_id, "a1");
  EXPECT_EQ(b.server_id, "s1");
  EXPECT_EQ(b.environment, "prod");
  EXPECT_TRUE(b.Validate().ok());
  // Each call fills one more field, so the message names the first missing field in the fixed
  // order URL, agent, server, environment.
  EXPECT_EQ(NewCredentialBinding("", "", "", "").Validate().message(),
            "APM credential binding is missing the controller URL");
  EXPECT_EQ(NewCredentialBinding("u", "", "", "").Validate().message(),
            "APM credential binding is missing the agent ID");
  EXPECT_EQ(NewCredentialBinding("u", "a", "", "").Validate().message(),
            "APM credential binding is missing the server ID");
  // An environment of only white space counts as missing once it is trimmed.
  EXPECT_EQ(NewCredentialBinding("u", "a", "s", " ").Validate().message(),
            "APM credential binding is missing the environment");
  // Changing only the server ID is enough to give a different key.
  EXPECT_NE(b.Key(), NewCredentialBinding("https://c.example", "a1", "s2", "prod").Key());
}

TEST(CredentialTest, ValidCredentialNeedsPrefixAndVisibleAscii) {
  const std::string p(IngestCredentialPrefix());
  EXPECT_TRUE(ValidIngestCredential(p + "abc"));
  // The prefix with nothing after it still passes.
  EXPECT_TRUE(ValidIngestCredential(p));
  // The prefix must come first; it may not just appear somewhere in the value.
  EXPECT_FALSE(ValidIngestCredential("xx" + p + "abc"));
  EXPECT_FALSE(ValidIngestCredential(p + "a b"));
  // A CR LF pair, which could split a header line, is rejected like the space before it.
  EXPECT_FALSE(ValidIngestCredential(p + "a\r\nX-Evil: 1"));
  // DEL (0x7f) and bytes above 0x7f are outside visible ASCII and are rejected.
  EXPECT_FALSE(ValidIngestCredential(p + "\x7f"));
  EXPECT_FALSE(ValidIngestCredential(p + "\xc3\xa9"));
}

TEST(CredentialTest, MacCoversTheBindingButNotTheTime) {
  CredentialMetadata m;
  m.controller_url = "https://c.example";
  m.agent_id = "a";
  m.server_id = "s";
  m.environment = "prod";
  m.key_id = "k1";
  // The second argument is the credential itself, used as the HMAC key.
  const std::string mac = CredentialBindingMAC(m, "tvi_secret");
  // A hex-encoded HMAC-SHA256 is 32 bytes, which is 64 characters.
  EXPECT_EQ(mac.size(), 64u);
  CredentialMetadata other = m;
  other.updated_at = Now();
  other.binding_hmac_sha256 = "x";
  // The time and the stored MAC field are left out of the MAC input, so changing them leaves the
  // MAC the same.
  EXPECT_EQ(CredentialBindingMAC(other, "tvi_secret"), mac);
  other.key_id = "k2";
  EXPECT_NE(CredentialBindingMAC(other, "tvi_secret"), mac);
  // The same metadata under a different credential gives a different MAC.
  EXPECT_NE(CredentialBindingMAC(m, "tvi_other"), mac);
}

// This pins the exact byte encoding of the MAC input, so any change to key order, escaping or the
// version number fails here.
TEST(CredentialTest, MacMatchesTheReferenceEncoding) {
  CredentialMetadata m;
  m.controller_url = "https://c/<&>";
  m.agent_id = "a";
  m.server_id = "s";
  m.environment = "prod";
  m.key_id = "k";
  // printf '%s' '{"version":1,"controller_url":"https://c/\u003c\u0026\u003e","agent_id":"a",
  //   "server_id":"s","environment":"prod","key_id":"k"}' | openssl dgst -sha256 -hmac tvi_x
  EXPECT_EQ(CredentialBindingMAC(m, "tvi_x"),
            "00d9068bd8e873a1dfd38f94b601f5c93d524bd912b6e533eb70882e6aac9d96");
}

TEST(CredentialTest, WriteAtomicLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir.Join("sub/file.json");
  // A path of only white space is rejected before the writer is ever used, so a null writer is
  // allowed in this call.
  EXPECT_EQ(WriteAtomic("  ", 0600, nullptr).message(), "atomic write path is empty");
  // The target's "sub" directory does not exist yet, so the write also has to create it.
  ASSERT_TRUE(WriteAtomic(target, 0600, [](const std::string& temp) {
                return Error(platform::WriteFileInPlace(temp, "one", 0600));
              }).ok());
  EXPECT_EQ(ReadFile(PathFromUtf8(target)), "one");
  // The writer puts partial data in the temporary file and then fails.
  Error err = WriteAtomic(target, 0600, [](const std::string& temp) {
    (void)platform::WriteFileInPlace(temp, "partial", 0600);
    return Error::New("writer failed");
  });
  // The writer's error comes back unchanged, the old contents stay in place and the temporary file
  // is gone.
  EXPECT_EQ(err.message(), "writer failed");
  EXPECT_EQ(ReadFile(PathFromUtf8(target)), "one");
  EXPECT_EQ(TempLeftovers(dir.path() / "sub"), 0);
}

struct Store {
  secrets::MachineTestEnv env;
  TempDir dir;
  // Every credential path sits under the temporary directory, so tests never share files.
  runtime::Paths paths = runtime::NewPaths(PathToUtf8(dir.path() / "data"));
  CredentialBinding binding = NewCredentialBinding("https://c.example/", "a1", "s1", "prod");
  // The key is built on the real prefix so that it passes the format check.
  std::string key = std::string(IngestCredentialPrefix()) + "secret-value-1";
};

TEST(CredentialTest, PersistThenLoad) {
  Store s;
  // Before anything is persisted, a load finds nothing.
  EXPECT_FALSE(LoadBoundCredential(s.binding, s.paths));
  // The key ID " kid-1 " is trimmed to "kid-1" before it is stored.
  Result<BoundCredential> stored = PersistBoundCredential(s.binding, s.paths, " kid-1 ", s.key);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->key, s.key);
  EXPECT_EQ(stored->key_id, "kid-1");
  std::optional<BoundCredential> loaded = LoadBoundCredential(s.binding, s.paths);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->key, s.key);
  EXPECT_EQ(loaded->key_id, "kid-1");
  EXPECT_EQ(loaded->mac, stored->mac);

  // Neither file holds the credential in the clear.
  EXPECT_EQ(ReadFile(PathFromUtf8(s.paths.APMCredential)).find(s.key), std::string::npos);
  const std::string meta = ReadFile(PathFromUtf8(s.paths.APMCredentialMeta));
  EXPECT_EQ(meta.find(s.key), std::string::npos);
  EXPECT_EQ(meta.find("secret-value"), std::string::npos);
  // The metadata is JSON indented by two spaces with the version first, and the binding's trailing
  // "/" has been dropped from the stored URL.
  EXPECT_TRUE(
      meta.starts_with("{\n  \"version\": 1,\n  \"controller_url\": \"https://c.example\""));
  EXPECT_TRUE(meta.ends_with("}\n"));
  // Both files are written in StateDir, and no temporary file is left there.
  EXPECT_EQ(TempLeftovers(PathFromUtf8(s.paths.StateDir)), 0);

  // A trailing "/" on the configured address still matches.
  EXPECT_TRUE(
      LoadBoundCredential(NewCredentialBinding("https://c.example", "a1", "s1", "prod"), s.paths));
  // A binding that differs only in its server ID does not load this credential.
  EXPECT_FALSE(
      LoadBoundCredential(NewCredentialBinding("https://c.example", "a1", "s2", "prod"), s.paths));

  // A key ID that is blank after trimming is refused.
  EXPECT_EQ(PersistBoundCredential(s.binding, s.paths, " ", s.key).error().message(),
            "APM credential key ID is empty");
}

TEST(CredentialTest, TamperingMakesThePairUnusable) {
  struct Case {
    const char* label;
    std::function<void(Store&)> tamper;
  } cases[] = {
      {"key id edited",
       [](Store& s) {
         Result<CredentialMetadata> m = ReadCredentialMetadata(s.paths.APMCredentialMeta);
         m->key_id = "kid-2";
         ASSERT_TRUE(WriteCredentialMetadataAtomic(s.paths.APMCredentialMeta, *m).ok());
       }},
      {"mac edited",
       [](Store& s) {
         Result<CredentialMetadata> m = ReadCredentialMetadata(s.paths.APMCredentialMeta);
         // This flips the first character between 'a' and 'b', so the MAC always differs from the
         // original.
         m->binding_hmac_sha256[0] = m->binding_hmac_sha256[0] == 'a' ? 'b' : 'a';
         ASSERT_TRUE(WriteCredentialMetadataAtomic(s.paths.APMCredentialMeta, *m).ok());
       }},
      {"version edited",
       [](Store& s) {
         Result<CredentialMetadata> m = ReadCredentialMetadata(s.paths.APMCredentialMeta);
         m->version = 2;
         ASSERT_TRUE(WriteCredentialMetadataAtomic(s.paths.APMCredentialMeta, *m).ok());
       }},
      {"other credential",
       [](Store& s) {
         // A different key, properly protected, no longer matches the MAC stored in the metadata,
         // which is keyed by the first key.
         ASSERT_TRUE(secrets::ProtectToFile(s.paths.APMCredential,
                                            std::string(IngestCredentialPrefix()) + "other")
                         .ok());
       }},
      {"metadata missing", [](Store& s) { std::filesystem::remove(s.paths.APMCredentialMeta); }},
      {"metadata not JSON",
       [](Store& s) {
         ASSERT_TRUE(platform::WriteFileInPlace(s.paths.APMCredentialMeta, "{[", 0600).ok());
       }},
      {"credential garbled",
       [](Store& s) {
         ASSERT_TRUE(platform::WriteFileInPlace(s.paths.APMCredential, "garbage", 0600).ok());
       }},
  };
  // Each case gets a fresh Store, so one tampering cannot affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Store s;
    ASSERT_TRUE(PersistBoundCredential(s.binding, s.paths, "kid-1", s.key).ok());
    ASSERT_TRUE(LoadBoundCredential(s.binding, s.paths));
    c.tamper(s);
    EXPECT_FALSE(LoadBoundCredential(s.binding, s.paths));
  }
}

TEST(CredentialTest, InvalidateRemovesBoth) {
  Store s;
  // Invalidating when neither file exists still succeeds.
  EXPECT_TRUE(InvalidateBoundCredential(s.paths).ok());  // nothing there
  ASSERT_TRUE(PersistBoundCredential(s.binding, s.paths, "kid-1", s.key).ok());
  EXPECT_TRUE(InvalidateBoundCredential(s.paths).ok());
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(s.paths.APMCredential)));
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(s.paths.APMCredentialMeta)));
}

}  // namespace
}  // namespace tavrune::apm
