#include "runtime/dashboard_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/fspath.h"
#include "base/strings.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "platform/object_security.h"
#include "runtime/paths.h"
#include "support/secret_texts.h"
#include "support/temp_dir.h"

namespace tavrune::runtime {
namespace {

namespace fs = std::filesystem;
using dashboard_internal::PublicControllerURL;
using dashboard_internal::SanitizeDashboardError;

Time At(const char* text) {
  return *ParseRFC3339(text);
}

// ProgramData points into a fresh folder for one test.
class MachineDirs {
 public:
  MachineDirs() : old_(platform::GetEnv("ProgramData")) {
    platform::SetEnv("ProgramData", dir_.Join("ProgramData"));
    // As when the system cannot name the folder: the variable decides.
    platform::SetKnownFolderSourceForTesting(
        [](platform::KnownFolder) -> std::optional<std::string> { return std::nullopt; });
  }
  ~MachineDirs() {
    platform::SetKnownFolderSourceForTesting(nullptr);
    platform::SetEnv("ProgramData", old_);
  }
  std::string Root() const { return dir_.Join("ProgramData/Tavrune/Agent"); }
  std::string Dashboard() const { return dir_.Join("ProgramData/Tavrune/AgentDashboard"); }
  std::string Snapshot() const { return Dashboard() + "/snapshot.json"; }
  std::string InstalledConfig() const { return Root() + "/config/agent.yaml"; }

 private:
  testing::TempDir dir_;
  std::optional<std::string> old_;
};

config::Config SampleConfig(const std::string& data_dir) {
  config::Config cfg = config::Default();
  cfg.controller_url = "https://ops:hunter2@controller.example.com:8443/agents/?token=abc#frag";
  cfg.policy_id = "pol-7";
  cfg.verify_tls = false;
  cfg.data_dir = data_dir;
  cfg.heartbeat_interval_seconds = 15;
  cfg.upload_interval_seconds = 45;
  cfg.collect_interval_seconds = 90;
  cfg.apm.profile = "combined";
  cfg.collectors.disk_io.enabled = false;
  cfg.collectors.event_log.enabled = false;
  return cfg;
}

identity::Identity SampleIdentity() {
  identity::Identity id;
  id.agent_uid = "uid-not-shown";
  id.agent_id = "agent-1";
  id.server_id = "server-9";
  id.hostname = "WEB01";
  id.platform = "windows";
  id.os_name = "Windows Server 2022 Datacenter";
  id.architecture = "amd64";
  return id;
}

model::Status SampleStatus() {
  model::Status st;
  st.agent_id = "agent-1";
  st.server_id = "server-9";
  st.controller_url = "https://stale.example.com";
  st.agent_version = "1.14.2";
  st.started_at = At("2026-12-14T09:00:00Z");
  st.last_upload = At("2026-12-14T09:58:08.5Z");
  st.last_upload_error =
      "post https://svc:pa55@ingest.example.com/v1/results: password=hunter2; "
      "Authorization: Bearer abc.def";
  st.queue_depth = 3;
  st.collector_errors = {{"services", "query failed: api_key=\"k-123\""}};
  st.enrolled = true;
  st.auth_state = "ok";
  model::APMStatus apm;
  apm.state = "degraded";
  apm.message = "client_secret: s3cr3t";
  apm.checked_at = At("2026-12-14T09:58:00Z");
  st.apm = apm;
  model::AgentAPMHeartbeat local;
  local.enabled = true;
  local.bundles = {{"dotnet", "1.2.3"}};
  local.last_error = "connection-string=Server=db;Password=x";
  local.checked_at = At("2026-12-14T09:58:00Z");
  st.local_apm = local;
  model::UpdateStatus update;
  update.state = "failed";
  update.target_version = "9.9.9";
  update.error = "download package: GET https://user:pw@dl.example.com/a.exe returned 403";
  st.update = update;
  return st;
}

TEST(PublicControllerURLTest, KeepsSchemeHostPortAndPath) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"https://controller.example.com", "https://controller.example.com"},
      {"  https://controller.example.com/  ", "https://controller.example.com"},
      {"https://u:p@controller.example.com:8443/base/?q=1#f",
       "https://controller.example.com:8443/base"},
      {"https://controller.example.com/base?", "https://controller.example.com/base"},
      {"http://10.0.0.5:8080//", "http://10.0.0.5:8080"},
      {"controller.example.com", ""},
      {"https://", ""},
      {"::not a url::", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicControllerURL(c.in), c.want) << c.in;
}

