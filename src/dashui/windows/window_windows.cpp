// The dashboard window on Win32 and the common controls: the window paints
// its panels, texts and images itself from the layout's rectangles; only the
// buttons are child controls.
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <shellapi.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/thread_start.h"
#include "dashui/dashboard_tree.h"
#include "dashui/form.h"
#include "dashui/refresh.h"
#include "dashui/window.h"
#include "dashui/windows/gui_common.h"

namespace tavrune::dashui {
namespace {

using win::DpiOf;
using win::Mailbox;
using win::MakeDib;
using win::MakeIcon;
using win::Ref;
using win::Wide;
// Each constant is a private window message in the WM_APP range: kMsgRun drains the mailbox,
// kMsgTray carries the tray icon's mouse events in its lParam, and kMsgShow is what
// ShowExistingWindow posts from another process.
constexpr UINT kMsgRun = win::kMsgRun;  // run the posted actions
constexpr UINT kMsgTray = WM_APP + 2;   // tray icon events
constexpr UINT kMsgShow = WM_APP + 3;   // a second start asks to be shown
constexpr UINT kTrayID = 1;

constexpr UINT kCmdOpen = 100;
constexpr UINT kCmdCheckUpdates = 101;
constexpr UINT kCmdHide = 102;
constexpr UINT kCmdQuit = 103;
// A button's command id is this base plus its widget id, so WM_COMMAND gets the widget back by
// subtracting the base; the values must stay clear of the menu ids 100 to 103.
constexpr UINT kCmdButtonBase = 200;  // + widget id

struct Bitmap {
  HBITMAP handle = nullptr;
  int w = 0, h = 0;
};

// Turns the layout's x, y, width and height into the left, top, right and bottom edges that the
// GDI helper takes.
void DrawBitmap(HDC dc, const Bitmap& b, const Rect& dst, int dpi) {
  win::DrawBitmap(dc, b.handle, b.w, b.h, {dst.x, dst.y, dst.x + dst.w, dst.y + dst.h}, dpi);
}

// ---- fonts and text -------------------------------------------------------

struct Fonts {
  // One font per Font value, indexed by that value, all built for the same DPI.
  std::array<HFONT, kFontCount> f{};
  int dpi = 0;
  Fonts() = default;
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;
  ~Fonts() { Release(); }
  void Release() {
    for (HFONT& h : f) {
      if (h) DeleteObject(h);
      h = nullptr;
    }
  }
  // Rebuilds only when the DPI changes or nothing has been made yet; this is also what
  // WM_DPICHANGED relies on to replace the buttons' font.
  void Make(int new_dpi) {
    if (dpi == new_dpi && f[0]) return;
    Release();
    dpi = new_dpi;
    for (int i = 0; i < kFontCount; ++i) {
      FontSpec spec = FontOf(static_cast<Font>(i));
      // A negative height asks for the character height in pixels: 9 points at 96 DPI is
      // -MulDiv(9, 96, 72) = -12, and at 144 DPI it is -18.
      f[i] = CreateFontW(-MulDiv(spec.points, dpi, 72), 0, 0, 0, spec.bold ? FW_BOLD : FW_NORMAL,
                         FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                         CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
    }
  }
};

// What the window shows: every label's text and colour, the badge and the
// visibility of the APM tiles. Written only from a view model.
struct Scene {
  // Indexed by widget id; the constructor fills these with the default texts of the dashboard
  // tree.
  std::array<std::string, kWidgetCount> text;  // the tiles' values whole
  // Only Apply sets a nonzero limit, and only for tile values; SetSceneText resets it to 0.
  std::array<size_t, kWidgetCount> limit{};    // the tiles' byte limits (0: none)
  std::array<Rgb, kWidgetCount> color;
  std::optional<brand::Glyph> glyph;
  bool apm_tiles_visible = false;

  Scene() {
    color.fill(kColorText);
    // The tree with the APM tiles hidden is enough here, because it only provides the default
    // texts.
    Node tree = DashboardTree(false);
    Collect(tree);
    color[kVersionLabel] = kColorMuted;
    color[kTopStatus] = kColorWarn;
    color[kTopSeparator] = kColorSeparator;
    color[kTopConnection] = kColorMuted;
    color[kProfileLine] = kColorMuted;
    color[kActionStatus] = kColorMuted;
    for (int i = 0; i < kTileCount; ++i) color[kFirstCaption + i] = kColorMuted;
  }
  void Collect(const Node& n) {
    // Only nodes that have an id and a font are labels; containers and images keep no text.
    if (n.id >= 0 && n.font >= 0) text[n.id] = n.text;
    for (const Node& c : n.children) Collect(c);
  }

  // Writes a view model; the update tile as the presenter decided.
  void Apply(const ViewModel& vm) {
    // Writes a label's text and colour together, leaving its limit untouched.
    auto set = [&](int id, const Text& t) {
      text[id] = t.text;
      color[id] = t.color;
    };
    set(kTopStatus, vm.top_status);
    set(kTopSeparator, vm.top_separator);
    set(kTopConnection, vm.top_connection);
    if (text[kProfileLine] != vm.profile_line) text[kProfileLine] = vm.profile_line;
    text[kHostName] = vm.host_name;
    set(kActionStatus, vm.action_status);
    for (int i = 0; i < kTileCount; ++i) {
      set(kFirstValue + i, {vm.tile_values[i].whole, vm.tiles[i].color});
      limit[kFirstValue + i] = vm.tile_values[i].limit;
    }
    // Changes the tree that Tree builds, so the next Relayout gives the APM tiles room or takes it
    // away.
    apm_tiles_visible = vm.apm_tiles_visible;
    glyph = vm.glyph;
  }

