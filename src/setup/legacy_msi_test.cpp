/*
 * Tests the legacy MSI clean-up with each system call injected: the upgrade code and msiexec
 * arguments, canonicalisation, enumeration through a scripted answer list, exit handling through a
 * fake child runner, and the removal flow through FakeDatabase, whose journal records the order of
 * its calls. The last test uses the system's own database and expects no related product.
 */
#include "setup/legacy_msi.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/system_programs.h"
#include "platform/windows_installer.h"

namespace tavrune::setup {
namespace {

using List = std::vector<std::string>;

// Canonical codes; kA sorts before kB, which the expected orders rely on.
constexpr char kA[] = "{0A1B2C3D-0000-4000-8000-00000000000A}";
constexpr char kB[] = "{0B1B2C3D-0000-4000-8000-00000000000B}";

TEST(LegacyMSITest, UpgradeCodeAndArguments) {
  // The upgrade code goes into the uninstall arguments unchanged, so it must be a braced GUID
  // already in upper case.
  EXPECT_TRUE(IsProductCode(MSIUpgradeCode())) << MSIUpgradeCode();
  EXPECT_EQ(std::string(MSIUpgradeCode()), ToUpperAscii(MSIUpgradeCode()));
  EXPECT_EQ(LegacyMSIUninstallArgs(" {0a1b2c3d-0000-4000-8000-00000000000a}\n"),
            (List{"/x", kA, "/qn", "/norestart",
                  "UPGRADINGPRODUCTCODE=" + std::string(MSIUpgradeCode())}));
  // Of kB, a padded lower-case kA, kA, a bare fragment, a code one digit short and an empty
  // string, only kA and kB remain, sorted.
  EXPECT_EQ(CanonicalProductCodes({kB, " {0a1b2c3d-0000-4000-8000-00000000000a} ", kA, "0A1B2C3D",
                                   "{0A1B2C3D-0000-4000-8000-00000000000}", ""}),
            (List{kA, kB}));
}

TEST(LegacyMSITest, RelatedProducts) {
  struct Case {
    const char* name;
    Error load;
    // Answers by index: an empty optional ends enumeration, and an error result aborts it.
    std::vector<Result<std::optional<std::string>>> answers;
    std::string want;  // the codes joined by ",", or the error
  } cases[] = {
      {"none", {}, {std::optional<std::string>()}, ""},
      {"two, repeated in other case",
       {},
       {std::optional<std::string>(kB),
        std::optional<std::string>("{0a1b2c3d-0000-4000-8000-00000000000a}"),
        std::optional<std::string>(kA), std::optional<std::string>()},
       std::string(kA) + "," + kB},
      {"load",
       Error::New("The specified module could not be found."),
       {},
       "load Windows Installer product enumeration: The specified module could not be found."},
      {"invalid",
       {},
       {std::optional<std::string>("0A1B2C3D")},
       "Windows Installer returned an invalid Tavrune ProductCode \"0A1B2C3D\""},
      {"error",
       {},
       {std::optional<std::string>(kA), Result<std::optional<std::string>>(Error::New(
                                            "Windows Installer error 1610", ErrorKind::kOs, 1610))},
       "enumerate related Tavrune MSI products: Windows Installer error 1610"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> upgrade_codes;
    auto got = RelatedMSIProductCodes(
        [&] { return c.load; },
        [&](std::string_view upgrade, uint32_t index) -> Result<std::optional<std::string>> {
          upgrade_codes.emplace_back(upgrade);
          // A call past the script fails the test; at() then throws instead of reading out of
          // range.
          EXPECT_LT(index, c.answers.size()) << c.name;
          return c.answers.at(index);
        });
    std::string text;
    if (got.ok()) {
      // Joining the codes with commas lets one string compare success and failure alike.
      for (const std::string& code : *got) text += (text.empty() ? "" : ",") + code;
    } else {
      text = got.error().message();
    }
    EXPECT_EQ(text, c.want) << c.name;
    // Every enumeration call must name the build-time upgrade code.
    for (const std::string& u : upgrade_codes) EXPECT_EQ(u, MSIUpgradeCode()) << c.name;
  }
}

TEST(LegacyMSITest, UninstallRunsMsiexecFromTheSystemFolder) {
  struct Case {
    int exit_code;
    std::string output;
    std::string error;
  } cases[] = {
      {0, "", ""},
      {1605, "", ""},
      {1614, "", ""},
      {3010, "restart", ""},
      {1603, "", std::string("msiexec failed for ") + kA + ": exit status 1603"},
      {1625, "  This installation is forbidden by system policy.\r\n",
       std::string("msiexec failed for ") + kA +
           ": exit status 1625: This installation is forbidden by system policy."},
  };
  // Resolved the way the code under test resolves it, so the program check holds on any system.
  const std::string msiexec = *platform::SystemProgramPath("msiexec.exe");
  for (const Case& c : cases) {
    int runs = 0;
    Error err =
        RunLegacyMSIUninstall(std::string(" ") + kA,
                              [&](platform::ChildOptions child) -> Result<platform::CaptureResult> {
                                ++runs;
                                EXPECT_EQ(child.program, msiexec);
                                EXPECT_EQ(child.args, LegacyMSIUninstallArgs(kA));
                                EXPECT_TRUE(child.hidden);
                                return platform::CaptureResult{c.exit_code, c.output, false};
                              });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.exit_code;
    if (err) {
      // Both failing rows, with and without output, keep the exit code on the cause.
      EXPECT_EQ(err.cause().code(), c.exit_code) << "the exit status stays reachable";
    }
  }
  int runs = 0;
  // Without braces, the code is refused by shape alone.
  Error err = RunLegacyMSIUninstall("0A1B2C3D-0000-4000-8000-00000000000A",
                                    [&](platform::ChildOptions) -> Result<platform::CaptureResult> {
                                      ++runs;
                                      return platform::CaptureResult{};
                                    });
  EXPECT_EQ(err.message(),
            "invalid Tavrune MSI ProductCode \"0A1B2C3D-0000-4000-8000-00000000000A\"");
  EXPECT_EQ(runs, 0) << "refused before msiexec runs";
}

// The clean-up through a fake database: what is logged and uninstalled.
struct FakeDatabase {
  // What the enumeration returns, a list or an error.
  Result<List> related = List{};
  // Read with operator[], so an unlisted code is not per-machine.
  std::map<std::string, bool> per_machine;
  // Likewise, an unlisted code gets a default Error, which counts as success.
  std::map<std::string, Error> failures;
  // Calls in order: "enumerate", "context <code>" for per-machine lookups, "uninstall <code>".
  List journal;

  // The lambdas capture this, so the fake must outlive the ops; in Removal, db lives through the
  // call.
  LegacyMSIOps Ops() {
    LegacyMSIOps ops;
    ops.related_products = [this]() -> Result<List> {
      journal.push_back("enumerate");
      return related;
    };
    ops.per_machine = [this](const std::string& code) -> Result<bool> {
      journal.push_back("context " + code);
      return per_machine[code];
    };
    ops.uninstall = [this](const std::string& code) -> Error {
      journal.push_back("uninstall " + code);
      return failures[code];
    };
    return ops;
  }
};

TEST(LegacyMSITest, Removal) {
  const std::string a(kA), b(kB);
  // Per row: outer MSI management, machine scope, the enumeration answer, per-machine flags and
  // uninstall failures, then the expected journal, log and error. The managed row journals
  // nothing, the lower-case repeat of a is uninstalled once, a failure on a leaves b untouched,
  // and a current-user run looks up both codes before uninstalling only b.
  struct Case {
    const char* name;
    bool managed = false;
    bool machine = true;
    Result<List> related = List{};
    std::map<std::string, bool> per_machine;
    std::map<std::string, Error> failures;
    List journal;
    List log;
    std::string error;
  } cases[] = {
      {"none", false, true, List{}, {}, {}, {"enumerate"}, {}, ""},
      {"managed by an outer package", true, true, List{a}, {}, {}, {}, {}, ""},
      {"two in order, once each",
       false,
       true,
       List{b, "{0a1b2c3d-0000-4000-8000-00000000000a}", a},
       {},
       {},
       {"enumerate", "uninstall " + a, "uninstall " + b},
       {"Removing superseded Tavrune Agent MSI registration " + a,
        "Removing superseded Tavrune Agent MSI registration " + b},
       ""},
      {"the first fails, the second stays",
       false,
       true,
       List{a, b},
       {},
       {{a, Error::New("msiexec failed")}},
       {"enumerate", "uninstall " + a},
       {"Removing superseded Tavrune Agent MSI registration " + a},
       "remove superseded Tavrune Agent MSI " + a + ": msiexec failed"},
      {"enumeration fails",
       false,
       true,
       Error::New("enumerate related Tavrune MSI products: x"),
       {},
       {},
       {"enumerate"},
       {},
       "enumerate related Tavrune MSI products: x"},
      {"a current-user run leaves all-users products",
       false,
       false,
       List{a, b},
       {{a, true}},
       {},
       {"enumerate", "context " + a, "context " + b, "uninstall " + b},
       {"Skipping superseded Tavrune Agent MSI registration " + a + ": installed for all users",
        "Removing superseded Tavrune Agent MSI registration " + b},
       ""},
  };
  for (Case& c : cases) {
    FakeDatabase db;
    db.related = c.related;
    db.per_machine = c.per_machine;
    db.failures = c.failures;
    Options opts;
    opts.managedByMSI = c.managed;
    List log;
    Error err = RemoveLegacyMSIRegistrations([&](std::string_view line) { log.emplace_back(line); },
                                             opts, c.machine, db.Ops());
    // An empty string stands for success, so one comparison covers both outcomes.
    EXPECT_EQ(err ? err.message() : "", c.error) << c.name;
    EXPECT_EQ(db.journal, c.journal) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
  }
}

}  // namespace
}  // namespace tavrune::setup

namespace tavrune::setup {
namespace {

// The system's own database (msi.dll from the system folder under Windows,
// the stand-in under Linux) knows no product of the test machine's family.
TEST(LegacyMSITest, TheSystemDatabase) {
  // No injection here: the real enumeration, per-machine lookup and removal are used.
  auto codes = RelatedMSIProductCodes();
  ASSERT_TRUE(codes.ok()) << codes.error().message();
  EXPECT_TRUE(codes->empty());
  auto per_machine = platform::ProductInstalledPerMachine(kA);
  ASSERT_TRUE(per_machine.ok()) << per_machine.error().message();
  EXPECT_FALSE(*per_machine);
  Options opts;
  // A current-user run with nothing related succeeds; EXPECT_FALSE checks that the returned Error
  // is empty.
  EXPECT_FALSE(RemoveLegacyMSIRegistrations({}, opts, /*machine_scope=*/false));
}

}  // namespace
}  // namespace tavrune::setup
