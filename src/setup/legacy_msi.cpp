/*
 * Finds and silently uninstalls the Windows Installer products that share the build-time upgrade
 * code. RemoveLegacyMSIRegistrations drives the process: it enumerates through
 * RelatedMSIProductCodes, canonicalises the codes, checks per-machine installs in a current-user
 * run, then calls RunLegacyMSIUninstall, which runs msiexec with LegacyMSIUninstallArgs. Each
 * system call can be replaced by an argument or a LegacyMSIOps member and falls back to the
 * platform call when that is empty.
 */
#include "setup/legacy_msi.h"

#include <algorithm>
#include <utility>

#include "base/context.h"
#include "base/strings.h"
#include "platform/system_programs.h"
#include "platform/windows_installer.h"

#ifndef TAVRUNE_MSI_UPGRADE_CODE
#error "TAVRUNE_MSI_UPGRADE_CODE must be defined by the build"
#endif

namespace tavrune::setup {
namespace {

// Byte limit handed to RunAndCapture for msiexec's output.
constexpr size_t kMSIOutputBytes = 64 * 1024;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string_view MSIUpgradeCode() {
  return TAVRUNE_MSI_UPGRADE_CODE;
}

bool IsProductCode(std::string_view text) {
  // Checks shape only: 38 characters, braces at both ends, dashes at offsets 9, 14, 19 and 24, and
  // hex digits at the other 32 offsets, i.e. 8-4-4-4-12 digits.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !IsHex(text[i])) return false;
  }
  return true;
}

std::vector<std::string> CanonicalProductCodes(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  for (const std::string& c : codes) {
    // Normalising before the check merges padded or lower-case spellings, and sorting makes
    // repeats adjacent so unique can drop them.
    std::string code = ToUpperAscii(TrimSpace(c));
    if (IsProductCode(code)) out.push_back(std::move(code));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> LegacyMSIUninstallArgs(std::string_view product_code) {
  return {"/x", ToUpperAscii(TrimSpace(product_code)), "/qn", "/norestart",
          "UPGRADINGPRODUCTCODE=" + std::string(MSIUpgradeCode())};
}

Result<std::vector<std::string>> RelatedMSIProductCodes(
    const std::function<Error()>& load,
    const std::function<Result<std::optional<std::string>>(std::string_view, uint32_t)>&
        related_at) {
  // An empty `load` loads the real Windows Installer; a load error stops before enumeration.
  Error loaded = load ? load() : platform::LoadWindowsInstaller();
  if (loaded) return Wrap("load Windows Installer product enumeration", loaded);
  auto at = related_at ? related_at : platform::RelatedProductAt;
  std::vector<std::string> codes;
  // Asks for index 0, 1, ... until no product comes back; an error at any index discards the codes
  // gathered so far.
  for (uint32_t index = 0;; ++index) {
    auto product = at(MSIUpgradeCode(), index);
    if (!product.ok()) {
      return Error::New("enumerate related Tavrune MSI products: Windows Installer error " +
                        std::to_string(product.error().code()));
    }
    if (!product->has_value()) return CanonicalProductCodes(codes);
    // Upper-cased but not trimmed, so a padded answer fails the check here.
    std::string code = ToUpperAscii(**product);
    if (!IsProductCode(code)) {
      return Error::New("Windows Installer returned an invalid Tavrune ProductCode " +
                        Quote(**product));
    }
    codes.push_back(std::move(code));
  }
}

Error RunLegacyMSIUninstall(
    const std::string& product_code,
    const std::function<Result<platform::CaptureResult>(platform::ChildOptions)>& run) {
  const std::string code(TrimSpace(product_code));
  // Checked after trimming; a malformed code is refused before any child starts.
  if (!IsProductCode(code))
    return Error::New("invalid Tavrune MSI ProductCode " + Quote(product_code));
  // msiexec comes from the system folder, not the search path.
  auto program = platform::SystemProgramPath("msiexec.exe");
  if (!program.ok()) return Wrap("msiexec failed for " + code, program.error());
  platform::ChildOptions child;
  child.program = *program;
  child.args = LegacyMSIUninstallArgs(code);
  child.hidden = true;
  auto result =
      run ? run(std::move(child))
          : platform::RunAndCapture(Context::Background(), std::move(child), kMSIOutputBytes);
  if (!result.ok()) return Wrap("msiexec failed for " + code, result.error());
  switch (result->exit_code) {
    case 0:
    case 1605:  // not installed
    case 1614:  // already uninstalled
    case 3010:  // success, restart required
      return {};
    default:
      break;
  }
  Error exit = platform::ChildExitError(result->exit_code);
  // Non-empty output is appended after the exit message while the exit error stays the cause, so
  // its code remains readable.
  std::string output(TrimSpace(result->output));
  if (output.empty()) return Wrap("msiexec failed for " + code, exit);
  return Error::WithCause("msiexec failed for " + code + ": " + exit.message() + ": " + output,
                          exit);
}

Error RemoveLegacyMSIRegistrations(const std::function<void(std::string_view)>& log,
                                   const Options& opts, bool machine_scope,
                                   const LegacyMSIOps& ops) {
  // Nothing happens under an outer MSI, not even enumeration.
  if (opts.managedByMSI) return {};
  auto codes = ops.related_products ? ops.related_products() : RelatedMSIProductCodes();
  if (!codes.ok()) return codes.error();
  for (const std::string& code : CanonicalProductCodes(*codes)) {
    // Only a current-user run looks up per-machine installs; such a product is skipped with a log
    // line, while a failed lookup ends the run.
    if (!machine_scope) {
      auto per_machine =
          ops.per_machine ? ops.per_machine(code) : platform::ProductInstalledPerMachine(code);
      if (!per_machine.ok()) {
        return Wrap("remove superseded Tavrune Agent MSI " + code, per_machine.error());
      }
      if (*per_machine) {
        if (log)
          log("Skipping superseded Tavrune Agent MSI registration " + code +
              ": installed for all users");
        continue;
      }
    }
    if (log) log("Removing superseded Tavrune Agent MSI registration " + code);
    Error err = ops.uninstall ? ops.uninstall(code) : RunLegacyMSIUninstall(code);
    // The first failed uninstall ends the loop, leaving later products registered.
    if (err) return Wrap("remove superseded Tavrune Agent MSI " + code, err);
  }
  return {};
}

}  // namespace tavrune::setup