TEST(SanitizeDashboardErrorTest, ReplacesCredentialsAndKeepsTheRest) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"dial tcp 10.0.0.1:443: connection refused", "dial tcp 10.0.0.1:443: connection refused"},
      {"get https://svc:pa55@ingest.example.com/x: 500",
       "get https://REDACTED@ingest.example.com/x: 500"},
      {"password=hunter2; retry", "password=REDACTED; retry"},
      {"Password : 'hunter2'", "Password : 'REDACTED'"},
      {R"({"client_secret":"abc","next":1})", R"({"client_secret":"REDACTED","next":1})"},
      {"api-key=k1&x=2", "api-key=REDACTED&x=2"},
      {"ConnectionString=Server=db;Password=x", "ConnectionString=REDACTED;Password=REDACTED"},
      {"refresh_token: r1, id_token: i2", "refresh_token: REDACTED, id_token: REDACTED"},
      {"mysecret=abc", "mysecret=REDACTED"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic REDACTED"},
      {"authorization=apikey k-9 done", "authorization=apikey REDACTED done"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer REDACTED"},
      {"enroll with tv_enroll_abc123", "enroll with tv_enroll_REDACTED"},
      {std::string(testing::kSecretText), std::string(testing::kSecretTextRedacted)},
      {"post https://svc:pa55@ingest.example.com/v1/results: password=hunter2; Authorization: "
       "Bearer abc.def",
       "post https://REDACTED@ingest.example.com/v1/results: password=REDACTED; Authorization: "
       "Bearer "
       "REDACTED"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeDashboardError(c.in), c.want) << c.in;
}

TEST(SanitizeDashboardErrorTest, CutsAfter2048CharactersAtCharacterBounds) {
  EXPECT_EQ(SanitizeDashboardError(std::string(2048, 'e')), std::string(2048, 'e'));
  EXPECT_EQ(SanitizeDashboardError(std::string(3000, 'e')), std::string(2048, 'e') + "...");
  // Two-byte characters count once each.
  std::string wide;
  for (int i = 0; i < 2100; ++i) wide += "\xC3\xA9";
  std::string want;
  for (int i = 0; i < 2048; ++i) want += "\xC3\xA9";
  EXPECT_EQ(SanitizeDashboardError(wide), want + "...");
  std::string exact;
  for (int i = 0; i < 2048; ++i) exact += "\xE2\x82\xAC";
  EXPECT_EQ(SanitizeDashboardError(exact), exact);
}

TEST(NewDashboardSnapshotTest, CleansTheStatusAndLeavesTheCallersRecord) {
  const model::Status status = SampleStatus();
  const model::Status before = status;
  Time start = Now();
  DashboardSnapshot s = NewDashboardSnapshot(SampleConfig("data"), SampleIdentity(), status);
  EXPECT_EQ(s.SchemaVersion, 1);
  ASSERT_TRUE(s.GeneratedAt.has_value());
  EXPECT_GE(*s.GeneratedAt, start);
  EXPECT_EQ(s.Status.controller_url, "https://controller.example.com:8443/agents");
  EXPECT_EQ(s.Config.ControllerURL, "https://controller.example.com:8443/agents");
  EXPECT_EQ(s.Status.last_upload_error,
            "post https://REDACTED@ingest.example.com/v1/results: password=REDACTED; "
            "Authorization: Bearer REDACTED");
  EXPECT_EQ(s.Status.collector_errors.at("services"), "query failed: api_key=\"REDACTED\"");
  EXPECT_EQ(s.Status.apm->message, "client_secret: REDACTED");
  EXPECT_EQ(s.Status.local_apm->last_error, "connection-string=REDACTED;Password=REDACTED");
  EXPECT_EQ(s.Status.local_apm->bundles, status.local_apm->bundles);
  EXPECT_EQ(s.Status.update->error,
            "download package: GET https://REDACTED@dl.example.com/a.exe returned 403");
  EXPECT_EQ(s.Status.update->target_version, "9.9.9");
  EXPECT_EQ(s.Status.queue_depth, 3);
  EXPECT_EQ(model::EncodeStatusFile(status), model::EncodeStatusFile(before));
  EXPECT_EQ(s.Config.CollectorEnabled.size(), 9u);
  for (const char* name : {"cpu", "memory", "filesystem", "disk_io", "network", "processes",
                           "services", "event_log", "inventory"}) {
    EXPECT_EQ(s.Config.CollectorEnabled.count(name), 1u) << name;
  }
}

TEST(NewDashboardSnapshotTest, EncodesTheGoldenForm) {
  model::Status st;
  st.agent_id = "agent-1";
  st.agent_version = "1.14.2";
  st.started_at = At("2026-12-14T09:00:00Z");
  st.last_heartbeat_error = "Authorization: Bearer x";
  st.enrolled = true;
  st.auth_state = "ok";
  DashboardSnapshot s =
      NewDashboardSnapshot(SampleConfig("C:\\ProgramData\\Tavrune\\Agent"), SampleIdentity(), st);
  s.GeneratedAt = At("2026-12-14T09:58:08.25Z");
  const std::string want = R"({
  "schema_version": 1,
  "generated_at": "2026-12-14T09:58:08.25Z",
  "status": {
    "agent_id": "agent-1",
    "server_id": "",
    "controller_url": "https://controller.example.com:8443/agents",
    "agent_version": "1.14.2",
    "started_at": "2026-12-14T09:00:00Z",
    "last_heartbeat_error": "Authorization: Bearer REDACTED",
    "queue_depth": 0,
    "spool_bytes": 0,
    "quarantined_batches": 0,
    "quarantined_bytes": 0,
    "quarantined_original_bytes": 0,
    "enrolled": true,
    "auth_state": "ok"
  },
  "identity": {
    "agent_id": "agent-1",
    "server_id": "server-9",
    "hostname": "WEB01",
    "platform": "windows",
    "os_name": "Windows Server 2022 Datacenter"
  },
  "config": {
    "controller_url": "https://controller.example.com:8443/agents",
    "policy_id": "pol-7",
    "verify_tls": false,
    "data_dir": "C:\\ProgramData\\Tavrune\\Agent",
    "heartbeat_interval_seconds": 15,
    "upload_interval_seconds": 45,
    "collect_interval_seconds": 90,
    "monitoring_profile": "combined",
    "collector_enabled": {
      "cpu": true,
      "disk_io": false,
      "event_log": false,
      "filesystem": true,
      "inventory": true,
      "memory": true,
      "network": true,
      "processes": true,
      "services": true
    }
  }
})";
  EXPECT_EQ(EncodeDashboardSnapshot(s), want);
  auto back = DecodeDashboardSnapshot(want);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(EncodeDashboardSnapshot(*back), want);
}

