/*
 * Tests the version rules, the manifest checks, the choice of flavour and the fetching of
 * packages. Pure functions are checked with case tables. Fetching runs against a FakeController
 * whose handlers or queued replies answer the manifest paths, using a client pointed at it. Tests
 * that change build settings call SetSettingsForTesting and pass std::nullopt at the end to bring
 * back the build's own settings, since Settings() is read on each call.
 */
#include "selfupdate/manifest.h"

#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "selfupdate/settings.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"

namespace tavrune::selfupdate {
namespace {

using testing::FakeController;
using testing::ScriptedReply;

// 64 lowercase hex characters, enough to pass NormalizeManifest's length and hex checks.
constexpr char kSha[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The smallest manifest NormalizeManifest accepts. The relative download address is fine because
// only the public path checks addresses.
Manifest Valid() {
  Manifest m;
  m.latest_version = "1.15.0";
  m.file_name = "TavruneAgentSetup.exe";
  m.file_size = 10;
  m.sha256 = kSha;
  m.download_url = "/downloads/TavruneAgentSetup.exe";
  return m;
}

// Suffixes after '-' or '+' are dropped, so "1.14.2-rc1" is not newer than "1.14.2". "1.x.3" reads
// as 1.0.3, so it is newer than 1.0.2, and the spaces around " 2.0 " are trimmed.
TEST(VersionTest, ComparesNumerically) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.14.2", "1.14.2", false},
      {"1.14.10", "1.14.9", true},
      {"1.14.9", "1.14.10", false},
      {"v1.15", "1.14.2", true},
      {"1.14.2-rc1", "1.14.2", false},
      {"1.14.2+b7", "1.14.2", false},
      {"1.14", "1.14.0", false},
      {"1.14.0", "1.14", false},
      {" 2.0 ", "1.99.99", true},
      {"1.x.3", "1.0.2", true},
      {"", "0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
  // "2-beta" is cut to 2, and "x" reads 0 but keeps its place.
  EXPECT_EQ(NumericVersion("v1.2-beta.x"), (std::vector<int64_t>{1, 2, 0}));
}

// Each pair is checked both ways. "V1.14.2" and "vv1.14.2" differ from "1.14.2" because only one
// lowercase 'v' is stripped, which leaves a first part of 0.
TEST(VersionTest, SameVersionReadsSpellingsAsIsNewerDoes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"1.14.2", "1.14.2", true},      {"v1.14.2", "1.14.2", true},
      {"1.14.2.0", "1.14.2", true},    {" v1.14.2.0 ", "1.14.2", true},
      {"1.14.2", "v1.14.2.0.0", true}, {"1.14.2-rc1", "1.14.2", true},
      {"1.14.2+b7", "1.14.2", true},   {"1.14", "1.14.0", true},
      {"1.14", "1.14.2", false},       {"1.14.2.1", "1.14.2", false},
      {"1.14.3", "1.14.2", false},     {"1.13.2", "1.14.2", false},
      {"V1.14.2", "1.14.2", false},    {"vv1.14.2", "1.14.2", false},
      {"01.15.0", "1.15.0.0", true},   {"1.15.0.0", "1.15.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(SameVersion(c.a, c.b), c.same);
    EXPECT_EQ(SameVersion(c.b, c.a), c.same);
    // Exactly one of: older, the same, newer.
    EXPECT_EQ(int{IsNewer(c.a, c.b)} + int{IsNewer(c.b, c.a)} + int{SameVersion(c.a, c.b)}, 1);
    // Keys agree with the comparison.
    EXPECT_EQ(VersionKey(c.a) == VersionKey(c.b), c.same);
  }
  // Leading zeros vanish when the parts are read as numbers, and trailing zero parts vanish from
  // the key.
  EXPECT_EQ(VersionKey("01.15.0.0"), "1.15");
  EXPECT_EQ(VersionKey("0.0"), "0");
  EXPECT_EQ(VersionKey(""), "0");
}

// Each empty twin takes the other's value: version goes to latest_version, size_bytes to
// file_size, and built_at_utc to released_at.
TEST(NormalizeTest, CompletesTwinFields) {
  Manifest m = Valid();
  m.latest_version.clear();
  m.version = "1.15.0";
  m.file_size = 0;
  m.size_bytes = 42;
  m.built_at_utc = Now();
  // An ok Error tests false, so ASSERT_FALSE means the manifest was accepted.
  ASSERT_FALSE(NormalizeManifest(&m));
  EXPECT_EQ(m.latest_version, "1.15.0");
  EXPECT_EQ(m.file_size, 42);
  EXPECT_EQ(m.released_at, m.built_at_utc);
}

// An expected message of "" marks an accepted edit, matched against the ok Error's message.
// Shortening or lengthening the checksum by one character trips the length check, while 64
// uppercase 'A's pass as hex.
TEST(NormalizeTest, RefusesIncompleteOrUnsafe) {
  struct Case {
    std::function<void(Manifest&)> edit;
    const char* error;  // "" = accepted
  } cases[] = {
      {[](Manifest& m) { m.sha256.pop_back(); },
       "missing version, file, checksum, or download URL"},
      {[](Manifest& m) { m.sha256 += "0"; }, "missing version, file, checksum, or download URL"},
      {[](Manifest& m) { m.download_url.clear(); },
       "missing version, file, checksum, or download URL"},
      {[](Manifest& m) { m.sha256[10] = 'g'; }, "checksum is not hexadecimal"},
      {[](Manifest& m) { m.sha256 = std::string(64, 'A'); }, ""},
      {[](Manifest& m) { m.file_name = " setup.exe"; },
       "package file name must be a single safe file name"},
      {[](Manifest& m) { m.file_name = "setup.exe "; },
       "package file name must be a single safe file name"},
      {[](Manifest& m) { m.file_name = "."; }, "package file name must be a single safe file name"},
      {[](Manifest& m) { m.file_name = ".."; },
       "package file name must be a single safe file name"},
      {[](Manifest& m) { m.file_name = "a/setup.exe"; },
       "package file name must be a single safe file name"},
      {[](Manifest& m) { m.file_name = "..\\setup.exe"; },
       "package file name must be a single safe file name"},
      {[](Manifest& m) { m.file_name = "C:setup.exe"; },
       "package file name must be a single safe file name"},
  };
  for (const Case& c : cases) {
    Manifest m = Valid();
    c.edit(m);
    Error err = NormalizeManifest(&m);
    EXPECT_EQ(err.message(), c.error) << m.file_name << " " << m.sha256;
  }
}

// The domain is passed in, so these cases do not depend on build settings. The case of scheme and
// host and an added port make no difference.
TEST(PublicURLTest, OnlyHttpsOnTheDownloadDomain) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://downloads.example.com/a.exe", true},
      {"https://example.com/a.exe", true},
      {"HTTPS://CDN.Downloads.EXAMPLE.com:8443/a.exe", true},
      {"http://downloads.example.com/a.exe", false},
      {"https://evilexample.com/a.exe", false},
      {"https://example.com.evil.net/a.exe", false},
      {"ftp://example.com/a.exe", false},
      {"/relative/a.exe", false},
  };
  for (const Case& c : cases) {
    Error err = ValidatePublicURL(c.url, "example.com");
    EXPECT_EQ(err.ok(), c.ok) << c.url << ": " << err.message();
    // The exact message is checked only for absolute addresses, since a relative one is refused
    // while parsing, with curl's reason.
    if (!c.ok && !err.ok() && std::string(c.url).find("://") != std::string::npos) {
      EXPECT_EQ(err.message(), "download URL must use HTTPS on example.com");
    }
  }
  // A build without a download domain accepts no address.
  SetSettingsForTesting(BuildSettings{});
  EXPECT_FALSE(ValidatePublicURL("https://example.com/a.exe").ok());
  // Brings back the build's own settings for later tests.
  SetSettingsForTesting(std::nullopt);
}