  // Rebuilt on each call from the current visibility and filled with the current texts, so Layout
  // and the painter always see the latest state.
  Node Tree() const {
    Node tree = DashboardTree(apm_tiles_visible);
    Fill(tree);
    return tree;
  }
  void Fill(Node& n) const {
    // Unlike Collect, this also checks the id against the array size before indexing.
    if (n.id >= 0 && n.font >= 0 && n.id < kWidgetCount) n.text = text[n.id];
    for (Node& c : n.children) Fill(c);
  }
};

bool IsButton(int id) {
  return id == kRefreshButton || id == kUpdateButton || id == kLogsButton || id == kSettingsButton;
}

bool IsTileValue(int id) {
  return id >= kFirstValue && id < kFirstValue + kTileCount;
}

// The width of a one-line text in the font selected into `dc`, as DrawTextW
// draws it.
int TextWidthIn(HDC dc, std::string_view text) {
  // Measured in UTF-16 because that is what DrawTextW will draw.
  std::wstring w = Wide(std::string(text));
  RECT r{0, 0, 0, 0};
  DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &r,
            DT_CALCRECT | DT_NOPREFIX | DT_SINGLELINE);
  return r.right - r.left;
}

Measurer MeasureWith(HDC dc, const Fonts& fonts) {
  // The callback keeps `dc` and `fonts` by reference, so it must only be used while that DC is
  // valid; Relayout and ContentFrame release the DC only after Layout or MinimumSize returns.
  return [dc, &fonts](const Node& n, int, int wrap_width) -> Size {
    if (n.font < 0 || n.font >= kFontCount) return {};
    HGDIOBJ old = SelectObject(dc, fonts.f[n.font]);
    // An empty label is measured as a single space, so it still takes one line of height.
    std::wstring w = Wide(n.text.empty() ? std::string(" ") : n.text);
    // A positive wrap width lets DT_WORDBREAK grow the rectangle downward at that width; otherwise
    // a single line is measured from zero width.
    RECT r{0, 0, wrap_width > 0 ? wrap_width : 0, 0};
    UINT flags = DT_CALCRECT | DT_NOPREFIX | (wrap_width > 0 ? DT_WORDBREAK : DT_SINGLELINE);
    DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &r, flags);
    SelectObject(dc, old);
    Size s{r.right - r.left, r.bottom - r.top};
    // Adds the button's frame padding, scaled from 96 DPI: 16 by 8 pixels at 96 DPI, 24 by 12 at
    // 144.
    if (IsButton(n.id)) s.w += MulDiv(16, fonts.dpi, 96), s.h += MulDiv(8, fonts.dpi, 96);
    return s;
  };
}

// Panels with a background of their own, painted before the texts.
void FillRect(HDC dc, const std::map<int, Rect>& rects, int id, Rgb c) {
  // Widgets with no rectangle in the layout, such as hidden ones, are skipped without painting.
  auto it = rects.find(id);
  if (it == rects.end()) return;
  RECT r{it->second.x, it->second.y, it->second.x + it->second.w, it->second.y + it->second.h};
  // A brush is created and deleted for each fill, so no GDI object outlives the call.
  HBRUSH b = CreateSolidBrush(Ref(c));
  ::FillRect(dc, &r, b);
  DeleteObject(b);
}

struct Images {
  Bitmap logo;
  std::map<brand::Glyph, Bitmap> glyphs;
  Images() = default;
  Images(const Images&) = delete;
  Images& operator=(const Images&) = delete;
  ~Images() {
    if (logo.handle) DeleteObject(logo.handle);
    for (auto& [g, b] : glyphs) DeleteObject(b.handle);
  }
  // Made lazily on first paint; when brand::Mark gives nothing, the handle stays null and the next
  // paint tries again.
  const Bitmap& Logo() {
    if (!logo.handle) {
      auto mark = brand::Mark(48);
      if (mark) logo = {MakeDib(*mark), mark->width, mark->height};
    }
    return logo;
  }
  // Made once per kind; nothing when the bitmap cannot be made (tried again
  // at the next snapshot).
  const Bitmap* Glyph(brand::Glyph g) {
    auto it = glyphs.find(g);
    if (it != glyphs.end()) return &it->second;
    // Only a bitmap that was actually made enters the map, so a failed kind is rebuilt on the next
    // request.
    brand::Image img = brand::StatusGlyph(48, g);
    HBITMAP h = MakeDib(img);
    if (!h) return nullptr;
    return &(glyphs[g] = {h, img.width, img.height});
  }
};

// Paints the whole client area. Buttons are drawn too when `draw_buttons`
// (pictures without child controls), each enabled as the program shows it
// with its dialog wired. A tile's value is shortened once, in the middle, to
// the tile's width; `shown`, when given, gets every label's text as drawn.
void PaintScene(HDC dc, const Scene& scene, const std::map<int, Rect>& rects, int dpi,
                const Fonts& fonts, Images& images, bool draw_buttons,
                std::map<int, std::string>* shown = nullptr) {
  // Backgrounds go from outside in, page first and then cards and tiles, so inner panels cover
  // outer ones; images are drawn before any text.
  FillRect(dc, rects, kRoot, kColorPage);
  FillRect(dc, rects, kStatusCard, kColorSurface);
  FillRect(dc, rects, kDetailsGrid, kColorSurface);
  for (int i = 0; i < kTileCount; ++i) FillRect(dc, rects, kFirstTile + i, kColorTile);
  if (auto it = rects.find(kLogo); it != rects.end())
    DrawBitmap(dc, images.Logo(), it->second, dpi);
  if (scene.glyph) {
    if (auto it = rects.find(kStatusBadge); it != rects.end()) {
      if (const Bitmap* b = images.Glyph(*scene.glyph)) DrawBitmap(dc, *b, it->second, dpi);
    }
  }
  // Labels are drawn over the panels with no background box of their own.
  SetBkMode(dc, TRANSPARENT);
  Node tree = scene.Tree();
  // Children are drawn before their parent, and a hidden node hides its whole subtree.
  std::function<void(const Node&)> draw = [&](const Node& n) {
    if (n.hidden) return;
    for (const Node& c : n.children) draw(c);
    if (n.id < 0 || n.font < 0) return;
    auto it = rects.find(n.id);
    if (it == rects.end()) return;
    RECT r{it->second.x, it->second.y, it->second.x + it->second.w, it->second.y + it->second.h};
    // The label's font has to be selected before TileShows measures with this DC.
    HGDIOBJ old = SelectObject(dc, fonts.f[n.font]);
    std::string text = n.text;
    // Tile values are cut in the middle to the tile's width by TileShows, which measures each
    // candidate in the selected font; other one-line labels are cut at the end by DT_END_ELLIPSIS
    // instead.
    if (IsTileValue(n.id)) {
      text = TileShows({n.text, scene.limit[n.id]}, it->second.w,
                       [dc](std::string_view t) { return TextWidthIn(dc, t); });
    }
    std::wstring w = Wide(text);
    // Records the text before DrawTextW; for one-line non-button labels this is replaced below by
    // what DrawTextW actually drew.
    if (shown) (*shown)[n.id] = text;
    if (IsButton(n.id)) {
      // In the live window the BUTTON child controls paint themselves, so only their text is
      // recorded here.
      if (!draw_buttons) {
        SelectObject(dc, old);
        return;
      }
      // Stands in for the child control in rendered pictures, using system button colours rather
      // than the scene's colours.
      DrawFrameControl(dc, &r, DFC_BUTTON, DFCS_BUTTONPUSH);
      SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
      DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &r,
                DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    } else {
      SetTextColor(dc, Ref(scene.color[n.id]));
      UINT flags = DT_LEFT | DT_TOP | DT_NOPREFIX |
                   (n.wrap ? DT_WORDBREAK : DT_SINGLELINE | DT_END_ELLIPSIS);
      // The original length is passed to DrawTextW, so the extra null characters are never drawn.
      int length = static_cast<int>(w.size());
      // What a one-line label shows once cut at its end: room for the
      // ellipsis that DrawTextW writes back.
      if (shown && !n.wrap) {
        flags |= DT_MODIFYSTRING;
        w.resize(w.size() + 4, L'\0');
      }
      DrawTextW(dc, w.data(), length, &r, flags);
      // DT_MODIFYSTRING writes the ellipsized text back into the buffer, null-terminated, which is
      // read here through c_str.
      if (shown && !n.wrap) (*shown)[n.id] = win::Narrow(w.c_str());
    }
    SelectObject(dc, old);
  };
  draw(tree);
}

// ---- the dashboard --------------------------------------------------------

class Dashboard {
 public:
  explicit Dashboard(DashboardOptions options)
      : options_(std::move(options)), mailbox_(std::make_shared<Mailbox>()) {}
  // StopThreads is also called at the end of Loop; its joinable checks make the second call do
  // nothing.
  ~Dashboard() {
    StopThreads();
    if (app_icon_) DestroyIcon(app_icon_);
    for (auto& [s, icon] : tray_icons_) DestroyIcon(icon);
    if (menu_) DestroyMenu(menu_);
  }

