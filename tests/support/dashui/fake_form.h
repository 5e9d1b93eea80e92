// An in-memory form for the tests of the window and dialog controllers: it
// keeps each control's text, colour, check, enabled and visible state as
// the form's description built them, runs posted functions when the test
// pumps them, and presses buttons as a user would (a disabled or hidden
// control ignores the press). Header only: the tests of several packages
// use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "dashui/form.h"

namespace tavrune::testing {

// Runs `pump` until `done` holds or `limit` passes (false on the limit),
// waiting up to `pause` for a post between rounds.
template <class Pump, class Queue, class Pred>
bool PumpUntilDone(Pump pump, Queue& queue, std::chrono::milliseconds pause, Pred done,
                   std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    queue.Wait(pause);
  }
}

// Functions posted from any thread, taken one by one on the test's thread;
// after Stop posts are refused and the queued ones dropped (destroyed
// outside the lock: what they hold may post again).
template <class Fn>
class PostQueue {
 public:
  bool Post(Fn fn) {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    fns_.push_back(std::move(fn));
    cv_.notify_all();
    return true;
  }
  bool Stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
  }
  std::optional<Fn> Take() {
    std::lock_guard lk(mu_);
    if (fns_.empty()) return std::nullopt;
    Fn fn = std::move(fns_.front());
    fns_.pop_front();
    return fn;
  }
  void Wait(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return stopped_ || !fns_.empty(); });
  }
  void Stop() {
    std::deque<Fn> dropped;
    std::lock_guard lk(mu_);
    stopped_ = true;
    dropped.swap(fns_);
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Fn> fns_;
  bool stopped_ = false;
};

class FakeForm : public dashui::form::Form {
 public:
  struct Control {
    dashui::form::Kind kind{};
    std::string text;
    std::optional<dashui::Rgb> foreground;
    bool checked = false;
    bool enabled = true;
    bool visible = true;
    int progress = 0;
    int group = 0;  // radios: the container they sit in
  };

  FakeForm(const dashui::form::Spec& spec, dashui::form::Handlers handlers)
      : spec_(spec), handlers_(std::move(handlers)), poster_(std::make_shared<Queue>()) {
    int next_group = 0;
    Add(spec_.root, 0, &next_group);
  }
  ~FakeForm() override { poster_->Stop(); }

  // Opens the form as the toolkit does: the `opened` handler runs.
  void Open() {
    if (handlers_.opened) handlers_.opened(*this);
  }

  // ---- the user -----------------------------------------------------------

  // Clicks the control: a check box toggles, a radio is ticked; then the
  // `command` handler runs. False when the control is absent, disabled or
  // hidden (nothing happens).
  bool Press(int id) {
    auto it = controls_.find(id);
    if (it == controls_.end() || !it->second.enabled || !it->second.visible || closed_)
      return false;
    if (it->second.kind == dashui::form::Kind::kCheck) it->second.checked = !it->second.checked;
    if (it->second.kind == dashui::form::Kind::kRadio) SetChecked(id, true);
    if (handlers_.command) handlers_.command(*this, id);
    return true;
  }
  void Type(int id, std::string_view text) { SetText(id, text); }
  // The title bar's close button.
  void ClickClose() { RequestClose(); }

  // ---- posted functions ---------------------------------------------------

