// Forms on Win32 and the common controls: one top-level window whose
// controls are child windows placed by the portable layout; a scroll area is
// a child window of its own that holds its controls and scrolls them. The
// window paints the panels' backgrounds and the images itself; the controls
// take their colours from WM_CTLCOLOR*. Dialog keys come from
// IsDialogMessageW in the form's own message loop.
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "dashui/form.h"
#include "dashui/form_layout.h"
#include "dashui/windows/gui_common.h"

namespace tavrune::dashui::form {
namespace {

using win::Narrow;
using win::Ref;
using win::Wide;

// Control ids are form ids plus this base, clear of IDOK (1) and IDCANCEL
// (2), which the dialog keys send.
constexpr int kControlIdBase = 1000;
// The control id of every node without a form id (id 0 or below); Command ignores clicks from it,
// as it does ids at or below kControlIdBase.
constexpr int kNoControlId = 0xFFFF;
// Used when spec_.window_class is empty; a spec that names its own class gets that class instead.
constexpr const wchar_t* kDefaultClass = L"TavruneForm";
// Scroll areas share WinForm::Proc with the form's window; Handle tells them apart by comparing
// the window against hwnd_.
constexpr const wchar_t* kScrollClass = L"TavruneFormScroll";
// Scaled with MulDiv(24, dpi, 96): at 144 DPI a line is 36 px, and a wheel notch, three lines, is
// 108 px.
constexpr int kScrollLine = 24;  // one wheel line or arrow step, at 96 DPI
constexpr Rgb kGroupFrameColor{0xC9, 0xD1, 0xDB};

class WinForm;

// The modal forms open on the GUI thread, innermost last.
std::vector<WinForm*>& ModalStack() {
  // Function-local static, made on first use. Create pushes a modal form after its window and
  // controls exist, and BeforeDestroy erases it before the window goes.
  static std::vector<WinForm*> stack;
  return stack;
}

// A multi-line text box wants CR LF line ends.
std::string CrLf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Adds a CR only before an LF that lacks one, so existing pairs stay single: "a\nb\r\nc"
    // becomes "a\r\nb\r\nc".
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

// Lets other threads hand work to a form: each function is wrapped to receive the form and queued
// in the form's mailbox, which Handle drains on the window's thread when kMsgRun arrives.
class WinPoster : public Poster {
 public:
  WinPoster(std::shared_ptr<win::Mailbox> box, Form* form) : box_(std::move(box)), form_(form) {}
  bool Post(std::function<void(Form&)> fn) override {
    // The form is only reached on its GUI thread, while the mailbox is
    // open; the mailbox closes before the form goes.
    Form* form = form_;
    return box_->Post([form, fn = std::move(fn)] { fn(*form); });
  }
  // Follows the mailbox, which Create opens once the controls exist and which WM_DESTROY and the
  // destructor close.
  bool Alive() const override { return box_->Alive(); }

 private:
  std::shared_ptr<win::Mailbox> box_;
  Form* form_;
};

// Per-item state, indexed by the same lid as layout_.items. Items without a window (panels,
// images, stretches) keep an entry too, so their colours, visibility and enablement are still kept
// and painted.
struct Control {
  HWND hwnd = nullptr;  // the control, a group box or a scroll area; none for plain panels
  // Set in MakeControls: the node's own colour, else the parent item's as it stands at that point,
  // else the spec's. This takes the parent from controls_ while the loop runs, so the parent's
  // entry must already be filled.
  Rgb background;       // its own or its panel's
  std::optional<Rgb> foreground;
  bool visible = true;
  bool enabled = true;
  HBITMAP bitmap = nullptr;  // images
  // Pixels the content is scrolled by; Place subtracts it from each scroll_rects y, and Paint
  // offsets panels and images by it.
  int scroll_pos = 0;        // scroll areas
  // The content's full height from PlaceScrollContent; the position ranges from 0 to this minus
  // the view's height.
  int scroll_height = 0;
  std::map<int, Rect> scroll_rects;  // scroll areas: their content's rectangles
};

// One form window. Create builds the window and its controls and sizes them, Loop pumps messages
// until WM_NCDESTROY sets destroyed_, and the destructor frees the fonts, brushes, bitmaps and
// icon the form made. The Form calls take the spec's ids, which by_id_ maps to layout indices
// (lid).
class WinForm final : public Form {
 public:
  // The poster holds a plain pointer to this form; the mailbox it posts to stays unopened until
  // Create has made the controls.
  WinForm(const Spec& spec, const Handlers& handlers, HWND owner, bool modal)
      : spec_(spec),
        handlers_(handlers),
        owner_(owner),
        modal_(modal),
        mailbox_(std::make_shared<win::Mailbox>()),
        poster_(std::make_shared<WinPoster>(mailbox_, this)) {}
  WinForm(const WinForm&) = delete;
  WinForm& operator=(const WinForm&) = delete;
  // The window is closed first, then the mailbox, so no queued task reaches the form afterwards.
  // The GDI objects are deleted only once the window and the controls that drew with them are
  // gone.
  ~WinForm() override {
    if (hwnd_) {
      Close();
    }
    mailbox_->Close();
    ReleaseFonts();
    for (auto& [c, b] : brushes_) DeleteObject(b);
    for (Control& c : controls_) {
      if (c.bitmap) DeleteObject(c.bitmap);
    }
    if (icon_) DestroyIcon(icon_);
  }

  Error Create();
  void Loop();
  HWND hwnd() const { return hwnd_; }
  HWND owner() const { return owner_; }