  Error Create();
  int Loop();
  void StartLoops();
  void Refresh();

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
  void Relayout();
  // The outer size the window's content needs at least.
  SIZE ContentFrame();
  void OnPaint();
  void Show();
  void AddTray();
  void ShowMenu();
  void ApplySnapshot(const appstate::Snapshot& s);
  void SetTrayStatus(brand::Status status);
  void SetTooltip(const std::string& text);
  void StopThreads();
  void MakeHost();
  void SetSceneText(int id, const Text& t);
  bool Balloon(const std::string& title, const std::string& text);
  bool ButtonWired(int id) const;

  DashboardOptions options_;
  // What the dialogs and the update check get of the window; made once the
  // window exists, used on the GUI thread.
  DialogHost host_;
  // Shared with the worker threads and the posting callbacks, so work they queue can outlive the
  // window without reaching it.
  std::shared_ptr<Mailbox> mailbox_;
  HWND hwnd_ = nullptr;
  HWND tooltip_ = nullptr;
  std::map<int, HWND> buttons_;
  // Set only by Quit; while false, WM_CLOSE hides the window rather than destroying it.
  bool closing_ = false;
  int dpi_ = 96;
  Fonts fonts_;
  Images images_;
  Scene scene_;
  std::map<int, Rect> rects_;
  HICON app_icon_ = nullptr;
  HMENU menu_ = nullptr;
  // The id of the "TaskbarCreated" broadcast, which Handle compares against on each message.
  UINT taskbar_created_ = 0;
  bool tray_added_ = false;
  std::string tooltip_text_ = "Tavrune Agent";
  std::map<brand::Status, HICON> tray_icons_;
  // Empty until a status icon has been set on the tray successfully.
  std::optional<brand::Status> tray_status_;
  // The icon AddTray restores after the taskbar is recreated; null until a status icon has been
  // shown.
  HICON tray_icon_shown_ = nullptr;

