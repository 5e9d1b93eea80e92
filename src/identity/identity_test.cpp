/*
 * Exercises the identity module end to end: the file form of Encode and Decode, LoadOrCreate on
 * missing, damaged, stored and cloned files, write and read failures, the control-character checks
 * in ValidateIdentifier and Save, the DNS lookup with its deadline, and the internal helpers.
 * FakeHost supplies a HostSource with fixed facts and Stored an identity whose facts all differ
 * from them, so each test can tell kept fields from detected ones. Every test works in its own
 * TempDir. The lookup tests share one lookup thread across the process, so each must release its
 * SlowResolver and wait for internal::LookupInFlight to clear before the next one starts.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "identity/internal.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace tavrune::identity {
namespace {

using namespace std::chrono_literals;
using platform::NetInterface;

// SHA-256 of "web-01", first 16 hexadecimal digits.
constexpr char kWebHash[] = "0b9d9f06cc8cf447";
// Written in upper case on purpose: the tests expect agent_uid to be "win-" plus this GUID in
// lower case, and a stored copy that differs from it only in case must not count as a clone.
constexpr char kGuid[] = "4C4C4544-0042-3510-8052-B4C04F4E3732";
const Time kBoot = Time(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z

// Accepts only the digits and the letters a to f in lower case, so upper-case hex fails; an empty
// string passes.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A host with fixed facts; an empty GUID means the registry read fails.
HostSource FakeHost(std::string hostname = "WEB-01", std::string guid = kGuid) {
  HostSource h;
  // Each member captures its inputs by value, so the functions own what they use; canonical_name
  // in particular may run on a thread that outlives the caller's wait.
  h.host_name = [hostname] { return Result<std::string>(hostname); };
  h.os_info = [] {
    return Result<platform::OsInfo>(
        platform::OsInfo{"Windows Server 2022 Datacenter", "10.0.20348", "10.0.20348.2340"});
  };
  h.boot_time = [] { return Result<Time>(kBoot); };
  // Lower-cases the name and appends a trailing dot, so an expected fqdn of "web-01.corp.example"
  // shows both that the host name was looked up and that one trailing dot was stripped.
  h.canonical_name = [](const std::string& name) {
    return Result<std::string>(ToLowerAscii(name) + ".corp.example.");
  };
  // Returns the GUID wrapped in spaces and CR LF, so the tests' expectation that machine_guid
  // equals kGuid exactly shows Detect trims whitespace; an empty guid makes the read fail, which
  // leaves machine_guid empty and the agent_uid based on the host name.
  h.machine_guid = [guid]() -> Result<std::string> {
    if (guid.empty()) return Error::New("registry value not found");
    return "  " + guid + "\r\n";
  };
  h.interfaces = [] {
    return Result<std::vector<NetInterface>>(std::vector<NetInterface>{
        {1, "Loopback", true, true, {{127, 0, 0, 1}}},
        {7, "Ethernet", true, false, {{10, 20, 30, 40}}},
    });
  };
  h.platform = "windows";
  h.architecture = "amd64";
  return h;
}

std::string ReadText(const std::string& path) {
  return testing::ReadFile(path);
}

// ---- File form ---------------------------------------------------------------------

TEST(IdentityFile, EncodeWritesKeysInOrderWithTwoSpaceIndent) {
  // Every field is set except pending. The 120 ms in created_at is encoded as ".12Z": fractional
  // seconds are written with their trailing zeros dropped, and whole seconds get no fraction at
  // all, as boot_time shows.
  Identity id;
  id.agent_uid = "win-abc";
  id.agent_id = "agt_1";
  id.server_id = "srv_1";
  id.machine_guid = "ABC";
  id.hostname = "WEB-01";
  id.fqdn = "web-01.corp.example";
  id.platform = "windows";
  id.os_name = "Windows Server 2022 Datacenter";
  id.os_version = "10.0.20348";
  id.kernel_or_build = "10.0.20348.2340";
  id.architecture = "amd64";
  id.primary_ip = "10.20.30.40";
  id.boot_time = kBoot;
  id.created_at = kBoot + 90s + 120ms;
  EXPECT_EQ(Encode(id),
            "{\n"
            "  \"agent_uid\": \"win-abc\",\n"
            "  \"agent_id\": \"agt_1\",\n"
            "  \"server_id\": \"srv_1\",\n"
            "  \"machine_guid\": \"ABC\",\n"
            "  \"hostname\": \"WEB-01\",\n"
            "  \"fqdn\": \"web-01.corp.example\",\n"
            "  \"platform\": \"windows\",\n"
            "  \"os_name\": \"Windows Server 2022 Datacenter\",\n"
            "  \"os_version\": \"10.0.20348\",\n"
            "  \"kernel_or_build\": \"10.0.20348.2340\",\n"
            "  \"architecture\": \"amd64\",\n"
            "  \"primary_ip\": \"10.20.30.40\",\n"
            "  \"boot_time\": \"2026-01-01T00:00:00Z\",\n"
            "  \"created_at\": \"2026-01-01T00:01:30.12Z\"\n"
            "}");
  // The round trip must give back an equal identity, so Decode restores every field, including the
  // fractional seconds.
  Result<Identity> back = Decode(Encode(id));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, id);
}

// Only hostname and created_at are set. The empty identifiers, platform and architecture are still
// written as "", while the fields marked "omitted when empty" vanish; the unset boot_time is
// written as the zero time.
TEST(IdentityFile, EncodeLeavesOutEmptyOptionalsAndWritesZeroBootTime) {
  Identity id;
  id.hostname = "h";
  id.created_at = kBoot;
  EXPECT_EQ(Encode(id),
            "{\n"
            "  \"agent_uid\": \"\",\n"
            "  \"agent_id\": \"\",\n"
            "  \"server_id\": \"\",\n"
            "  \"hostname\": \"h\",\n"
            "  \"platform\": \"\",\n"
            "  \"architecture\": \"\",\n"
            "  \"boot_time\": \"0001-01-01T00:00:00Z\",\n"
            "  \"created_at\": \"2026-01-01T00:00:00Z\"\n"
            "}");
  Result<Identity> back = Decode(Encode(id));
  ASSERT_TRUE(back.ok());
  // Equality here also shows that the zero time decodes back to an unset boot_time rather than to
  // a set one.
  EXPECT_EQ(*back, id);
}

// A registration waiting beside the identifiers in use is kept after them;
// a file without one (written before it existed) reads as before, and one
// that is not of its shape reads as none, leaving the identifiers in use.
TEST(IdentityFile, PendingRegistrationIsKeptBesideTheIdentifiersInUse) {
  Identity id;
  id.agent_uid = "win-abc";
  id.agent_id = "agt_1";
  id.server_id = "srv_1";
  id.hostname = "h";
  id.created_at = kBoot;
  // key_sha256 is written as given; Encode does not check that it has the length of a digest.
  id.pending = PendingRegistration{"win-abc", "agt_2", "srv_2", "ab12"};
  const std::string text = Encode(id);
  // The searched text shows created_at gaining a trailing comma and pending_registration following
  // as the last key, its members indented by four spaces.
  EXPECT_NE(text.find("  \"created_at\": \"2026-01-01T00:00:00Z\",\n"
                      "  \"pending_registration\": {\n"
                      "    \"agent_uid\": \"win-abc\",\n"
                      "    \"agent_id\": \"agt_2\",\n"
                      "    \"server_id\": \"srv_2\",\n"
                      "    \"key_sha256\": \"ab12\"\n"
                      "  }\n"),
            std::string::npos)
      << text;
  Result<Identity> back = Decode(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, id);

  // A file with no pending_registration key; the loop splices three variants into it.
  const std::string old_file = R"({"agent_uid":"win-abc","agent_id":"agt_1","server_id":"srv_1",)"
                               R"("hostname":"h","created_at":"2026-01-01T00:00:00Z"})";
  // The variants are no key at all, a string, and an object whose agent_id has the wrong type. All
  // three decode with the stored agent_id and no pending registration, whereas a wrong type at the
  // top level is an error.
  for (const std::string& pending :
       {std::string(), std::string(R"(,"pending_registration":"agt_2")"),
        std::string(R"(,"pending_registration":{"agent_id":7})")}) {
    SCOPED_TRACE(pending);
    // Drops the closing brace, appends the variant with its leading comma, then closes the object
    // again.
    Result<Identity> read = Decode(old_file.substr(0, old_file.size() - 1) + pending + "}");
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->agent_id, "agt_1");
    EXPECT_FALSE(read->pending.has_value());
  }
}

// ---- Creation --------------------------------------------------------------------

TEST(LoadOrCreate, CreatesANewIdentity) {
  struct Case {
    const char* name;
    std::string agent, server;
  };
  // The cases cover both preferred identifiers, neither, and each one alone, to show that each is
  // taken independently of the other.
  const Case cases[] = {
      {"local identifiers", "", ""},
      {"configured identifiers", "agt_cfg_1", "srv_cfg_1"},
      {"configured agent only", "agt_cfg_2", ""},
      {"configured server only", "", "srv_cfg_3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = dir.Join("identity.json");
    Time before = Now();
    LoadResult r = LoadOrCreate(Context::Background(), path, c.agent, c.server, FakeHost());
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_FALSE(r.regenerated);
    const Identity& id = r.identity;
    if (c.agent.empty()) {
      // A local agent_id is "agt_local_" (10 characters) followed by 20 lower-case hex digits, the
      // length RandomHex(10) gives, for 30 in all.
      ASSERT_EQ(id.agent_id.size(), 30u) << id.agent_id;
      EXPECT_TRUE(StartsWith(id.agent_id, "agt_local_"));
      EXPECT_TRUE(IsLowerHex(id.agent_id.substr(10))) << id.agent_id;
    } else {
      EXPECT_EQ(id.agent_id, c.agent);
    }
    // The local server_id is derived from the host-name hash, so it is the same on every creation
    // for this host, whereas the local agent_id is random.
    EXPECT_EQ(id.server_id, c.server.empty() ? std::string("srv_local_") + kWebHash : c.server);
    // agent_uid comes from the lower-cased machine GUID whatever identifiers were preferred.
    EXPECT_EQ(id.agent_uid, "win-4c4c4544-0042-3510-8052-b4c04f4e3732");
    EXPECT_EQ(id.machine_guid, kGuid);
    EXPECT_EQ(id.hostname, "WEB-01");
    EXPECT_EQ(id.fqdn, "web-01.corp.example");
    EXPECT_EQ(id.platform, "windows");
    EXPECT_EQ(id.os_name, "Windows Server 2022 Datacenter");
    EXPECT_EQ(id.os_version, "10.0.20348");
    EXPECT_EQ(id.kernel_or_build, "10.0.20348.2340");
    EXPECT_EQ(id.architecture, "amd64");
    EXPECT_EQ(id.primary_ip, "10.20.30.40");
    EXPECT_EQ(id.boot_time, kBoot);
    ASSERT_TRUE(id.created_at.has_value());
    EXPECT_GE(*id.created_at, before);

    // The file holds exactly the returned identity, which shows that a newly created identity is
    // written back.
    EXPECT_EQ(ReadText(path), Encode(id));
    Result<platform::FileInfo> info = platform::StatNoFollow(path);
    ASSERT_TRUE(info.ok());
#ifndef _WIN32
    EXPECT_EQ(info->mode, 0600u);
#endif
    // No temporary file is left beside it.
    size_t entries = 0;
    // A count of one entry shows the ".identity-*" temporary file was renamed into place and not
    // left behind.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }
}

// With the GUID read failing, agent_uid becomes "windows-" plus the host hash. "WEB-01" gives the
// hash of "web-01" because the hash ignores letter case (see Helpers).
TEST(LoadOrCreate, WithoutMachineGuidTheAgentUIDComesFromTheHostName) {
  testing::TempDir dir;
  LoadResult r = LoadOrCreate(Context::Background(), dir.Join("identity.json"), "", "",
                              FakeHost("WEB-01", ""));
  ASSERT_TRUE(r.error.ok());
  EXPECT_EQ(r.identity.agent_uid, std::string("windows-") + kWebHash);
  EXPECT_EQ(r.identity.machine_guid, "");
}

TEST(LoadOrCreate, ContentThatDoesNotDecodeGivesANewIdentity) {
  // Each entry either does not parse, is not an object, has a value of the wrong type or a time
  // that does not parse, or names neither agent_uid nor hostname; the last holds for "{}" and for
  // empty strings, even when an agent_id is present.
  const char* contents[] = {
      "",
      "not json",
      "{\"agent_uid\": \"win-x\",",
      "[]",
      "\"text\"",
      "null",
      "{}",
      "{\"agent_uid\": \"\", \"hostname\": \"\", \"agent_id\": \"agt_old\"}",
      "{\"agent_uid\": 5, \"hostname\": \"OLD\"}",
      "{\"hostname\": \"OLD\", \"created_at\": \"yesterday\"}",
      "{\"hostname\": \"OLD\", \"boot_time\": 17}",
  };
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    testing::TempDir dir;
    std::string path = dir.WriteFile("identity.json", content);
    // Only an agent id is preferred, so the server id must come out as the local one derived from
    // the host hash.
    LoadResult r = LoadOrCreate(Context::Background(), path, "agt_cfg", "", FakeHost());
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_FALSE(r.regenerated);
    EXPECT_EQ(r.identity.hostname, "WEB-01");
    EXPECT_EQ(r.identity.agent_id, "agt_cfg");
    EXPECT_EQ(r.identity.server_id, std::string("srv_local_") + kWebHash);
    EXPECT_EQ(ReadText(path), Encode(r.identity));
    // Reported as damaged, and kept aside byte for byte.
    EXPECT_FALSE(r.damaged.ok());
    // The damage message stays within 500 bytes, whatever the damaged content was.
    EXPECT_LE(r.damaged.message().size(), 500u);
    ASSERT_TRUE(r.aside_error.ok()) << r.aside_error.message();
    // rfind from position 0 returning 0 is a prefix test: the aside name starts with the path
    // followed by ".corrupt-".
    EXPECT_EQ(r.kept_as.rfind(path + ".corrupt-", 0), 0u) << r.kept_as;
    EXPECT_EQ(ReadText(r.kept_as), content);
  }
}

// Two hundred '[' characters make a file that cannot decode. Three loads in quick succession must
// each keep the damaged file under a new name, so an aside never overwrites an earlier one.
TEST(LoadOrCreate, DamagedFilesAreKeptAsideUnderNamesOfTheirOwn) {
  testing::TempDir dir;
  std::string path = dir.Join("identity.json");
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    dir.WriteFile("identity.json", std::string(200, '['));
    LoadResult r = LoadOrCreate(Context::Background(), path, "", "", FakeHost());
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_FALSE(r.damaged.ok());
    EXPECT_TRUE(names.insert(r.kept_as).second) << r.kept_as;
  }
  // A missing file and a good one are no damage.
  std::filesystem::remove(path);
  LoadResult fresh = LoadOrCreate(Context::Background(), path, "", "", FakeHost());
  EXPECT_TRUE(fresh.damaged.ok());
  LoadResult again = LoadOrCreate(Context::Background(), path, "", "", FakeHost());
  EXPECT_TRUE(again.damaged.ok());
  EXPECT_EQ(again.identity.agent_id, fresh.identity.agent_id);
  EXPECT_TRUE(again.kept_as.empty());
}

// The damage handler runs while the damaged file is still in place; when it
// fails, nothing changes and the next load finds the same damage. Good and
// missing files never reach it.
TEST(LoadOrCreate, DamageHandlerRunsFirstAndItsFailureLeavesTheFileAsItWas) {
  testing::TempDir dir;
  // An object cut off after a byte that is not valid UTF-8; it cannot decode, so each load treats
  // the file as damaged.
  const std::string damaged = "{\"agent_id\": \"agt_100\", \x9e";
  const std::string path = dir.WriteFile("identity.json", damaged);
  // Counts the entries other than identity.json, so both aside copies and leftover temporary files
  // would show up.
  auto aside_files = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      n += e.path().filename().string() != "identity.json" ? 1 : 0;
    }
    return n;
  };
  int calls = 0;
  bool fail = true;
  // Checks at call time that the file is still in place, byte for byte, with nothing yet set
  // aside.
  DamageHandler handler = [&](const Error& damage) -> Error {
    ++calls;
    EXPECT_FALSE(damage.ok());
    EXPECT_EQ(ReadText(path), damaged);  // not yet moved or replaced
    EXPECT_EQ(aside_files(), 0);
    return fail ? Error::New("credential in use") : Error();
  };

  LoadResult failed = LoadOrCreate(Context::Background(), path, "", "", FakeHost(), handler);
  EXPECT_EQ(failed.error.message(), "credential in use");
  EXPECT_FALSE(failed.damaged.ok());
  // A failing handler gives an empty Identity and leaves the file neither moved nor replaced.
  EXPECT_EQ(failed.identity, Identity{});
  EXPECT_EQ(ReadText(path), damaged);
  EXPECT_EQ(aside_files(), 0);

  fail = false;
  // The damage is still there, so the handler runs a second time; succeeding now, it lets the file
  // be set aside and replaced.
  LoadResult recovered = LoadOrCreate(Context::Background(), path, "", "", FakeHost(), handler);
  ASSERT_TRUE(recovered.error.ok()) << recovered.error.message();
  EXPECT_FALSE(recovered.damaged.ok());
  EXPECT_EQ(ReadText(recovered.kept_as), damaged);
  EXPECT_EQ(ReadText(path), Encode(recovered.identity));
  EXPECT_EQ(calls, 2);

  // A good file and a missing one are no damage: the handler is not called.
  EXPECT_TRUE(LoadOrCreate(Context::Background(), path, "", "", FakeHost(), handler).error.ok());
  std::filesystem::remove(path);
  EXPECT_TRUE(LoadOrCreate(Context::Background(), path, "", "", FakeHost(), handler).error.ok());
  EXPECT_EQ(calls, 2);
}

// ---- Existing identities ---------------------------------------------------------

Identity Stored() {
  // Controller-assigned identifiers together with host facts (name, OS, IP, boot and creation
  // times) that all differ from FakeHost, so a test can tell whether a field was kept or detected
  // afresh.
  Identity id;
  id.agent_uid = "ctl-assigned-uid-1";
  id.agent_id = "agt_from_controller";
  id.server_id = "srv_from_controller";
  id.machine_guid = kGuid;
  id.hostname = "OLD-NAME";
  id.fqdn = "old-name.corp.example";
  id.platform = "windows";
  id.os_name = "Windows Server 2019 Standard";
  id.os_version = "10.0.17763";
  id.kernel_or_build = "10.0.17763.100";
  id.architecture = "amd64";
  id.primary_ip = "192.0.2.9";
  id.boot_time = kBoot - 24h;
  id.created_at = kBoot - 48h;
  return id;
}

TEST(LoadOrCreate, KeepsAnExistingIdentityAsRecorded) {
  testing::TempDir dir;
  const Identity stored = Stored();
  std::string path = dir.WriteFile("identity.json", Encode(stored));
  // The host was renamed and rebooted since; preferred identifiers differ.
  LoadResult r =
      LoadOrCreate(Context::Background(), path, "agt_cfg", "srv_cfg", FakeHost("NEW-NAME"));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_FALSE(r.regenerated);
  EXPECT_EQ(r.identity, stored);
  EXPECT_EQ(ReadText(path), Encode(stored));
}

TEST(LoadOrCreate, FillsMissingFields) {
  struct Case {
    const char* name;
    std::string content;
    std::string agent, server;  // preferred
    Identity want;              // created_at checked separately when empty
  };
  // The expected result for a file holding only a host name. Empty fields are filled from
  // FakeHost, while hostname stays as stored; boot_time stays unset, and created_at is left unset
  // here to be checked on its own.
  Identity only_host;
  only_host.agent_uid = "win-4c4c4544-0042-3510-8052-b4c04f4e3732";
  only_host.machine_guid = kGuid;
  only_host.hostname = "OLD-NAME";
  only_host.fqdn = "web-01.corp.example";
  only_host.platform = "windows";
  only_host.os_name = "Windows Server 2022 Datacenter";
  only_host.os_version = "10.0.20348";
  only_host.kernel_or_build = "10.0.20348.2340";
  only_host.architecture = "amd64";
  only_host.primary_ip = "10.20.30.40";

  Identity with_preferred = only_host;
  with_preferred.agent_id = "agt_cfg";
  with_preferred.server_id = "srv_cfg";

  // A stored platform word that is not one of the known ones is replaced by the current platform;
  // the stored agent_id is non-empty, so the preferred "agt_cfg" is ignored.
  Identity odd_platform = Stored();
  odd_platform.platform = "windows";

  // "linux" is a known word, so it is kept even though the host reports windows. Only the empty
  // agent_id takes the preferred one; the stored server_id is not empty, so "srv_cfg" is ignored.
  Identity linux_kept = Stored();
  linux_kept.platform = "linux";
  linux_kept.agent_id = "agt_cfg";

  // A stored identity without a GUID gains the current one and is not treated as a clone.
  Identity no_guid = Stored();
  no_guid.machine_guid = kGuid;

  const Case cases[] = {
      // Only a host name: completed; no preferred ids leave agent_id and
      // server_id empty; boot_time stays the zero time.
      {"host name only", R"({"hostname": "OLD-NAME"})", "", "", only_host},
      {"host name only, preferred ids", R"({"hostname": "OLD-NAME"})", "agt_cfg", "srv_cfg",
       with_preferred},
      {"unknown platform word replaced",
       [] {
         Identity s = Stored();
         s.platform = "Win32NT";
         return Encode(s);
       }(),
       "agt_cfg", "", odd_platform},
      {"known platform word kept, empty agent id takes the preferred one",
       [] {
         Identity s = Stored();
         s.platform = "linux";
         s.agent_id = "";
         return Encode(s);
       }(),
       "agt_cfg", "srv_cfg", linux_kept},
      {"stored without machine GUID gains it and is no clone",
       [] {
         Identity s = Stored();
         s.machine_guid = "";
         return Encode(s);
       }(),
       "", "", no_guid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = dir.WriteFile("identity.json", c.content);
    Time before = Now();
    LoadResult r = LoadOrCreate(Context::Background(), path, c.agent, c.server, FakeHost());
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_FALSE(r.regenerated);
    Identity got = r.identity;
    // A want without created_at means a fresh one is expected: it must be at or after the time
    // taken before the load, and it is cleared before the whole identity is compared.
    if (!c.want.created_at) {
      ASSERT_TRUE(got.created_at.has_value());
      EXPECT_GE(*got.created_at, before);
      got.created_at.reset();
    }
    EXPECT_EQ(got, c.want) << Encode(got);
    EXPECT_EQ(ReadText(path), Encode(r.identity));
  }
}

TEST(LoadOrCreate, RegeneratesOnAClonedMachine) {
  struct Case {
    const char* name;
    std::string stored_guid, current_guid;
    bool clone;
  };
  // Only a GUID that really changed counts as a clone. A difference in case, a stored identity
  // with no GUID, and a current GUID that cannot be read all keep the stored identity.
  const Case cases[] = {
      {"GUID changed", "11111111-2222-3333-4444-555555555555", kGuid, true},
      {"GUID differs in letter case only", "4c4c4544-0042-3510-8052-b4c04f4e3732", kGuid, false},
      {"no stored GUID", "", kGuid, false},
      {"current GUID unreadable", "11111111-2222-3333-4444-555555555555", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Identity stored = Stored();
    stored.machine_guid = c.stored_guid;
    std::string path = dir.WriteFile("identity.json", Encode(stored));
    LoadResult r = LoadOrCreate(Context::Background(), path, "agt_cfg", "srv_cfg",
                                FakeHost("WEB-01", c.current_guid));
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.regenerated, c.clone);
    const Identity& id = r.identity;
    // On a clone the preferred "agt_cfg" and "srv_cfg" are ignored: the identifiers are local and
    // fresh, and the facts are the current ones.
    if (c.clone) {
      // Fresh local identifiers and current facts, whatever was preferred.
      EXPECT_EQ(id.agent_uid, "win-4c4c4544-0042-3510-8052-b4c04f4e3732");
      EXPECT_TRUE(StartsWith(id.agent_id, "agt_local_")) << id.agent_id;
      EXPECT_EQ(id.agent_id.size(), 30u);
      EXPECT_EQ(id.server_id, std::string("srv_local_") + kWebHash);
      EXPECT_EQ(id.machine_guid, kGuid);
      EXPECT_EQ(id.hostname, "WEB-01");
      EXPECT_EQ(id.os_name, "Windows Server 2022 Datacenter");
      EXPECT_EQ(id.primary_ip, "10.20.30.40");
      EXPECT_EQ(id.boot_time, kBoot);
      ASSERT_TRUE(id.created_at.has_value());
      EXPECT_GT(*id.created_at, *stored.created_at);
    } else {
      EXPECT_EQ(id.agent_uid, stored.agent_uid);
      EXPECT_EQ(id.agent_id, stored.agent_id);
      EXPECT_EQ(id.server_id, stored.server_id);
      EXPECT_EQ(id.hostname, stored.hostname);
      // An unreadable current GUID keeps the stored one; an empty stored GUID gains the current
      // one.
      EXPECT_EQ(id.machine_guid, c.stored_guid.empty() ? kGuid : c.stored_guid);
    }
    EXPECT_EQ(ReadText(path), Encode(id));
  }
}

// ---- Failures ----------------------------------------------------------------------

TEST(LoadOrCreate, UnreadableFileIsAnErrorAndLeftAlone) {
  testing::TempDir dir;
  std::string path = dir.Join("identity.json");
  // A directory in place of the file cannot be read. This is an error, not a missing or damaged
  // file, so nothing is created, moved or replaced.
  std::filesystem::create_directory(path);
  LoadResult r = LoadOrCreate(Context::Background(), path, "agt_cfg", "", FakeHost());
  ASSERT_FALSE(r.error.ok());
  EXPECT_TRUE(StartsWith(r.error.message(), "read identity file: ")) << r.error.message();
  EXPECT_EQ(r.identity, Identity{});
  EXPECT_FALSE(r.regenerated);
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

#ifndef _WIN32
TEST(LoadOrCreate, FileWithoutReadPermissionIsAnErrorAndLeftAlone) {
  testing::TempDir dir;
  const std::string content = Encode(Stored());
  std::string path = dir.WriteFile("identity.json", content);
  // Removing every permission makes the file unreadable, except for a user such as root who reads
  // it anyway; the test then skips.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  if (platform::ReadWholeFile(path).ok()) {
    GTEST_SKIP() << "this user reads files regardless of their mode";
  }
  LoadResult r = LoadOrCreate(Context::Background(), path, "", "", FakeHost());
  EXPECT_FALSE(r.error.ok());
  // Read permission is given back so the content can be compared with what was written.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  EXPECT_EQ(ReadText(path), content);
}
#endif

TEST(LoadOrCreate, WriteFailureStillReturnsTheIdentity) {
  testing::TempDir dir;
  // The parent folder does not exist, so Save fails, yet the complete new identity still comes
  // back.
  std::string path = dir.Join("missing-folder/identity.json");
  LoadResult r = LoadOrCreate(Context::Background(), path, "", "", FakeHost());
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(r.identity.hostname, "WEB-01");
  EXPECT_TRUE(StartsWith(r.identity.agent_id, "agt_local_"));
  EXPECT_FALSE(r.identity.agent_uid.empty());
}

// ---- Identifiers with control characters -------------------------------------------

TEST(ValidateIdentifier, RejectsEveryC0ControlCharacter) {
  // Every byte from 0x00 to 0x1F, NUL included, is rejected with the same message, which names the
  // field passed in.
  for (int c = 0; c < 0x20; ++c) {
    std::string value = "agt_";
    value += static_cast<char>(c);
    value += "x";
    Error err = ValidateIdentifier("agent_id", value);
    ASSERT_FALSE(err.ok()) << c;
    EXPECT_EQ(err.message(), "agent_id: control characters are not allowed");
  }
  // An empty value, a space and bytes at or above 0x80 are all accepted.
  for (std::string ok : {"", "agt_123", "srv 1", "win-4c4c4544", "s\xC3\xA9rveur"}) {
    EXPECT_TRUE(ValidateIdentifier("agent_id", ok).ok()) << ok;
  }
}

TEST(Save, RefusesIdentifiersWithControlCharacters) {
  struct Case {
    const char* name;
    void (*spoil)(Identity*);
    const char* field;
  };
  const Case cases[] = {
      {"agent_uid", [](Identity* id) { id->agent_uid = "win-1\r\nX-Evil: 1"; }, "agent_uid"},
      {"agent_id", [](Identity* id) { id->agent_id = "agt\t1"; }, "agent_id"},
      {"server_id", [](Identity* id) { id->server_id = std::string("srv\0x", 5); }, "server_id"},
      {"pending agent_id",
       [](Identity* id) {
         // A bad identifier in the pending registration is reported under the plain field name,
         // with no prefix.
         id->pending = PendingRegistration{"win-1", "agt\n2", "srv_2", ""};
       },
       "agent_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string before = Encode(Stored());
    std::string path = dir.WriteFile("identity.json", before);
    Identity id = Stored();
    c.spoil(&id);
    Error err = Save(path, id);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), std::string(c.field) + ": control characters are not allowed");
    // A refused Save leaves the existing file byte for byte as it was.
    EXPECT_EQ(ReadText(path), before);
  }
}

TEST(LoadOrCreate, PreferredIdentifierWithControlCharacterIsNotWritten) {
  testing::TempDir dir;
  std::string path = dir.Join("identity.json");
  // The preferred agent id holds a newline, so Save refuses it; LoadOrCreate reports the error and
  // no file is created.
  LoadResult r = LoadOrCreate(Context::Background(), path, "agt\n1", "", FakeHost());
  EXPECT_FALSE(r.error.ok());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// ---- DNS lookup and its deadline ---------------------------------------------------

// A resolver that blocks until released; everything it touches is shared.
struct SlowResolver {
  // The state lives behind a shared_ptr, so the lookup thread, which may outlive the wait in
  // LookupFQDN, keeps it alive on its own.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    bool finished = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  std::function<Result<std::string>(const std::string&)> Fn() const {
    // Captures the shared_ptr by value, as HostSource requires of canonical_name.
    return [st = state](const std::string& host) -> Result<std::string> {
      std::unique_lock<std::mutex> lock(st->mu);
      st->entered = true;
      st->cv.notify_all();
      // Signals entry first, then blocks until ReleaseAndWait sets released.
      st->cv.wait(lock, [&] { return st->released; });
      st->finished = true;
      st->cv.notify_all();
      return host + ".late.example";
    };
  }
  void WaitEntered() const {
    std::unique_lock<std::mutex> lock(state->mu);
    state->cv.wait(lock, [&] { return state->entered; });
  }
  // Lets the lookup thread end and waits for it.
  void ReleaseAndWait() const {
    {
      std::unique_lock<std::mutex> lock(state->mu);
      state->released = true;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->finished; });
    }
    while (internal::LookupInFlight()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// Five loads, each given 20 ms, all return the host name exactly as passed, because the resolver
// never answers in time; only one call reaches it, since no new lookup starts while one is in
// flight.
TEST(LookupFQDN, AHangingResolverHoldsOneThreadNotOnePerLoad) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  SlowResolver slow;
  auto inner = slow.Fn();
  auto counted = [calls, inner](const std::string& host) {
    ++*calls;
    return inner(host);
  };
  for (const char* host : {"WEB-01", "WEB-01", "web-02", "WEB-01", "web-03"}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    ScopedCancel guard(cancel);
    EXPECT_EQ(internal::LookupFQDN(ctx, host, counted), host);
  }
  EXPECT_TRUE(internal::LookupInFlight());
  // The one worker may start late on a busy machine: count once it runs.
  slow.WaitEntered();
  EXPECT_EQ(calls->load(), 1) << "one lookup thread at a time";
  slow.ReleaseAndWait();
  EXPECT_FALSE(internal::LookupInFlight());
  // Once it has ended, the next load looks up again.
  EXPECT_EQ(
      internal::LookupFQDN(Context::Background(), "web-01",
                           [](const std::string&) { return Result<std::string>("web-01.x."); }),
      "web-01.x");
}

TEST(LookupFQDN, StopsWaitingWhenTheContextEnds) {
  SlowResolver slow;
  HostSource host = FakeHost();
  host.canonical_name = slow.Fn();

  {  // deadline
    // A deadline of 50 ms cuts the lookup short. Detect still fills in the other facts, and fqdn
    // falls back to the host name.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
    ScopedCancel guard(cancel);
    Identity id = Detect(ctx, host);
    EXPECT_EQ(id.fqdn, "WEB-01");
    EXPECT_EQ(id.hostname, "WEB-01");
    EXPECT_EQ(id.primary_ip, "10.20.30.40");
  }
  // Released before slow2 is used: were this lookup still in flight, the next LookupFQDN would not
  // start one, and WaitEntered would wait forever.
  slow.ReleaseAndWait();

  SlowResolver slow2;
  {  // cancellation while the lookup is under way
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancels only once the resolver has been entered, so the test covers a cancellation during
    // the lookup rather than before it.
    std::thread canceller([&slow2, cancel = cancel] {
      slow2.WaitEntered();
      cancel();
    });
    std::string fqdn = internal::LookupFQDN(ctx, "WEB-01", slow2.Fn());
    canceller.join();
    EXPECT_EQ(fqdn, "WEB-01");
  }
  slow2.ReleaseAndWait();
}

TEST(LookupFQDN, LoadOrCreateHonoursTheDeadline) {
  SlowResolver slow;
  HostSource host = FakeHost();
  host.canonical_name = slow.Fn();
  testing::TempDir dir;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  ScopedCancel guard(cancel);
  // LoadOrCreate hands its context to Detect, so the deadline cuts the lookup short without
  // turning it into a load error.
  LoadResult r = LoadOrCreate(ctx, dir.Join("identity.json"), "", "", host);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.identity.fqdn, "WEB-01");
  slow.ReleaseAndWait();
}

TEST(LookupFQDN, Results) {
  struct Case {
    const char* name;
    std::string host;
    Result<std::string> answer;
    std::string want;
  };
  // One trailing dot is removed and no more; a failing lookup gives the host name, and an empty
  // name gives "" without using the answer.
  const Case cases[] = {
      {"trailing dot removed", "web-01", std::string("web-01.corp.example."),
       "web-01.corp.example"},
      {"only one trailing dot removed", "web-01", std::string("web-01.corp.example.."),
       "web-01.corp.example."},
      {"no trailing dot", "web-01", std::string("web-01.corp.example"), "web-01.corp.example"},
      {"failure gives the host name", "web-01", Error::New("no such host"), "web-01"},
      {"empty name", "", std::string("unused."), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> answer = c.answer;
    EXPECT_EQ(internal::LookupFQDN(Context::Background(), c.host,
                                   [answer](const std::string&) { return answer; }),
              c.want);
  }
  // An already cancelled context gives the host name, even though this resolver would answer at
  // once.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(internal::LookupFQDN(ctx, "web-01",
                                 [](const std::string&) { return Result<std::string>("x."); }),
            "web-01");
}

// ---- Helpers -----------------------------------------------------------------------

TEST(PrimaryIP, ChoosesTheFirstIPv4OfAnActiveInterface) {
  const std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // IPv4-mapped IPv6 addresses: ten zero bytes, two 0xff bytes, then the four IPv4 bytes.
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 172, 16, 0, 9};
  const std::vector<uint8_t> mapped_loop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  struct Case {
    const char* name;
    std::vector<NetInterface> list;
    std::string want;
  };
  // Each NetInterface lists an index, a name, whether it is up, whether it is a loopback, and its
  // addresses. The cases show that only up, non-loopback interfaces count, that IPv4 addresses win
  // in list order, mapped ones included, and that loopback addresses are skipped.
  const Case cases[] = {
      {"none", {}, ""},
      {"loopback only", {{1, "lo", true, true, {{127, 0, 0, 1}}}}, ""},
      {"disconnected interface", {{2, "eth0", false, false, {{10, 0, 0, 5}}}}, ""},
      {"IPv6 before IPv4", {{2, "eth0", true, false, {v6, {10, 0, 0, 5}}}}, "10.0.0.5"},
      {"IPv6 only", {{2, "eth0", true, false, {v6}}}, ""},
      {"IPv4-mapped IPv6", {{2, "eth0", true, false, {v6, mapped}}}, "172.16.0.9"},
      {"loopback address on a normal interface skipped",
       {{2, "eth0", true, false, {{127, 0, 0, 2}, mapped_loop, {192, 168, 1, 20}}}},
       "192.168.1.20"},
      {"first active interface wins",
       {{1, "lo", true, true, {{127, 0, 0, 1}}},
        {2, "eth0", false, false, {{10, 0, 0, 5}}},
        {3, "eth1", true, false, {{10, 0, 1, 6}}},
        {4, "eth2", true, false, {{10, 0, 2, 7}}}},
       "10.0.1.6"},
      {"odd address lengths skipped",
       {{2, "eth0", true, false, {{1, 2, 3}, {8, 8, 4, 4}}}},
       "8.8.4.4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::PrimaryIP(c.list), c.want) << c.name;
  }
}

TEST(Helpers, StableIdentifiers) {
  // The hash ignores letter case: both spellings give the same value.
  EXPECT_EQ(internal::StableHostHash("WEB-01"), kWebHash);
  EXPECT_EQ(internal::StableHostHash("web-01"), kWebHash);
  // A GUID gives "win-" plus the GUID in lower case, and the host name is then not used.
  EXPECT_EQ(internal::StableAgentUID("ABCDEF-01", "WEB-01"), "win-abcdef-01");
  EXPECT_EQ(internal::StableAgentUID("", "WEB-01"), std::string("windows-") + kWebHash);

  // RandomHex(n) gives 2n lower-case hex digits, different on each call, and an empty string for n
  // = 0.
  std::string a = internal::RandomHex(10);
  std::string b = internal::RandomHex(10);
  EXPECT_EQ(a.size(), 20u);
  EXPECT_TRUE(IsLowerHex(a)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(internal::RandomHex(0), "");
}

TEST(Detect, FailingSourcesLeaveFieldsEmpty) {
  // Every source fails. Detect still returns: agent_uid is built from the hash of the empty host
  // name, platform comes from the HostSource field, and created_at is set.
  HostSource host = FakeHost("", "");
  host.host_name = [] { return Result<std::string>(Error::New("no name")); };
  host.os_info = [] { return Result<platform::OsInfo>(Error::New("no facts")); };
  host.boot_time = [] { return Result<Time>(Error::New("no boot time")); };
  host.interfaces = [] { return Result<std::vector<NetInterface>>(Error::New("no list")); };
  Identity id = Detect(Context::Background(), host);
  EXPECT_EQ(id.hostname, "");
  EXPECT_EQ(id.fqdn, "");
  EXPECT_EQ(id.os_name, "");
  EXPECT_EQ(id.kernel_or_build, "");
  EXPECT_FALSE(id.boot_time.has_value());
  EXPECT_EQ(id.primary_ip, "");
  EXPECT_EQ(id.machine_guid, "");
  EXPECT_EQ(id.agent_uid, std::string("windows-") + internal::StableHostHash(""));
  EXPECT_EQ(id.agent_id, "");
  EXPECT_EQ(id.server_id, "");
  EXPECT_EQ(id.platform, "windows");
  EXPECT_TRUE(id.created_at.has_value());
}

// ---- The live host -----------------------------------------------------------------

TEST(Live, HostFactsArePlausible) {
  // The real resolver may be slow, so the live test allows 20 seconds.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  ScopedCancel guard(cancel);
  Identity id = Detect(ctx);
  Time now = Now();
  EXPECT_FALSE(id.hostname.empty());
  EXPECT_FALSE(id.fqdn.empty());
  EXPECT_FALSE(EndsWith(id.fqdn, "."));
  EXPECT_EQ(id.platform, platform::PlatformName());
  EXPECT_TRUE(id.platform == "windows" || id.platform == "linux");
#if defined(__x86_64__) || defined(_M_X64)
  EXPECT_EQ(id.architecture, "amd64");
#endif
  EXPECT_FALSE(id.os_name.empty());
  EXPECT_FALSE(id.kernel_or_build.empty());
  EXPECT_FALSE(id.agent_uid.empty());
  // Where the host has a machine GUID, agent_uid must be derived from it in lower case.
  if (!id.machine_guid.empty()) {
    EXPECT_EQ(id.agent_uid, "win-" + ToLowerAscii(id.machine_guid));
  }
  ASSERT_TRUE(id.boot_time.has_value());
  EXPECT_LT(*id.boot_time, now);
  EXPECT_GT(*id.boot_time, Time(std::chrono::seconds(946684800)));  // 2000-01-01
  OptionalTime boot = CurrentBootTime();
  ASSERT_TRUE(boot.has_value());
  // Both readings name the same boot (a clock step may move it slightly).
  EXPECT_LT(std::chrono::abs(*boot - *id.boot_time), std::chrono::minutes(5));
  // A primary IP, when found, is a dotted quad outside 127.x.
  if (!id.primary_ip.empty()) {
    std::vector<std::string> parts = Split(id.primary_ip, '.');
    ASSERT_EQ(parts.size(), 4u) << id.primary_ip;
    EXPECT_NE(parts[0], "127");
  }
}

}  // namespace
}  // namespace tavrune::identity