  // ---- Form ----------------------------------------------------------------
  bool Exists(int id) const override { return Lid(id) >= 0; }
  std::string Text(int id) const override;
  void SetText(int id, std::string_view text) override;
  void AppendText(int id, std::string_view text) override;
  void SetForeground(int id, Rgb color) override;
  bool Checked(int id) const override;
  void SetChecked(int id, bool on) override;
  bool Enabled(int id) const override;
  void Enable(int id, bool on) override;
  bool Visible(int id) const override;
  void Show(int id, bool on) override;
  void SetProgress(int id, int percent) override;
  void RequestClose() override;
  void Close() override;
  std::shared_ptr<Poster> poster() override { return poster_; }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  // Maps a spec id to its index in layout_.items and controls_, or -1. Nodes with id 0 or below
  // are never entered in by_id_.
  int Lid(int id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? -1 : it->second;
  }
  // Null for unknown ids, for items without a window, and for every id once WM_NCDESTROY has
  // cleared the handles.
  HWND Window(int id) const {
    int lid = Lid(id);
    return lid < 0 ? nullptr : controls_[lid].hwnd;
  }
  Kind KindOf(int lid) const { return layout_.items[lid].node->kind; }
  bool MakeControls();
  void MakeFonts();
  void ReleaseFonts();
  // Out-of-range indices, -1 among them, fall back to fonts_[0], the first of layout_.fonts.
  HFONT FontFor(int index) const {
    return index >= 0 && index < static_cast<int>(fonts_.size()) ? fonts_[index] : fonts_[0];
  }
  Measurer Measure(HDC dc) const;
  // At `client_width` (> 0), wrapping texts count as high as they are at
  // that width.
  Size ContentMinimum(int client_width = -1);
  void Relayout();
  void Place();
  void PlaceScroll(int lid);
  void Scroll(int lid, int to);
  void ScrollIntoView(HWND control);
  void Paint(HWND w);
  void PaintGroupFrame(HDC dc, RECT r, const Node& n, const Control& c);
  HBRUSH Brush(Rgb c);
  LRESULT CtlColor(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  void Command(int control_id, int code);
  void PressIfUsable(int id);
  void BeforeDestroy();
  // A linear search; -1 for the form's own window and for ordinary controls, which is how Handle
  // and Paint tell a scroll area from the rest.
  int ScrollOf(HWND w) const {
    for (size_t i = 0; i < controls_.size(); ++i) {
      if (controls_[i].hwnd == w && KindOf(static_cast<int>(i)) == Kind::kScroll) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  Spec spec_;
  Handlers handlers_;
  HWND owner_;
  bool modal_;
  std::shared_ptr<win::Mailbox> mailbox_;
  std::shared_ptr<WinPoster> poster_;
  FormLayout layout_;
  std::vector<Control> controls_;
  // Filled for nodes with a positive id only, and read by every Form call.
  std::map<int, int> by_id_;
  // Reverse lookup for the WM_CTLCOLOR* and focus messages, which name a control by its window;
  // cleared at WM_NCDESTROY.
  std::map<HWND, int> by_hwnd_;
  // Main-surface rectangles from Layout; the items inside a scroll area keep theirs in that area's
  // Control::scroll_rects.
  std::map<int, Rect> rects_;
  std::vector<HFONT> fonts_;
  // Keyed by the packed 0xRRGGBB colour. Each brush lives until the destructor, so a brush
  // returned from WM_CTLCOLOR* stays valid while the control uses it.
  std::map<uint32_t, HBRUSH> brushes_;
  int dpi_ = 96;
  HWND hwnd_ = nullptr;
  HWND tooltip_ = nullptr;
  // The child that had the focus when the form last lost activation; WM_ACTIVATE restores it.
  HWND focus_ = nullptr;
  HICON icon_ = nullptr;
  // Ends Loop; set at WM_NCDESTROY, the window's last message.
  bool destroyed_ = false;
  // BeforeDestroy runs from Close and again from WM_DESTROY; this flag makes the second call do
  // nothing.
  bool before_destroy_done_ = false;
  bool on_stack_ = false;
  // Only windows that were enabled when this form opened, so closing it does not enable one that
  // was disabled for some other reason.
  std::vector<HWND> disabled_;  // windows this modal form disabled
};

// Succeeds when the class registers now or is already registered, so every form after the first
// reuses the class as first registered.
bool RegisterOnce(const wchar_t* name, WNDPROC proc, HICON icon, UINT style) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = style;
  wc.lpfnWndProc = proc;
  wc.hInstance = inst;
  wc.hIcon = icon;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = name;
  return RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Reads GetLastError when called, so it has to come before any other API call that might change
// the code; Create builds its error before calling Close for this reason.
Error WinError(const std::string& what) {
  return Error::New(what + ": error " + std::to_string(GetLastError()));
}

Error WinForm::Create() {
  win::EnsureCommonControls();
  HINSTANCE inst = GetModuleHandleW(nullptr);
  // Only a spec icon with a positive width becomes an icon this form owns and destroys; otherwise
  // the executable's icon resource 1 is loaded, a shared icon the form does not free.
  icon_ = spec_.icon.width > 0 ? win::MakeIcon(spec_.icon) : nullptr;
  HICON icon = icon_ ? icon_ : LoadIconW(inst, MAKEINTRESOURCEW(1));
  std::wstring cls = spec_.window_class.empty() ? kDefaultClass : Wide(spec_.window_class);
  // Classes without an icon: each form sets its own, which it frees.
  if (!RegisterOnce(cls.c_str(), &WinForm::Proc, nullptr, CS_HREDRAW | CS_VREDRAW) ||
      !RegisterOnce(kScrollClass, &WinForm::Proc, nullptr, 0)) {
    return WinError("register the form's window class");
  }
  // controls_ gets one entry per layout item; MakeControls fills them in the same order.
  layout_ = ToLayout(spec_.root);
  controls_.resize(layout_.items.size());
  DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  // Modal forms get no minimize or maximize box.
  if (modal_) style &= ~(WS_MINIMIZEBOX | WS_MAXIMIZEBOX);
  std::wstring title = Wide(spec_.title);
  // `this` is the create parameter: Proc stores it at WM_NCCREATE and sets hwnd_, so the messages
  // sent during CreateWindowExW already reach Handle. The window is created hidden at 100 by 100
  // and sized below, once fonts and controls exist to measure.
  hwnd_ = CreateWindowExW(WS_EX_CONTROLPARENT, cls.c_str(), title.c_str(), style, CW_USEDEFAULT,
                          CW_USEDEFAULT, 100, 100, owner_, nullptr, inst, this);
  if (!hwnd_) return WinError("create the window \"" + spec_.title + "\"");
  if (icon) {
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  // Read once the window exists, since it can open on a monitor whose DPI differs from the
  // system's; the fonts are made at it.
  dpi_ = win::DpiOf(hwnd_);
  MakeFonts();
  // A control that fails ends MakeControls; Close then destroys the window together with any
  // controls already made, and the mailbox has never been opened.
  if (!MakeControls()) {
    Error e = WinError("create the controls of \"" + spec_.title + "\"");
    Close();
    return e;
  }
  // Opened only now, so a task posted from another thread always finds the controls in place.
  mailbox_->Open(hwnd_);

  // The outer size at the window's DPI, centred over the owner or the
  // screen's work area.
  // The width first: the wrapping texts' height follows it.
  Size content = ContentMinimum();
  // The outer size the minimum content needs at this DPI, with the frame of this style added.
  RECT frame{0, 0, content.w, content.h};
  AdjustWindowRectExForDpi(&frame, style, FALSE, WS_EX_CONTROLPARENT, static_cast<UINT>(dpi_));
  // Both fit the screen's work area (a scroll area takes what is cut), as
  // far as the content allows.
  Size want = spec_.initial.w > 0 ? spec_.initial : spec_.min;
  const LONG frame_w = frame.right - frame.left;
  int w = win::FitWorkArea(hwnd_, {std::max(Scale(want.w, dpi_), Scale(spec_.min.w, dpi_)), 0},
                           {frame_w, 0})
              .cx;
  // Re-measured at the client width the chosen outer width leaves (outer width less the frame's
  // side borders), so wrapped texts count at that width: an outer width of 620 with borders 20
  // wide gives a client width of 600.
  content = ContentMinimum(w - (frame_w - content.w));
  frame = {0, 0, content.w, content.h};
  AdjustWindowRectExForDpi(&frame, style, FALSE, WS_EX_CONTROLPARENT, static_cast<UINT>(dpi_));
  int h = win::FitWorkArea(hwnd_, {0, std::max(Scale(want.h, dpi_), Scale(spec_.min.h, dpi_))},
                           {0, frame.bottom - frame.top})
              .cy;
  RECT area{};
  // Centred over the owner only while it is visible and not minimized; otherwise over the work
  // area of the owner's monitor, or of this window's monitor when there is no owner.
  if (owner_ && IsWindowVisible(owner_) && !IsIconic(owner_)) {
    GetWindowRect(owner_, &area);
  } else {
    MONITORINFO mi{sizeof mi};
    GetMonitorInfoW(MonitorFromWindow(owner_ ? owner_ : hwnd_, MONITOR_DEFAULTTOPRIMARY), &mi);
    area = mi.rcWork;
  }
  // The max keeps the left and top edges inside the area when the window is larger: 900 wide over
  // an owner 600 wide at x 100 gives 100 + (600 - 900) / 2 = -50, which becomes 100.
  int x = std::max<int>(area.left, area.left + (area.right - area.left - w) / 2);
  int y = std::max<int>(area.top, area.top + (area.bottom - area.top - h) / 2);
  SetWindowPos(hwnd_, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
  // Places the controls in the final client area before the window is first shown.
  Relayout();

  if (modal_) {
    // The owner and the other open dialogs take no input while this one is
    // open.
    std::vector<HWND> others{owner_};
    // Every open modal form is collected, not only the innermost; only those enabled at this
    // moment are disabled and remembered.
    for (WinForm* f : ModalStack()) others.push_back(f->hwnd_);
    for (HWND o : others) {
      if (o && IsWindowEnabled(o)) {
        EnableWindow(o, FALSE);
        disabled_.push_back(o);
      }
    }
    // Pushed after the disabling loop, so the form never disables its own window.
    ModalStack().push_back(this);
    on_stack_ = true;
  }
  // The handler may close the form; Close then clears hwnd_ through WM_NCDESTROY, which the next
  // line checks.
  if (handlers_.opened) handlers_.opened(*this);
  if (!hwnd_) return {};  // closed while opening
  // The window was created without WS_VISIBLE, so it first appears at its final size and place,
  // after the opened handler has filled it.
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  // GetNextDlgTabItem with no start control returns the first tab stop, which takes the focus.
  if (HWND first = GetNextDlgTabItem(hwnd_, nullptr, FALSE)) SetFocus(first);
  return {};
}

bool WinForm::MakeControls() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  // Owned by the form's window; when it cannot be made, the form goes on without tooltips, since
  // each later use checks tooltip_.
  tooltip_ = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_,
                             nullptr, inst, nullptr);
  // Keyed by parent item: the first radio of each container starts a group and is its tab stop, so
  // Tab enters the radios once and the arrow keys move among them.
  std::map<int, bool> radio_seen;  // containers whose first radio was made
  for (size_t i = 0; i < layout_.items.size(); ++i) {
    const LayoutItem& item = layout_.items[i];
    const Node& n = *item.node;
    Control& c = controls_[i];
    c.visible = n.visible;
    c.enabled = n.enabled;
    c.foreground = n.foreground;
    c.background = n.background.value_or(item.parent >= 0 ? controls_[item.parent].background
                                                          : spec_.background);
    if (n.id > 0) by_id_[n.id] = static_cast<int>(i);
    // Items inside a scroll area become children of that area's window, which must already exist
    // by the time they are made.
    HWND parent = item.surface >= 0 ? controls_[item.surface].hwnd : hwnd_;
    const wchar_t* cls = nullptr;
    DWORD style = WS_CHILD | WS_CLIPSIBLINGS;
    DWORD ex = 0;
    std::string text = n.text;
    switch (n.kind) {
      case Kind::kColumn:
      case Kind::kRow:
      case Kind::kGrid:
        // Panels and group boxes are painted by the window itself.
        break;
      case Kind::kScroll:
        cls = kScrollClass;
        style |= WS_VSCROLL | WS_CLIPCHILDREN;
        ex = WS_EX_CONTROLPARENT;
        break;
      case Kind::kLabel:
        cls = L"STATIC";
        // Labels stay on one line and end with an ellipsis when cut; notes break lines the way an
        // edit control does.
        style |= SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS;
        break;
      case Kind::kNote:
        cls = L"STATIC";
        style |= SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL;
        break;
      case Kind::kEdit:
        cls = L"EDIT";
        // WS_GROUP on each such control keeps IsDialogMessageW's arrow keys from moving past it
        // into its neighbours.
        style |= WS_TABSTOP | WS_GROUP | ES_AUTOHSCROLL;
        ex = WS_EX_CLIENTEDGE;
        break;
      case Kind::kTextBox:
        cls = L"EDIT";
        style |= WS_TABSTOP | WS_GROUP | ES_MULTILINE | ES_AUTOVSCROLL | ES_NOHIDESEL;
        if (n.scroll_v) style |= WS_VSCROLL;
        if (n.scroll_h) style |= WS_HSCROLL | ES_AUTOHSCROLL;
        if (!n.editable) style |= ES_READONLY;
        ex = WS_EX_CLIENTEDGE;
        // A multi-line edit shows bare LFs without breaking the line, so the text is converted
        // first.
        text = CrLf(n.text);
        break;
      case Kind::kCheck:
        cls = L"BUTTON";
        style |= WS_TABSTOP | WS_GROUP | BS_AUTOCHECKBOX | BS_NOTIFY;
        break;
      case Kind::kRadio:
        cls = L"BUTTON";
        style |= BS_AUTORADIOBUTTON | BS_NOTIFY;
        if (!radio_seen[item.parent]) style |= WS_GROUP | WS_TABSTOP;
        radio_seen[item.parent] = true;
        break;
      case Kind::kButton:
        cls = L"BUTTON";
        style |= WS_TABSTOP | WS_GROUP | BS_NOTIFY |
                 (n.id > 0 && n.id == spec_.default_button ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        break;
      case Kind::kProgress:
        cls = PROGRESS_CLASSW;
        break;
      case Kind::kImage:
        // Images get no window: the bitmap is made here and drawn by Paint, and freed by the
        // destructor.
        if (n.image.width > 0) c.bitmap = win::MakeDib(n.image);
        break;
      case Kind::kStretch:
        break;
    }
    // Panels, images and stretches keep hwnd null; their look comes from Paint alone.
    if (!cls) continue;
    if (n.visible) style |= WS_VISIBLE;
    if (!n.enabled) style |= WS_DISABLED;
    // Form id 7 becomes control id 1007; nodes without an id all share kNoControlId.
    int control_id = n.id > 0 ? kControlIdBase + n.id : kNoControlId;
    std::wstring wtext = Wide(text);
    c.hwnd = CreateWindowExW(ex, cls, wtext.c_str(), style, 0, 0, 0, 0, parent,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(control_id)), inst,
                             n.kind == Kind::kScroll ? this : nullptr);
    // Returns at once; Create then reports the error and closes the window, which destroys the
    // controls made before this one.
    if (!c.hwnd) return false;
    by_hwnd_[c.hwnd] = static_cast<int>(i);
    // No redraw here: every control is created at 0,0 with no size until Place moves it.
    SendMessageW(c.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(item.font)), FALSE);
    if (n.kind == Kind::kEdit && !n.cue.empty()) {
      std::wstring cue = Wide(n.cue);
      SendMessageW(c.hwnd, EM_SETCUEBANNER, FALSE, reinterpret_cast<LPARAM>(cue.c_str()));
    }
    // A limit of 0 raises it to the control's largest, so AppendText is not stopped by the default
    // limit.
    if (n.kind == Kind::kTextBox) SendMessageW(c.hwnd, EM_SETLIMITTEXT, 0, 0);
    // The 0 to 100 range that SetProgress clamps its percentages to.
    if (n.kind == Kind::kProgress) SendMessageW(c.hwnd, PBM_SETRANGE32, 0, 100);
    if (tooltip_ && !n.tooltip.empty()) {
      // A rectangle of the parent, not the control: a disabled control gets
      // no mouse messages, and its tooltip still shows.
      std::wstring tip = Wide(n.tooltip);
      TOOLINFOW ti{};
      ti.cbSize = sizeof ti;
      ti.uFlags = TTF_SUBCLASS;
      ti.hwnd = parent;
      // Tool ids start at 1 from the item index; Place finds the same tool by its window and i + 1
      // to give it its rectangle, which is empty until then.
      ti.uId = i + 1;
      ti.lpszText = tip.data();
      SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    }
  }
  return true;
}

void WinForm::MakeFonts() {
  // Also called on WM_DPICHANGED, when the fonts of the old DPI are deleted before the new ones
  // are made.
  ReleaseFonts();
  NONCLIENTMETRICSW ncm{};
  ncm.cbSize = sizeof ncm;
  LOGFONTW message{};
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0)) {
    message = ncm.lfMessageFont;
    UINT system_dpi = GetDpiForSystem();
    // The system's message font is sized for the system DPI; rescaling moves it to the window's:
    // -12 at 96 DPI becomes -18 on a 144 DPI monitor.
    message.lfHeight = MulDiv(message.lfHeight, dpi_, system_dpi ? system_dpi : 96);
  } else {
    // A negative height asks for a character height: 9 pt at 96 DPI is MulDiv(9, 96, 72) = 12, so
    // -12.
    message.lfHeight = -MulDiv(9, dpi_, 72);
    wcsncpy(message.lfFaceName, L"Segoe UI", LF_FACESIZE - 1);
  }
  for (const FontFace& f : layout_.fonts) {
    LOGFONTW lf = message;
    // A named face takes its own size (9 pt when none is given), normal weight and ClearType
    // instead of the message font's; with no face, only the size changes, and only when points is
    // above 0.
    if (!f.face.empty()) {
      std::wstring face = Wide(f.face);
      wcsncpy(lf.lfFaceName, face.c_str(), LF_FACESIZE - 1);
      lf.lfFaceName[LF_FACESIZE - 1] = 0;
      // For example, 11 pt at 120 DPI: MulDiv(11, 120, 72) = 18, so -18.
      lf.lfHeight = -MulDiv(f.points > 0 ? f.points : 9, dpi_, 72);
      lf.lfWeight = FW_NORMAL;
      lf.lfQuality = CLEARTYPE_QUALITY;
    } else if (f.points > 0) {
      lf.lfHeight = -MulDiv(f.points, dpi_, 72);
    }
    if (f.bold) lf.lfWeight = FW_BOLD;
    // Pushed in the order of layout_.fonts, so an item's font index picks its font; a font that
    // fails to be made is stored as null at its index.
    fonts_.push_back(CreateFontIndirectW(&lf));
  }
}

void WinForm::ReleaseFonts() {
  for (HFONT f : fonts_) {
    if (f) DeleteObject(f);
  }
  fonts_.clear();
}

Measurer WinForm::Measure(HDC dc) const {
  // The measurer borrows dc and this; it is only valid until the caller releases the DC, as
  // ContentMinimum and Relayout do once they have laid out.
  return [this, dc](const dashui::Node& n, int dpi, int wrap_width) -> Size {
    // The code takes n.id as an index into layout_.items here, not as a spec id; anything out of
    // range measures as zero.
    if (n.id < 0 || n.id >= static_cast<int>(layout_.items.size())) return {};
    Kind kind = KindOf(n.id);
    HGDIOBJ old = SelectObject(dc, FontFor(layout_.items[n.id].font));
    // An empty text is measured as a space, so it still gets the height of a line.
    std::wstring w = Wide(n.text.empty() ? std::string(" ") : n.text);
    // With a wrap width, the text breaks into words at that width and the result has its wrapped
    // height; otherwise it is one line at its natural width.
    RECT r{0, 0, wrap_width > 0 ? wrap_width : 0, 0};
    UINT flags = DT_CALCRECT | DT_NOPREFIX |
                 (wrap_width > 0 ? DT_WORDBREAK | DT_EDITCONTROL : DT_SINGLELINE);
    DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &r, flags);
    SelectObject(dc, old);
    Size s{r.right - r.left, r.bottom - r.top};
    auto px = [dpi](int v) { return MulDiv(v, dpi, 96); };
    switch (kind) {
      case Kind::kButton:
        // Room for the button's face: at 144 DPI that adds 30 px to the width and 15 px to the
        // height.
        s.w += px(20);
        s.h += px(10);
        break;
      case Kind::kCheck:
      case Kind::kRadio: {
        // The check box's glyph width plus an 8 px gap; the height is at least the glyph's, plus
        // 2.
        int box = GetSystemMetricsForDpi(SM_CXMENUCHECK, static_cast<UINT>(dpi));
        s.w += box + px(8);
        s.h = std::max<int>(s.h, box) + px(2);
        break;
      }
      case Kind::kEdit:
      case Kind::kTextBox:
        // Room for the edit's border and inner margin.
        s.h += px(8);
        break;
      default:
        break;
    }
    return s;
  };
}

Size WinForm::ContentMinimum(int client_width) {
  HDC dc = GetDC(hwnd_);
  auto measure = Measure(dc);
  // Settle runs on a copy, so layout_.root itself stays as it was.
  dashui::Node tree = layout_.root;
  Settle(tree, layout_, dpi_, measure);
  Size s = MinimumSize(tree, dpi_, measure);
  // The height is measured at the larger of the given width and the minimum width, so a width
  // narrower than the content cannot make it taller.
  if (client_width > 0) s.h = MinimumSizeAt(tree, std::max(client_width, s.w), dpi_, measure).h;
  ReleaseDC(hwnd_, dc);
  return s;
}

void WinForm::Relayout() {
  if (!hwnd_) return;
  RECT rc;
  GetClientRect(hwnd_, &rc);
  HDC dc = GetDC(hwnd_);
  auto measure = Measure(dc);
  dashui::Node tree = layout_.root;
  Settle(tree, layout_, dpi_, measure);
  // Main-surface rectangles for the whole client area; scroll areas get their own pass below.
  rects_ = Layout(tree, {0, 0, rc.right, rc.bottom}, dpi_, measure);
  for (auto& [lid, content] : layout_.scroll_content) {
    Control& sc = controls_[lid];
    auto it = rects_.find(lid);
    if (!sc.hwnd || it == rects_.end()) continue;
    const Rect& r = it->second;
    // The area's window is placed before its client size is read, since the content is laid out
    // into that view.
    SetWindowPos(sc.hwnd, nullptr, r.x, r.y, r.w, r.h, SWP_NOZORDER | SWP_NOACTIVATE);
    RECT view;
    GetClientRect(sc.hwnd, &view);
    dashui::Node inner = content;
    Settle(inner, layout_, dpi_, measure);
    ScrollPlacement placed = PlaceScrollContent(inner, {view.right, view.bottom}, dpi_, measure);
    sc.scroll_rects = std::move(placed.rects);
    sc.scroll_height = placed.height;
    // Keeps the old position within the new range: content 800 high in a view of 300 allows 0 to
    // 500; if the content shrinks to 250, the position becomes 0.
    sc.scroll_pos =
        std::clamp(sc.scroll_pos, 0, std::max(0, sc.scroll_height - static_cast<int>(view.bottom)));
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    // SIF_DISABLENOSCROLL leaves the bar shown but disabled when the content fits, so the view's
    // width stays the same whether or not it scrolls.
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
    si.nMin = 0;
    // With nMax at height - 1 and a page of the view's height, the furthest position is height -
    // view, the same bound the clamps use.
    si.nMax = std::max(0, sc.scroll_height - 1);
    si.nPage = static_cast<UINT>(view.bottom);
    si.nPos = sc.scroll_pos;
    SetScrollInfo(sc.hwnd, SB_VERT, &si, TRUE);
  }
  ReleaseDC(hwnd_, dc);
  // Runs once every rectangle, scroll areas' included, is known.
  Place();
}

// Moves every control to its rectangle; those without one (in a hidden
// panel) are hidden.
void WinForm::Place() {
  for (size_t i = 0; i < controls_.size(); ++i) {
    Control& c = controls_[i];
    const LayoutItem& item = layout_.items[i];
    Rect r;
    bool placed = false;
    if (item.surface < 0) {
      if (auto it = rects_.find(static_cast<int>(i)); it != rects_.end()) {
        r = it->second;
        placed = true;
      }
    } else if (rects_.count(item.surface)) {
      const Control& sc = controls_[item.surface];
      if (auto it = sc.scroll_rects.find(static_cast<int>(i)); it != sc.scroll_rects.end()) {
        r = it->second;
        // An item at y 400 with the content scrolled by 250 sits at 150 in the view.
        r.y -= sc.scroll_pos;
        placed = true;
      }
    }
    if (tooltip_ && !item.node->tooltip.empty()) {
      TOOLINFOW ti{};
      ti.cbSize = sizeof ti;
      ti.hwnd = item.surface >= 0 ? controls_[item.surface].hwnd : hwnd_;
      ti.uId = i + 1;
      // An item not placed keeps an empty rectangle, so its tooltip cannot show.
      if (placed) ti.rect = {r.x, r.y, r.x + r.w, r.y + r.h};
      SendMessageW(tooltip_, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&ti));
    }
    if (!c.hwnd) continue;
    if (!placed) {
      ShowWindow(c.hwnd, SW_HIDE);
      continue;
    }
    // A placed control still shows only when its own visible flag is set.
    SetWindowPos(c.hwnd, nullptr, r.x, r.y, r.w, r.h,
                 SWP_NOZORDER | SWP_NOACTIVATE | (c.visible ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
  }
  // Panels and images are painted by the form and the scroll areas, not by controls, so every
  // surface is redrawn after a move.
  InvalidateRect(hwnd_, nullptr, TRUE);
  for (auto& [lid, content] : layout_.scroll_content) {
    if (controls_[lid].hwnd) InvalidateRect(controls_[lid].hwnd, nullptr, TRUE);
  }
}

// A control that takes the focus in a scroll area (Tab) is scrolled into
// view.
void WinForm::ScrollIntoView(HWND control) {
  auto it = by_hwnd_.find(control);
  if (it == by_hwnd_.end()) return;
  int surface = layout_.items[it->second].surface;
  if (surface < 0) return;
  const Control& sc = controls_[surface];
  auto r = sc.scroll_rects.find(it->second);
  if (r == sc.scroll_rects.end()) return;
  RECT view;
  GetClientRect(sc.hwnd, &view);
  // Example: a view 300 high at position 0 and a control at y 320, 30 high: its bottom 350 is past
  // 300, so it scrolls to min(320, 50) = 50. A control taller than the view gets its top shown.
  int top = r->second.y, bottom = r->second.y + r->second.h;
  if (top < sc.scroll_pos) {
    Scroll(surface, top);
  } else if (bottom > sc.scroll_pos + view.bottom) {
    Scroll(surface, std::min(top, bottom - static_cast<int>(view.bottom)));
  }
}

void WinForm::Scroll(int lid, int to) {
  Control& sc = controls_[lid];
  RECT view;
  GetClientRect(sc.hwnd, &view);
  to = std::clamp(to, 0, std::max(0, sc.scroll_height - static_cast<int>(view.bottom)));
  // An unchanged position skips the repositioning of every control.
  if (to == sc.scroll_pos) return;
  sc.scroll_pos = to;
  SetScrollPos(sc.hwnd, SB_VERT, to, TRUE);
  // Place moves the area's controls by the new offset.
  Place();
}

HBRUSH WinForm::Brush(Rgb c) {
  // Rgb{0x12, 0x34, 0x56} becomes the key 0x123456.
  uint32_t key = (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
  auto it = brushes_.find(key);
  if (it != brushes_.end()) return it->second;
  return brushes_[key] = CreateSolidBrush(Ref(c));
}

// A group box: a frame line around the panel and its title over the top
// line, in the toolkit's default font.
void WinForm::PaintGroupFrame(HDC dc, RECT r, const Node& n, const Control& c) {
  HGDIOBJ old_font = SelectObject(dc, FontFor(0));
  std::wstring title = Wide(n.title);
  SIZE text{};
  GetTextExtentPoint32W(dc, title.c_str(), static_cast<int>(title.size()), &text);
  // The top line runs at half the title's height, so the title sits across it.
  int line_y = r.top + text.cy / 2;
  // MulDiv rounds: 1 px at 96 and 120 DPI, 2 px at 144.
  HPEN pen = CreatePen(PS_SOLID, std::max(1, MulDiv(1, dpi_, 96)), Ref(kGroupFrameColor));
  HGDIOBJ old_pen = SelectObject(dc, pen);
  // A hollow brush: the frame does not cover the panel's background or its contents.
  HGDIOBJ old_brush = SelectObject(dc, GetStockObject(NULL_BRUSH));
  Rectangle(dc, r.left, line_y, r.right, r.bottom);
  SelectObject(dc, old_brush);
  SelectObject(dc, old_pen);
  DeleteObject(pen);
  int pad = MulDiv(4, dpi_, 96);
  // The title box begins 8 px in and is 4 px wider on each side than the title, and ends at least
  // 4 px before the right edge; filling it erases the line behind the title.
  RECT label{r.left + MulDiv(8, dpi_, 96), r.top, 0, r.top + text.cy};
  label.right = std::min<LONG>(label.left + text.cx + 2 * pad, r.right - pad);
  FillRect(dc, &label, Brush(c.background));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, c.foreground ? Ref(*c.foreground) : GetSysColor(COLOR_WINDOWTEXT));
  RECT text_rect{label.left + pad, label.top, label.right, label.bottom};
  DrawTextW(dc, title.c_str(), static_cast<int>(title.size()), &text_rect,
            DT_LEFT | DT_TOP | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  SelectObject(dc, old_font);
}

void WinForm::Paint(HWND w) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(w, &ps);
  // Both the form's window and its scroll areas paint here; -1 stands for the form's own surface.
  int surface = w == hwnd_ ? -1 : ScrollOf(w);
  RECT rc;
  GetClientRect(w, &rc);
  // The whole client area is filled here, since WM_ERASEBKGND does no erasing.
  FillRect(dc, &rc, Brush(surface < 0 ? spec_.background : controls_[surface].background));
  int offset = surface < 0 ? 0 : controls_[surface].scroll_pos;
  const std::map<int, Rect>& rects = surface < 0 ? rects_ : controls_[surface].scroll_rects;
  for (size_t i = 0; i < layout_.items.size(); ++i) {
    const LayoutItem& item = layout_.items[i];
    // Each surface paints only the items that lie on it.
    if (item.surface != surface) continue;
    const Node& n = *item.node;
    bool panel = n.kind == Kind::kColumn || n.kind == Kind::kRow || n.kind == Kind::kGrid;
    // Controls with windows paint themselves; only panels and images are drawn here.
    if (!panel && n.kind != Kind::kImage) continue;
    auto it = rects.find(static_cast<int>(i));
    if (it == rects.end()) continue;
    RECT r{it->second.x, it->second.y - offset, it->second.x + it->second.w,
           it->second.y - offset + it->second.h};
    // A panel without a colour of its own shows the surface's fill.
    if (n.background) FillRect(dc, &r, Brush(*n.background));
    if (panel && !n.title.empty()) PaintGroupFrame(dc, r, n, controls_[i]);
    if (n.kind == Kind::kImage) {
      win::DrawBitmap(dc, controls_[i].bitmap, n.image.width, n.image.height, r, dpi_);
    }
  }
  EndPaint(w, &ps);
}

LRESULT WinForm::CtlColor(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  // lp is the control asking; controls not in by_hwnd_ get the default colours.
  auto it = by_hwnd_.find(reinterpret_cast<HWND>(lp));
  if (it == by_hwnd_.end()) return DefWindowProcW(w, msg, wp, lp);
  const Control& c = controls_[it->second];
  const Node& n = *layout_.items[it->second].node;
  HDC dc = reinterpret_cast<HDC>(wp);
  bool text_box = n.kind == Kind::kEdit || n.kind == Kind::kTextBox;
  // Edit fields without a background of their own keep the system's colours from DefWindowProcW,
  // with only the text colour changed; every other control takes its resolved background, so
  // static text matches the panel it sits on.
  if (text_box && !n.background) {
    LRESULT r = DefWindowProcW(w, msg, wp, lp);
    if (c.foreground) SetTextColor(dc, Ref(*c.foreground));
    return r;
  }
  if (c.foreground) SetTextColor(dc, Ref(*c.foreground));
  SetBkColor(dc, Ref(c.background));
  return reinterpret_cast<LRESULT>(Brush(c.background));
}

void WinForm::PressIfUsable(int id) {
  HWND b = Window(id);
  // Enter and Esc come through here, so they do nothing while their button is disabled or hidden,
  // the same as a click could not reach it.
  if (!b || !IsWindowEnabled(b) || !controls_[Lid(id)].visible) return;
  if (handlers_.command) handlers_.command(*this, id);
}

void WinForm::Command(int control_id, int code) {
  // IsDialogMessageW sends IDOK for Enter and IDCANCEL for Esc.
  if (control_id == IDOK) {
    if (spec_.default_button > 0) PressIfUsable(spec_.default_button);
    return;
  }
  if (control_id == IDCANCEL) {
    // Without a cancel button, Esc acts like the close box and so goes through may_close.
    if (spec_.cancel_button > 0 && Exists(spec_.cancel_button)) {
      PressIfUsable(spec_.cancel_button);
    } else {
      RequestClose();
    }
    return;
  }
  // Buttons send BN_SETFOCUS only with BS_NOTIFY, which they all have; a control taking the focus
  // inside a scroll area is scrolled into view.
  if (code == BN_SETFOCUS || code == EN_SETFOCUS) {
    ScrollIntoView(GetFocus());
    return;
  }
  // Only clicks from controls with a form id pass: control id 1005 is form id 5.
  if (code != BN_CLICKED || control_id <= kControlIdBase || control_id == kNoControlId) return;
  int id = control_id - kControlIdBase;
  int lid = Lid(id);
  if (lid < 0) return;
  Kind k = KindOf(lid);
  // Other kinds report no command.
  if (k != Kind::kButton && k != Kind::kCheck && k != Kind::kRadio) return;
  if (handlers_.command) handlers_.command(*this, id);
}

LRESULT CALLBACK WinForm::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // WM_NCCREATE carries the create parameter; storing it in GWLP_USERDATA sends each later message
  // of that window to its form.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    // The form's own window comes first; its scroll areas after it.
    auto* form = static_cast<WinForm*>(cs->lpCreateParams);
    // The first window created with this pointer is the form's own; scroll areas are made after
    // hwnd_ is set and so leave it alone.
    if (form && !form->hwnd_) form->hwnd_ = hwnd;
  }
  auto* self = reinterpret_cast<WinForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages before WM_NCCREATE, and those after WM_NCDESTROY, get the default handling.
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  // Cleared at the window's last message, which the form still handles.
  if (msg == WM_NCDESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  return self->Handle(hwnd, msg, wp, lp);
}

LRESULT WinForm::Handle(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  bool main = w == hwnd_;
  switch (msg) {
    // Controls inside a scroll area send their commands to the area's window, which reaches the
    // same handler.
    case WM_COMMAND:
      Command(LOWORD(wp), HIWORD(wp));
      return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
      return CtlColor(w, msg, wp, lp);
    // Paint fills the whole client itself, so the default erase is skipped.
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      Paint(w);
      return 0;
    case WM_VSCROLL: {
      int lid = ScrollOf(w);
      // The form's own window has no bar of its own here and gets the default.
      if (lid < 0) break;
      SCROLLINFO si{};
      si.cbSize = sizeof si;
      si.fMask = SIF_ALL;
      GetScrollInfo(w, SB_VERT, &si);
      int line = MulDiv(kScrollLine, dpi_, 96);
      int to = controls_[lid].scroll_pos;
      switch (LOWORD(wp)) {
        case SB_LINEUP:
          to -= line;
          break;
        case SB_LINEDOWN:
          to += line;
          break;
        case SB_PAGEUP:
          to -= static_cast<int>(si.nPage);
          break;
        case SB_PAGEDOWN:
          to += static_cast<int>(si.nPage);
          break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION:
          // nTrackPos holds the full 32-bit drag position, where the message's high word has only
          // 16 bits.
          to = si.nTrackPos;
          break;
        case SB_TOP:
          to = 0;
          break;
        case SB_BOTTOM:
          // Scroll clamps this to the furthest position, height minus the view.
          to = si.nMax;
          break;
        default:
          break;
      }
      Scroll(lid, to);
      return 0;
    }
    case WM_MOUSEWHEEL: {
      int lid = ScrollOf(w);
      // A wheel on the form's own window scrolls its first scroll area, the one with the lowest
      // lid.
      if (lid < 0 && main && !layout_.scroll_content.empty()) {
        lid = layout_.scroll_content.begin()->first;
      }
      if (lid < 0 || !controls_[lid].hwnd) break;
      int delta = GET_WHEEL_DELTA_WPARAM(wp);
      int step = MulDiv(kScrollLine, dpi_, 96) * 3;
      // One notch (delta 120) at 96 DPI moves 72 px back; -120 moves 72 px on.
      Scroll(lid, controls_[lid].scroll_pos - delta * step / WHEEL_DELTA);
      return 0;
    }
  }
  // Scroll areas take the default for everything below.
  if (!main) return DefWindowProcW(w, msg, wp, lp);
  switch (msg) {
    case win::kMsgRun:
      // Runs the tasks the poster queued, on this window's thread.
      mailbox_->Drain();
      return 0;
    // IsDialogMessageW asks which button Enter presses; 0 means there is none.
    case DM_GETDEFID:
      if (spec_.default_button > 0 && Exists(spec_.default_button)) {
        return MAKELONG(kControlIdBase + spec_.default_button, DC_HASDEFID);
      }
      return 0;
    case WM_ACTIVATE:
      // Keeps the focused control across activations, as dialogs do.
      if (LOWORD(wp) == WA_INACTIVE) {
        HWND f = GetFocus();
        // Only a child of this form is remembered.
        if (f && IsChild(hwnd_, f)) focus_ = f;
      } else if (focus_ && IsWindow(focus_) && IsChild(hwnd_, focus_)) {
        SetFocus(focus_);
        // Returning 0 keeps DefWindowProcW from putting the focus on the window itself.
        return 0;
      }
      break;
    case WM_CLOSE:
      // The close box goes through RequestClose, so may_close can refuse.
      RequestClose();
      return 0;
    case WM_SIZE:
      Relayout();
      return 0;
    case WM_GETMINMAXINFO: {
      // Covers the messages that come between WM_NCCREATE and MakeFonts, when there are no fonts
      // to measure with; the default limits hold then.
      if (controls_.empty() || fonts_.empty()) break;
      auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
      RECT client;
      GetClientRect(hwnd_, &client);
      // Measured at the current client width, so wrapped texts count as high as they are now.
      Size content = ContentMinimum(client.right);
      RECT r{0, 0, content.w, content.h};
      AdjustWindowRectExForDpi(&r, static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)), FALSE,
                               static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE)),
                               static_cast<UINT>(dpi_));
      SIZE least = win::FitWorkArea(hwnd_, {Scale(spec_.min.w, dpi_), Scale(spec_.min.h, dpi_)},
                                    {r.right - r.left, r.bottom - r.top});
      mmi->ptMinTrackSize.x = least.cx;
      mmi->ptMinTrackSize.y = least.cy;
      return 0;
    }
    case WM_DPICHANGED: {
      // The new DPI is in HIWORD(wp); the X and Y values are the same.
      dpi_ = HIWORD(wp);
      MakeFonts();
      for (size_t i = 0; i < controls_.size(); ++i) {
        // Scroll areas show no text and get no font.
        if (controls_[i].hwnd && KindOf(static_cast<int>(i)) != Kind::kScroll) {
          SendMessageW(controls_[i].hwnd, WM_SETFONT,
                       reinterpret_cast<WPARAM>(FontFor(layout_.items[i].font)), TRUE);
        }
      }
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      // The window takes the rectangle Windows suggests for the new DPI.
      SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      Relayout();
      return 0;
    }
    case WM_DESTROY:
      // Also reached when the window is destroyed without Close; BeforeDestroy then runs here, and
      // the mailbox closes so no queued task runs on a form being torn down.
      BeforeDestroy();
      mailbox_->Close();
      return 0;
    case WM_NCDESTROY:
      destroyed_ = true;
      hwnd_ = nullptr;
      // The controls went with the window: calls on the closed form (from
      // a handler that returns after it closed) do nothing.
      for (Control& c : controls_) c.hwnd = nullptr;
      by_hwnd_.clear();
      // Wakes the loop of this form should it wait in GetMessageW.
      PostMessageW(nullptr, WM_NULL, 0, 0);
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

