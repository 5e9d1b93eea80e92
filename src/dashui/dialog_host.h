// What the dashboard's dialogs and its update check get of the main window:
// the configuration path, a modal runner over the window, the status card's
// action line, the update tile and button, the tray balloon, a refresh, and
// a way back to the GUI thread for workers. The dashboard fills it; tests
// fill it with fakes. Every function but `post` is called on the GUI thread.
#pragma once

#include <functional>
#include <string>

#include "dashui/form.h"
#include "dashui/presenter.h"

namespace tavrune::dashui {

struct DialogHost {
  std::string config;  // the configuration path the dashboard reads
  // Shows a dialog modally over the main window; returns when it closed.
  form::ModalRunner run_modal;
  // The status card's action line.
  std::function<void(const Text&)> set_action;
  // The update tile and the Updates button.
  std::function<void(const Text&)> set_update_tile;
  std::function<void(bool enabled)> enable_updates_button;
  // An information balloon of the tray icon; false when there is no icon.
  std::function<bool(const std::string& title, const std::string& text)> balloon;
  // Starts a refresh of the window now (the refresh loop's own kind).
  std::function<void()> refresh;
  // From any thread: runs `fn` on the GUI thread while the main window
  // exists; false (and `fn` dropped) once it is gone.
  std::function<bool(std::function<void()> fn)> post;
};

}  // namespace tavrune::dashui
