/*
 * Tests the configuration model end to end: the built-in defaults, loading from temporary files,
 * refusal of bad or oversized files, controller address normalisation and migration, the identity
 * hash, and the YAML and JSON encodings. Load makes paths absolute, while LoadForEdit keeps them
 * as written. Most tests write a file into a TempDir, load it, and compare fields, messages or
 * hashes. The saving tests send a Config through Save or ToYaml and back through LoadForEdit or
 * DecodeYaml, and expect it to come back equal. The internal helpers JoinBesideFile,
 * MigrateLegacyControllerURL, IsLoopbackHost and HashInput are called directly. An Error converts
 * to true when it holds a failure, so ASSERT_FALSE(Save(...)) means the save succeeded.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/fspath.h"
#include "base/strings.h"
#include "config/internal.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace tavrune::config {
namespace {

using tavrune::testing::ReadFile;
using tavrune::testing::TempDir;

// Records a non-fatal failure with the loader's message and then returns Config{}, whose empty
// controller_url differs from Default(), so later equality checks against a loaded configuration
// fail as well.
Config MustLoadForEdit(const std::string& path) {
  auto r = LoadForEdit(path);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : Config{};
}

TEST(DefaultTest, HoldsTheBuiltInValues) {
  Config c = Default();
  EXPECT_EQ(c.version, 1);
  // The default controller URL depends on the build, so the test only checks that it matches
  // DefaultControllerURL and that it normalises.
  EXPECT_EQ(c.controller_url, DefaultControllerURL());
  EXPECT_TRUE(NormalizeControllerURL(c.controller_url).ok());
  EXPECT_TRUE(c.verify_tls);
  EXPECT_EQ(c.data_dir, "data");
  EXPECT_EQ(c.heartbeat_interval_seconds, 30);
  EXPECT_EQ(c.upload_interval_seconds, 60);
  EXPECT_EQ(c.config_interval_seconds, 60);
  EXPECT_EQ(c.collect_interval_seconds, 60);
  EXPECT_EQ(c.collector_timeout_seconds, 20);
  EXPECT_EQ(c.update_ring, "stable");
  EXPECT_FALSE(c.apm.enabled);
  EXPECT_EQ(c.apm.profile, "infrastructure");
  EXPECT_EQ(c.apm.environment, "prod");
  EXPECT_EQ(c.apm.bind_address, "127.0.0.1");
  EXPECT_EQ(c.collectors.processes.interval_seconds, 120);
  EXPECT_EQ(c.collectors.processes.top_n, 10);
  EXPECT_EQ(c.collectors.services.watchlist, (std::vector<std::string>{"MSSQLSERVER", "W3SVC"}));
  EXPECT_FALSE(c.collectors.event_log.filters.has_value());
  EXPECT_EQ(c.collectors.event_log.channels, (std::vector<std::string>{"System", "Application"}));
  EXPECT_EQ(c.collectors.event_log.levels,
            (std::vector<std::string>{"Critical", "Error", "Warning"}));
  EXPECT_EQ(c.collectors.event_log.lookback_minutes, 5);
  EXPECT_EQ(c.collectors.inventory.interval_seconds, 21600);
  EXPECT_EQ(c.spool.max_bytes, 268435456);
  EXPECT_EQ(c.spool.max_age_hours, 24);
  EXPECT_EQ(c.limits.max_process_count, 10);
  EXPECT_EQ(c.limits.max_payload_bytes, 2097152);
  EXPECT_TRUE(c.labels.empty());
  EXPECT_FALSE(Validate(c)) << "the defaults must pass validation";
}

TEST(DurationTest, UsesFallbackBelowOneSecond) {
  using std::chrono::seconds;
  EXPECT_EQ(Duration(0, seconds(60)), seconds(60));
  EXPECT_EQ(Duration(-5, seconds(20)), seconds(20));
  EXPECT_EQ(Duration(15, seconds(60)), seconds(15));
  // INT64_MAX seconds cannot be held in nanoseconds, so the result is expected to saturate at
  // nanoseconds::max instead of overflowing.
  EXPECT_EQ(Duration(INT64_MAX, seconds(1)), std::chrono::nanoseconds::max());
}

// ---- Loading ----

struct LoadCase {
  const char* name;
  const char* content;  // nullptr: no file
  // Expected apm.enabled and apm.profile, which depend on whether the file states the apm key and
  // on whether it has any content at all.
  bool apm_enabled;
  const char* profile;
  std::vector<std::string> services_watchlist;
};

TEST(LoadTest, FileShapes) {
  const std::vector<std::string> kDefaultWatch = {"MSSQLSERVER", "W3SVC"};
  // An empty, blank or missing file gives the defaults. A file with content but no apm key, even
  // just a comment, is expected to come back with APM enabled under the combined profile. An apm
  // key with no value keeps the defaults.
  const LoadCase cases[] = {
      {"no file", nullptr, false, "infrastructure", kDefaultWatch},
      {"empty file", "", false, "infrastructure", kDefaultWatch},
      {"blank file", " \n\t\n", false, "infrastructure", kDefaultWatch},
      {"no apm key", "heartbeat_interval_seconds: 45\n", true, "combined", kDefaultWatch},
      {"comment only", "# nothing here\n", true, "combined", kDefaultWatch},
      {"apm without value", "apm:\n", false, "infrastructure", kDefaultWatch},
      {"apm enabled only", "apm:\n  enabled: true\n", true, "infrastructure", kDefaultWatch},
      {"watchlist replaced",
       "apm: {}\ncollectors:\n  services:\n    watchlist: [Spooler]\n",
       false,
       "infrastructure",
       {"Spooler"}},
      {"services other keys", "apm: {}\ncollectors:\n  services:\n    enabled: false\n", false,
       "infrastructure", kDefaultWatch},
      {"unknown keys ignored", "apm: {}\nsomething_new: [1, 2]\ncollectors: {gpu: {x: 1}}\n", false,
       "infrastructure", kDefaultWatch},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    // The path is built even when no file is written, so the "no file" case loads a path that does
    // not exist.
    std::string path = dir.Join("agent.yaml");
    if (tc.content != nullptr) dir.WriteFile("agent.yaml", tc.content);
    // Both loaders must agree on these shapes, since Load only adds absolute paths on top of what
    // LoadForEdit returns.
    for (bool for_edit : {true, false}) {
      auto r = for_edit ? LoadForEdit(path) : Load(path);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->apm.enabled, tc.apm_enabled);
      EXPECT_EQ(r->apm.profile, tc.profile);
      EXPECT_EQ(r->apm.environment, "prod");
      EXPECT_EQ(r->apm.bind_address, "127.0.0.1");
      EXPECT_EQ(r->collectors.services.watchlist, tc.services_watchlist);
      EXPECT_EQ(r->collectors.services.interval_seconds, 60);
    }
  }
}

TEST(LoadTest, DecodesOverTheDefaults) {
  TempDir dir;
  // The file changes only a few keys; every other setting must keep its built-in value.
  std::string path = dir.WriteFile("agent.yaml", R"(
apm:
  enabled: true
  profile: combined
collectors:
  cpu:
    enabled: false
  event_log:
    filters: []
labels:
  site: north
disk_ignore: ["C:", tmpfs]
)");
  Config c = MustLoadForEdit(path);
  EXPECT_FALSE(c.collectors.cpu.enabled);
  EXPECT_EQ(c.collectors.cpu.interval_seconds, 60)
      << "a key missing from a section keeps its value";
  // filters is optional: an explicit empty list in the file sets it to an empty vector, which is
  // distinct from the absent default.
  ASSERT_TRUE(c.collectors.event_log.filters.has_value());
  EXPECT_TRUE(c.collectors.event_log.filters->empty());
  EXPECT_EQ(c.labels, (std::map<std::string, std::string>{{"site", "north"}}));
  EXPECT_EQ(c.disk_ignore, (std::vector<std::string>{"C:", "tmpfs"}));
  // The event_log section is stated in the file, yet its channels keep the defaults, because only
  // the keys actually stated replace values.
  EXPECT_EQ(c.collectors.event_log.channels, (std::vector<std::string>{"System", "Application"}));
}

TEST(LoadTest, MakesRelativePathsAbsoluteBesideTheFile) {
  TempDir dir;
  // data_dir goes one folder up from conf/ and the CA file one folder down, so the expected
  // absolute values are dir/state and dir/conf/ca/roots.pem after lexical normalisation.
  std::string path = dir.WriteFile("conf/agent.yaml",
                                   "apm: {}\ndata_dir: ../state/\nsecurity:\n"
                                   "  controller_ca_file: ca/roots.pem\n");
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->data_dir, PathToUtf8((dir.path() / "state").lexically_normal()));
  EXPECT_EQ(loaded->security.controller_ca_file,
            PathToUtf8((dir.path() / "conf" / "ca" / "roots.pem").lexically_normal()));

  // LoadForEdit reads the same file and keeps both paths exactly as written, trailing slash
  // included.
  Config edit = MustLoadForEdit(path);
  EXPECT_EQ(edit.data_dir, "../state/");
  EXPECT_EQ(edit.security.controller_ca_file, "ca/roots.pem");

  // An absolute data_dir is kept unchanged. Single quotes keep Windows backslashes from being read
  // as escapes.
  std::string abs_dir = PathToUtf8(dir.path() / "elsewhere");
  dir.WriteFile("abs.yaml", "apm: {}\ndata_dir: '" + abs_dir + "'\n");
  auto abs = Load(dir.Join("abs.yaml"));
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(abs->data_dir, abs_dir);

  // Missing file: the default "data" lies beside the path given; the empty
  // path means config/agent.yaml.
  auto missing = Load(dir.Join("none/agent.yaml"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->data_dir, PathToUtf8((dir.path() / "none" / "data").lexically_normal()));
  // JoinBesideFile places the second path in the folder of the first. A bare file name has no
  // folder, so "data" stays relative here and is made absolute against the working folder later,
  // as the next test shows.
  EXPECT_EQ(internal::JoinBesideFile("config/agent.yaml", "data"),
            PathToUtf8(std::filesystem::path("config") / "data"));
  EXPECT_EQ(internal::JoinBesideFile("agent.yaml", "data"), "data");
}

// A configuration named by a relative path: its relative paths still come
// out absolute, the same as when the file is named by its absolute path, so
// the configuration (and its hash) does not depend on how it was named.
TEST(LoadTest, RelativelyNamedFileGivesTheSameAbsolutePaths) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  ASSERT_FALSE(ec);
  // A missing file: the default "data" beside it, absolute.
  auto missing = Load(PathToUtf8(fs::path("no-such-folder") / "agent.yaml"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->data_dir, PathToUtf8((cwd / "no-such-folder" / "data").lexically_normal()));

  TempDir dir;
  dir.WriteFile("conf/agent.yaml",
                "apm: {}\ndata_dir: data\nsecurity:\n  controller_ca_file: ca.pem\n");
  // canonical resolves links in the temporary folder's path, so the absolute and relative names
  // reach the same file and the expected data_dir can be built from it.
  const fs::path absolute = fs::canonical(dir.path() / "conf" / "agent.yaml", ec);
  ASSERT_FALSE(ec);
  const fs::path relative = fs::relative(absolute, cwd, ec);
  // fs::relative gives an empty path when no relative path exists, for example across different
  // root names; then there is nothing to compare.
  if (ec || relative.empty()) GTEST_SKIP() << "no relative path from the working folder";
  ASSERT_FALSE(relative.is_absolute());

  auto by_abs = Load(PathToUtf8(absolute));
  auto by_rel = Load(PathToUtf8(relative));
  ASSERT_TRUE(by_abs.ok() && by_rel.ok());
  EXPECT_EQ(by_abs->data_dir, PathToUtf8(absolute.parent_path() / "data"));
  EXPECT_EQ(by_rel->data_dir, by_abs->data_dir);
  EXPECT_EQ(by_rel->security.controller_ca_file, by_abs->security.controller_ca_file);
  // The hash covers data_dir, so equal hashes confirm that the whole loaded configuration does not
  // depend on how the file was named.
  EXPECT_EQ(Hash(*by_rel), Hash(*by_abs));
}

TEST(LoadTest, ReportsParseErrors) {
  // Each case fails while decoding: an unclosed flow list, a word where an integer or a boolean is
  // needed, a scalar where a mapping or a list is needed, a document that is only a scalar, a list
  // as a label value, and a quoted "30", which stays a string and cannot fill an integer.
  const char* cases[] = {
      "apm: [unclosed\n",    "heartbeat_interval_seconds: soon\n",
      "verify_tls: maybe\n", "apm: 5\n",
      "disk_ignore: C\n",    "just a scalar\n",
      "labels: {a: [1]}\n",  "heartbeat_interval_seconds: \"30\"\n",
  };
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    TempDir dir;
    std::string path = dir.WriteFile("agent.yaml", content);
    auto r = LoadForEdit(path);
    ASSERT_FALSE(r.ok());
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
    EXPECT_EQ(r.error().message().rfind("parse config: ", 0), 0u) << r.error().message();
    EXPECT_FALSE(r.error().cause().ok()) << "the reader's cause stays reachable";
  }
}

TEST(LoadTest, RefusedFilesNameThemselvesAndTheReason) {
  // Grows the labels mapping one short key per line, each named after the current size, until it
  // passes 300 KiB (307200 bytes), beyond the 262144-byte limit that the case expects to be named.
  std::string labels = "labels:\n";
  while (labels.size() <= 300 * 1024) labels += "  k" + std::to_string(labels.size()) + ": v\n";
  const struct {
    const char* name;
    std::string content;
    const char* reason;
  } cases[] = {
      {"nested deeper than the parser allows", "a: " + std::string(2000, '[') + "\n",
       "nests deeper than the parser allows"},
      // Refused by its size before a node is built.
      {"oversized", labels, "more than the 262144 allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.WriteFile("agent.yaml", c.content);
    auto r = LoadForEdit(path);
    ASSERT_FALSE(r.ok());
    const std::string& text = r.error().message();
    EXPECT_EQ(text.rfind("parse config: ", 0), 0u) << text;
    // The message must carry the quoted path and the specific reason; the check for "bad file"
    // keeps out a vaguer wording.
    EXPECT_NE(text.find(Quote(path)), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(text.find("bad file"), std::string::npos) << text;
  }
}

// Files an administrator's bad day or a hostile user may hand the agent: each
// is refused with a message naming the key (or the path) and the reason,
// and no value beyond the bound is echoed.
TEST(LoadTest, BadConfigurationsAreRefusedNamingTheKey) {
  // Builds a YAML flow list of n names, each being its index padded with x up to len bytes when
  // the index is shorter; names(2, 4) gives "[0xxx, 1xxx]".
  auto names = [](size_t n, size_t len) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) {
      std::string name = std::to_string(i);
      name += std::string(len > name.size() ? len - name.size() : 0, 'x');
      out += (i ? ", " : "") + name;
    }
    return out + "]";
  };
  // kMaxIntervalSeconds is nanoseconds::max (9223372036854775807) divided by 10^9 and halved,
  // which is 4611686018, so 9300000000 is over it. The minute and hour bounds are that value
  // divided by 60 and by 3600: 76861433 and 1281023.
  const std::string max_seconds = std::to_string(kMaxIntervalSeconds);
  const std::string over_seconds = std::to_string(kMaxIntervalSeconds + 1);
  // want is a text that the message must contain. Entry numbers in messages count from 1. The
  // "watchlists at their bounds" case shows that 100 entries of 256 bytes in each list still load.
  const struct {
    const char* name;
    std::string yaml;
    std::string want;  // empty: loads
  } cases[] = {
      {"collection interval beyond the clock", "collect_interval_seconds: 9300000000\n",
       "collect_interval_seconds is 9300000000, more than the " + max_seconds + " seconds allowed"},
      {"heartbeat interval just beyond the bound", "heartbeat_interval_seconds: " + over_seconds,
       "heartbeat_interval_seconds is " + over_seconds},
      {"longest interval", "heartbeat_interval_seconds: " + max_seconds, ""},
      {"poll interval", "config_interval_seconds: 9223372036854775807\n",
       "config_interval_seconds is 9223372036854775807"},
      {"collector timeout", "collector_timeout_seconds: 9300000000\n",
       "collector_timeout_seconds is 9300000000"},
      {"one collector's interval", "collectors:\n  disk_io:\n    interval_seconds: 9300000000\n",
       "collectors.disk_io.interval_seconds is 9300000000"},
      {"event look-back in minutes",
       "collectors:\n  event_log:\n    lookback_minutes: 9000000000000\n",
       "collectors.event_log.lookback_minutes is 9000000000000, more than the " +
           std::to_string(kMaxIntervalSeconds / 60) + " minutes allowed"},
      {"spool age in hours", "spool:\n  max_age_hours: 9000000000000\n",
       "spool.max_age_hours is 9000000000000, more than the " +
           std::to_string(kMaxIntervalSeconds / 3600) + " hours allowed"},
      {"NUL in the data folder", "data_dir: \"state\\0evil\"\n",
       "data_dir must not contain a NUL character"},
      {"process watchlist too long",
       "collectors:\n  processes:\n    watchlist: " + names(kMaxWatchlistEntries + 1, 4) + "\n",
       "collectors.processes.watchlist has 101 entries, more than the 100 allowed"},
      {"service watch name too long",
       "collectors:\n  services:\n    watchlist: [W3SVC, " + std::string(257, 's') + "]\n",
       "collectors.services.watchlist entry 2 is 257 bytes long, more than the 256 allowed"},
      {"watchlists at their bounds",
       "collectors:\n  processes:\n    watchlist: " + names(kMaxWatchlistEntries, 256) +
           "\n  services:\n    watchlist: " + names(kMaxWatchlistEntries, 256) + "\n",
       ""},
      {"configuration ETag too long", "config_etag: " + std::string(2000, 'e') + "\n",
       "config_etag is 2000 bytes long, more than the 256 allowed"},
      {"policy id too long", "policy_id: " + std::string(300, 'p') + "\n",
       "policy_id is 300 bytes long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Prefixing "apm: {}" states the apm key; without it, FileShapes shows that a non-empty file
    // switches to APM enabled under the combined profile. Load runs the full validation.
    auto r = Load(dir.WriteFile("agent.yaml", "apm: {}\n" + c.yaml + "\n"));
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    // A 200-byte cap on the message shows that long values, such as the 2000-byte ETag, are not
    // copied into it.
    EXPECT_LT(r.error().message().size(), 200u) << "the value is not echoed";
  }
}

// Only a regular file is read, and no more than a configuration may hold:
// a device never ends and a FIFO would wait for a writer for ever.
TEST(LoadTest, OnlyARegularFileIsReadAndOnlyUpToTheLimit) {
  TempDir dir;
  // The temporary folder itself is the first path that is not a regular file. A FIFO and /dev/zero
  // are added on POSIX systems, and the NUL device on Windows.
  std::vector<std::pair<std::string, std::string>> cases = {
      {dir.path().string(), ": not a regular file"},
  };
#ifndef _WIN32
  const std::string fifo = dir.Join("fifo.yaml");
  // The named pipe has no writer, so opening it for reading would block; the test would hang if
  // the loader opened it before checking its type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({fifo, ": not a regular file"});
  cases.push_back({"/dev/zero", ": not a regular file"});
#else
  cases.push_back({"NUL", ": not a regular file"});
#endif
  // The large file passes 600 KiB (614400 bytes), and the message must give its exact size in
  // bytes.
  std::string big = "apm: {}\nlabels:\n";
  while (big.size() <= 600 * 1024) big += "  k" + std::to_string(big.size()) + ": v\n";
  const std::string big_path = dir.WriteFile("big.yaml", big);
  cases.push_back(
      {big_path, "the configuration is " + std::to_string(big.size()) + " bytes, more than the"});
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto r = Load(path);
    ASSERT_FALSE(r.ok());
    const std::string& text = r.error().message();
    // The path may appear raw or quoted in the message, so either form is accepted.
    EXPECT_TRUE(text.find(path) != std::string::npos || text.find(Quote(path)) != std::string::npos)
        << text;
    EXPECT_NE(text.find(want), std::string::npos) << text;
  }
}

TEST(LoadTest, ReadErrorIsReturnedUnwrapped) {
  TempDir dir;
  // A folder where the file should be cannot be read as a file.
  std::filesystem::create_directories(dir.path() / "agent.yaml");
  auto r = LoadForEdit(dir.Join("agent.yaml"));
  ASSERT_FALSE(r.ok());
  // A read failure comes back as the reader's own error, without the "parse config" prefix that
  // decoding failures get.
  EXPECT_NE(r.error().message().rfind("parse config", 0), 0u);
}

TEST(LoadTest, ValidationErrorsKeepTheirText) {
  TempDir dir;
  std::string path = dir.WriteFile("agent.yaml", "apm: {}\nheartbeat_interval_seconds: 0\n");
  auto r = LoadForEdit(path);
  ASSERT_FALSE(r.ok());
  // Validation messages are returned exactly as they are, with no file or parse prefix added.
  EXPECT_EQ(r.error().message(), "heartbeat_interval_seconds must be positive");
}

TEST(LoadTest, ReadsJsonDocuments) {
  Config c = Default();
  // JSON flow syntax is also valid YAML, so one reader takes both kinds of document.
  ASSERT_FALSE(DecodeYaml(R"({"update_ring": "beta", "labels": {"a": "b"}, "version": 2})", c));
  EXPECT_EQ(c.update_ring, "beta");
  EXPECT_EQ(c.version, 2);
  EXPECT_EQ(c.labels.at("a"), "b");
}

TEST(LoadTest, DecodesOneMemberOfAnEnvelope) {
  const char* body = R"({"config": {"update_ring": "beta", "apm": {"enabled": true}},)"
                     R"( "signature": "c2ln"})";
  // Key lookup is exact and case-sensitive. A list document and a document that fails to parse
  // both report no key, while a key with a null value still counts.
  EXPECT_TRUE(HasTopLevelKey(body, "config"));
  EXPECT_FALSE(HasTopLevelKey(body, "Config"));
  EXPECT_FALSE(HasTopLevelKey("[1, 2]", "config"));
  EXPECT_FALSE(HasTopLevelKey("{unclosed", "config"));
  EXPECT_TRUE(HasTopLevelKey("apm:\n", "apm"));
  Config c = Default();
  ASSERT_FALSE(DecodeYamlMember(body, "config", c));
  EXPECT_EQ(c.update_ring, "beta");
  EXPECT_TRUE(c.apm.enabled);
  // Decoding the member over the defaults leaves the unstated apm.profile at infrastructure.
  EXPECT_EQ(c.apm.profile, "infrastructure");
  Config same = Default();
  // A missing member changes nothing, while a member that is not a mapping is an error.
  ASSERT_FALSE(DecodeYamlMember(body, "absent", same));
  EXPECT_EQ(same, Default());
  EXPECT_TRUE(DecodeYamlMember(R"({"config": [1]})", "config", same));
}

TEST(LoadTest, AliasBombIsRefused) {
  // a holds 6 strings, and each of b through j holds 10 aliases of the anchor before it, so j
  // alone would expand to 6 × 10^9 scalars. The reader must stop at its expansion limit instead of
  // building them.
  std::string doc = "apm: {}\nextra:\n  a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  char prev = 'a';
  for (char name = 'b'; name <= 'j'; ++name) {
    doc += std::string("  ") + name + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) doc += std::string(i ? ", *" : "*") + prev;
    doc += "]\n";
    prev = name;
  }
  TempDir dir;
  std::string path = dir.WriteFile("agent.yaml", doc);
  auto r = LoadForEdit(path);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("expands to more than"), std::string::npos)
      << r.error().message();

  // A modest use of aliases is fine and comes out expanded.
  TempDir dir2;
  std::string small = dir2.WriteFile(
      "agent.yaml", "apm: {}\nextra:\n  base: &b {x: 1}\n  copy: *b\nlabels: {k: v}\n");
  Config c = MustLoadForEdit(small);
  // An alias expands to a copy of the anchored mapping, so the alias and its anchor decode to
  // equal values.
  EXPECT_EQ(c.extra.at("copy"), c.extra.at("base"));
}

// ---- Controller addresses ----

TEST(NormalizeControllerURLTest, Cases) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: error
    const char* error;
  };
  // The cases cover trimming, https added to a bare host, trailing slashes cut from the path even
  // before a query, the scheme lowercased, and IPv6 literals kept. They also fix the exact
  // messages for empty, non-HTTP and host-less addresses.
  const Case cases[] = {
      {"  controller.example.com/  ", "https://controller.example.com", nullptr},
      {"http://10.0.0.5:8080/api//", "http://10.0.0.5:8080/api", nullptr},
      {"https://ctl.example.com/base/?tenant=a#x", "https://ctl.example.com/base?tenant=a#x",
       nullptr},
      {"HTTPS://ctl.example.com", "https://ctl.example.com", nullptr},
      {"https://ctl.example.com?x=1", "https://ctl.example.com?x=1", nullptr},
      {"[::1]:8443", "https://[::1]:8443", nullptr},
      {"", nullptr, "controller URL is required"},
      {" \t ", nullptr, "controller URL is required"},
      {"ftp://files.example.com", nullptr, "controller_url must use http or https"},
      {"https://", nullptr, "controller_url must include a host"},
      {"https:///only/path", nullptr, "controller_url must include a host"},
      {"https://:443/", nullptr, "controller_url must include a host"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = NormalizeControllerURL(tc.in);
    if (tc.want != nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, tc.want);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
  // A space in the host fails URL parsing; the message gets the "invalid controller_url: " prefix
  // and keeps the parser's error as its cause.
  auto bad = NormalizeControllerURL("https://bad host.example.com");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("invalid controller_url: ", 0), 0u);
  EXPECT_FALSE(bad.error().cause().ok());
}

// A deployment tool that did not expand a variable hands over "%CTRL_URL%":
// no host a name lookup could mean, so the address is refused before it
// replaces a working one, in the setup (NormalizeControllerURL) and in the
// agent (Validate) alike.
TEST(NormalizeControllerURLTest, HostsNoLookupCouldMeanAreRefused) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused as "invalid controller_url: ..."
  };
  // Percent signs, spaces and empty labels (doubled, leading or trailing separators) are refused,
  // raw or escaped. A single trailing dot, bracketed IPv6, punycode, upper-case hosts and user
  // info are accepted and kept, and an escaped host comes back unescaped.
  const Case cases[] = {
      {"%CTRL_URL%", nullptr},
      {"https://%CTRL_URL%", nullptr},
      {"https://%CTRL_HOST%:8443/api", nullptr},
      {"https://ctl%2eexample.com", nullptr},
      {"https://ctl%", nullptr},
      {"https://ctl host.example.com", nullptr},
      {"https://ctl%20host.example.com", nullptr},
      {"https://ctl..example.com", nullptr},
      {"https://.ctl.example.com", nullptr},
      {"https://ctl.example.com..", nullptr},
      {"https://.", nullptr},
      // The ideographic, fullwidth and halfwidth full stops separate labels
      // as "." does, raw or escaped.
      {"https://a%E3%80%82%E3%80%82b", nullptr},
      {"https://a\xE3\x80\x82\xE3\x80\x82"
       "b",
       nullptr},
      {"https://ctl%ef%bc%8e%EF%BD%A1example.com", nullptr},
      {"https://ctl.\xEF\xBC\x8E"
       "example.com",
       nullptr},
      {"https://%E3%80%82ctl.example.com", nullptr},
      {"https://\xEF\xBD\xA1"
       "ctl.example.com",
       nullptr},
      {"https://ctl.example.com%EF%BD%A1%EF%BD%A1", nullptr},
      {"https://ctl.example.com.%E3%80%82", nullptr},
      {"https://a\xE3\x80\x82"
       "b",
       "https://a\xE3\x80\x82"
       "b"},
      {"https://a%E3%80%82b:8443/api",
       "https://a\xE3\x80\x82"
       "b:8443/api"},
      {"ctl.example.com\xEF\xBC\x8E", "https://ctl.example.com\xEF\xBC\x8E"},
      {"https://[2001:db8::1]:8443", "https://[2001:db8::1]:8443"},
      {"[::1]:8443/", "https://[::1]:8443"},
      {"xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://CTL.EXAMPLE.COM:8443/", "https://CTL.EXAMPLE.COM:8443"},
      {"ctl.example.com.", "https://ctl.example.com."},
      {"https://user@ctl.example.com", "https://user@ctl.example.com"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = NormalizeControllerURL(tc.in);
    Config c = Default();
    // A refused address goes into the configuration exactly as typed, so Validate must refuse the
    // same text that NormalizeControllerURL refused.
    c.controller_url = r.ok() ? *r : std::string(tc.in);
    Error validated = Validate(c);
    if (tc.want != nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, tc.want);
      EXPECT_FALSE(validated) << validated.message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().message().rfind("invalid controller_url: ", 0), 0u) << r.error().message();
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated.message().rfind("invalid controller_url: ", 0), 0u) << validated.message();
  }
  auto unexpanded = NormalizeControllerURL("https://%CTRL_URL%");
  ASSERT_FALSE(unexpanded.ok());
  // The whole message is fixed: it holds the quoted input and the first bad escape, meaning its
  // percent sign and the next two characters.
  EXPECT_EQ(unexpanded.error().message(),
            "invalid controller_url: parse \"https://%CTRL_URL%\": invalid URL escape \"%CT\"");
}

TEST(MigrateLegacyControllerURLTest, Cases) {
  struct Case {
    const char* in;
    bool allow_insecure;
    const char* want;
    bool changed;
  };
  // An http address is upgraded to https, trimmed and with a lowercased scheme, unless insecure
  // transport is allowed or the host is loopback. Addresses that do not parse or have no host are
  // returned unchanged, trailing slashes included.
  const Case cases[] = {
      {"http://ctl.example.com/api", false, "https://ctl.example.com/api", true},
      {"http://ctl.example.com", false, "https://ctl.example.com", true},
      {" HTTP://ctl.example.com:8080/x?y=1 ", false, "https://ctl.example.com:8080/x?y=1", true},
      {"http://ctl.example.com/api", true, "http://ctl.example.com/api", false},
      {"http://127.0.0.1:8080", false, "http://127.0.0.1:8080", false},
      {"http://LOCALHOST:9000/", false, "http://LOCALHOST:9000/", false},
      {"http://[::1]:8080", false, "http://[::1]:8080", false},
      {"https://ctl.example.com", false, "https://ctl.example.com", false},
      {"not a url", false, "not a url", false},
      {"http://", false, "http://", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    // changed starts as true, so each unchanged case proves that the function itself writes false.
    bool changed = true;
    EXPECT_EQ(internal::MigrateLegacyControllerURL(tc.in, tc.allow_insecure, &changed), tc.want);
    EXPECT_EQ(changed, tc.changed);
  }
}

TEST(MigrateLegacyControllerURLTest, LoadMigratesInMemoryOnly) {
  TempDir dir;
  const std::string content = "apm: {}\ncontroller_url: http://ctl.example.com/\n";
  std::string path = dir.WriteFile("agent.yaml", content);
  Config c = MustLoadForEdit(path);
  // The upgrade keeps the trailing slash, so LoadForEdit migrates the address without normalising
  // it. The file on disk stays byte for byte.
  EXPECT_EQ(c.controller_url, "https://ctl.example.com/");
  EXPECT_EQ(ReadFile(path), content);

  // With TLS verification off and insecure transport allowed, the plain http address stays as
  // written.
  dir.WriteFile("insecure.yaml",
                "apm: {}\ncontroller_url: http://ctl.example.com/\nverify_tls: false\n"
                "security:\n  allow_insecure_transport: true\n");
  Config insecure = MustLoadForEdit(dir.Join("insecure.yaml"));
  EXPECT_EQ(insecure.controller_url, "http://ctl.example.com/");
}

TEST(LoopbackTest, Hosts) {
  // Any 127.x.y.z address, ::1 in short or full form, its IPv4-mapped form, and localhost in any
  // letter case are loopback. A trailing dot, dotted forms that are too short or too long, the
  // unspecified address ::, and other hosts are not.
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::", false},
      {"::2", false},
      {"fe80::1", false},
      {"localhost.", false},
      {"127.0.0", false},
      {"127.0.0.1.5", false},
      {"1::1", false},
      {"ctl.example.com", false},
      {"", false},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(internal::IsLoopbackHost(host), want) << host;
  }
}

// ---- Hash and encodings ----

TEST(HashTest, EtagWinsAndContentCounts) {
  Config a = Default();
  Config b = Default();
  std::string h = Hash(a);
  // Without an ETag the identity is a SHA-256 digest: 64 lowercase hex digits.
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(h, Hash(b));
  // A set ETag is the identity itself, returned verbatim, so a and b hash alike below despite
  // their different heartbeat intervals.
  b.config_etag = "W/\"v2\"";
  EXPECT_EQ(Hash(b), "W/\"v2\"");
  EXPECT_NE(Hash(a), Hash(b));
  a.config_etag = b.config_etag;
  a.heartbeat_interval_seconds = 99;
  EXPECT_EQ(Hash(a), Hash(b));
  Config c = Default();
  c.labels["k"] = "v";
  // Labels are part of the hashed JSON, so adding one changes the digest.
  EXPECT_NE(Hash(c), Hash(Default()));
}

TEST(HashTest, InputIsCompactModelOrderedJsonWithHtmlEscapes) {
  Config c = Default();
  c.controller_url = "https://ctl.example.com";
  c.labels = {{"z", "1"}, {"a", "<b>&"}};
  // HashInput is the text that gets hashed. It is compact JSON in model order, so the empty
  // optional keys that come before controller_url are absent and version is followed directly by
  // it.
  std::string in = internal::HashInput(c);
  EXPECT_EQ(in.rfind(R"({"version":1,"controller_url":"https://ctl.example.com","verify_tls":true,)"
                     R"("data_dir":"data",)",
                     0),
            0u)
      << in;
  EXPECT_NE(in.find(R"("labels":{"a":"\u003cb\u003e\u0026","z":"1"})"), std::string::npos) << in;
  EXPECT_EQ(in.find(' '), std::string::npos);
  // Empty optional keys are left out; always-written ones stay.
  EXPECT_EQ(in.find("config_etag"), std::string::npos);
  EXPECT_EQ(in.find("extra"), std::string::npos);
  // Sections are written in full even at their defaults, so cpu keeps both of its keys.
  EXPECT_NE(in.find(R"("cpu":{"enabled":true,"interval_seconds":60})"), std::string::npos);
}

TEST(EncodeTest, InvalidUtf8NeverThrows) {
  TempDir dir;
  std::string path = dir.WriteFile("agent.yaml",
                                   "apm: {}\nagent_name: \"caf\xff\"\nlabels:\n"
                                   "  \"k\xfe\": \"v\xc3\"\nextra:\n  x: \"\xff\"\n");
  // Invalid bytes in a value, in a label key and in an extra string all load without error.
  // Dumping replaces them with U+FFFD instead of throwing, and Save writes the cleaned text, which
  // then reads back.
  Config c = MustLoadForEdit(path);
  std::string dumped;
  EXPECT_NO_THROW(dumped = ToJson(c).dump());
  EXPECT_NE(dumped.find("caf\xef\xbf\xbd"), std::string::npos);
  EXPECT_EQ(Hash(c).size(), 64u);
  EXPECT_FALSE(Save(dir.Join("out.yaml"), c));
  Config back = MustLoadForEdit(dir.Join("out.yaml"));
  EXPECT_EQ(back.agent_name, "caf\xef\xbf\xbd");
}

TEST(EncodeTest, JsonFormOfOptionalSections) {
  Config c = Default();
  auto j = ToJson(c);
  // The defaults leave out filters, empty watchlists, a false allow_insecure_transport and empty
  // labels.
  EXPECT_FALSE(j["collectors"]["event_log"].contains("filters"));
  EXPECT_FALSE(j["collectors"]["processes"].contains("watchlist"));
  EXPECT_FALSE(j["security"].contains("allow_insecure_transport"));
  EXPECT_FALSE(j.contains("labels"));
  // An empty filters vector is present, so it is written as [] rather than left out, which keeps
  // it distinct from having no filters.
  c.collectors.event_log.filters = std::vector<EventLogFilter>{};
  EXPECT_EQ(ToJson(c)["collectors"]["event_log"]["filters"], nlohmann::ordered_json::array());
  c.collectors.event_log.filters->push_back({"System", {"Error"}, {}});
  // A filter with no ids leaves out the ids key.
  EXPECT_EQ(ToJson(c)["collectors"]["event_log"]["filters"][0].dump(),
            R"({"channel":"System","levels":["Error"]})");
  // ordered_json iterates in insertion order, which matches the model: version comes first and,
  // with labels and extra empty, limits comes last.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "version");
  EXPECT_EQ(keys.back(), "limits");
}

// ---- Saving ----

Config RichConfig() {
  // Sets nearly every field away from its default, using values that YAML would misread if written
  // plain: words that look like booleans, numbers or null, an empty string, quoted digits in
  // extra, and Windows backslashes.
  Config c = Default();
  c.version = 3;
  c.config_version = 7;
  c.config_etag = "\"abc\"";
  c.agent_id = "agent-1";
  c.server_id = "srv-1";
  c.agent_name = "web 01: primary";
  c.controller_url = "https://ctl.example.com/base";
  c.policy_id = "pol-9";
  c.proxy_url = "http://proxy.example.com:3128";
  c.data_dir = "C:\\ProgramData\\Tavrune\\Agent\\data";
  c.heartbeat_interval_seconds = 15;
  // Zero is accepted for this interval (every Save of this configuration succeeds), and the key is
  // always written, so the 0 must survive the round trip.
  c.config_interval_seconds = 0;
  c.update_ring = "beta";
  c.disk_ignore = {"tmpfs", "true", "123", ""};
  c.network_ignore = {"lo"};
  c.compress_uploads = true;
  c.apm = {true, "apm", "staging", "127.0.0.1"};
  c.collectors.cpu = {false, 30};
  c.collectors.processes.watchlist = {"sqlservr.exe", "w3wp.exe"};
  c.collectors.services.watchlist = {"Spooler"};
  c.collectors.event_log.filters = std::vector<EventLogFilter>{
      {"System", {"Error", "Critical"}, {41, 6008}}, {"Application", {}, {}}};
  // An empty channels list is still written, as "channels: []", so it does not read back as the
  // two default channels.
  c.collectors.event_log.channels = {};
  c.spool = {1024, 2};
  // A relative CA path is kept because the round trip goes through LoadForEdit, which leaves paths
  // as written.
  c.security = {true, "pubkey==", "certs/ca.pem", false};
  c.limits = {5, 4096};
  c.labels = {{"site", "north"}, {"yes", "no"}, {"empty", ""}};
  ExtraValue nested;
  nested.kind = ExtraValue::Kind::kMap;
  ExtraValue quoted_number{ExtraValue::Kind::kString};
  quoted_number.text = "0123";
  ExtraValue list{ExtraValue::Kind::kList};
  // ExtraValue's aggregate order is kind, boolean, integer, number, text, so this list holds the
  // integer -4, true, null, and the float 2.5 with its source text.
  list.list = {ExtraValue{ExtraValue::Kind::kInt, false, -4},
               ExtraValue{ExtraValue::Kind::kBool, true}, ExtraValue{ExtraValue::Kind::kNull},
               ExtraValue{ExtraValue::Kind::kFloat, false, 0, 2.5, "2.5"}};
  // Mapping entries are kept sorted by key (n before z), as decoding produces them, so the
  // reloaded value compares equal.
  nested.map = {{"n", quoted_number}, {"z", list}};
  c.extra = {{"nested", nested},
             {"plain", ExtraValue{ExtraValue::Kind::kString, false, 0, 0, "hi"}}};
  return c;
}

TEST(SaveTest, RoundTripsThroughLoadForEdit) {
  TempDir dir;
  std::string path = dir.Join("sub/dir/agent.yaml");
  Config c = RichConfig();
  // sub/dir does not exist yet; Save creates it.
  ASSERT_FALSE(Save(path, c));
  Config back = MustLoadForEdit(path);
  EXPECT_EQ(back, c) << ToYaml(back) << "\n----\n" << ToYaml(c);
  EXPECT_EQ(ToJson(back), ToJson(c));

  Config d = Default();
  ASSERT_FALSE(Save(path, d));
  EXPECT_EQ(MustLoadForEdit(path), d);

  // The file is inspected without following links, and the permission bits are checked only on
  // POSIX systems.
  auto info = platform::StatNoFollow(path);
  ASSERT_TRUE(info.ok());
#ifndef _WIN32
  EXPECT_EQ(info->mode & 0777, 0600u);
  auto dir_info = platform::StatNoFollow(dir.Join("sub/dir"));
  ASSERT_TRUE(dir_info.ok());
  EXPECT_EQ(dir_info->mode & 0777, 0755u);
#endif
}

TEST(SaveTest, TextsReadBackUnchanged) {
  // Each text would be misread if written plain: a line break, leading or trailing spaces, comment
  // and mapping markers, a list dash, quotes, YAML words for null, hex numbers, exponents,
  // infinity and booleans, non-ASCII UTF-8, a tab, flow brackets, and the indicator characters.
  const char* texts[] = {"line1\nline2",
                         "  leading",
                         "trailing  ",
                         "a # not a comment",
                         "key: value",
                         "- dash",
                         "'single'",
                         "\"double\"",
                         "null",
                         "~",
                         "0x10",
                         "1e3",
                         ".inf",
                         "On",
                         "caf\xc3\xa9 \xe2\x82\xac",
                         "tab\there",
                         "[flow]",
                         "{x}",
                         "*alias",
                         "&anchor",
                         "!tag",
                         "%percent",
                         "@at",
                         "`tick"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Config c = Default();
    c.agent_name = text;
    // The same text serves as a value, a label key and a list entry, covering all three places
    // where a string is written.
    c.labels[text] = text;
    c.disk_ignore = {text};
    Config back = Default();
    ASSERT_FALSE(DecodeYaml(ToYaml(c), back)) << ToYaml(c);
    EXPECT_EQ(back, c) << ToYaml(c);
  }
}

// YAML limits a plain or quoted mapping key to 1024 characters; keys the
// file brought in (labels, undeclared settings) can be longer, or grow past
// the limit once escaped, and must still read back.
// Empty values of optional keys whose built-in default is not empty: leaving
// the key out of the file would read back as that default.
TEST(SaveTest, EmptyValuesWithNonEmptyDefaultsReadBack) {
  struct Case {
    const char* name;
    void (*change)(Config&);
  };
  // Each change empties or zeroes a value whose built-in default is non-empty; the round trip must
  // give the changed value back, not the default.
  const Case cases[] = {
      {"collector interval 0 (every pass)",
       [](Config& c) { c.collectors.cpu.interval_seconds = 0; }},
      {"inventory interval 0", [](Config& c) { c.collectors.inventory.interval_seconds = 0; }},
      {"process interval 0", [](Config& c) { c.collectors.processes.interval_seconds = 0; }},
      {"service interval 0", [](Config& c) { c.collectors.services.interval_seconds = 0; }},
      {"event log interval 0", [](Config& c) { c.collectors.event_log.interval_seconds = 0; }},
      {"empty service watchlist", [](Config& c) { c.collectors.services.watchlist.clear(); }},
      {"empty APM profile", [](Config& c) { c.apm.profile.clear(); }},
      {"empty APM environment", [](Config& c) { c.apm.environment.clear(); }},
      {"empty update ring", [](Config& c) { c.update_ring.clear(); }},
  };
  TempDir dir;
  const std::string path = dir.Join("agent.yaml");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Default();
    tc.change(c);
    // Each change must differ from the defaults, or the round trip would prove nothing.
    ASSERT_NE(c, Default());
    ASSERT_FALSE(Save(path, c));
    Config back = MustLoadForEdit(path);
    EXPECT_EQ(back, c) << ReadFile(path);
    // Equal hashes show that the JSON form agrees with what the file states.
    EXPECT_EQ(Hash(back), Hash(c));
  }
}

// Texts the file cannot hold as they are. Keys of nested settings that are
// not valid UTF-8 are written cleaned; the saved file then holds them in the
// order of their cleaned text, and two keys that clean to one text leave one
// entry, so the identity is computed over the same entries in the same
// order.
TEST(SaveTest, UnusualTextsReadBackToTheSameHash) {
  const std::string cases[] = {
      // "\x80" sorts before U+A000, its replacement character after it.
      "extra:\n  m:\n    \"\x80\": 1\n    \"\xea\x80\x80\": 2\n",
      // Two keys that clean to the same text.
      "extra:\n  m:\n    \"a\xfe\": 1\n    \"a\xff\": 2\n",
      "extra:\n  l:\n    - {\"\xff\": x, \"\xe2\x82\xac\": y, \"\xfe\": z}\n",
      // A carriage return alone is a line break in a plain scalar.
      "labels: {\"\": \"\\r\", a: \"x\\r\"}\n",
      // Noncharacters, which a quoted scalar cannot carry.
      "data_dir: \"\\b\xef\xbf\xbf\"\nlabels: {\"\xef\xb7\x90\": \"\\t\xf4\x8f\xbf\xbe\"}\n",
  };
  TempDir dir;
  const std::string path = dir.Join("agent.yaml");
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Config c = Default();
    ASSERT_FALSE(DecodeYaml(text, c));
    ASSERT_FALSE(Save(path, c));
    Config back = MustLoadForEdit(path);
    EXPECT_EQ(Hash(back), Hash(c)) << ToYaml(c);
    // Saving what was read back changes nothing.
    EXPECT_EQ(ToYaml(back), ToYaml(c));
  }
}

TEST(SaveTest, LongMapKeysReadBack) {
  struct Case {
    const char* name;
    std::string key;
  };
  // The first case sits at the limit of the short key form and the second just past it. 3000 bytes
  // exceed YAML's 1024 outright, and 300 control characters grow to 1200 once escaped.
  const Case cases[] = {
      {"at the limit of the short form", std::string(200, 'k')},
      {"just over it", std::string(201, 'k')},
      {"longer than YAML's 1024", std::string(3000, 'k')},
      {"control characters escaped four times longer", std::string(300, '\x0f')},
      {"multibyte characters", std::string(400, 'a') + "caf\xc3\xa9 \xe2\x82\xac"},
  };
  TempDir dir;
  const std::string path = dir.Join("agent.yaml");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Default();
    c.labels[tc.key] = "v";
    ExtraValue nested;
    nested.kind = ExtraValue::Kind::kMap;
    ExtraValue text;
    text.kind = ExtraValue::Kind::kString;
    text.text = "x";
    // The same key also goes inside an extra mapping, so both top-level and nested keys are
    // written in the long form.
    nested.map.emplace_back(tc.key, text);
    c.extra[tc.key] = nested;
    ASSERT_FALSE(Save(path, c));
    Config back = MustLoadForEdit(path);
    EXPECT_EQ(back, c) << ToYaml(c);
    EXPECT_EQ(Hash(back), Hash(c));
  }
}

// Keys with invalid UTF-8 are saved cleaned (U+FFFD), which can change their
// order: "\xff" sorts after "\xef\xbf\xbe" but cleans to "\xef\xbf\xbd",
// before it. The hash must follow the order the saved file reads back in.
TEST(SaveTest, KeysCleanedOfInvalidUtf8KeepTheHash) {
  Config c = Default();
  c.labels["\xff"] = "a";
  c.labels["\xef\xbf\xbe"] = "b";
  ExtraValue text;
  text.kind = ExtraValue::Kind::kString;
  text.text = "x";
  c.extra["\xff"] = text;
  c.extra["\xef\xbf\xbe"] = text;
  TempDir dir;
  const std::string path = dir.Join("agent.yaml");
  ASSERT_FALSE(Save(path, c));
  Config back = MustLoadForEdit(path);
  // After the round trip only the cleaned key is present. Hash of the unsaved Config must already
  // follow the cleaned order to match.
  EXPECT_EQ(back.labels.count("\xef\xbf\xbd"), 1u);
  EXPECT_EQ(Hash(back), Hash(c));
}

TEST(SaveTest, WritesBlockYamlInModelOrder) {
  std::string yaml = ToYaml(RichConfig());
  // rfind at 0 checks the start of the text: version and config_version lead the file.
  EXPECT_EQ(yaml.rfind("version: 3\nconfig_version: 7\n", 0), 0u) << yaml;
  EXPECT_LT(yaml.find("\napm:\n"), yaml.find("\ncollectors:\n"));
  EXPECT_LT(yaml.find("\nlimits:\n"), yaml.find("\nlabels:\n"));
  EXPECT_LT(yaml.find("\nlabels:\n"), yaml.find("\nextra:\n"));
  // The string "true" in disk_ignore is quoted so it does not read back as a boolean.
  EXPECT_NE(yaml.find("  - \"true\"\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("channels: []\n"), std::string::npos) << yaml;
  std::string plain = ToYaml(Default());
  // The defaults leave out every empty optional key.
  EXPECT_EQ(plain.find("labels"), std::string::npos);
  EXPECT_EQ(plain.find("filters"), std::string::npos);
  EXPECT_EQ(plain.find("config_etag"), std::string::npos);
}

TEST(SaveTest, VersionZeroIsWrittenAsOne) {
  TempDir dir;
  Config c = Default();
  c.version = 0;
  c.apm.bind_address = "  ";
  // Save validates a copy, which fills version 1 and the default bind address before writing. Both
  // read back filled, while the caller's c keeps version 0.
  ASSERT_FALSE(Save(dir.Join("agent.yaml"), c));
  Config back = MustLoadForEdit(dir.Join("agent.yaml"));
  EXPECT_EQ(back.version, 1);
  EXPECT_EQ(back.apm.bind_address, "127.0.0.1");
  EXPECT_EQ(c.version, 0) << "Save validates a copy";
}

TEST(SaveTest, InvalidConfigurationWritesNothing) {
  TempDir dir;
  Config c = Default();
  c.spool.max_bytes = 0;
  Error err = Save(dir.Join("conf/agent.yaml"), c);
  EXPECT_EQ(err.message(), "spool.max_bytes must be positive");
  // Validation runs before the folder is created, so a refused configuration leaves no conf folder
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "conf"));
}

TEST(ExtraTest, KeepsTypesThroughYamlAndJson) {
  Config c = Default();
  // Under the YAML 1.2 rules, 0x10 is the integer 16, yes stays a string, ~ is null, and the
  // quoted "42" is a string. The JSON dump lists the keys sorted.
  ASSERT_FALSE(DecodeYaml(R"(
extra:
  int: 42
  hex: 0x10
  str: "42"
  yes_word: yes
  flag: true
  none: ~
  pi: 3.14
  list: [a, 1, {k: v}]
  nested: {b: 2, a: 1}
)",
                          c));
  auto j = ToJson(c)["extra"];
  EXPECT_EQ(j.dump(),
            R"({"flag":true,"hex":16,"int":42,"list":["a",1,{"k":"v"}],"nested":{"a":1,"b":2},)"
            R"("none":null,"pi":3.14,"str":"42","yes_word":"yes"})");
  Config back = Default();
  ASSERT_FALSE(DecodeYaml(ToYaml(c), back));
  // Writing extra as YAML and decoding it again keeps the kind of every value.
  EXPECT_EQ(ToJson(back)["extra"], j);
  // A mapping adds to what is there.
  ASSERT_FALSE(DecodeYaml("extra: {more: 1}\nlabels: {x: y}\n", back));
  // The nine earlier keys plus "more" give 10, because a mapping adds to extra instead of
  // replacing it.
  EXPECT_EQ(back.extra.size(), 10u);
  ASSERT_FALSE(DecodeYaml("labels: {z: w}\n", back));
  // labels held x, and adding z gives 2.
  EXPECT_EQ(back.labels.size(), 2u);
}

// ---- Atomic save and profile in the file ----

size_t TempFilesIn(const std::filesystem::path& dir) {
  // Counts files whose names start with ".settings-", the temporary files that SaveAtomic writes,
  // to show that none is left behind.
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".settings-", 0) == 0) ++n;
  }
  return n;
}

TEST(SaveAtomicTest, ReplacesTheFile) {
  TempDir dir;
  std::string path = dir.WriteFile("agent.yaml", "old: content\n");
  Config c = RichConfig();
  // The target's old text is not a configuration at all; SaveAtomic replaces it without reading
  // it.
  ASSERT_FALSE(SaveAtomic(path, c));
  EXPECT_EQ(MustLoadForEdit(path), c);
  EXPECT_EQ(TempFilesIn(dir.path()), 0u);
#ifndef _WIN32
  auto info = platform::StatNoFollow(path);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode & 0777, 0600u);
#endif
}

TEST(SaveAtomicTest, FailureLeavesTargetAndRemovesTemporaryFile) {
  TempDir dir;
  // Validation failure: nothing written.
  std::string path = dir.WriteFile("agent.yaml", "original\n");
  Config bad = Default();
  bad.collect_interval_seconds = 0;
  // Validation fails first, so no temporary file is created and the target keeps its text.
  EXPECT_EQ(SaveAtomic(path, bad).message(), "collect_interval_seconds must be positive");
  EXPECT_EQ(ReadFile(path), "original\n");
  EXPECT_EQ(TempFilesIn(dir.path()), 0u);

  // The replace fails: the target is a folder that is not empty.
  dir.WriteFile("target/keep.txt", "x");
  // The rename over a non-empty folder fails: the folder and its file stay, and the temporary file
  // is removed.
  Error err = SaveAtomic(dir.Join("target"), Default());
  EXPECT_TRUE(err) << "replacing a non-empty folder must fail";
  EXPECT_EQ(ReadFile(dir.path() / "target" / "keep.txt"), "x");
  EXPECT_EQ(TempFilesIn(dir.path()), 0u);
}

TEST(SaveAtomicTest, MissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  // Unlike Save, SaveAtomic does not create the target's folder, so a missing folder is an error
  // and nothing gets created.
  Error err = SaveAtomic(dir.Join("missing/agent.yaml"), Default());
  EXPECT_TRUE(err);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(SetProfileInFileTest, MissingFileGetsCompleteDefaults) {
  TempDir dir;
  std::string path = dir.Join("agent.yaml");
  // The profile name is matched ignoring surrounding blanks and letter case. With no file present,
  // the written file holds the full defaults with the profile applied.
  ASSERT_FALSE(SetProfileInFile(path, " Combined "));
  Config want = Default();
  ASSERT_FALSE(ApplyProfile(want, "combined"));
  Config got = MustLoadForEdit(path);
  EXPECT_EQ(got, want);
  std::string text = ReadFile(path);
  // Unchanged defaults are written out in full, not just the profile.
  EXPECT_NE(text.find("heartbeat_interval_seconds: 30"), std::string::npos);
  EXPECT_NE(text.find("profile: combined"), std::string::npos);
}

TEST(SetProfileInFileTest, KeepsRelativePathsAndWritesPresets) {
  TempDir dir;
  // The file states a relative data_dir and a plain http controller address. LoadForEdit keeps the
  // path and upgrades the address, and both are saved that way.
  std::string path =
      dir.WriteFile("agent.yaml", "data_dir: state\ncontroller_url: http://ctl.example.com\n");
  ASSERT_FALSE(SetProfileInFile(path, "apm"));
  Config got = MustLoadForEdit(path);
  EXPECT_EQ(got.data_dir, "state");
  EXPECT_EQ(got.controller_url, "https://ctl.example.com");
  EXPECT_EQ(got.apm.profile, "apm");
  // The apm profile turns APM on and server collectors such as cpu off, while inventory stays on.
  EXPECT_TRUE(got.apm.enabled);
  EXPECT_FALSE(got.collectors.cpu.enabled);
  EXPECT_TRUE(got.collectors.inventory.enabled);
  // In the file, enabled comes before profile, following model order.
  EXPECT_NE(ReadFile(path).find("apm:\n  enabled: true\n  profile: apm\n"), std::string::npos);

  const std::string before = ReadFile(path);
  // An unknown profile is refused before anything is written, so the file stays byte for byte.
  EXPECT_EQ(SetProfileInFile(path, "full").message(),
            "profile must be infrastructure, apm, or combined");
  EXPECT_EQ(ReadFile(path), before);
}

}  // namespace
}  // namespace tavrune::config
