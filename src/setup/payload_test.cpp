/*
 * Tests the payload checks end to end: name canonicalisation, archive reading and its directory
 * limits, the checks for each flavour, reading with checking, and refusing configurations in the
 * core package. Zips come from MakeZip in the fixture. A few cases patch the written bytes: Put
 * and Get write and read little-endian fields, and WithZip64End uses them to add a zip64 end
 * record, so that an archive with more than 65535 entries can be built. The APM cases build a
 * complete payload and let each case edit the components, the manifest rows or the files before
 * the manifest is serialised.
 */
#include "setup/payload.h"
#include "setup/options.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>

#include "base/strings.h"
#include "digest/digest.h"
#include "setup/payload_fixture.h"
#include "support/temp_dir.h"

namespace tavrune::setup {
namespace {

using namespace payload_fixture;

// Appends the low `bytes` bytes of `v`, lowest first; for example Put(s, 0x0102, 2) appends 0x02
// and then 0x01.
void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t Get(const std::string& in, size_t at, int bytes) {
  uint64_t v = 0;
  // Reads from the last byte down, shifting left each time, so the byte at `at` ends up lowest.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(in[at + i]);
  return v;
}

// The zip writer records at most 65535 entries in its end record: this adds
// the zip64 end record and its locator that carry the true count.
std::string WithZip64End(std::string zip, uint64_t entries) {
  const size_t end = zip.size() - 22;  // the end record, without a comment
  // Checks the signature, so an end record that is not at the assumed place fails here instead of
  // patching the wrong bytes.
  EXPECT_EQ(Get(zip, end, 4), 0x06054b50u);
  const uint64_t cd_size = Get(zip, end + 12, 4);
  const uint64_t cd_offset = Get(zip, end + 16, 4);
  std::string z64;
  Put(z64, 0x06064b50, 4);
  // 44 counts what follows this field: 2+2+4+4+8+8+8+8.
  Put(z64, 44, 8);  // size of the rest of the record
  Put(z64, 45, 2);
  Put(z64, 45, 2);
  Put(z64, 0, 4);
  Put(z64, 0, 4);
  // The count is written twice, for this disk and in total.
  Put(z64, entries, 8);
  Put(z64, entries, 8);
  Put(z64, cd_size, 8);
  Put(z64, cd_offset, 8);
  Put(z64, 0x07064b50, 4);  // the locator
  Put(z64, 0, 4);
  // The record is inserted at `end`, so it starts exactly there once inserted.
  Put(z64, end, 8);
  Put(z64, 1, 4);
  // The insert goes after the central directory, so the directory offset copied above stays valid.
  zip.insert(end, z64);
  return zip;
}


TEST(PayloadTest, CanonicalNames) {
  const struct {
    std::string name;
    std::string want;  // or the error
    bool ok;
  } cases[] = {
      {"Agent\\..\\tavrune-agent.exe", "tavrune-agent.exe", true},
      {"APM//Gateway/./x.exe", "apm/gateway/x.exe", true},
      // Blanks around a name: staged as written, it would be another file.
      {" APM//Gateway/./x.exe ",
       "installer payload \" APM//Gateway/./x.exe \" begins or ends with white space", false},
      {" tavrune-agent.exe",
       "installer payload \" tavrune-agent.exe\" begins or ends with white space", false},
      {"tavrune-agent.exe\t",
       "installer payload \"tavrune-agent.exe\\t\" begins or ends with white space", false},
      {"", "installer payload name is empty", false},
      {"  ", "installer payload name is empty", false},
      {"../x.exe", "installer payload \"../x.exe\" escapes the installation directory", false},
      {"a/../../x", "installer payload \"a/../../x\" escapes the installation directory", false},
      {"..", "installer payload \"..\" escapes the installation directory", false},
      {"./", "installer payload \"./\" escapes the installation directory", false},
      {"C:\\x.exe", "installer payload \"C:/x.exe\" uses an absolute path", false},
      {"/x.exe", "installer payload \"/x.exe\" uses an absolute path", false},
      {"\\\\server\\share\\x", "installer payload \"//server/share/x\" uses an absolute path",
       false},
      // Names Windows would read as a stream, a device or another file.
      {"tavrune-agent.exe:evil", "", false},
      {"C:x.exe", "", false},
      {"a/b?.txt", "", false},
      {"a/b\x01.txt", "", false},
      {"apm/x.", "", false},
      {"apm/x /y", "", false},
      {"CON", "", false},
      {"apm/nul.txt", "", false},
      {"Com1.log", "", false},
      {"lpt9", "", false},
      {"console.txt", "console.txt", true},
      {"com10.txt", "com10.txt", true},
  };
  // Cases with an empty `want` only check that the message mentions a name that is not a plain
  // Windows file name.
  for (const auto& c : cases) {
    auto got = CanonicalPayloadName(c.name);
    ASSERT_EQ(got.ok(), c.ok) << c.name << " " << got.error().message();
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    } else if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    } else {
      EXPECT_NE(got.error().message().find("not a plain Windows file name"), std::string::npos)
          << c.name;
    }
  }
  // Manifest paths are relative to "apm": the manifest's own name and a path starting with "APM\"
  // are refused, and the latter is quoted with its backslash escaped, as written.
  EXPECT_EQ(CanonicalManifestFileName("bundle-manifest.json").error().message(),
            "invalid APM bundle manifest path \"bundle-manifest.json\"");
  EXPECT_EQ(CanonicalManifestFileName("APM\\x.dll").error().message(),
            "invalid APM bundle manifest path \"APM\\\\x.dll\"");
  // A name that escapes the folder keeps the payload-name error after a colon.
  EXPECT_EQ(CanonicalManifestFileName("../x").error().message(),
            "invalid APM bundle manifest path \"../x\": installer payload \"../x\" escapes the "
            "installation directory");
}

