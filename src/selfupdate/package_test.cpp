/*
 * Tests the signer policy check and package preparation. SignerChainTest builds a new test root
 * and leaf key for each test, plus a policy naming that root's lower-case thumbprint, then changes
 * the subject, the usages or the root one at a time to reach each refusal of CheckSignerChain.
 * PrepareTest serves a fixed body from a fake controller and points preparation at a private
 * temporary folder. It replaces the verifier and version reader with accepting stubs, so each case
 * isolates size, checksum, download, folder and cleanup behaviour. Two cases restore the build's
 * verifier, one of them feeding it a scripted system trust result. Folders counts prefix-named
 * folders after each case to show that failures leave none behind.
 */
#include "selfupdate/package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "base/fspath.h"
#include "base/strings.h"
#include "digest/digest.h"
#include "platform/code_trust.h"
#include "selfupdate/settings.h"
#include "support/fake_controller.h"
#include "support/selfupdate/publisher_settings.h"
#include "support/signer_chain.h"
#include "support/temp_dir.h"
#include "support/test_child.h"

namespace tavrune::selfupdate {
namespace {

using testing::FakeController;
using testing::ScriptedReply;

// ---- Signer chains ----------------------------------------------------------

using testing::Cert;
using testing::Der;
using testing::Key;
using testing::MakeCert;
using testing::NewKey;
using testing::Thumbprint;
using Name = testing::CertSubject;

// Not in kKnownUsages, so CheckSignerChain can accept it as the signing identity.
constexpr char kIdentityOID[] = "1.3.6.1.4.1.55555.1.2";
const Name kPublisher{"Tavrune Agent Signing", "Tavrune Ltd", "Tallinn", "Harjumaa", "EE"};

class SignerChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_key_ = NewKey();
    // A self-signed root with no usage list; only its thumbprint matters to the policy.
    root_ = MakeCert({"Test Root"}, root_key_.get(), nullptr, nullptr, "");
    leaf_key_ = NewKey();
    policy_.subject = {kPublisher.cn, kPublisher.o, kPublisher.l, kPublisher.st, kPublisher.c};
    policy_.identity_oids = {kIdentityOID};
    // Lower-cased on purpose: CheckSignerChain computes an upper-case thumbprint, so this
    // exercises its case-insensitive match.
    policy_.root_thumbprints = {ToLowerAscii(Thumbprint(Der(root_.get())))};
  }
  std::vector<std::string> Chain(const Name& subject, const std::string& eku) {
    // Every leaf shares leaf_key_ and is issued by root_, so only the subject and the usage list
    // vary between calls.
    Cert leaf = MakeCert(subject, leaf_key_.get(), root_.get(), root_key_.get(), eku);
    return {Der(leaf.get()), Der(root_.get())};
  }

  Key root_key_;
  Cert root_;
  Key leaf_key_;
  SignerPolicy policy_;
};

TEST_F(SignerChainTest, AcceptsOnlyTheExpectedPublisher) {
  const std::string good_eku = std::string("codeSigning,") + kIdentityOID;
  EXPECT_FALSE(CheckSignerChain(Chain(kPublisher, good_eku), policy_));

  Name other = kPublisher;
  other.o = "Someone Else";
  // Only O differs; the message shows the full subject in RFC 2253 order.
  Error err = CheckSignerChain(Chain(other, good_eku), policy_);
  EXPECT_EQ(err.message(),
            "package is signed by \"CN=Tavrune Agent Signing,O=Someone Else,L=Tallinn,"
            "ST=Harjumaa,C=EE\", not the Tavrune publisher");

  std::vector<std::string> single = {Der(root_.get())};
  // A lone certificate fails the count check before the policy is even consulted.
  EXPECT_EQ(CheckSignerChain(single, policy_).message(),
            "signer chain has 1 certificates; a publisher and a root are required");

  // Code signing without the identity OID.
  EXPECT_EQ(CheckSignerChain(Chain(kPublisher, "codeSigning"), policy_).message(),
            "signer certificate does not carry the Tavrune signing identity");
  // serverAuth with the identity OID: the identity is present, but code signing is missing and is
  // reported.
  EXPECT_EQ(CheckSignerChain(Chain(kPublisher, std::string("serverAuth,") + kIdentityOID), policy_)
                .message(),
            "signer certificate is not issued for code signing");

  // The same leaf under another root.
  Key other_root_key = NewKey();
  // The leaf's subject and usages are valid, so only the root thumbprint can refuse it; the
  // message carries the upper-case thumbprint.
  Cert other_root = MakeCert({"Other Root"}, other_root_key.get(), nullptr, nullptr, "");
  Cert leaf =
      MakeCert(kPublisher, leaf_key_.get(), other_root.get(), other_root_key.get(), good_eku);
  std::vector<std::string> chain = {Der(leaf.get()), Der(other_root.get())};
  EXPECT_EQ(CheckSignerChain(chain, policy_).message(),
            "signer chain ends in untrusted root " + Thumbprint(Der(other_root.get())));
}