  // Runs the functions posted so far (and those they post); returns how
  // many ran.
  int Pump() {
    int n = 0;
    while (!closed_) {
      auto fn = poster_->Take();
      if (!fn) break;
      (*fn)(*this);
      ++n;
    }
    return n;
  }
  // Pumps until `done` holds or `limit` passes; false on the limit.
  template <class Pred>
  bool PumpUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds{30}) {
    return PumpUntilDone([this] { Pump(); }, poster_->Posts(), std::chrono::milliseconds{20}, done,
                         limit);
  }

  // ---- what the test reads ------------------------------------------------

  const dashui::form::Spec& spec() const { return spec_; }
  bool closed() const { return closed_; }
  int close_requests_refused() const { return refused_; }
  const Control* Find(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : &it->second;
  }
  std::optional<dashui::Rgb> Foreground(int id) const {
    auto c = Find(id);
    return c ? c->foreground : std::nullopt;
  }
  int Progress(int id) const {
    auto c = Find(id);
    return c ? c->progress : 0;
  }

  // ---- Form ---------------------------------------------------------------

  bool Exists(int id) const override { return controls_.count(id) != 0; }
  std::string Text(int id) const override {
    auto c = Find(id);
    return c ? c->text : std::string();
  }
  void SetText(int id, std::string_view text) override {
    if (auto c = Get(id)) c->text = std::string(text);
  }
  void AppendText(int id, std::string_view text) override {
    if (auto c = Get(id)) c->text += std::string(text);
  }
  void SetForeground(int id, dashui::Rgb color) override {
    if (auto c = Get(id)) c->foreground = color;
  }
  bool Checked(int id) const override {
    auto c = Find(id);
    return c && c->checked;
  }
  void SetChecked(int id, bool on) override {
    auto c = Get(id);
    if (!c) return;
    if (on && c->kind == dashui::form::Kind::kRadio) {
      for (auto& [other_id, other] : controls_) {
        if (other.kind == dashui::form::Kind::kRadio && other.group == c->group) {
          other.checked = false;
        }
      }
    }
    c->checked = on;
  }
  bool Enabled(int id) const override {
    auto c = Find(id);
    return c && c->enabled;
  }
  void Enable(int id, bool on) override {
    if (auto c = Get(id)) c->enabled = on;
  }
  bool Visible(int id) const override {
    auto c = Find(id);
    return c && c->visible;
  }
  void Show(int id, bool on) override {
    if (auto c = Get(id)) c->visible = on;
  }
  void SetProgress(int id, int percent) override {
    if (auto c = Get(id)) c->progress = percent;
  }
  void RequestClose() override {
    if (closed_) return;
    if (handlers_.may_close && !handlers_.may_close(*this)) {
      ++refused_;
      return;
    }
    Close();
  }
  void Close() override {
    closed_ = true;
    poster_->Stop();
  }
  std::shared_ptr<dashui::form::Poster> poster() override { return poster_; }

 private:
  class Queue : public dashui::form::Poster {
   public:
    bool Post(std::function<void(dashui::form::Form&)> fn) override {
      return fns_.Post(std::move(fn));
    }
    bool Alive() const override { return !fns_.Stopped(); }
    std::optional<std::function<void(dashui::form::Form&)>> Take() { return fns_.Take(); }
    PostQueue<std::function<void(dashui::form::Form&)>>& Posts() { return fns_; }
    void Stop() { fns_.Stop(); }

   private:
    PostQueue<std::function<void(dashui::form::Form&)>> fns_;
  };

  Control* Get(int id) {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : &it->second;
  }
  void Add(const dashui::form::Node& n, int group, int* next_group) {
    if (n.id > 0) {
      Control c;
      c.kind = n.kind;
      c.text = n.text;
      c.foreground = n.foreground;
      c.enabled = n.enabled;
      c.visible = n.visible;
      c.group = group;
      controls_[n.id] = c;
    }
    if (!n.children.empty()) {
      int mine = ++*next_group;
      for (const auto& child : n.children) Add(child, mine, next_group);
    }
  }

  dashui::form::Spec spec_;
  dashui::form::Handlers handlers_;
  std::shared_ptr<Queue> poster_;
  std::map<int, Control> controls_;
  bool closed_ = false;
  int refused_ = 0;
};

// A modal runner for controllers: builds a FakeForm, opens it and hands it
// to `script`, which plays the user; the dialog "returns" when the script
// does (a form the script left open is closed as the toolkit would at the
// owner's end).
inline dashui::form::ModalRunner FakeModalRunner(std::function<void(FakeForm&)> script,
                                                 std::vector<dashui::form::Spec>* shown = nullptr) {
  return [script = std::move(script), shown](const dashui::form::Spec& spec,
                                             const dashui::form::Handlers& handlers) -> Error {
    if (shown) shown->push_back(spec);
    FakeForm form(spec, handlers);
    form.Open();
    if (script) script(form);
    return {};
  };
}

}  // namespace tavrune::testing