// The flavors entry is chosen over the top level, and the result no longer carries the nested map.
TEST(SelectFlavorTest, PicksTheEntryOrTheTopLevel) {
  Manifest top = Valid();
  Manifest core = Valid();
  core.latest_version = "1.15.1";
  top.flavors["core"] = core;
  Result<Manifest> got = SelectFlavor(top, "core");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->latest_version, "1.15.1");
  EXPECT_EQ(got->flavor, "core");
  EXPECT_TRUE(got->flavors.empty());

  got = SelectFlavor(top, "");  // top level counts as "full"
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->flavor, "full");

  // A top level declared core, with only an unrelated "apm" entry, has nothing for full.
  Manifest other = Valid();
  other.flavor = "core";
  other.flavors["apm"] = Valid();
  Result<Manifest> missing = SelectFlavor(other, "full");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrFlavorNotPublished()));
  EXPECT_EQ(missing.error().message(), "no package of the installed flavour is published (full)");
}

// A fresh folder has no bundle manifest, so it reads core until the file is written under apm.
TEST(FlavorTest, BundleManifestMakesFull) {
  testing::TempDir dir;
  EXPECT_EQ(FlavorOfInstallDir(dir.path().string()), "core");
  dir.WriteFile("apm/bundle-manifest.json", "{}");
  EXPECT_EQ(FlavorOfInstallDir(dir.path().string()), "full");
}