TEST_F(SignerChainTest, AnEmptyPolicyTrustsNothing) {
  const std::string good_eku = std::string("codeSigning,") + kIdentityOID;
  // An empty policy is refused before the chain is parsed, even when the chain itself is good.
  EXPECT_EQ(CheckSignerChain(Chain(kPublisher, good_eku), SignerPolicy{}).message(),
            "no trusted publisher is configured");
  // Two entries pass the count check and a configured policy passes its check, so the parse error
  // is what remains.
  std::vector<std::string> junk = {"not a certificate", Der(root_.get())};
  EXPECT_NE(CheckSignerChain(junk, policy_).message().find("parse signer certificate: "),
            std::string::npos);
  // The build's own policy is empty unless the build sets one.
  SignerPolicy built = DefaultSignerPolicy();
  // Assumes the test build sets no publisher settings of its own.
  EXPECT_TRUE(built.identity_oids.empty());
  EXPECT_TRUE(built.root_thumbprints.empty());
}

TEST(SplitListTest, TrimsAndDropsEmptyItems) {
  // Surrounding spaces are trimmed, and empty items from ", ," or ",," are dropped.
  EXPECT_EQ(SplitList(" a, ,b ,,c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitList("").empty());
}

// ---- Package preparation ----------------------------------------------------

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fc_.Start().ok());
    // The handler reads body_ at request time, so a case can change what is served after SetUp.
    fc_.Handle("GET", "/dl/pkg",
               [this](const testing::RecordedRequest&) { return ScriptedReply::Text(200, body_); });
    Result<client::Client> c = client::Client::New(fc_.base_url(), "", true, "", "");
    ASSERT_TRUE(c.ok());
    client_ = std::make_unique<client::Client>(*c);
    options_.temp_root = temp_.path().string();
    // Accepting stubs, with the version matching ManifestFor's "9.9.9", so only size, digest and
    // folder logic can fail.
    options_.verifier = [](const platform::HeldFile&) { return Error(); };
    options_.version_reader = [](const platform::HeldFile&) -> Result<std::string> {
      return std::string("9.9.9");
    };
  }

  // Size and digest are derived from content; the 16-byte default body yields file_size 16, as in
  // the size-mismatch message.
  Manifest ManifestFor(const std::string& content) {
    Manifest m;
    m.latest_version = "9.9.9";
    m.file_name = "TavruneAgentSetup.exe";
    m.file_size = static_cast<int64_t>(content.size());
    m.sha256 = digest::Sha256Hex(content);
    m.download_url = "/dl/pkg";
    return m;
  }

  size_t Folders() const {
    size_t n = 0;
    // A prefix match through rfind at position 0.
    for (const auto& e : std::filesystem::directory_iterator(temp_.path())) {
      if (e.path().filename().string().rfind("tavrune-agent-update-", 0) == 0) ++n;
    }
    return n;
  }

  Result<PreparedPackage> Prepare(const Manifest& m) {
    return PreparePackage(Context::Background(), *client_, m, options_);
  }

  FakeController fc_;
  testing::TempDir temp_;
  std::unique_ptr<client::Client> client_;
  PrepareOptions options_;
  std::string body_ = "MZ-package-bytes";
};