TEST(PayloadTest, ReadsArchivesInOrderAndRefusesDamagedOnes) {
  // Five entries, but the folder "apm/" is skipped, so four files come back in archive order.
  std::string zip = MakeZip({{"tavrune-agent.exe", "MZ agent", {}, {}},
                             {"apm/", "", {}, {}},
                             {"apm\\Gateway\\G.EXE", "gw", {}, {}},
                             {"apm/readme.txt", std::string(100000, 'r'), {}, {}},
                             {"apm/empty.txt", "", {}, {}}});
  auto files = ReadPayloadArchive(zip);
  ASSERT_TRUE(files.ok()) << files.error().message();
  ASSERT_EQ(files->size(), 4u);
  EXPECT_EQ((*files)[0].Name, "tavrune-agent.exe");
  EXPECT_EQ((*files)[0].Data, "MZ agent");
  EXPECT_EQ((*files)[0].Mode, 0755u);
  // The backslashes are turned into "/" but the case is kept, and ".EXE" in upper case still gets
  // 0755.
  EXPECT_EQ((*files)[1].Name, "apm/Gateway/G.EXE");
  EXPECT_EQ((*files)[1].Mode, 0755u);
  EXPECT_EQ((*files)[2].Data, std::string(100000, 'r'));
  EXPECT_EQ((*files)[2].Mode, 0644u);
  EXPECT_EQ((*files)[3].Data, "");

  const struct {
    std::string archive;
    std::string error;
  } bad[] = {
      {"not a zip", "open embedded installer payload: "},
      {MakeZip({{"big.bin", "tiny", 268435457u, {}}}),
       "embedded installer payload \"big.bin\" is too large"},
      {MakeZip({{"crc.bin", "some bytes", {}, 0x12345678u}}),
       "read embedded installer payload \"crc.bin\": zip: checksum error"},
  };
  for (const auto& b : bad) {
    auto got = ReadPayloadArchive(b.archive);
    ASSERT_FALSE(got.ok()) << b.error;
    // rfind(prefix, 0) == 0 is a prefix test, so only the start of each message is fixed.
    EXPECT_EQ(got.error().message().rfind(b.error, 0), 0u) << got.error().message();
  }
  // At the limit is still accepted by its declared size.
  auto at_limit = ReadPayloadArchive(MakeZip({{"ok.bin", "tiny", 268435456u, 0u}}));
  // The declared size equals the limit, but it and the zero CRC disagree with the bytes, so
  // reading may still fail; the check is only that any failure is not the size one.
  if (!at_limit.ok()) {
    EXPECT_EQ(at_limit.error().message().find("too large"), std::string::npos)
        << at_limit.error().message();
  }
}

