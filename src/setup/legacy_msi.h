// Removal of the registrations of older releases that Windows Installer
// (MSI) packages installed: every product of the build-time upgrade family
// is uninstalled silently by msiexec.exe, after an installation's commit
// point.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/child_process.h"
#include "setup/options.h"

namespace tavrune::setup {

// The product's Windows Installer upgrade code, fixed when it is built.
std::string_view MSIUpgradeCode();

// What the clean-up uses of the system; every empty member has a working
// default (platform/windows_installer.h and msiexec.exe).
struct LegacyMSIOps {
  // The related products, in canonical form (RelatedMSIProductCodes).
  std::function<Result<std::vector<std::string>>()> related_products;
  // Whether a product is installed for all users.
  std::function<Result<bool>(const std::string& product_code)> per_machine;
  // Uninstalls one product (RunLegacyMSIUninstall).
  std::function<Error(const std::string& product_code)> uninstall;
};

// Whether `text` is a product code: a GUID in braces, either letter case.
bool IsProductCode(std::string_view text);

// Each entry trimmed and upper-cased; those that are no product code and
// repeats dropped; sorted ascending.
std::vector<std::string> CanonicalProductCodes(const std::vector<std::string>& codes);

// "/x", the code trimmed and upper-cased, "/qn", "/norestart" and
// "UPGRADINGPRODUCTCODE=" with the upgrade code.
std::vector<std::string> LegacyMSIUninstallArgs(std::string_view product_code);

// The products related to the upgrade code through `related_at`
// (platform::RelatedProductAt by default), loading msi.dll first through
// `load`. Failures: "load Windows Installer product enumeration: %w",
// "Windows Installer returned an invalid Tavrune ProductCode %q",
// "enumerate related Tavrune MSI products: Windows Installer error %d".
Result<std::vector<std::string>> RelatedMSIProductCodes(
    const std::function<Error()>& load = {},
    const std::function<Result<std::optional<std::string>>(std::string_view upgrade_code,
                                                           uint32_t index)>& related_at = {});

// Runs msiexec.exe from the system folder, hidden, its output captured, with
// LegacyMSIUninstallArgs, and waits. Exit codes 0, 1605, 1614 and 3010 are
// success; another is "msiexec failed for %s: exit status N[: <output>]",
// the exit reachable as the cause. `run` replaces the child (tests).
Error RunLegacyMSIUninstall(
    const std::string& product_code,
    const std::function<Result<platform::CaptureResult>(platform::ChildOptions)>& run = {});

// With `managedByMSI` nothing (the database is not consulted). Otherwise
// uninstalls every related product in ascending order, logging "Removing
// superseded Tavrune Agent MSI registration %s" before each; a current-user
// run (`machine_scope` false) skips a product installed for all users and
// logs "Skipping superseded Tavrune Agent MSI registration %s: installed for
// all users". The first failure ends the run: "remove superseded Tavrune
// Agent MSI %s: %w"; an enumeration failure is returned unchanged.
Error RemoveLegacyMSIRegistrations(const std::function<void(std::string_view)>& log,
                                   const Options& opts, bool machine_scope,
                                   const LegacyMSIOps& ops = {});

}  // namespace tavrune::setup