  // Allows at most one snapshot load at a time; Refresh returns early while another load is
  // running.
  SingleFlight refresh_in_flight_;
  // Guards worker_, which both the GUI thread and the refresh loop replace through Refresh.
  std::mutex worker_mu_;
  std::thread worker_;
  std::thread refresh_loop_;
  std::thread update_loop_;
};

std::wstring ClassName() {
  return Wide(kWindowClass);
}

// The order matters: the window must exist before the mailbox is opened and before the host
// captures it as owner; fonts come before the buttons that use them; the tray comes last, and its
// failure undoes the window.
Error Dashboard::Create() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  // Its result is not checked; without the library the tooltip window is not made and tooltip_
  // stays null.
  win::EnsureCommonControls();
  if (auto mark = brand::Mark(64)) app_icon_ = MakeIcon(*mark);
  std::wstring cls = ClassName();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &Dashboard::Proc;
  wc.hInstance = inst;
  wc.hIcon = app_icon_;
  wc.hIconSm = app_icon_;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = cls.c_str();
  // An existing class is accepted so that a second dashboard in the same process can register
  // again.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Error::New("register the dashboard window class: error " +
                      std::to_string(GetLastError()));
  }
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  std::wstring title = Wide(kWindowTitle);
  // `this` travels as the creation parameter so Proc can store it on WM_NCCREATE.
  hwnd_ = CreateWindowExW(0, cls.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                          CW_USEDEFAULT, kInitialWindow.w, kInitialWindow.h, nullptr, nullptr, inst,
                          this);
  if (!hwnd_) {
    return Error::New("create the dashboard window: error " + std::to_string(GetLastError()));
  }
  mailbox_->Open(hwnd_);
  MakeHost();
  dpi_ = DpiOf(hwnd_);
  fonts_.Make(dpi_);
  const std::pair<int, const wchar_t*> buttons[] = {{kRefreshButton, L"Refresh"},
                                                    {kUpdateButton, L"Updates"},
                                                    {kLogsButton, L"Logs"},
                                                    {kSettingsButton, L"Settings"}};
  for (auto [id, text] : buttons) {
    // The 10 by 10 size is a placeholder; Relayout moves each button into its laid-out rectangle.
    HWND b = CreateWindowExW(
        0, L"BUTTON", text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 10, 10, hwnd_,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(kCmdButtonBase + id)), inst, nullptr);
    // A button that cannot be created is left out of buttons_, and the painter still leaves its
    // space empty.
    if (!b) continue;
    SendMessageW(b, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.f[kFontBody]), FALSE);
    // A dialog the program does not provide leaves its button disabled.
    if (!ButtonWired(id)) EnableWindow(b, FALSE);
    buttons_[id] = b;
  }
  tooltip_ =
      CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr, inst, nullptr);
  if (tooltip_ && buttons_.count(kSettingsButton)) {
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    // With TTF_IDISHWND, uId is the button's window handle, and TTF_SUBCLASS lets the tooltip
    // watch that button's mouse messages itself.
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = hwnd_;
    ti.uId = reinterpret_cast<UINT_PTR>(buttons_[kSettingsButton]);
    ti.lpszText = const_cast<wchar_t*>(L"Settings");
    SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  }
  // The initial size at the window's DPI, within the screen's work area as
  // far as the content allows.
  SIZE initial = win::FitWorkArea(
      hwnd_, {Scale(kInitialWindow.w, dpi_), Scale(kInitialWindow.h, dpi_)}, ContentFrame());
  // Only the size is set; the position stays where CW_USEDEFAULT put it.
  SetWindowPos(hwnd_, nullptr, 0, 0, initial.cx, initial.cy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  Relayout();
  if (!options_.start_hidden) {
    ShowWindow(hwnd_, SW_SHOW);
    SetForegroundWindow(hwnd_);
  }
  menu_ = CreatePopupMenu();
  AppendMenuW(menu_, MF_STRING, kCmdOpen, L"Open");
  // The menu item is grayed when no update check is configured, like the Updates button.
  AppendMenuW(menu_, MF_STRING | (options_.check_for_updates ? 0 : MF_GRAYED), kCmdCheckUpdates,
              L"Check for updates");
  AppendMenuW(menu_, MF_STRING, kCmdHide, L"Hide");
  AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu_, MF_STRING, kCmdQuit, L"Quit");
  AddTray();
  // The dashboard has no other way back after being hidden, so a missing tray icon fails Create.
  if (!tray_added_) {
    DestroyWindow(hwnd_);
    return Error::New("create the tray icon");
  }
  return {};
}

void Dashboard::AddTray() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = kTrayID;
  // NIF_ICON is set only when there is an icon, and the last status icon wins over the app icon,
  // so re-adding after a taskbar restart keeps the current status.
  nid.uFlags = NIF_MESSAGE | NIF_TIP | (app_icon_ || tray_icon_shown_ ? NIF_ICON : 0);
  nid.uCallbackMessage = kMsgTray;
  nid.hIcon = tray_icon_shown_ ? tray_icon_shown_ : app_icon_;
  std::wstring tip = Wide(tooltip_text_);
  // wcsncpy leaves the last element untouched; the zeroed struct keeps it null, so a long tip is
  // cut and still terminated.
  wcsncpy(nid.szTip, tip.c_str(), ARRAYSIZE(nid.szTip) - 1);
  tray_added_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
}