TEST_F(PrepareTest, RefusesBadManifestsAndDownloadsWithoutLeavingAFolder) {
  struct Case {
    std::string served;
    std::function<void(Manifest&)> edit;
    std::string error_start;
  } cases[] = {
      {body_, [](Manifest& m) { m.file_size = 0; },
       "package size 0 is outside the accepted range 1..536870912 bytes"},
      {body_, [](Manifest& m) { m.file_size = kMaxPackageSize + 1; },
       "package size 536870913 is outside the accepted range 1..536870912 bytes"},
      {body_, [](Manifest& m) { m.file_name = "../x.exe"; },
       "package file name must be a single safe file name"},
      {body_ + "extra", [](Manifest&) {}, "download package: "},
      {body_.substr(0, 4), [](Manifest&) {}, "package size mismatch: manifest 16, downloaded 4"},
      {body_, [](Manifest& m) { m.sha256 = std::string(64, 'a'); },
       "package checksum mismatch: manifest " + std::string(64, 'a') + ", downloaded " +
           digest::Sha256Hex(body_)},
  };
  // Each manifest describes the original body while served may differ, which is how download and
  // size failures are produced.
  const std::string original = body_;
  for (const Case& c : cases) {
    Manifest m = ManifestFor(original);
    c.edit(m);
    body_ = c.served;
    Result<PreparedPackage> pkg = Prepare(m);
    ASSERT_FALSE(pkg.ok()) << c.error_start;
    // rfind(prefix, 0) == 0 tests that the message starts with the expected text.
    EXPECT_EQ(pkg.error().message().rfind(c.error_start, 0), 0u) << pkg.error().message();
    EXPECT_EQ(Folders(), 0u) << c.error_start;
  }
}

TEST_F(PrepareTest, UpperCaseChecksumPassesAndTheFileStaysHeld) {
  Manifest m = ManifestFor(body_);
  // An upper-case manifest digest must still match, because PreparePackage compares without regard
  // to case.
  m.sha256 = ToUpperAscii(m.sha256);
  Result<PreparedPackage> pkg = Prepare(m);
  ASSERT_TRUE(pkg.ok()) << pkg.error().message();
  // The handle stays open after success until the caller releases or discards the package.
  EXPECT_TRUE(pkg->file().is_open());
  EXPECT_EQ(testing::ReadFile(pkg->path()), body_);
  EXPECT_EQ(Folders(), 1u);
  Result<platform::FileInfo> dir = platform::StatNoFollow(pkg->folder());
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->is_directory);
  // Discard leaves no package folder behind.
  pkg->Discard();
  EXPECT_EQ(Folders(), 0u);
}

TEST_F(PrepareTest, TheBuildsVerifierRefusesAnUnsignedPackage) {
  // With null, the real verifier is used; these plain bytes are refused at the system-trust step.
  options_.verifier = nullptr;
  Result<PreparedPackage> pkg = Prepare(ManifestFor(body_));
  ASSERT_FALSE(pkg.ok());
  EXPECT_EQ(
      pkg.error().message().rfind(
          "package signature verification failed: Windows does not trust this installer: ", 0),
      0u)
      << pkg.error().message();
  EXPECT_EQ(Folders(), 0u);
}

// The build's verifier with a publisher configured, over what the system
// says of the file: only a trusted file signed by that publisher passes.
TEST_F(PrepareTest, TheBuildsVerifierTakesOnlyTheConfiguredPublisher) {
  Key root_key = NewKey();
  Cert root = MakeCert({"Test Root"}, root_key.get(), nullptr, nullptr, "");
  Key leaf_key = NewKey();
  // The real verifier's policy comes from settings carrying this test's publisher, identity OID
  // and root.
  SetSettingsForTesting(testing::PublisherSettings(kPublisher, kIdentityOID, Der(root.get())));
  struct Restore {
    // Resets the settings and the trust source even when an ASSERT returns early.
    ~Restore() {
      SetSettingsForTesting(std::nullopt);
      platform::SetFileTrustSourceForTesting(nullptr);
    }
  } restore;

  Name other = kPublisher;
  other.o = "Someone Else";
  struct Row {
    const char* name;
    Name signer;
    bool trusted;  // by the system
    std::string error;
  };
  // A policy match, a subject mismatch with system trust, and a system refusal that stops the
  // check before the publisher is compared.
  const Row rows[] = {
      {"publisher", kPublisher, true, ""},
      {"other publisher", other, true,
       "package signature verification failed: installer publisher is not trusted: package is "
       "signed by \"CN=Tavrune Agent Signing,O=Someone Else,L=Tallinn,ST=Harjumaa,C=EE\", not "
       "the Tavrune publisher"},
      {"publisher, not trusted by the system", kPublisher, false,
       "package signature verification failed: Windows does not trust this installer: revoked"},
  };
  options_.verifier = nullptr;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Cert leaf = MakeCert(row.signer, leaf_key.get(), root.get(), root_key.get(),
                         std::string("codeSigning,") + kIdentityOID);
    ASSERT_TRUE(leaf);
    std::vector<std::string> seen;
    // The trust source stands in for the system: it records each path it is asked about and
    // returns either the scripted chain or "revoked".
    platform::SetFileTrustSourceForTesting([&](const std::string& path) {
      seen.push_back(path);
      platform::FileTrust trust;
      if (row.trusted) {
        trust.chain = {Der(leaf.get()), Der(root.get())};
      } else {
        trust.not_trusted = Error::New("revoked");
      }
      return trust;
    });
    Result<PreparedPackage> pkg = Prepare(ManifestFor(body_));
    // The downloaded file in its package folder was checked.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::filesystem::path(seen[0]).parent_path().filename().string().rfind(
                  "tavrune-agent-update-", 0),
              0u)
        << seen[0];
    if (row.error.empty()) {
      ASSERT_TRUE(pkg.ok()) << pkg.error().message();
      EXPECT_EQ(pkg->path(), seen[0]);
      pkg->Discard();
    } else {
      ASSERT_FALSE(pkg.ok());
      EXPECT_EQ(pkg.error().message(), row.error);
    }
    // Success paths call Discard and failure paths remove the folder themselves, so none remains.
    EXPECT_EQ(Folders(), 0u);
  }
  platform::SetFileTrustSourceForTesting(nullptr);
  // Once the scripted source is gone, the real check refuses the same bytes again.
  EXPECT_FALSE(Prepare(ManifestFor(body_)).ok()) << "the system's check is back";
}

