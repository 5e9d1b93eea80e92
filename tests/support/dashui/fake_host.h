// A DialogHost for the tests of the dashboard's dialogs and update check:
// it records the action line, the update tile and button, and the tray
// balloons, runs dialogs through FakeModalRunner with a script that plays
// the user, and queues the functions workers post until the test pumps
// them on its own thread (the GUI thread of the test). Header only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dashui/dialog_host.h"
#include "support/dashui/fake_form.h"

namespace tavrune::testing {

class FakeDialogHost {
 public:
  // Plays the user in each dialog the controller opens (its spec's title
  // tells which); null: the dialog is closed at once.
  std::function<void(FakeForm&)> script;
  // Replaces the modal runner (a dialog that cannot be created).
  dashui::form::ModalRunner runner;
  // Whether the tray icon exists (balloons are shown).
  bool tray = true;

  std::vector<dashui::form::Spec> shown;
  std::vector<dashui::Text> actions;
  std::vector<dashui::Text> tiles;
  std::vector<bool> button;  // each enable_updates_button call
  std::vector<std::pair<std::string, std::string>> balloons;

  dashui::DialogHost Host(const std::string& config) {
    dashui::DialogHost h;
    h.config = config;
    h.run_modal = [this](const dashui::form::Spec& spec, const dashui::form::Handlers& handlers) {
      if (runner) return runner(spec, handlers);
      return FakeModalRunner(script, &shown)(spec, handlers);
    };
    h.set_action = [this](const dashui::Text& t) { actions.push_back(t); };
    h.set_update_tile = [this](const dashui::Text& t) { tiles.push_back(t); };
    h.enable_updates_button = [this](bool on) { button.push_back(on); };
    h.balloon = [this](const std::string& title, const std::string& text) {
      if (!tray) return false;
      balloons.emplace_back(title, text);
      return true;
    };
    h.refresh = [] {};
    h.post = [q = queue_](std::function<void()> fn) { return q->Post(std::move(fn)); };
    return h;
  }

  // Runs the functions posted so far (and those they post); returns how many.
  int Pump() {
    int n = 0;
    while (auto fn = queue_->Take()) {
      (*fn)();
      ++n;
    }
    return n;
  }
  template <class Pred>
  bool PumpUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds{30}) {
    return PumpUntilDone([this] { Pump(); }, *queue_, std::chrono::milliseconds{10}, done, limit);
  }
  // The main window goes away: queued and later posts are dropped.
  void Gone() { queue_->Stop(); }

 private:
  std::shared_ptr<PostQueue<std::function<void()>>> queue_ =
      std::make_shared<PostQueue<std::function<void()>>>();
};

}  // namespace tavrune::testing