// The directory is checked before anything is decompressed: the length of
// each name, the number of entries and the declared sizes together.
TEST(PayloadTest, TheArchiveDirectoryIsBounded) {
  // Each of the five entries declares exactly the per-entry limit, which passes on its own, but
  // together they make 1280 MiB, over the 1 GiB total.
  std::vector<ZipEntry> quarter_gib(5, ZipEntry{"", "tiny", 268435456u, 0u});
  for (size_t i = 0; i < quarter_gib.size(); ++i) quarter_gib[i].name = "q" + std::to_string(i);
  // 100001 entries with empty data; the CRC override makes each entry raw.
  std::vector<ZipEntry> many(kMaxPayloadEntries + 1, ZipEntry{"", "", {}, 0u});  // stored
  // Decimal indices as names keep each name distinct.
  for (size_t i = 0; i < many.size(); ++i) many[i].name = std::to_string(i);
  const struct {
    const char* what;
    std::string archive;
    std::string error;
  } bad[] = {
      {"a name beyond the buffer",
       MakeZip(
           {{"tavrune-agent.exe", "MZ", {}, {}}, {std::string(9000, 'n') + ".exe", "MZ", {}, {}}}),
       "open embedded installer payload: entry 2 has a name of 9004 bytes, longer than the 4096 "
       "allowed"},
      {"five entries of 256 MiB", MakeZip(quarter_gib),
       "embedded installer payload exceeds 1073741824 bytes in total"},
      {"one entry too many", WithZip64End(MakeZip(many), many.size()),
       "open embedded installer payload: the archive has more than 100000 entries"},
  };
  for (const auto& b : bad) {
    auto got = ReadPayloadArchive(b.archive);
    EXPECT_FALSE(got.ok()) << b.what;
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), b.error) << b.what;
    }
  }
  // At the limits.
  auto at_name_limit = ReadPayloadArchive(MakeZip({{std::string(4096, 'n'), "x", {}, {}}}));
  ASSERT_TRUE(at_name_limit.ok()) << at_name_limit.error().message();
  EXPECT_EQ((*at_name_limit)[0].Name, std::string(4096, 'n'));
  // Dropping one entry leaves exactly kMaxPayloadEntries, which is still accepted.
  many.pop_back();
  auto full = ReadPayloadArchive(WithZip64End(MakeZip(many), many.size()));
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->size(), kMaxPayloadEntries);
}