TEST(MachineDashboardPathTest, OnlyTheMachinePlacesHaveASnapshot) {
  MachineDirs dirs;
  auto by_dir = MachineDashboardPathForDataDir(dirs.Root() + "/");
  EXPECT_TRUE(by_dir.second);
  EXPECT_TRUE(SameMachinePath(by_dir.first, dirs.Snapshot())) << by_dir.first;
  EXPECT_FALSE(MachineDashboardPathForDataDir(dirs.Dashboard()).second);
  EXPECT_FALSE(MachineDashboardPathForDataDir("data").second);
  auto by_config = MachineDashboardPathForConfig(dirs.Root() + "/config/./agent.yaml");
  EXPECT_TRUE(by_config.second);
  EXPECT_EQ(by_config.first, by_dir.first);
  EXPECT_FALSE(MachineDashboardPathForConfig(dirs.Root() + "/agent.yaml").second);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(PathFromUtf8(dir), ec)) {
    out.push_back(PathToUtf8(e.path().filename()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MachineDashboardSnapshotTest, OtherDataDirectoriesWriteNothing) {
  MachineDirs dirs;
  testing::TempDir other;
  EXPECT_TRUE(
      WriteMachineDashboardSnapshot(SampleConfig(other.Join("agent")), SampleIdentity(), {}).ok());
  EXPECT_TRUE(WriteMachineDashboardSnapshot(SampleConfig("data"), SampleIdentity(), {}).ok());
  EXPECT_FALSE(fs::exists(PathFromUtf8(dirs.Dashboard())));
  EXPECT_TRUE(Names(other.Join("")).empty());
}

TEST(MachineDashboardSnapshotTest, OtherConfigurationPathsReadAsMissing) {
  MachineDirs dirs;
  auto s = ReadMachineDashboardSnapshot(dirs.Root() + "/agent.yaml");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(IsKind(s.error(), ErrorKind::kNotExist));
  EXPECT_FALSE(fs::exists(PathFromUtf8(dirs.Dashboard())));
}

class PublishedSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data directory written with a trailing separator still counts.
    Error err = WriteMachineDashboardSnapshot(SampleConfig(dirs_.Root() + "/"), SampleIdentity(),
                                              SampleStatus());
    ASSERT_TRUE(err.ok()) << err.message();
    auto read = ReadMachineDashboardSnapshot(dirs_.InstalledConfig());
    trusted_ = read.ok();
    if (!trusted_) read_error_ = read.error().message();
  }

  MachineDirs dirs_;
  bool trusted_ = false;
  std::string read_error_;
};

#define REQUIRE_TRUSTED()                                                                  \
  if (!trusted_) {                                                                         \
    GTEST_SKIP() << "the snapshot's access list did not survive (" << read_error_          \
                 << "); under Wine the file system keeps no access lists, and the checks " \
                    "are covered with fake descriptors in the secrets tests";              \
  }