// Builds the smallest controller answer NormalizeManifest accepts, with the given version and
// download address.
std::string ManifestJson(const std::string& version, const std::string& url) {
  return R"({"latest_version":")" + version + R"(","file_name":"TavruneAgentSetup.exe",)" +
         R"("file_size":10,"sha256":")" + kSha + R"(","download_url":")" + url + R"("})";
}

TEST(FetchTest, RefusesDeepNesting) {
  FakeController fc;
  ASSERT_TRUE(fc.Start().ok());
  // 60 levels: the manifest's object and 59 arrays under a key it ignores.
  std::string manifest = ManifestJson("1.15.0", "/dl/a.exe");
  // Inserted right after the opening brace, so "extra" becomes the first key of the object.
  manifest.insert(1, R"("extra":)" + std::string(59, '[') + std::string(59, ']') + ",");
  fc.Enqueue("GET", "/api/v1/agents/packages/manifest", ScriptedReply::Json(200, manifest));
  // The second queued reply, 100 nested arrays, exceeds the 64-level limit. The two replies answer
  // the two fetches in turn.
  fc.Enqueue("GET", "/api/v1/agents/packages/manifest",
             ScriptedReply::Json(200, std::string(100, '[') + std::string(100, ']')));
  Result<client::Client> c = client::Client::New(fc.base_url(), "", true, "", "");
  ASSERT_TRUE(c.ok());
  Result<Manifest> ok = FetchManifest(Context::Background(), *c, "", "");
  EXPECT_TRUE(ok.ok()) << ok.error().message();
  Result<Manifest> deep = FetchManifest(Context::Background(), *c, "", "");
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message().find("nested deeper"), std::string::npos);
}

// The handler answers every manifest request with a 1.15.0 top level, which counts as full.
TEST(FetchTest, ControllerQueryAndDefaults) {
  FakeController fc;
  ASSERT_TRUE(fc.Start().ok());
  fc.Handle("GET", "/api/v1/agents/packages/manifest", [](const testing::RecordedRequest&) {
    return ScriptedReply::Json(200, ManifestJson("1.15.0", "/dl/a.exe"));
  });
  Result<client::Client> c = client::Client::New(fc.base_url(), "", true, "agt", "key");
  ASSERT_TRUE(c.ok());

  ASSERT_TRUE(FetchManifest(Context::Background(), *c, "", "").ok());
  // Asking for core fails because the answer has no core entry and its top level reads as full.
  // The request is still made and recorded, and it gives the second query below.
  ASSERT_TRUE(
      FetchPublishedVersion(Context::Background(), *c, "beta ring", "core", "1.15.0").ok() ==
      false);
  auto reqs = fc.RequestsTo("GET", "/api/v1/agents/packages/manifest");
  ASSERT_EQ(reqs.size(), 2u);
  // An empty channel and flavour become stable and full, and no version parameter is sent.
  EXPECT_EQ(reqs[0].query, "platform=windows&channel=stable&arch=amd64&flavor=full");
  // The space in "beta ring" is sent as '+', and the version appears as a parameter.
  EXPECT_EQ(reqs[1].query,
            "platform=windows&channel=beta+ring&arch=amd64&flavor=core&version=1.15.0");

  // A requested version written otherwise than the controller writes it is
  // still the published one.
  for (const char* version : {"1.15.0", "1.15.0.0", "01.15.0", "v1.15"}) {
    Result<Manifest> m = FetchPublishedVersion(Context::Background(), *c, "", "", version);
    ASSERT_TRUE(m.ok()) << version << ": " << m.error().message();
    EXPECT_EQ(m->latest_version, "1.15.0");
  }
  // An extra non-zero part makes a different version, and the error is matched through its cause.
  Result<Manifest> other = FetchPublishedVersion(Context::Background(), *c, "", "", "1.15.0.1");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(Is(other.error(), ErrVersionNotPublished()));
}

// The controller's specific reason is hidden: a manifest holding only a version gets the fixed
// message.
TEST(FetchTest, ControllerHidesTheCheckFailure) {
  FakeController fc;
  ASSERT_TRUE(fc.Start().ok());
  fc.Enqueue("GET", "/api/v1/agents/packages/manifest",
             ScriptedReply::Json(200, R"({"latest_version":"1.15.0"})"));
  Result<client::Client> c = client::Client::New(fc.base_url(), "", true, "", "");
  ASSERT_TRUE(c.ok());
  Result<Manifest> m = FetchManifest(Context::Background(), *c, "", "");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "controller returned an incomplete package manifest");
}