// Before the window goes: the windows it disabled take input again and the
// one below it is activated, so that Windows does not hand the activation to
// another program.
void WinForm::BeforeDestroy() {
  if (before_destroy_done_) return;
  before_destroy_done_ = true;
  if (on_stack_) {
    auto& stack = ModalStack();
    // Erased wherever it stands, not only from the top.
    stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
    on_stack_ = false;
  }
  // Re-enabled in the reverse order they were disabled in.
  for (auto it = disabled_.rbegin(); it != disabled_.rend(); ++it) {
    if (IsWindow(*it)) EnableWindow(*it, TRUE);
  }
  disabled_.clear();
  if (!modal_) return;
  // The innermost modal form that is left, else the owner.
  HWND next = !ModalStack().empty() ? ModalStack().back()->hwnd_ : owner_;
  // Only when this form is the active one, so closing a dialog in the background does not move the
  // activation.
  if (next && IsWindow(next) && IsWindowVisible(next) && GetActiveWindow() == hwnd_) {
    SetActiveWindow(next);
  }
}

void WinForm::Loop() {
  MSG msg;
  // Each form runs its own loop; a modal one nests inside its caller's and dispatches every
  // message of the thread, returning once its window is gone.
  while (!destroyed_) {
    BOOL r = GetMessageW(&msg, nullptr, 0, 0);
    if (r == -1) break;
    if (r == 0) {
      // The program is ending: close, and pass the quit on to the loop
      // below this one.
      Close();
      // GetMessageW removed the quit; posting it again lets the enclosing loop end as well.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    // IsDialogMessageW handles Tab, the arrows, Enter and Esc; once the window is gone hwnd_ is
    // null and messages are dispatched directly.
    if (destroyed_ || !IsDialogMessageW(hwnd_, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

// ---- Form -----------------------------------------------------------------

std::string WinForm::Text(int id) const {
  HWND h = Window(id);
  if (!h) return {};
  int n = GetWindowTextLengthW(h);
  std::wstring w(static_cast<size_t>(n) + 1, L'\0');
  n = GetWindowTextW(h, w.data(), n + 1);
  // GetWindowTextLengthW can report more than GetWindowTextW copies, so the string is cut to the
  // count actually copied.
  w.resize(static_cast<size_t>(std::max(0, n)));
  return Narrow(w);
}

void WinForm::SetText(int id, std::string_view text) {
  int lid = Lid(id);
  if (lid < 0 || !controls_[lid].hwnd) return;
  Kind k = KindOf(lid);
  std::string t = k == Kind::kTextBox ? CrLf(text) : std::string(text);
  std::wstring w = Wide(t);
  SetWindowTextW(controls_[lid].hwnd, w.c_str());
  // Only kinds whose size follows their text update the layout node and lay out again; edit fields
  // keep their size.
  if (k == Kind::kLabel || k == Kind::kNote || k == Kind::kCheck || k == Kind::kRadio ||
      k == Kind::kButton) {
    if (dashui::Node* n = FindLayoutNode(layout_, lid)) n->text = t;
    Relayout();
  }
}

void WinForm::AppendText(int id, std::string_view text) {
  int lid = Lid(id);
  if (lid < 0 || !controls_[lid].hwnd) return;
  Kind k = KindOf(lid);
  if (k != Kind::kTextBox && k != Kind::kEdit) {
    // Other kinds append by joining texts: a label showing "a" given "b" gets "ab", and the layout
    // follows through SetText.
    SetText(id, Text(id) + std::string(text));
    return;
  }
  HWND h = controls_[lid].hwnd;
  std::wstring w = Wide(k == Kind::kTextBox ? CrLf(text) : std::string(text));
  int end = GetWindowTextLengthW(h);
  // Puts the caret at the end and inserts there, so the text already present stays as it was and
  // the new end is scrolled into view.
  SendMessageW(h, EM_SETSEL, end, end);
  SendMessageW(h, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(w.c_str()));
  SendMessageW(h, EM_SCROLLCARET, 0, 0);
}

void WinForm::SetForeground(int id, Rgb color) {
  int lid = Lid(id);
  if (lid < 0) return;
  // Kept for windowless items too: PaintGroupFrame draws a titled panel's title in it.
  controls_[lid].foreground = color;
  // The repaint asks for WM_CTLCOLOR* again, which applies the new colour.
  if (controls_[lid].hwnd) InvalidateRect(controls_[lid].hwnd, nullptr, TRUE);
}

bool WinForm::Checked(int id) const {
  HWND h = Window(id);
  return h && SendMessageW(h, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void WinForm::SetChecked(int id, bool on) {
  int lid = Lid(id);
  if (lid < 0 || !controls_[lid].hwnd) return;
  Kind k = KindOf(lid);
  if (k != Kind::kCheck && k != Kind::kRadio) return;
  // BM_SETCHECK leaves the other radios alone, so those with the same parent are cleared by hand.
  if (on && k == Kind::kRadio) {
    for (size_t i = 0; i < controls_.size(); ++i) {
      if (static_cast<int>(i) != lid && KindOf(static_cast<int>(i)) == Kind::kRadio &&
          layout_.items[i].parent == layout_.items[lid].parent && controls_[i].hwnd) {
        SendMessageW(controls_[i].hwnd, BM_SETCHECK, BST_UNCHECKED, 0);
      }
    }
  }
  SendMessageW(controls_[lid].hwnd, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool WinForm::Enabled(int id) const {
  int lid = Lid(id);
  if (lid < 0) return false;
  // Items without a window report the flag kept for them.
  return controls_[lid].hwnd ? IsWindowEnabled(controls_[lid].hwnd) != FALSE
                             : controls_[lid].enabled;
}

void WinForm::Enable(int id, bool on) {
  int lid = Lid(id);
  if (lid < 0) return;
  controls_[lid].enabled = on;
  if (controls_[lid].hwnd) EnableWindow(controls_[lid].hwnd, on);
}

bool WinForm::Visible(int id) const {
  int lid = Lid(id);
  // The stored flag, not IsWindowVisible, so a control inside a hidden panel still reports its own
  // setting.
  return lid >= 0 && controls_[lid].visible;
}

void WinForm::Show(int id, bool on) {
  int lid = Lid(id);
  // An unchanged state skips the relayout.
  if (lid < 0 || controls_[lid].visible == on) return;
  controls_[lid].visible = on;
  // The hidden node is left out of the layout, so Place hides its window and its space closes up.
  if (dashui::Node* n = FindLayoutNode(layout_, lid)) n->hidden = !on;
  Relayout();
}

void WinForm::SetProgress(int id, int percent) {
  int lid = Lid(id);
  if (lid < 0 || !controls_[lid].hwnd || KindOf(lid) != Kind::kProgress) return;
  SendMessageW(controls_[lid].hwnd, PBM_SETPOS, std::clamp(percent, 0, 100), 0);
}

void WinForm::RequestClose() {
  if (!hwnd_) return;
  // A may_close that returns false keeps the form open.
  if (handlers_.may_close && !handlers_.may_close(*this)) return;
  Close();
}

void WinForm::Close() {
  if (!hwnd_) return;
  // The windows the form disabled are enabled before it is destroyed, so the activation can pass
  // to one of them.
  BeforeDestroy();
  DestroyWindow(hwnd_);
}

}  // namespace

Error Run(const Spec& spec, const Handlers& handlers) {
  // A form without an owner; it runs until its window is destroyed, and the destructor then frees
  // what it made.
  WinForm form(spec, handlers, nullptr, false);
  if (Error e = form.Create()) return e;
  form.Loop();
  return {};
}

Error RunModal(const Spec& spec, const Handlers& handlers, void* owner) {
  // Blocks in a nested loop until the form closes; while it is open, its owner and every other
  // modal form take no input.
  WinForm form(spec, handlers, static_cast<HWND>(owner), true);
  if (Error e = form.Create()) return e;
  form.Loop();
  return {};
}

bool ModalOpen() {
  return !ModalStack().empty();
}

bool BringModalForward() {
  if (ModalStack().empty()) return false;
  WinForm* top = ModalStack().back();
  // A minimized owner is restored first, since Windows hides the windows it owns while it is
  // minimized.
  if (top->owner() && IsIconic(top->owner())) ShowWindow(top->owner(), SW_RESTORE);
  if (IsIconic(top->hwnd())) ShowWindow(top->hwnd(), SW_RESTORE);
  SetForegroundWindow(top->hwnd());
  return true;
}

void CloseAllModal() {
  // Iterates over a copy, since each Close erases its form from the stack; the innermost closes
  // first, and each form's loop returns once its window is gone.
  std::vector<WinForm*> open = ModalStack();
  for (auto it = open.rbegin(); it != open.rend(); ++it) (*it)->Close();
}

}  // namespace tavrune::dashui::form