void Dashboard::SetTooltip(const std::string& text) {
  // Stored even without a tray icon, so a later AddTray shows the latest text.
  tooltip_text_ = text;
  if (!tray_added_) return;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = kTrayID;
  nid.uFlags = NIF_TIP;
  std::wstring tip = Wide(text);
  wcsncpy(nid.szTip, tip.c_str(), ARRAYSIZE(nid.szTip) - 1);
  Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void Dashboard::SetTrayStatus(brand::Status status) {
  if (!tray_added_) return;
  // An unchanged status sends nothing once at least one icon has been made.
  if (!tray_icons_.empty() && tray_status_ == status) return;
  HICON icon = nullptr;
  if (auto it = tray_icons_.find(status); it != tray_icons_.end()) {
    icon = it->second;
  } else {
    // Each status icon is made once and kept in tray_icons_ until the destructor destroys it.
    icon = MakeIcon(brand::TrayImage(32, status));
    if (!icon) return;
    tray_icons_[status] = icon;
  }
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = kTrayID;
  nid.uFlags = NIF_ICON;
  nid.hIcon = icon;
  // The status is recorded only when the shell accepts it, so a failed change is tried again on
  // the next snapshot.
  if (Shell_NotifyIconW(NIM_MODIFY, &nid)) {
    tray_status_ = status;
    tray_icon_shown_ = icon;
  }
}

void Dashboard::ApplySnapshot(const appstate::Snapshot& s) {
  PresenterInput in;
  in.snapshot = &s;
  // A zero snapshot time falls back to the current time.
  in.now = s.Now == Time{} ? Now() : s.Now;
  in.utc_offset_minutes = [](Time t) {
    // The local zone's offset at that moment, from the system's own
    // conversion of that UTC time.
    using namespace std::chrono;
    auto secs = floor<seconds>(t).time_since_epoch().count();
    // FILETIME counts 100 ns ticks from 1601, and 11644473600 is the number of seconds from 1601
    // to 1970.
    ULONGLONG ft = static_cast<ULONGLONG>(secs + 11644473600LL) * 10000000ULL;
    FILETIME utc{static_cast<DWORD>(ft), static_cast<DWORD>(ft >> 32)}, local;
    SYSTEMTIME su, sl;
    // With a null zone, the current time zone's rules are applied to that date, including daylight
    // saving.
    if (!FileTimeToSystemTime(&utc, &su) || !SystemTimeToTzSpecificLocalTime(nullptr, &su, &sl) ||
        !SystemTimeToFileTime(&sl, &local)) {
      // An offset of 0, that is UTC, is used when any conversion fails.
      return 0;
    }
    ULONGLONG l = (static_cast<ULONGLONG>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
    // The local minus the UTC ticks, over 600,000,000 ticks per minute: at UTC+2 the difference is
    // 72,000,000,000 ticks, giving 120.
    return static_cast<int>((static_cast<long long>(l) - static_cast<long long>(ft)) / 600000000LL);
  };
  in.apm_bundle_installed = options_.apm_bundle_installed;
  // The update tile's current text and colour go to the presenter, so what the update check last
  // wrote through SetSceneText can survive the snapshot.
  in.update_tile = {scene_.text[kFirstValue + kTileUpdates],
                    scene_.color[kFirstValue + kTileUpdates]};
  ViewModel vm = Present(in);
  scene_.Apply(vm);
  SetTrayStatus(vm.tray);
  SetTooltip(vm.tooltip);
  // Relayout also invalidates, so the new texts are painted.
  Relayout();
}

SIZE Dashboard::ContentFrame() {
  HDC dc = GetDC(hwnd_);
  // The smallest client size the current tree can be laid out in, measured with the window's own
  // fonts.
  Size content = MinimumSize(scene_.Tree(), dpi_, MeasureWith(dc, fonts_));
  ReleaseDC(hwnd_, dc);
  RECT r{0, 0, content.w, content.h};
  // The DPI-aware variant adds frame and caption sizes as they are at this window's DPI; FALSE
  // because the window has no menu bar.
  AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, static_cast<UINT>(dpi_));
  return {r.right - r.left, r.bottom - r.top};
}

void Dashboard::Relayout() {
  if (!hwnd_) return;
  RECT rc;
  GetClientRect(hwnd_, &rc);
  HDC dc = GetDC(hwnd_);
  // The rectangles are kept for painting and for placing the buttons until the next Relayout.
  rects_ = Layout(scene_.Tree(), {0, 0, rc.right, rc.bottom}, dpi_, MeasureWith(dc, fonts_));
  ReleaseDC(hwnd_, dc);
  for (auto& [id, b] : buttons_) {
    auto it = rects_.find(id);
    if (it == rects_.end()) continue;
    // Child buttons are moved to match the painted layout, since they are not drawn by PaintScene
    // here.
    MoveWindow(b, it->second.x, it->second.y, it->second.w, it->second.h, TRUE);
  }
  // FALSE skips erasing, because PaintScene covers the whole client area.
  InvalidateRect(hwnd_, nullptr, FALSE);
}

void Dashboard::OnPaint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd_, &ps);
  RECT rc;
  GetClientRect(hwnd_, &rc);
  HDC mem = CreateCompatibleDC(dc);
  // The bitmap is made from the window DC, not the memory DC, to get the screen's colour format; a
  // size of at least 1 by 1 covers an empty client area.
  HBITMAP bmp =
      CreateCompatibleBitmap(dc, std::max<LONG>(1, rc.right), std::max<LONG>(1, rc.bottom));
  HGDIOBJ old = SelectObject(mem, bmp);
  // Painting into memory and copying once avoids flicker; WM_ERASEBKGND returning 1 supports this.
  PaintScene(mem, scene_, rects_, dpi_, fonts_, images_, false);
  BitBlt(dc, 0, 0, rc.right, rc.bottom, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  EndPaint(hwnd_, &ps);
}

