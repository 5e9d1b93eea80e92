// The dashboard window and tray icon, and the runner mode's end with the
// user's session. Windows only; elsewhere these report that they need it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "appstate/snapshot.h"
#include "base/context.h"
#include "base/error.h"
#include "brand/brand.h"
#include "dashui/dialog_host.h"
#include "dashui/presenter.h"

namespace tavrune::dashui {

struct DashboardOptions {
  std::string config;  // the configuration path of the command line
  bool start_hidden = false;
  // Reads the agent's state; runs on a worker, never on the window's thread.
  std::function<appstate::Snapshot(const Context&, const std::string&)> load;
  std::function<bool()> apm_bundle_installed;
  // The dialogs and the update check, called on the GUI thread with the
  // window's services. An empty one leaves its button (and the tray's
  // "Check for updates" entry) disabled. The update loop calls
  // check_for_updates with interactive false; the Updates button and the
  // tray entry with true.
  std::function<void(const DialogHost&)> show_settings;
  std::function<void(const DialogHost&)> show_logs;
  std::function<void(const DialogHost&, bool interactive)> check_for_updates;
};

// The class of the dashboard's main window: a second start finds the first
// window by it and its title, never another program's window.
inline constexpr const char* kWindowClass = "TavruneAgentDashboardWindow";
inline constexpr const char* kWindowTitle = "Tavrune Agent";

// Refresh timing: every 5 s while the window is visible, about once a minute
// while hidden; a refresh's read ends after 6 s. The automatic update check
// runs 5 s after start, then every 6 hours.
inline constexpr std::chrono::seconds kRefreshTick{5};
inline constexpr std::chrono::seconds kHiddenRefresh{60};
inline constexpr std::chrono::seconds kLoadLimit{6};
inline constexpr std::chrono::seconds kFirstUpdateCheck{5};
inline constexpr std::chrono::hours kUpdateCheckPeriod{6};

// Shows the window and tray icon until the tray's Quit.
Error RunDashboard(const DashboardOptions& options);

// Restores and raises the running dashboard's window (and refreshes it).
void ShowExistingWindow();

// Asks the running dashboard to hide its window as its close button does,
// or to quit as the tray's Quit does; false when there is none.
bool CloseExistingWindow();
bool QuitExistingWindow();
// Whether a dashboard window exists, and whether it is visible.
bool ExistingWindow(bool* visible);

// The runner's hidden window that hears of the session's end.
inline constexpr const char* kRunnerWindowClass = "TavruneAgentUserRunnerSession";
// Tells the running runner that the session ends, as Windows does at logoff
// (tests); returns when it has handled it, false when there is no runner.
bool EndRunnerSession();
bool RunnerExists();

// Runs `run` on a worker with a context that ends when the user's session
// ends (logoff, shutdown); the session's end waits up to `grace` for it.
Error RunUntilSessionEnd(const std::function<Error(const Context&)>& run,
                         std::chrono::seconds grace = std::chrono::seconds{20});

// The window's client area drawn at `dpi` for a view model (the UI
// gallery), its buttons as the program shows them; none where there is no
// Windows GUI.
struct Picture {
  brand::Image image;                // premultiplied RGBA
  std::map<int, Rect> rects;         // the layout's rectangles
  std::map<int, std::string> texts;  // what each label and button shows
};
Result<Picture> RenderDashboard(const ViewModel& vm, int dpi, Size client, bool with_badge);

}  // namespace tavrune::dashui
