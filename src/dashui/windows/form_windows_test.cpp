// Real forms on the system's toolkit: posted work, clicks through the real
// controls, refused and forced closes, and modal dialogs over an owner.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "appstate/display.h"
#include "dashui/form.h"
#include "dashui/window.h"

namespace tavrune::dashui::form {
namespace {

// Control ids for SmallSpec, counting up from 1, so kFirst is 2 and kLog is 6. The scroll test
// finds node id 20 as the control with id 1000 + 20.
enum : int { kStatus = 1, kFirst, kSecond, kGo, kCancel, kLog };

// Builds a small form. It has a status label, a titled row of two radios, a stretching text box
// with a vertical scroll bar, and a button row where a leading stretch pushes Go and Cancel to the
// right. Cancel is the spec's cancel button, which the Escape test relies on.
Spec SmallSpec(const std::string& title) {
  Spec s;
  s.title = title;
  s.min = {320, 220};
  s.initial = {360, 260};
  s.cancel_button = kCancel;
  s.root.margins = {12, 12, 12, 12};
  s.root.spacing = 8;
  s.root.children.push_back(Node{.kind = Kind::kLabel, .id = kStatus, .text = "idle"});
  Node group{.kind = Kind::kRow, .title = "Choice"};
  group.children.push_back(Node{.kind = Kind::kRadio, .id = kFirst, .text = "First"});
  group.children.push_back(Node{.kind = Kind::kRadio, .id = kSecond, .text = "Second"});
  s.root.children.push_back(group);
  Node log{.kind = Kind::kTextBox, .id = kLog, .stretch = 1};
  log.scroll_v = true;
  s.root.children.push_back(log);
  Node row{.kind = Kind::kRow, .spacing = 8};
  row.children.push_back(Node{.kind = Kind::kStretch});
  // Go starts disabled. The first test must enable it with a posted Enable before clicking it, and
  // the keys test relies on Enter doing nothing on it.
  row.children.push_back(Node{.kind = Kind::kButton, .id = kGo, .text = "Go", .enabled = false});
  row.children.push_back(Node{.kind = Kind::kButton, .id = kCancel, .text = "Cancel"});
  s.root.children.push_back(row);
  return s;
}

// Walks every descendant of parent and returns the first whose caption equals text exactly, or
// null if none matches. Captions are read into a 64-character buffer, so only their first 63
// characters are compared.
HWND ChildWithText(HWND parent, const wchar_t* text) {
  struct Search {
    const wchar_t* text;
    HWND found = nullptr;
  } search{text};
  EnumChildWindows(
      parent,
      [](HWND w, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        wchar_t buf[64] = {};
        GetWindowTextW(w, buf, 63);
        if (wcscmp(buf, s->text) == 0) {
          s->found = w;
          // Returning FALSE stops the enumeration at the first match.
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Closes a form that a failing test left open, so that the run ends.
class Watchdog {
 public:
  // The thread waits up to 30 seconds for Stop. On timeout it sets fired_ and posts a Close, so a
  // stuck form still lets Run return and the test then fails on fired(). The poster is captured by
  // value, so the thread keeps its own reference.
  explicit Watchdog(std::shared_ptr<Poster> poster) {
    thread_ = std::thread([this, poster] {
      std::unique_lock lk(mu_);
      // wait_for with a predicate returns false only when the time ran out with done_ still false.
      // The predicate also covers spurious wakeups and a Stop that came before the wait began.
      if (!cv_.wait_for(lk, std::chrono::seconds{30}, [&] { return done_; })) {
        fired_ = true;
        poster->Post([](Form& f) { f.Close(); });
      }
    });
  }
  ~Watchdog() { Stop(); }
  // done_ is set under the lock before the notify, so the waiter sees it either in its first check
  // or on waking. After the join the thread is no longer joinable, so a second Stop, such as the
  // destructor's, does nothing.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Atomic because the watchdog thread writes it while the test thread may read it.
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

TEST(FormWindowsTest, WorkerPostsReachTheControlsAndAClickRunsTheHandler) {
  const std::string title = "Form test window";
  std::thread worker;
  std::unique_ptr<Watchdog> watchdog;
  std::shared_ptr<Poster> poster;
  std::vector<int> commands;
  // Counts may_close calls. Exactly one is expected: the refused RequestClose asks, while the
  // forced Close later does not.
  int close_asked = 0;
  struct AtClick {
    std::string status, log;
    bool first = true, second = false, go_enabled = false;
  } at_click;
  // Set inside the posted Close from whether kGo still exists, which shows the refused
  // RequestClose left the form and its controls in place.
  bool closed_forcibly = false;

  Handlers h;
  // poster and watchdog are kept in outer variables so the test can check them after Run returns.
  h.opened = [&](Form& f) {
    poster = f.poster();
    watchdog = std::make_unique<Watchdog>(poster);
    // Every post comes from a worker thread. The actions run on the GUI thread in the order
    // posted, so the click below sees all the earlier updates.
    worker = std::thread([poster, title] {
      poster->Post([](Form& f) { f.SetText(kStatus, "working"); });
      poster->Post([](Form& f) { f.SetChecked(kFirst, true); });
      // Both radios are in one group, so checking kSecond unchecks kFirst. The test expects first
      // false and second true at the click.
      poster->Post([](Form& f) { f.SetChecked(kSecond, true); });
      poster->Post([](Form& f) { f.AppendText(kLog, "one\n"); });
      // The expected log is "one\r\ntwo\r\n", so each appended "\n" reads back as "\r\n".
      poster->Post([](Form& f) { f.AppendText(kLog, "two\n"); });
      poster->Post([](Form& f) { f.Enable(kGo, true); });
      // The user presses Go: a click on the real button.
      poster->Post([title](Form&) {
        // The title is widened one char at a time, which suits this ASCII title only.
        HWND top = FindWindowW(nullptr, std::wstring(title.begin(), title.end()).c_str());
        HWND go = top ? ChildWithText(top, L"Go") : nullptr;
        // BM_CLICK makes the real button send its command to the form, as a user's click does. It
        // is queued only when this last posted action runs.
        if (go) PostMessageW(go, BM_CLICK, 0, 0);
      });
    });
  };
  h.command = [&](Form& f, int id) {
    commands.push_back(id);
    if (id != kGo) return;
    // Snapshot of the form at the click, in the order of AtClick's fields.
    at_click = {f.Text(kStatus), f.Text(kLog), f.Checked(kFirst), f.Checked(kSecond),
                f.Enabled(kGo)};
    // Refused: the form stays open and still runs posted work.
    f.RequestClose();
    // Captures the test's locals by reference; they live until Run returns.
    f.poster()->Post([&](Form& g) {
      closed_forcibly = g.Exists(kGo);
      g.Close();
    });
  };
  // Always refuses, so the form can end only through Close.
  h.may_close = [&](Form&) {
    ++close_asked;
    return false;
  };
  // Run shows the form and runs its message loop on this thread until the form closes.
  Error run = form::Run(SmallSpec(title), h);
  ASSERT_FALSE(run) << run.message();
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(watchdog);
  watchdog->Stop();
  EXPECT_FALSE(watchdog->fired());
  // Only kGo: RequestClose and the posted Close produce no commands.
  EXPECT_EQ(commands, std::vector<int>{kGo});
  EXPECT_EQ(at_click.status, "working");
  EXPECT_EQ(at_click.log, "one\r\ntwo\r\n");
  EXPECT_FALSE(at_click.first);
  EXPECT_TRUE(at_click.second);
  EXPECT_TRUE(at_click.go_enabled);
  EXPECT_EQ(close_asked, 1);
  EXPECT_TRUE(closed_forcibly);
  // The form is gone: a worker's late post is dropped.
  EXPECT_FALSE(poster->Alive());
  // Once the form is gone, Post returns false and never runs the action.
  EXPECT_FALSE(poster->Post([](Form&) { ADD_FAILURE() << "ran after the form closed"; }));
}

TEST(FormWindowsTest, EscapePressesTheCancelButtonAndDisabledButtonsIgnoreEnter) {
  std::vector<int> commands;
  Spec spec = SmallSpec("Form keys");
  spec.default_button = kGo;  // disabled: Enter does nothing
  Handlers h;
  std::unique_ptr<Watchdog> watchdog;
  h.opened = [&](Form& f) {
    watchdog = std::make_unique<Watchdog>(f.poster());
    // Sends Enter, then Escape, as key-down and key-up messages to the focused control, or to the
    // foreground window if nothing has focus.
    f.poster()->Post([](Form&) {
      HWND top = GetForegroundWindow();
      HWND target = GetFocus() ? GetFocus() : top;
      for (WPARAM key : {VK_RETURN, VK_ESCAPE}) {
        PostMessageW(target, WM_KEYDOWN, key, 0);
        // 0xC0000001 is a repeat count of 1 with the previous-state and transition bits set, as a
        // key release carries.
        PostMessageW(target, WM_KEYUP, key, 0xC0000001);
      }
    });
  };
  h.command = [&](Form& f, int id) {
    commands.push_back(id);
    // The first command closes the form. Enter goes first, so a result of {kCancel} shows that
    // Enter on the disabled default produced nothing.
    f.Close();
  };
  ASSERT_FALSE(form::Run(spec, h));
  watchdog->Stop();
  EXPECT_FALSE(watchdog->fired());
  EXPECT_EQ(commands, std::vector<int>{kCancel});
}

// Returns the first descendant whose control id equals id, or null.
HWND ChildWithId(HWND parent, int id) {
  struct Search {
    int id;
    HWND found = nullptr;
  } search{id};
  EnumChildWindows(
      parent,
      [](HWND w, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        if (GetDlgCtrlID(w) != s->id) return TRUE;
        s->found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A scroll area lower than its content: the content keeps the view's
// width, and a control that takes the focus below the view scrolls into it.
TEST(FormWindowsTest, AScrollAreaScrollsAFocusedControlIntoView) {
  Spec spec;
  spec.title = "Form scroll";
  spec.min = spec.initial = {320, 240};
  // Twelve checkboxes and an edit in a scroll area with 10-pixel margins. The test expects the
  // edit to start below the visible part of the 240-pixel-high form.
  Node scroll{.kind = Kind::kScroll, .margins = {10, 10, 10, 10}, .spacing = 6, .stretch = 1};
  for (int i = 1; i <= 12; ++i) {
    scroll.children.push_back(Node{.kind = Kind::kCheck, .id = i, .text = "Option"});
  }
  scroll.children.push_back(Node{.kind = Kind::kEdit, .id = 20});
  spec.root.children.push_back(scroll);
  spec.root.children.push_back(Node{.kind = Kind::kButton, .id = 30, .text = "Close"});
  struct Seen {
    bool below_at_first = false, inside_after_focus = false;
    int edit_width = 0, view_width = 0;
  } seen;
  Handlers h;
  std::unique_ptr<Watchdog> watchdog;
  h.opened = [&](Form& f) {
    watchdog = std::make_unique<Watchdog>(f.poster());
    f.poster()->Post([&](Form& g) {
      HWND top = FindWindowW(nullptr, L"Form scroll");
      HWND edit = ChildWithId(top, 1000 + 20);
      // If the edit isn't found, the form closes and the expectations on seen fail.
      if (!edit) return g.Close();
      // The edit's parent is taken as the scroll view, whose client rectangle is the visible part.
      HWND view = GetParent(edit);
      auto where = [&seen, edit, view] {
        RECT r, client;
        GetWindowRect(edit, &r);
        // A null source maps screen coordinates into the view's client coordinates. The RECT is
        // passed as its two corner POINTs.
        MapWindowPoints(nullptr, view, reinterpret_cast<POINT*>(&r), 2);
        GetClientRect(view, &client);
        seen.edit_width = r.right - r.left;
        // A client rectangle starts at 0, so right is the view's width.
        seen.view_width = client.right;
        return std::pair{r, client};
      };
      auto [before, client] = where();
      seen.below_at_first = before.top >= client.bottom;
      SetFocus(edit);
      // The check runs in a later post, so messages the focus change queued are handled first.
      // where is copied in, and seen stays by reference.
      g.poster()->Post([&, where](Form& k) {
        auto [after, view_client] = where();
        seen.inside_after_focus = after.top >= 0 && after.bottom <= view_client.bottom;
        k.Close();
      });
    });
  };
  Error run = form::Run(spec, h);
  ASSERT_FALSE(run) << run.message();
  watchdog->Stop();
  EXPECT_FALSE(watchdog->fired());
  EXPECT_TRUE(seen.below_at_first);
  EXPECT_TRUE(seen.inside_after_focus);
  // The content keeps the view's width less both margins: a 290-pixel view gives a 270-pixel edit.
  EXPECT_EQ(seen.edit_width, seen.view_width - 2 * 10);
}

// A plain visible top-level STATIC window used as a dialog owner. The caller destroys it.
HWND MakeOwner() {
  return CreateWindowExW(0, L"STATIC", L"Form test owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                         200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

TEST(FormWindowsTest, AModalDialogDisablesItsOwnerUntilItCloses) {
  HWND owner = MakeOwner();
  ASSERT_TRUE(owner);
  bool owner_enabled_while_open = true, open_while_open = false;
  Handlers h;
  h.opened = [&](Form& f) {
    owner_enabled_while_open = IsWindowEnabled(owner) != FALSE;
    open_while_open = ModalOpen();
    // Closes once the dialog's loop runs the post, after opened has returned.
    f.poster()->Post([](Form& g) { g.Close(); });
  };
  ASSERT_FALSE(RunModal(SmallSpec("Form modal"), h, owner));
  EXPECT_FALSE(owner_enabled_while_open);
  EXPECT_TRUE(open_while_open);
  // After RunModal returns, the owner is enabled again and no modal is open.
  EXPECT_TRUE(IsWindowEnabled(owner));
  EXPECT_FALSE(ModalOpen());
  DestroyWindow(owner);
}

// Two nested modal dialogs end together: by CloseAllModal (the tray's
// Quit), or by the program's quit message, which the loops pass down so
// that the outermost loop sees it too.
TEST(FormWindowsTest, NestedModalsUnwindTogether) {
  // The inner dialog is ended by CloseAllModal in the first pass and by PostQuitMessage(7) in the
  // second.
  for (bool by_quit : {false, true}) {
    SCOPED_TRACE(by_quit ? "quit message" : "CloseAllModal");
    HWND owner = MakeOwner();
    ASSERT_TRUE(owner);
    std::vector<std::string> events;
    bool outer_disabled_while_inner = false;
    std::unique_ptr<Watchdog> watchdog;
    HWND outer_hwnd = nullptr;
    Handlers inner;
    inner.opened = [&](Form& f) {
      events.push_back("inner opened");
      // The inner dialog is given the same plain owner, yet the outer dialog is expected to be
      // disabled while it is open.
      outer_disabled_while_inner = outer_hwnd && !IsWindowEnabled(outer_hwnd);
      f.poster()->Post([&](Form&) {
        if (by_quit) {
          PostQuitMessage(7);
        } else {
          CloseAllModal();
        }
      });
    };
    Handlers outer;
    outer.opened = [&](Form& f) {
      events.push_back("outer opened");
      watchdog = std::make_unique<Watchdog>(f.poster());
      // The inner RunModal runs inside an action posted to the outer loop, nesting a second
      // message loop within it.
      f.poster()->Post([&](Form&) {
        outer_hwnd = FindWindowW(nullptr, L"Form outer");
        Error e = RunModal(SmallSpec("Form inner"), inner, owner);
        events.push_back(e ? "inner failed" : "inner returned");
      });
    };
    ASSERT_FALSE(RunModal(SmallSpec("Form outer"), outer, owner));
    events.push_back("outer returned");
    ASSERT_TRUE(watchdog);
    watchdog->Stop();
    EXPECT_FALSE(watchdog->fired());
    // The inner call must return before the outer one, and neither may return an error.
    EXPECT_EQ(events, (std::vector<std::string>{"outer opened", "inner opened", "inner returned",
                                                "outer returned"}));
    EXPECT_TRUE(outer_disabled_while_inner);
    EXPECT_FALSE(ModalOpen());
    EXPECT_TRUE(IsWindowEnabled(owner));
    MSG msg;
    // A WM_QUIT is left queued only in the quit pass, carrying exit code 7. Removing it here keeps
    // it from the next pass.
    bool quit = PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    EXPECT_EQ(quit, by_quit);
    if (quit) {
      EXPECT_EQ(msg.wParam, 7u);
    }
    DestroyWindow(owner);
  }
}

// The dashboard's update loop runs the check on the GUI thread with the
// window's services; a dialog it opens is modal over the window, comes to
// the front when the window is shown again, and the tray's Quit closes it
// and ends the program.
TEST(DashboardWindowsTest, TheQuietCheckGetsTheWindowsServicesAndQuitClosesItsDialog) {
  DashboardOptions o;
  // The config path and the empty Snapshot loader give the dashboard no real state, and the
  // settings dialog does nothing.
  o.config = "Z:/nonexistent/agent.yaml";
  o.load = [](const Context&, const std::string&) { return appstate::Snapshot{}; };
  o.apm_bundle_installed = [] { return false; };
  o.show_settings = [](const DialogHost&) {};
  struct Seen {
    std::vector<bool> calls;
    bool updates_enabled = false, logs_enabled = true, settings_enabled = false;
    bool updates_disabled_by_host = false, main_disabled_in_dialog = false;
    bool posted_ran = false, dialog_in_front = false, dialog_closed = false;
    bool main_enabled_after = false;
  } seen;
  HWND main = nullptr;
  o.check_for_updates = [&](const DialogHost& host, bool interactive) {
    seen.calls.push_back(interactive);
    // Only the first call inspects the window. The test expects a single, non-interactive call.
    if (seen.calls.size() > 1) return;
    main = FindWindowW(L"TavruneAgentDashboardWindow", L"Tavrune Agent");
    HWND updates = ChildWithText(main, L"Updates");
    seen.updates_enabled = updates && IsWindowEnabled(updates);
    // Logs is expected disabled because no logs dialog is given. A null window from ChildWithText
    // would also read as disabled.
    seen.logs_enabled = IsWindowEnabled(ChildWithText(main, L"Logs"));
    seen.settings_enabled = IsWindowEnabled(ChildWithText(main, L"Settings"));
    host.set_update_tile({"Checking...", kColorMuted});
    host.enable_updates_button(false);
    seen.updates_disabled_by_host = updates && !IsWindowEnabled(updates);
    // host.post is called from another thread. Its action waits for the GUI thread's loop rather
    // than running in the join, so posted_ran is checked after RunDashboard.
    std::thread worker([post = host.post, &seen] { post([&seen] { seen.posted_ran = true; }); });
    worker.join();
    Spec spec = SmallSpec("Dashboard test dialog");
    Handlers h;
    HWND other = nullptr;
    h.opened = [&](Form& f) {
      seen.main_disabled_in_dialog = !IsWindowEnabled(main);
      // Another window takes the front; a second start shows the
      // dashboard, which brings its dialog forward.
      f.poster()->Post([&](Form& g) {
        other = MakeOwner();
        SetForegroundWindow(other);
        ShowExistingWindow();
        // Runs after the window's show request.
        g.poster()->Post([&](Form&) {
          seen.dialog_in_front =
              GetForegroundWindow() == FindWindowW(nullptr, L"Dashboard test dialog");
          // Plays the tray's Quit. It must close the dialog, so run_modal returns without error,
          // and then end RunDashboard.
          QuitExistingWindow();
        });
      });
    };
    Error e = host.run_modal(spec, h);
    seen.dialog_closed = !e;
    seen.main_enabled_after = IsWindowEnabled(main);
    // The extra window is destroyed only after the dialog has returned.
    if (other) DestroyWindow(other);
  };
  Error e = RunDashboard(o);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(seen.calls, std::vector<bool>{false});
  EXPECT_TRUE(seen.updates_enabled);
  EXPECT_FALSE(seen.logs_enabled);  // no logs dialog given
  EXPECT_TRUE(seen.settings_enabled);
  EXPECT_TRUE(seen.updates_disabled_by_host);
  EXPECT_TRUE(seen.posted_ran);
  EXPECT_TRUE(seen.main_disabled_in_dialog);
  EXPECT_TRUE(seen.dialog_in_front);
  EXPECT_TRUE(seen.dialog_closed);
  EXPECT_TRUE(seen.main_enabled_after);
  EXPECT_FALSE(ModalOpen());
}

// A tile shows its value once, shortened in the middle to the width the
// tile has in its real font: the agent id's first and last characters always
// show, and a wide tile shows it at its byte limit alone.
TEST(DashboardWindowsTest, ATileShowsItsValueShortenedOnceToItsWidth) {
  const std::string id = "agt-7f3c2a91-5b8e-4d10-a6c2-0e9d4b7f1a22";
  ViewModel vm;
  // The tile is given the full 40-character id with a limit of 36, and starts with the id already
  // shortened to that limit.
  vm.tile_values[kTileAgentID] = {id, 36};
  vm.tiles[kTileAgentID] = {appstate::CompactMiddle(id, 36), kColorText};
  struct {
    int dpi;
    int width;  // of the client area at 96 DPI
    bool whole;
  } cases[] = {{96, 764, false}, {144, 764, false}, {96, 3000, true}, {144, 3000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dpi) + " DPI, " + std::to_string(c.width));
    auto pic = RenderDashboard(vm, c.dpi, {Scale(c.width, c.dpi), Scale(496, c.dpi)}, false);
    ASSERT_TRUE(pic.ok()) << pic.error().message();
    const std::string& shown = pic.value().texts[kFirstValue + kTileAgentID];
    if (c.whole) {
      EXPECT_EQ(shown, appstate::CompactMiddle(id, 36));
      continue;
    }
    // A shortened value must keep at least one leading character before "...", and a non-empty
    // tail that matches the end of the id.
    size_t dots = shown.find("...");
    ASSERT_NE(dots, std::string::npos) << shown;
    EXPECT_GE(dots, 1u) << shown;
    EXPECT_EQ(id.substr(0, dots), shown.substr(0, dots));
    std::string tail = shown.substr(dots + 3);
    ASSERT_FALSE(tail.empty()) << shown;
    EXPECT_EQ(id.substr(id.size() - tail.size()), tail);
    // It fits its tile in the tile's font: 9 point bold Segoe UI.
    HDC dc = CreateCompatibleDC(nullptr);
    // A negative height asks for character height in pixels. At 96 DPI, MulDiv(9, 96, 72) gives
    // 12; at 144 DPI it gives 18.
    HFONT font = CreateFontW(-MulDiv(9, c.dpi, 72), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                             CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
    HGDIOBJ old = SelectObject(dc, font);
    // Widening byte by byte suits this ASCII value.
    std::wstring w(shown.begin(), shown.end());
    RECT r{0, 0, 0, 0};
    // DT_CALCRECT only measures, widening r to the text's extent without drawing it.
    DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &r,
              DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(dc, old);
    DeleteObject(font);
    DeleteDC(dc);
    // The measured width must fit the value rectangle's width in the rendered picture.
    EXPECT_LE(r.right - r.left, pic.value().rects[kFirstValue + kTileAgentID].w) << shown;
  }
}

}  // namespace
}  // namespace tavrune::dashui::form