// A name that someone else takes between its choice and the folder's
// creation is never used: the package goes into a new folder of its own.
TEST_F(PrepareTest, AFolderNameTakenFirstIsNeverUsed) {
  std::vector<std::string> names;
  // Only the first chosen name is occupied, with a file in it, just before creation.
  options_.before_folder_creation = [&](const std::string& dir) {
    names.push_back(dir);
    if (names.size() > 1) return;
    EXPECT_FALSE(platform::CreateDirectories(dir, 0777));
    EXPECT_FALSE(platform::WriteFileInPlace(dir + "/planted.txt", "theirs", 0644));
  };
  Result<PreparedPackage> pkg = Prepare(ManifestFor(body_));
  ASSERT_TRUE(pkg.ok()) << pkg.error().message();
  ASSERT_EQ(names.size(), 2u);
  // The second attempt draws a new random name rather than reusing the taken one.
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(pkg->folder(), names[1]);
  std::vector<std::string> taken;
  for (const auto& e : std::filesystem::directory_iterator(PathFromUtf8(names[0]))) {
    taken.push_back(e.path().filename().string());
  }
  // The planted folder and its contents are left untouched.
  EXPECT_EQ(taken, std::vector<std::string>{"planted.txt"});
  if (!testing::RunningOnWindows()) {
    Result<platform::FileInfo> info = platform::StatNoFollow(pkg->folder());
    ASSERT_TRUE(info.ok());
    // On POSIX, the package folder is created with owner-only mode.
    EXPECT_EQ(info->mode & 0777, 0700u);
  }
  pkg->Discard();
  // The taken folder is the only one left, and it is not the package's to remove.
  EXPECT_EQ(Folders(), 1u);  // only the taken one
}

TEST_F(PrepareTest, StaleFoldersOfThisAccountAreRemoved) {
  std::string stale = temp_.Join("tavrune-agent-update-old");
  std::string fresh = temp_.Join("tavrune-agent-update-new");
  std::string other = temp_.Join("unrelated-old");
  // Each folder holds a file, so removal must take whole trees.
  for (const std::string& d : {stale, fresh, other}) {
    ASSERT_FALSE(platform::CreateDirectories(d, 0700));
    ASSERT_FALSE(platform::WriteFileInPlace(d + "/f.txt", "x", 0600));
  }
  // "Now" two days ahead: the fresh folder is judged by its own time below.
  RemoveStaleUpdateFolders(temp_.path().string(), Now() + std::chrono::hours(48));
  // Against a clock two days ahead, the prefixed folder is old enough to go, while an unprefixed
  // one is never considered.
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(other));
  // Recreated just now, so against the real clock it is younger than a day and stays.
  ASSERT_FALSE(platform::CreateDirectories(stale, 0700));
  RemoveStaleUpdateFolders(temp_.path().string(), Now());
  EXPECT_TRUE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace tavrune::selfupdate