TEST(PayloadTest, CorePackageChecks) {
  EXPECT_TRUE(ValidateEmbeddedPayloadsForFlavor(CoreFiles(), false).ok());
  // Copies CoreFiles and applies one change to the copy, so each case starts from a valid payload.
  auto edit = [](auto fn) {
    std::vector<PayloadFile> f = CoreFiles();
    fn(f);
    return f;
  };
  const struct {
    std::vector<PayloadFile> files;
    std::string error;
  } cases[] = {
      {edit([](auto& f) { f.erase(f.begin()); }),
       "installer server payload is incomplete: required file \"tavrune-agent-app.exe\" is "
       "missing"},
      {edit([](auto& f) { f[1].Data.clear(); }),
       "installer payload \"tavrune-agent.exe\" is empty"},
      {edit([](auto& f) {
         // The duplicate is matched on its lower-case key, and the message quotes this later name
         // as written.
         f.push_back({"TAVRUNE-AGENT.EXE", "x", 0755});
       }),
       "installer payload \"TAVRUNE-AGENT.EXE\" is duplicated"},
      {edit([](auto& f) {
         // The entry is reported under its canonical name "apm/readme.txt"; although it is empty,
         // the APM message is the one expected.
         f.push_back({"Apm/readme.txt", "", 0644});
       }),
       "server-monitoring installer payload unexpectedly contains APM file \"apm/readme.txt\""},
      {edit([](auto& f) {
         f.push_back({"../evil.exe", "x", 0755});
       }),
       "installer payload \"../evil.exe\" escapes the installation directory"},
      {edit([](auto& f) {
         f.push_back({"NUL", "x", 0644});
       }),
       "installer payload \"NUL\" uses a name that is not a plain Windows file name"},
      // Staged under this name, the agent would not be "tavrune-agent.exe".
      {edit([](auto& f) { f[1].Name = " tavrune-agent.exe"; }),
       "installer payload \" tavrune-agent.exe\" begins or ends with white space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateEmbeddedPayloadsForFlavor(c.files, false).message(), c.error);
  }
  // The APM package refuses a core payload.
  EXPECT_EQ(ValidateEmbeddedPayloadsForFlavor(CoreFiles(), true).message(),
            "installer APM/server payload is incomplete: required file "
            "\"apm/bundle-manifest.json\" is missing");
}

TEST(PayloadTest, APMPackageChecks) {
  // The message is printed by validating a second time, only when the first check fails.
  ASSERT_TRUE(ValidateEmbeddedPayloadsForFlavor(APMFiles(), true).ok())
      << ValidateEmbeddedPayloadsForFlavor(APMFiles(), true).message();
  using Edit = std::function<void(std::vector<std::string>&, std::vector<ManifestRow>&,
                                  std::vector<PayloadFile>&)>;
  const struct {
    Edit edit;
    std::string error;  // empty: accepted
  } cases[] = {
      {[](auto&, auto& rows, auto&) { rows[0].sha = ToUpperAscii(rows[0].sha); }, ""},
      {[](auto&, auto& rows, auto&) { rows[0].sha = " " + rows[0].sha + " "; }, ""},
      {[](auto& comps, auto&, auto&) { comps[0] = "  Tavrune-Telemetry-GATEWAY "; }, ""},
      {[](auto&, auto& rows, auto&) {
         // substr(27) drops "instrumentation/dotnet/net/", giving
         // "instrumentation\DOTNET\net\OpenTelemetry.AutoInstrumentation.StartupHook.dll"; this is
         // accepted, so manifest paths are matched on their canonical key.
         rows[1].path = "instrumentation\\DOTNET\\net\\" + rows[1].path.substr(27);
       },
       ""},
      // An empty file under apm/ is fine when the manifest says so.
      {[](auto&, auto& rows, auto& files) {
         // Index 3+11 skips the three core files to reach readme.txt, and rows[11] is its row; the
         // emptied readme is then expected to be reported as a missing required file.
         files[3 + 11].Data.clear();
         rows[11] = {rows[11].path, 0, digest::Sha256Hex("")};
       },
       "installer APM/server payload is incomplete: required file "
       "\"apm/instrumentation/python/readme.txt\" is missing"},
      {[](auto&, auto& rows, auto& files) {
         // An empty file that is not required, listed with size 0 and the hash of "", is accepted.
         files.push_back({"apm/instrumentation/empty.txt", "", 0644});
         rows.push_back({"instrumentation/empty.txt", 0, digest::Sha256Hex("")});
       },
       ""},
      {[](auto&, auto& rows, auto&) { rows[0].sha = rows[0].sha.substr(1); },
       "installer APM bundle manifest file \"gateway/tavrune-telemetry-gateway.exe\" failed "
       "SHA-256 verification"},
      {[](auto&, auto& rows, auto&) { rows[2].size += 1; },
       "installer APM bundle manifest file "
       "\"instrumentation/dotnet/win-x64/OpenTelemetry.AutoInstrumentation.Native.dll\" has "
       "size 84, expected 85"},
      {[](auto&, auto& rows, auto&) { rows[2].size = -1; }, "has size 84, expected -1"},
      {[](auto&, auto& rows, auto&) {
         // The row names the manifest itself, which CanonicalManifestFileName refuses.
         rows.push_back({"bundle-manifest.json", 1, ""});
       },
       "invalid APM bundle manifest path \"bundle-manifest.json\""},
      {[](auto&, auto& rows, auto&) { rows[0].path = "apm/" + rows[0].path; },
       "invalid APM bundle manifest path \"apm/gateway/tavrune-telemetry-gateway.exe\""},
      {[](auto&, auto& rows, auto&) { rows.push_back(rows[0]); },
       "installer APM bundle manifest duplicates file \"gateway/tavrune-telemetry-gateway.exe\""},
      {[](auto&, auto& rows, auto&) {
         // A row with no file under apm/ is reported as missing.
         rows.push_back({"extra.txt", 1, digest::Sha256Hex("x")});
       },
       "installer APM bundle manifest file \"extra.txt\" is missing"},
      {[](auto&, auto&, auto& files) {
         // A file under apm/ with no row is refused.
         files.push_back({"apm/extra.txt", "x", 0644});
       },
       "installer APM payload \"apm/extra.txt\" is not listed in the bundle manifest"},
      {[](auto&, auto& rows, auto&) { rows.clear(); },
       "installer APM bundle manifest has no file inventory"},
      {[](auto& comps, auto&, auto&) { comps.pop_back(); },
       "installer APM bundle is incomplete: component \"opentelemetry-python-auto\" is missing"},
      {[](auto& comps, auto&, auto&) { comps.push_back(" "); },
       "installer APM bundle manifest contains an unnamed component"},
      {[](auto& comps, auto&, auto&) { comps.push_back("OpenTelemetry-JavaAgent"); },
       "installer APM bundle manifest duplicates component \"OpenTelemetry-JavaAgent\""},
  };
  // SCOPED_TRACE tags each failure with the case index, since the cases have no names.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Error err = ValidateEmbeddedPayloadsForFlavor(APMFiles(cases[i].edit), true);
    if (cases[i].error.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      // A substring match, so a case can fix just the tail of a message, such as "has size 84,
      // expected -1".
      EXPECT_NE(err.message().find(cases[i].error), std::string::npos) << err.message();
    }
  }
  // A manifest that is no JSON object of the expected shape.
  for (std::string manifest : {"{", "[]", "{\"files\": [{\"size\": \"12\"}]}"}) {
    std::vector<PayloadFile> files = APMFiles();
    // files.back() is the manifest, because APMFiles pushes it last; the three texts are truncated
    // JSON, an array, and a size given as a string.
    files.back().Data = manifest;
    EXPECT_EQ(ValidateEmbeddedPayloadsForFlavor(files, true)
                  .message()
                  .rfind("parse embedded APM bundle manifest: ", 0),
              0u)
        << manifest;
  }
}

