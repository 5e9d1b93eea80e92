// The setup program's entry: mode choice, setup log, failure report and
// exit code. Everything the run needs from the machine comes through
// Operations, so tests can drive it.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "setup/data_tree.h"
#include "setup/layout.h"
#include "setup/options.h"

namespace tavrune::setupcli {

struct Operations {
  // The package flavour fixed at build time ("core" or the package with APM).
  std::string flavor = "core";
  // The embedded payload archive; nothing in the build without it.
  std::function<std::optional<std::string_view>()> payload;
  std::function<bool()> is_elevated;
  std::function<void(const std::string& title, const std::string& text, bool error)> show_message;
  setup::LayoutSources layout;

  // Relaunch from a temporary copy when this program is an installed copy.
  // Returns whether a copy was started (this run then ends).
  std::function<Result<bool>(bool elevated, const std::vector<std::string>& raw, bool quiet)>
      relaunch_setup_from_temp_if_installed;
  std::function<Result<bool>(const std::vector<std::string>& raw,
                             const setup::InstallLayout& layout)>
      relaunch_uninstall_from_temp;

  // The transactions and windows.
  std::function<Error(const setup::InstallLayout&, const setup::Options&)> install;
  std::function<Error(const setup::InstallLayout&, const setup::Options&)> uninstall;
  std::function<Error(const setup::Options&, bool elevated)> run_setup_ui;
  std::function<Error(const setup::Options&, bool elevated)> run_uninstall_ui;

  // What the windows use besides the transactions.
  // Runs this program elevated with `args` through the approval prompt and
  // waits for it.
  std::function<Error(const std::vector<std::string>& args)> relaunch_elevated;
  // Starts a temporary copy of this program with `args`, not waited for.
  std::function<Error(const std::vector<std::string>& args)> relaunch_uninstall_ui_from_temp;
  std::function<Error(const setup::InstallLayout&)> launch_dashboard;
  std::function<bool()> user_install_present;
  std::function<bool()> machine_install_present;
  // Whether the running program lies inside `dir`.
  std::function<bool(const std::string& dir)> self_inside;
  // A log line of the windows: the local time in brackets, then `text`.
  std::function<std::string(std::string_view text)> timestamped;
};

// The real machine; `flavor` and `payload` come from the build variant.
// `trusted_parent_accounts` are trusted beside the administrators as owners
// of the machine data root's parent folder: empty in the deliverable; only
// the test build for Wine, whose files keep no owner, names its own account.
// `validate_data_root` replaces the check of the machine data root itself:
// empty in the deliverable; the test build for Wine, whose files keep no
// access lists, checks only the folder's kind and owner.
Operations DefaultOperations(std::string flavor,
                             std::function<std::optional<std::string_view>()> payload,
                             std::set<std::string> trusted_parent_accounts = {},
                             setup::DataRootValidator validate_data_root = {});

// The whole run over the arguments after the program name. `err` receives
// the flag parser's messages.
Error Run(const std::vector<std::string>& args, const Operations& ops, std::ostream& err);

// Run, then the failure report (standard error, and a message box unless
// the arguments ask for silence); returns the process exit code.
int Main(const std::vector<std::string>& args, const Operations& ops, std::ostream& err);

}  // namespace tavrune::setupcli
