// The setup program's windows: the setup window (scope, controller address,
// monitoring profile, policy acceptance, then the install) and the uninstall
// window (which installed copy to remove, and whether to purge its data).
// Each runs its install or removal on one worker thread per accepted press,
// which changes the window only through functions posted to the GUI thread;
// the window refuses to close while the worker runs. Everything they do to
// the machine comes through Operations.
#pragma once

#include <functional>

#include "base/error.h"
#include "dashui/form.h"
#include "setup/options.h"
#include "setup_cli.h"

namespace tavrune::setupcli {

// Shows a form and runs it until it closes: dashui::form::Run, or the tests'
// in-memory form.
using FormRunner = std::function<Error(const dashui::form::Spec&, const dashui::form::Handlers&)>;

// The setup window over `opts` (the parsed command line); returns the
// install's failure, or none after success or Cancel. A window that cannot
// be created is that error.
Error RunSetupUI(const setup::Options& opts, bool elevated, const Operations& ops,
                 const FormRunner& run_form);

// The uninstall window; as RunSetupUI. With `autoUninstall` the removal starts
// by itself 250 ms after the window opened.
Error RunUninstallUI(const setup::Options& opts, bool elevated, const Operations& ops,
                     const FormRunner& run_form);

namespace setupui {

// The controls of both windows (an id names no control in a window or
// package that lacks it).
enum Control : int {
  kUserScope = 1,
  kMachineScope,
  kScopeNote,
  kStartMenu,
  kLaunchAfter,
  kControllerURL,
  kProfileCombined,
  kProfileInfrastructure,
  kProfileAPM,
  kPolicyText,
  kAccept,
  kPurge,
  kStatus,
  kProgress,
  kLogs,
  kCancel,
  kAction,  // "Install" or "Uninstall", then "Finish"
};

// The palette of both windows.
inline constexpr dashui::Rgb kPage{246, 248, 251};
inline constexpr dashui::Rgb kPanel{255, 255, 255};
inline constexpr dashui::Rgb kField{252, 253, 255};
inline constexpr dashui::Rgb kStrongText{15, 23, 42};
inline constexpr dashui::Rgb kMutedText{83, 96, 116};
inline constexpr dashui::Rgb kAccent{12, 106, 228};
inline constexpr dashui::Rgb kSuccess{22, 101, 52};
inline constexpr dashui::Rgb kWarning{146, 64, 14};
inline constexpr dashui::Rgb kErrorColor{180, 35, 24};
inline constexpr dashui::Rgb kHeader{11, 31, 51};
inline constexpr dashui::Rgb kHeaderSubtitle{191, 219, 254};
inline constexpr dashui::Rgb kWhite{255, 255, 255};

// "core" (server monitoring only) when the build's flavour, trimmed, is
// "core"; any other value is the package with APM.
bool IsCoreFlavor(std::string_view flavor);

}  // namespace setupui
}  // namespace tavrune::setupcli