void Dashboard::Show() {
  if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  // The window takes no input while a dialog is open over it: the dialog
  // comes to the front instead.
  form::BringModalForward();
  // Each time the window is shown, a new snapshot is requested.
  Refresh();
}

bool Dashboard::ButtonWired(int id) const {
  switch (id) {
    case kRefreshButton:
      return true;
    case kUpdateButton:
      // A button counts as wired when its callback is set; only Refresh has no callback to check.
      return static_cast<bool>(options_.check_for_updates);
    case kLogsButton:
      return static_cast<bool>(options_.show_logs);
    case kSettingsButton:
      return static_cast<bool>(options_.show_settings);
  }
  return false;
}

void Dashboard::SetSceneText(int id, const Text& t) {
  scene_.text[id] = t.text;
  // A limit of 0 means the text is shown without a tile byte limit.
  scene_.limit[id] = 0;
  scene_.color[id] = t.color;
  Relayout();
}

// Returns false when the tray icon is missing or the shell rejects the balloon.
bool Dashboard::Balloon(const std::string& title, const std::string& text) {
  if (!tray_added_) return false;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = kTrayID;
  nid.uFlags = NIF_INFO;
  nid.dwInfoFlags = NIIF_INFO;
  std::wstring t = Wide(title), m = Wide(text);
  wcsncpy(nid.szInfoTitle, t.c_str(), ARRAYSIZE(nid.szInfoTitle) - 1);
  wcsncpy(nid.szInfo, m.c_str(), ARRAYSIZE(nid.szInfo) - 1);
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

void Dashboard::MakeHost() {
  host_.config = options_.config;
  // The owner handle is copied, so the dialogs are owned by this window.
  HWND owner = hwnd_;
  host_.run_modal = [owner](const form::Spec& spec, const form::Handlers& handlers) {
    return form::RunModal(spec, handlers, owner);
  };
  // These callbacks capture `this` and are meant for the GUI thread; work from other threads
  // reaches them through post.
  host_.set_action = [this](const Text& t) { SetSceneText(kActionStatus, t); };
  host_.set_update_tile = [this](const Text& t) { SetSceneText(kFirstValue + kTileUpdates, t); };
  host_.enable_updates_button = [this](bool on) {
    auto it = buttons_.find(kUpdateButton);
    // The button is enabled only if the caller asks and the update check is configured.
    if (it != buttons_.end()) EnableWindow(it->second, on && ButtonWired(kUpdateButton));
  };
  host_.balloon = [this](const std::string& title, const std::string& text) {
    return Balloon(title, text);
  };
  host_.refresh = [this] { Refresh(); };
  // Workers keep the mailbox, never the window.
  auto mailbox = mailbox_;
  host_.post = [mailbox](std::function<void()> fn) { return mailbox->Post(std::move(fn)); };
}

void Dashboard::ShowMenu() {
  POINT pt;
  GetCursorPos(&pt);
  // The window must be in the foreground before TrackPopupMenu so the menu closes when the user
  // clicks elsewhere, and the WM_NULL posted afterward lets the menu dismiss properly.
  SetForegroundWindow(hwnd_);
  TrackPopupMenu(menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, 0, hwnd_, nullptr);
  PostMessageW(hwnd_, WM_NULL, 0, 0);
}

void Dashboard::Refresh() {
  // Returns at once if a load is already running; the refresh loop and the GUI thread both call
  // this.
  if (!refresh_in_flight_.TryStart()) return;
  std::lock_guard lk(worker_mu_);
  // The previous worker has passed Finish by now, so this join only waits for its last steps.
  if (worker_.joinable()) worker_.join();
  auto mailbox = mailbox_;
  auto load = options_.load;
  std::string config = options_.config;
  worker_ = std::thread([this, mailbox, load, config] {
    // Finish runs on every path out of the thread, including the early return below, so the next
    // Refresh can start.
    struct Clear {
      SingleFlight& flight;
      ~Clear() { flight.Finish(); }
    } clear{refresh_in_flight_};
    // The load is bounded by kLoadLimit; cancel releases the timeout once the load returns.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kLoadLimit);
    auto snapshot = std::make_shared<appstate::Snapshot>(load(ctx, config));
    cancel();
    // After the window is gone the snapshot is dropped; Post would drop it too, and this check
    // saves queueing it.
    if (!mailbox->Alive()) return;
    // ApplySnapshot runs on the GUI thread; the shared_ptr keeps the snapshot alive until then.
    mailbox->Post([this, snapshot] { ApplySnapshot(*snapshot); });
  });
}

void Dashboard::StartLoops() {
  auto mailbox = mailbox_;
  // Wakes every kRefreshTick until the mailbox closes; RefreshDue picks between the visible and
  // the hidden rate.
  refresh_loop_ = std::thread([this, mailbox] {
    std::optional<std::chrono::steady_clock::time_point> last;
    while (mailbox->Sleep(kRefreshTick)) {
      auto now = std::chrono::steady_clock::now();
      if (RefreshDue(mailbox->Visible(), last, now, kHiddenRefresh)) {
        Refresh();
        // `last` moves forward even when Refresh returned early because a load was already
        // running.
        last = now;
      }
    }
  });
  // The quiet check, run on the GUI thread with the window's services.
  std::function<void()> check;
  if (options_.check_for_updates) {
    // false asks for the quiet variant; the Updates button and menu item pass true.
    check = [this] { options_.check_for_updates(host_, false); };
  }
  // The first check waits kFirstUpdateCheck and later ones wait kUpdateCheckPeriod; each check is
  // posted so it runs on the GUI thread with host_.
  update_loop_ = std::thread([mailbox, check] {
    std::chrono::seconds wait = kFirstUpdateCheck;
    while (mailbox->Sleep(wait)) {
      if (check) mailbox->Post(check);
      wait = kUpdateCheckPeriod;
    }
  });
}

void Dashboard::StopThreads() {
  // Closing first wakes both loops from Sleep with false, so they exit and can be joined.
  mailbox_->Close();
  if (refresh_loop_.joinable()) refresh_loop_.join();
  if (update_loop_.joinable()) update_loop_.join();
  // The refresh loop is joined before taking the lock, so it cannot start a new worker after the
  // final join.
  std::lock_guard lk(worker_mu_);
  if (worker_.joinable()) worker_.join();
}

int Dashboard::Loop() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // IsDialogMessageW gives the WS_TABSTOP buttons keyboard navigation.
    if (!IsDialogMessageW(hwnd_, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // The tray icon is removed once GetMessageW returns 0 after WM_QUIT or fails with -1.
  if (tray_added_) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kTrayID;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    tray_added_ = false;
  }
  StopThreads();
  return 0;
}

LRESULT CALLBACK Dashboard::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    // Messages before WM_NCCREATE find no pointer and go to DefWindowProcW below.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    static_cast<Dashboard*>(cs->lpCreateParams)->hwnd_ = hwnd;
  }
  auto* self = reinterpret_cast<Dashboard*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->Handle(msg, wp, lp);
}