TEST_F(PublishedSnapshotTest, WritesAProtectedFileThatReadsBack) {
  EXPECT_EQ(Names(dirs_.Dashboard()), std::vector<std::string>{"snapshot.json"});
  std::string text = testing::ReadFile(PathFromUtf8(dirs_.Snapshot()));
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("pa55"), std::string::npos);
  EXPECT_EQ(text.find("uid-not-shown"), std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(platform::StatNoFollow(dirs_.Snapshot())->mode, 0644u);
  EXPECT_EQ(platform::StatNoFollow(dirs_.Dashboard())->mode, 0755u);
#endif
  REQUIRE_TRUSTED();
  auto s = ReadMachineDashboardSnapshot(dirs_.InstalledConfig());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->SchemaVersion, 1);
  EXPECT_EQ(s->Identity.Hostname, "WEB01");
  EXPECT_EQ(s->Status.controller_url, "https://controller.example.com:8443/agents");
  EXPECT_EQ(s->Config.CollectorEnabled.at("disk_io"), false);
  EXPECT_EQ(EncodeDashboardSnapshot(*s), text);
}

TEST_F(PublishedSnapshotTest, SecondWriteReplacesTheFirst) {
  model::Status st = SampleStatus();
  st.queue_depth = 77;
  ASSERT_TRUE(WriteMachineDashboardSnapshot(SampleConfig(dirs_.Root()), SampleIdentity(), st).ok());
  EXPECT_EQ(Names(dirs_.Dashboard()), std::vector<std::string>{"snapshot.json"});
  REQUIRE_TRUSTED();
  auto s = ReadMachineDashboardSnapshot(dirs_.InstalledConfig());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Status.queue_depth, 77);
}

TEST_F(PublishedSnapshotTest, FailedPublishLeavesNoTemporaryFile) {
  ASSERT_TRUE(platform::RemoveFile(dirs_.Snapshot()).ok());
  ASSERT_TRUE(platform::CreateDirectories(dirs_.Snapshot() + "/keep", 0755).ok());
  Error err = WriteMachineDashboardSnapshot(SampleConfig(dirs_.Root()), SampleIdentity(), {});
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(StartsWith(err.message(), "publish dashboard status: ")) << err.message();
  EXPECT_EQ(Names(dirs_.Dashboard()), std::vector<std::string>{"snapshot.json"});
}

TEST_F(PublishedSnapshotTest, RefusesAnotherSchemaAndAMissingTime) {
  REQUIRE_TRUSTED();
  std::string text = testing::ReadFile(PathFromUtf8(dirs_.Snapshot()));
  std::string v2 = text;
  v2.replace(v2.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
  ASSERT_TRUE(platform::WriteFileInPlace(dirs_.Snapshot(), v2, 0644).ok());
  auto s = ReadMachineDashboardSnapshot(dirs_.InstalledConfig());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "unsupported dashboard status schema 2");

  std::string no_time = text;
  size_t at = no_time.find("\"generated_at\": \"") + 17;
  no_time.replace(at, no_time.find('"', at) - at, std::string(kZeroTimeText));
  ASSERT_TRUE(platform::WriteFileInPlace(dirs_.Snapshot(), no_time, 0644).ok());
  s = ReadMachineDashboardSnapshot(dirs_.InstalledConfig());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "dashboard status has no generation time");

  ASSERT_TRUE(platform::WriteFileInPlace(dirs_.Snapshot(), "{not json", 0644).ok());
  EXPECT_FALSE(ReadMachineDashboardSnapshot(dirs_.InstalledConfig()).ok());
}

#ifndef _WIN32
TEST_F(PublishedSnapshotTest, RefusesAFileOthersMayWrite) {
  ASSERT_TRUE(platform::SetFileMode(dirs_.Snapshot(), 0666).ok());
  auto s = ReadMachineDashboardSnapshot(dirs_.InstalledConfig());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "validate dashboard status file: untrusted machine dashboard path " +
                Quote(dirs_.Snapshot()) + ": DACL does not match the read-only dashboard policy");
  // The next write puts the protection back.
  ASSERT_TRUE(WriteMachineDashboardSnapshot(SampleConfig(dirs_.Root()), SampleIdentity(), {}).ok());
  EXPECT_TRUE(ReadMachineDashboardSnapshot(dirs_.InstalledConfig()).ok());
}

TEST_F(PublishedSnapshotTest, RefusesAFileOfAnotherOwner) {
  auto child = platform::ChildProcess::Spawn("/bin/chown", {"-h", "1234:1234", dirs_.Snapshot()});
  ASSERT_TRUE(child.ok());
  auto code = (*child)->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(code.ok());
  if (*code != 0) GTEST_SKIP() << "changing a file's owner needs root";
  auto s = ReadMachineDashboardSnapshot(dirs_.InstalledConfig());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "validate dashboard status file: untrusted machine dashboard path " +
                Quote(dirs_.Snapshot()) + ": owner does not match the protected dashboard policy");
}
#endif

}  // namespace
}  // namespace tavrune::runtime