TEST(PayloadTest, VerifiedPayloadsAndFlavour) {
  EXPECT_TRUE(PayloadIncludesAPM("apm"));
  EXPECT_TRUE(PayloadIncludesAPM("full"));
  // The flavour is trimmed before it is compared, so " core\n" is the core package.
  EXPECT_FALSE(PayloadIncludesAPM(" core\n"));

  auto missing = VerifiedInstallerPayloads(std::nullopt, "core");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("installer payload is missing"), std::string::npos);

  std::vector<ZipEntry> entries;
  // The core files as a deflated zip; the same archive passes for "core" and fails for "apm".
  for (const PayloadFile& f : CoreFiles()) entries.push_back({f.Name, f.Data, {}, {}});
  std::string zip = MakeZip(entries);
  auto core = VerifiedInstallerPayloads(zip, "core");
  ASSERT_TRUE(core.ok()) << core.error().message();
  EXPECT_EQ(core->size(), 3u);
  EXPECT_FALSE(VerifiedInstallerPayloads(zip, "apm").ok());
}

TEST(PayloadTest, CorePackageRefusesWhatNeedsAPM) {
  config::Config cfg = config::Default();
  const struct {
    int instrumented;
    bool enabled;
    std::string profile;
    int code;  // 0 accepted, else ExitCodeFor
  } cases[] = {
      {0, false, "infrastructure", 0},
      {0, false, "apm", 0},  // APM off: the profile left in the
                             // file does not matter
      {0, true, " Infrastructure ", 0},
      {0, true, "combined", 1639},
      {0, true, "", 1639},
      {1, false, "infrastructure", 1603},
  };
  for (const auto& c : cases) {
    // One cfg is reused, and each case sets both fields, so no value carries over between cases.
    cfg.apm.enabled = c.enabled;
    cfg.apm.profile = c.profile;
    Error err = RequireFlavorSupportsConfig("core", c.instrumented, cfg);
    EXPECT_EQ(err.ok() ? 0 : ExitCodeFor(err), c.code) << c.profile << " " << err.message();
    // The APM flavour accepts every combination in the table.
    EXPECT_TRUE(RequireFlavorSupportsConfig("apm", c.instrumented, cfg).ok());
  }
  cfg.apm.enabled = true;
  // The profile is trimmed and lower-cased, so " Combined" is named "combined" in the message.
  cfg.apm.profile = " Combined";
  EXPECT_EQ(RequireFlavorSupportsConfig("core", 0, cfg).message(),
            "the \"combined\" monitoring profile needs APM, which this server-monitoring package "
            "does not include; install the Tavrune Agent package with APM, or choose the "
            "infrastructure profile");
  // APM is still enabled with "combined" here, yet the message is about the instrumented
  // applications: that check comes first, and the count 2 appears in the text.
  EXPECT_EQ(RequireFlavorSupportsConfig("core", 2, cfg).message(),
            "this server has 2 application(s) instrumented by Tavrune APM; uninstrument them in "
            "APM, or install the Tavrune Agent package with APM instead of the server-monitoring "
            "package");
}

}  // namespace
}  // namespace tavrune::setup