LRESULT Dashboard::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  // A zero id, when registration failed, never matches any message.
  if (taskbar_created_ && msg == taskbar_created_) {
    // Explorer restarted: the tray icon must be added again.
    AddTray();
    return 0;
  }
  switch (msg) {
    case kMsgRun:
      mailbox_->Drain();
      return 0;
    case kMsgShow:
      Show();
      return 0;
    case kMsgTray:
      // LOWORD(lp) carries the mouse message that happened on the tray icon.
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
          Show();
          break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          ShowMenu();
          break;
      }
      return 0;
    case WM_COMMAND: {
      // The ids are distinct, so at most one of the branches below acts.
      UINT id = LOWORD(wp);
      if (id == kCmdOpen) Show();
      if (id == kCmdHide) ShowWindow(hwnd_, SW_HIDE);
      if (id == kCmdQuit) {
        // Open dialogs close first, so that their loops unwind.
        form::CloseAllModal();
        closing_ = true;
        // Posted rather than handled here, so the closed dialogs' loops can return first.
        PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      }
      if (id == kCmdButtonBase + kRefreshButton) Refresh();
      if ((id == kCmdButtonBase + kUpdateButton || id == kCmdCheckUpdates) &&
          options_.check_for_updates) {
        options_.check_for_updates(host_, true);
      }
      if (id == kCmdButtonBase + kLogsButton && options_.show_logs) options_.show_logs(host_);
      if (id == kCmdButtonBase + kSettingsButton && options_.show_settings) {
        options_.show_settings(host_);
      }
      return 0;
    }
    case WM_CLOSE:
      // A plain WM_CLOSE, from the caption or CloseExistingWindow, only hides; Quit sets closing_
      // first.
      if (!closing_) {
        ShowWindow(hwnd_, SW_HIDE);
        return 0;
      }
      DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      // Posted work after this is dropped and the sleeping loops wake; PostQuitMessage then ends
      // Loop.
      mailbox_->Close();
      PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      Relayout();
      return 0;
    case WM_DPICHANGED: {
      // HIWORD is the vertical DPI, and lp points to the window rectangle the system suggests for
      // the new DPI.
      dpi_ = HIWORD(wp);
      fonts_.Make(dpi_);
      for (auto& [id, b] : buttons_) {
        SendMessageW(b, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.f[kFontBody]), FALSE);
      }
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      Relayout();
      return 0;
    }
    case WM_GETMINMAXINFO: {
      auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
      // The minimum size at this DPI, raised to what the content needs, then cut to the work area.
      SIZE least = win::FitWorkArea(
          hwnd_, {Scale(kMinimumWindow.w, dpi_), Scale(kMinimumWindow.h, dpi_)}, ContentFrame());
      mmi->ptMinTrackSize.x = least.cx;
      mmi->ptMinTrackSize.y = least.cy;
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      OnPaint();
      return 0;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace

// Create, then the first Refresh, then the background loops, and Loop runs until Quit; the
// destructor stops what remains.
Error RunDashboard(const DashboardOptions& options) {
  Dashboard d(options);
  if (Error e = d.Create()) return e;
  d.Refresh();
  d.StartLoops();
  d.Loop();
  return {};
}

void ShowExistingWindow() {
  std::wstring cls = ClassName(), title = Wide(kWindowTitle);
  HWND hwnd = FindWindowW(cls.c_str(), title.c_str());
  if (!hwnd) return;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  // Lets the other process take the foreground when it handles kMsgShow and calls
  // SetForegroundWindow.
  AllowSetForegroundWindow(pid);
  PostMessageW(hwnd, kMsgShow, 0, 0);
}

namespace {

// The runner's hidden window: a windowed program gets no console events, so
// the end of the session arrives as WM_QUERYENDSESSION / WM_ENDSESSION.
struct SessionRun {
  CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Replaced by the grace that RunUntilSessionEnd is given.
  std::chrono::seconds grace{20};
};

LRESULT CALLBACK SessionProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* run = reinterpret_cast<SessionRun*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_QUERYENDSESSION:
      // Always agrees that the session may end.
      return TRUE;
    case WM_ENDSESSION:
      // A zero wParam means the session is not ending after all, so nothing is stopped.
      if (wp && run) {
        // The process may end as soon as this returns: stop the agent and
        // wait for it here.
        run->cancel();
        std::unique_lock lk(run->mu);
        // Waits at most `grace` for the agent thread to report it is done.
        run->cv.wait_for(lk, run->grace, [&] { return run->done; });
      }
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

Error RunUntilSessionEnd(const std::function<Error(const Context&)>& run,
                         std::chrono::seconds grace) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  SessionRun state;
  state.cancel = cancel;
  state.grace = grace;
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &SessionProc;
  wc.hInstance = inst;
  std::wstring cls = Wide(kRunnerWindowClass);
  wc.lpszClassName = cls.c_str();
  // Its result is not checked; a failure shows up as CreateWindowExW returning null.
  RegisterClassExW(&wc);
  // A top-level window that is never shown: message-only windows are not
  // told about the session's end.
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Tavrune Agent runner", WS_POPUP, 0, 0, 0, 0,
                              nullptr, nullptr, inst, &state);
  // Without the window the agent runs on this thread, and the session's end goes unseen.
  if (!hwnd) return run(ctx);
  Error result;
  // The init-capture gives the thread its own copy of ctx; state, result and hwnd are kept by
  // reference and outlive the thread because it is joined below.
  Result<std::thread> started = StartThread("agent", [&, ctx = ctx] {
    Error e = run(ctx);
    {
      std::lock_guard lk(state.mu);
      result = e;
      state.done = true;
    }
    state.cv.notify_all();
    // Closing the window ends the message loop below, whether the agent stopped by itself or after
    // the session's end.
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  if (!started.ok()) {
    DestroyWindow(hwnd);
    return started.error();
  }
  std::thread worker = std::move(started).value();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Also stops the agent when the loop ended for another reason; result is read only after the
  // join.
  cancel();
  worker.join();
  return result;
}

namespace {
HWND FindDashboard() {
  std::wstring cls = ClassName(), title = Wide(kWindowTitle);
  return FindWindowW(cls.c_str(), title.c_str());
}
}  // namespace

bool CloseExistingWindow() {
  HWND hwnd = FindDashboard();
  // The dashboard treats a plain WM_CLOSE as hide, so this hides the other instance's window
  // rather than ending it.
  return hwnd && PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

bool QuitExistingWindow() {
  HWND hwnd = FindDashboard();
  // wParam's low word is kCmdQuit, so the other instance runs its full Quit path.
  return hwnd && PostMessageW(hwnd, WM_COMMAND, kCmdQuit, 0);
}

bool RunnerExists() {
  std::wstring cls = Wide(kRunnerWindowClass);
  return FindWindowW(cls.c_str(), nullptr) != nullptr;
}

bool EndRunnerSession() {
  std::wstring cls = Wide(kRunnerWindowClass);
  HWND hwnd = FindWindowW(cls.c_str(), nullptr);
  if (!hwnd) return false;
  DWORD_PTR ok = 0;
  // Plays the logoff sequence: the runner must answer the query with nonzero within 5 seconds.
  if (!SendMessageTimeoutW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000,
                           &ok) ||
      !ok) {
    return false;
  }
  DWORD_PTR ignored = 0;
  // The 30 second timeout covers the runner's wait for the agent; true means the message was
  // delivered, not that the agent stopped in time.
  return SendMessageTimeoutW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 30000,
                             &ignored) != 0;
}

bool ExistingWindow(bool* visible) {
  HWND hwnd = FindDashboard();
  // `visible` is false when there is no window.
  if (visible) *visible = hwnd && IsWindowVisible(hwnd);
  return hwnd != nullptr;
}

Result<Picture> RenderDashboard(const ViewModel& vm, int dpi, Size client, bool with_badge) {
  Scene scene;
  scene.Apply(vm);
  // Without the badge, the status glyph is not drawn.
  if (!with_badge) scene.glyph.reset();
  Fonts fonts;
  fonts.Make(dpi);
  HDC screen = GetDC(nullptr);
  // The screen DC is only a template for the memory DC and is released straight away.
  HDC dc = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  if (!dc) return Error::New("create a drawing surface");
  Picture out;
  out.rects = Layout(scene.Tree(), {0, 0, client.w, client.h}, dpi, MeasureWith(dc, fonts));
  void* bits = nullptr;
  HBITMAP bmp = win::MakeDibSection(dc, client.w, client.h, &bits);
  if (!bmp) {
    DeleteDC(dc);
    return Error::New("create a drawing surface");
  }
  HGDIOBJ old = SelectObject(dc, bmp);
  Images images;
  // Draws the buttons too, since there are no child controls, and records each label's text as
  // drawn.
  PaintScene(dc, scene, out.rects, dpi, fonts, images, true, &out.texts);
  // GDI may batch drawing calls, so they are flushed before the DIB's memory is read.
  GdiFlush();
  out.image = win::ImageFromDib(bits, client.w, client.h);
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
  return out;
}

}  // namespace tavrune::dashui