TEST(FetchTest, PublishedVersionFallsBackToThePublicChannel) {
  // The public channel is served by the same fake controller, reached through its localhost
  // address.
  FakeController fc(testing::FakeControllerOptions{true, 0});
  ASSERT_TRUE(fc.Start().ok());
  const std::string base = fc.localhost_url();
  fc.Handle("GET", "/api/v1/agents/packages/manifest", [](const testing::RecordedRequest&) {
    return ScriptedReply::Json(200, ManifestJson("1.15.0", "/dl/a.exe"));
  });
  fc.Handle("GET", "/public/beta/manifest.json", [base](const testing::RecordedRequest&) {
    return ScriptedReply::Json(200, ManifestJson("1.16.0", base + "/dl/b.exe"));
  });
  BuildSettings s;
  // The two trailing slashes exercise PublicUpdateBaseURL's trimming, and the localhost download
  // domain lets the public package's address pass.
  s.public_base_url = base + "/public//";
  s.download_domain = "localhost";
  SetSettingsForTesting(s);
  EXPECT_EQ(PublicUpdateBaseURL(), base + "/public");
  Result<client::Client> c =
      client::Client::NewWithControllerCA(base, "", true, fc.ca_file(), "", "");
  ASSERT_TRUE(c.ok());

  // The controller offers 1.15.0, so 1.16.0 can only come from the public channel, which also
  // forces requires_authenticode on.
  Result<Manifest> m = FetchPublishedVersion(Context::Background(), *c, "beta", "", "1.16.0");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->latest_version, "1.16.0");
  EXPECT_TRUE(m->requires_authenticode);

  // Both channels answer, neither with 1.17.0. Since the public fetch succeeded, only the
  // controller's offer is named.
  Result<Manifest> none = FetchPublishedVersion(Context::Background(), *c, "beta", "", "1.17.0");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrVersionNotPublished()));
  EXPECT_EQ(none.error().message(),
            "the requested agent version is not published (full 1.17.0): appliance offered 1.15.0");

  // A public address off the download domain is refused with its reason.
  s.download_domain = "example.com";
  // The public package's localhost address is now off the download domain.
  SetSettingsForTesting(s);
  Result<Manifest> bad = FetchPublicManifest(Context::Background(), *c, "beta", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "public update manifest is invalid: download URL must use HTTPS on example.com");

  // No package at the controller and a refused public one: both reasons.
  fc.Handle("GET", "/api/v1/agents/packages/manifest", [](const testing::RecordedRequest&) {
    return ScriptedReply::Text(404, "no such package");
  });
  // With the controller answering 404 and the public package refused, the message holds the
  // controller's reason, status included, followed by the public one.
  Result<Manifest> neither = FetchPublishedVersion(Context::Background(), *c, "beta", "", "1.16.0");
  ASSERT_FALSE(neither.ok());
  EXPECT_TRUE(Is(neither.error(), ErrVersionNotPublished()));
  const std::string text = neither.error().message();
  EXPECT_EQ(text.rfind("the requested agent version is not published (full 1.16.0): controller "
                       "channel: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("404"), std::string::npos) << text;
  EXPECT_TRUE(EndsWith(text,
                       "; public fallback: public update manifest is invalid: download URL must "
                       "use HTTPS on example.com"))
      << text;
  SetSettingsForTesting(std::nullopt);
}

// An empty BuildSettings has no public base address, so the fallback fails before any request.
TEST(FetchTest, WithoutAPublicChannelTheFallbackFails) {
  FakeController fc;
  ASSERT_TRUE(fc.Start().ok());
  Result<client::Client> c = client::Client::New(fc.base_url(), "", true, "", "");
  ASSERT_TRUE(c.ok());
  SetSettingsForTesting(BuildSettings{});
  Result<Manifest> m = FetchPublishedManifest(Context::Background(), *c, "", "");
  // Settings are restored before the assertions, so an ASSERT that fails and returns early does
  // not leave them changed for later tests.
  SetSettingsForTesting(std::nullopt);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().message().find("; public fallback: the public update channel is not "
                                     "configured in this build"),
            std::string::npos)
      << m.error().message();
}

}  // namespace
}  // namespace tavrune::selfupdate
