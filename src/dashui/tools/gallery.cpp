// The UI gallery (tests only): draws the dashboard with the real window code
// for every example state at 96 and 144 DPI, with the layout's wireframe
// beside it and the tray images, into one folder, and checks the layout's
// own rectangles and colours, the buttons and the tiles' shortened values;
// then opens the setup program's windows and the dashboard's dialogs for
// real, built by their own controllers over a machine where nothing changes,
// and pictures and checks each at the session's DPI (--windows: only these,
// for a second run in a session set to another DPI). With --hide, --quit,
// --wait-window, --visible, --hidden, --wait-runner and --end-session it
// drives a running dashboard or runner instead.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dashui/form.h"
#include "dashui/logs_dialog.h"
#include "dashui/settings_dialog.h"
#include "dashui/update_check.h"
#include "dashui/window.h"
#include "dashui/windows/gui_common.h"
#include "setup_windows.h"
#include "support/dashui/fixtures.h"

namespace dashui = tavrune::dashui;
namespace brand = tavrune::brand;
namespace selfupdate = tavrune::selfupdate;

namespace {

// Count of failed checks across the whole run. Both Gallery and the --windows path turn it into
// the exit code, so every check reports through Fail and the run goes on after a failure.
int failures = 0;

// Prints one failed check to stderr and counts it. Nothing stops here, so a fault in one picture
// never hides the checks of the pictures after it.
void Fail(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  ++failures;
}

// Encodes the image as PNG and writes it in binary mode. A failed open or write is counted as a
// failure and also returned, though the callers in this file go on either way.
bool Write(const std::string& path, const brand::Image& img) {
  auto png = brand::EncodePNG(img);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  if (!out) Fail("cannot write " + path);
  return static_cast<bool>(out);
}

// Draws a one-pixel frame on the rectangle's own edge pixels: for x 5 and w 10 the vertical edges
// are columns 5 and 14. Pixels outside the image are skipped, so rectangles that reach past the
// picture are drawn only where they overlap it.
void Outline(brand::Image& img, const dashui::Rect& r, brand::Color c) {
  auto put = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
    uint8_t* p = img.At(x, y);
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
  };
  for (int x = r.x; x < r.x + r.w; ++x) put(x, r.y), put(x, r.y + r.h - 1);
  for (int y = r.y; y < r.y + r.h; ++y) put(r.x, y), put(r.x + r.w - 1, y);
}

// True when red, green and blue each differ from c by at most 2, so (98,100,102) matches
// (100,100,100). Alpha is not compared.
bool Near(const uint8_t* p, dashui::Rgb c) {
  return std::abs(p[0] - c.r) <= 2 && std::abs(p[1] - c.g) <= 2 && std::abs(p[2] - c.b) <= 2;
}

void Check(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

void FormPictures(const std::string& dir);

// Builds each fixture's view model once and renders it at two DPIs. Returns 0 only when no check
// failed, including those FormPictures makes at the end.
int Gallery(const std::string& dir) {
  for (const auto& f : dashui::fixtures::All()) {
    dashui::PresenterInput in;
    in.snapshot = &f.snapshot;
    // A fixed clock and a zero UTC offset make the times shown the same on every machine and every
    // run.
    in.now = dashui::fixtures::Clock();
    in.utc_offset_minutes = [](tavrune::Time) { return 0; };
    bool bundle = f.apm_bundle;
    in.apm_bundle_installed = [bundle] { return bundle; };
    in.update_tile = {f.update_tile, dashui::kColorAccent};
    dashui::ViewModel vm = dashui::Present(in);
    for (int dpi : {96, 144}) {
      // The client size and the expected sizes below all go through Scale from the same 96-DPI
      // units, so one set of checks serves both DPIs.
      dashui::Size client{dashui::Scale(764, dpi), dashui::Scale(496, dpi)};
      auto pic = dashui::RenderDashboard(vm, dpi, client, true);
      std::string name = f.name + "-" + std::to_string(dpi);
      // A failed render is counted and that DPI is skipped, so no check reads a layout that was
      // never made.
      if (!pic.ok()) {
        Fail(name + ": " + pic.error().message());
        continue;
      }
      auto& r = pic.value().rects;
      const brand::Image& img = pic.value().image;
      // The header must match its scaled height exactly; the status card may lie anywhere from 92
      // to 96 units.
      Check(r[dashui::kHeader].h == dashui::Scale(54, dpi), name + ": header height");
      Check(r[dashui::kStatusCard].h >= dashui::Scale(92, dpi) &&
                r[dashui::kStatusCard].h <= dashui::Scale(96, dpi),
            name + ": status card height");
      // The rectangle map holds the first APM tile only when the view model shows APM tiles, so
      // count must be 1 then and 0 otherwise.
      Check(r.count(dashui::kFirstTile + dashui::kFirstAPMTile) == (vm.apm_tiles_visible ? 1u : 0u),
            name + ": APM tiles");
      // The header's background and the badge's centre colour.
      const auto& h = r[dashui::kHeader];
      // One row below the header's top, at its middle, must be the page colour.
      Check(Near(img.At(h.x + h.w / 2, h.y + 1), dashui::kColorPage), name + ": header colour");
      const auto& b = r[dashui::kStatusBadge];
      // The glyph is drawn alone at 48 pixels and sampled at column 24, row 10. The badge is
      // sampled at the same relative point: 10/48 of its height down, so a 96-pixel badge is read
      // 20 rows down.
      brand::Image glyph = brand::StatusGlyph(48, vm.glyph);
      const uint8_t* want = glyph.At(24, 10);
      Check(Near(img.At(b.x + b.w / 2, b.y + b.h * 10 / 48), {want[0], want[1], want[2]}),
            name + ": badge colour");
      // Every tile's value shows its first and its last character: shortened
      // once, in the middle, to the tile's width.
      for (int i = 0; i < dashui::kTileCount; ++i) {
        const std::string& whole = vm.tile_values[i].whole;
        auto shown = pic.value().texts.find(dashui::kFirstValue + i);
        // Empty values and tiles with no drawn text are skipped; any other shown text must keep
        // the value's first and last character.
        if (whole.empty() || shown == pic.value().texts.end()) continue;
        const std::string& t = shown->second;
        Check(!t.empty() && t.front() == whole.front() && t.back() == whole.back(),
              name + ": the " + std::string(dashui::kTiles[i].caption) + " tile shows \"" + t +
                  "\" of \"" + whole + "\"");
      }
      // The buttons as the program shows them: enabled, their text dark.
      for (int id : {dashui::kRefreshButton, dashui::kUpdateButton, dashui::kLogsButton,
                     dashui::kSettingsButton}) {
        // Scans the button inside a 4-unit inset, so its frame is not read. A pixel counts as dark
        // only when its brightest channel is dark, so darkest falls below 64 only if some
        // near-black text pixel exists.
        const auto& rb = r[id];
        const int edge = dashui::Scale(4, dpi);  // inside the button's frame
        int darkest = 255;
        for (int y = rb.y + edge; y < rb.y + rb.h - edge; ++y) {
          for (int x = rb.x + edge; x < rb.x + rb.w - edge; ++x) {
            const uint8_t* p = img.At(x, y);
            darkest = std::min(darkest, std::max({int{p[0]}, int{p[1]}, int{p[2]}}));
          }
        }
        Check(darkest < 64, name + ": the \"" + pic.value().texts[id] + "\" button is disabled");
      }
      Write(dir + "/" + name + ".png", img);
      // The wireframe beside each picture: a client-sized image with every layout rectangle
      // outlined in blue.
      brand::Image frame(client.w, client.h);
      // Setting every byte to 255 makes each pixel opaque white, alpha included.
      for (auto& px : frame.pix) px = 255;
      for (const auto& [id, rect] : r) Outline(frame, rect, {40, 90, 200, 255});
      Write(dir + "/" + name + "-layout.png", frame);
    }
  }
  // The file names are paired by position with the brand::Status values 0 to 3 cast from s.
  const char* names[] = {"healthy", "warning", "critical", "stopped"};
  for (int s = 0; s < 4; ++s) {
    Write(dir + "/tray-" + names[s] + ".png", brand::TrayImage(32, static_cast<brand::Status>(s)));
  }
  // The real windows come after the dashboard pictures, and their failures count toward the same
  // exit code.
  FormPictures(dir);
  return failures == 0 ? 0 : 1;
}

namespace form = dashui::form;
namespace setupcli = tavrune::setupcli;
namespace setupui = tavrune::setupcli::setupui;

// ---- pictures of the real windows and dialogs ------------------------------

// The client area of a shown window as an image.
brand::Image Capture(HWND hwnd) {
  // Forces the window and all its children to repaint at once, so the screen holds the current
  // state before it is copied.
  RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  RECT rc;
  GetClientRect(hwnd, &rc);
  brand::Image img;
  HDC src = GetDC(hwnd);
  HDC mem = CreateCompatibleDC(src);
  void* bits = nullptr;
  // The copy goes through a DIB section so its pixels can be read from bits. If none can be made,
  // an empty image is returned, which Picture reports as an empty picture.
  if (HBITMAP bmp = dashui::win::MakeDibSection(mem, rc.right, rc.bottom, &bits)) {
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, rc.right, rc.bottom, src, 0, 0, SRCCOPY);
    // Makes sure the BitBlt has finished writing into bits before they are read.
    GdiFlush();
    img = dashui::win::ImageFromDib(bits, rc.right, rc.bottom);
    SelectObject(mem, old);
    DeleteObject(bmp);
  }
  DeleteDC(mem);
  ReleaseDC(hwnd, src);
  return img;
}

std::wstring ClassOf(HWND h) {
  // Zeroed first, so a failed call gives an empty name. Longer names are cut to 63 characters.
  wchar_t cls[64] = {};
  GetClassNameW(h, cls, 63);
  return cls;
}

std::string TextOf(HWND h) {
  // Reads the length, fills a buffer one longer for the terminator, then trims to what was
  // actually copied. A result of zero or less gives an empty string.
  int n = GetWindowTextLengthW(h);
  std::wstring w(static_cast<size_t>(n) + 1, L'\0');
  n = GetWindowTextW(h, w.data(), n + 1);
  w.resize(static_cast<size_t>(std::max(0, n)));
  return dashui::win::Narrow(w);
}

// The size `text` needs in the control's font: one line, or wrapped at `wrap`.
SIZE TextNeeds(HWND h, const std::wstring& text, int wrap) {
  // Measures in the font the control reports through WM_GETFONT. DT_NOPREFIX counts an ampersand
  // as a character.
  HDC dc = GetDC(h);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0)));
  // DT_CALCRECT grows r to fit the text without drawing it. The right edge starts at wrap, so word
  // breaks fall at the control's width.
  RECT r{0, 0, wrap, 0};
  UINT flags =
      DT_CALCRECT | DT_NOPREFIX | (wrap > 0 ? DT_WORDBREAK | DT_EDITCONTROL : DT_SINGLELINE);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, flags);
  SelectObject(dc, old);
  ReleaseDC(h, dc);
  return {r.right - r.left, r.bottom - r.top};
}

// Nothing clipped: every shown control lies inside its parent's client area
// (a scroll area's content, for the controls it holds), overlaps none of
// its siblings, and is large enough for its text.
void CheckControls(HWND top, const std::string& name) {
  // Each visible descendant, with its rectangle mapped into its own parent's client coordinates,
  // so siblings can be compared directly.
  struct Child {
    HWND hwnd;
    HWND parent;
    RECT rect;  // in the parent's client coordinates
  };
  std::vector<Child> kids;
  EnumChildWindows(
      top,
      [](HWND h, LPARAM lp) -> BOOL {
        // Hidden controls are left out, as are controls whose ancestors are hidden, since
        // IsWindowVisible checks the whole chain.
        if (!IsWindowVisible(h)) return TRUE;
        HWND parent = GetParent(h);
        RECT r;
        GetWindowRect(h, &r);
        MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
        reinterpret_cast<std::vector<Child>*>(lp)->push_back({h, parent, r});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&kids));
  Check(!kids.empty(), name + ": no controls");
  const int dpi = static_cast<int>(GetDpiForWindow(top));
  // Converts a 96-DPI size to the window's DPI: px(8) is 12 at 144 DPI.
  auto px = [dpi](int v) { return MulDiv(v, dpi, 96); };
  auto label = [](HWND h) {
    return "\"" + TextOf(h) + "\" (" + dashui::win::Narrow(ClassOf(h)) + ")";
  };
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child& c = kids[i];
    RECT bounds;
    GetClientRect(c.parent, &bounds);
    // A scroll area's content can reach past its client area. The bounds start at -nPos and reach
    // at least nMax+1-nPos: with nPos 100 and nMax 599 they run from -100 down to at least 500.
    if (c.parent != top && ClassOf(c.parent) == L"TavruneFormScroll") {
      SCROLLINFO si{};
      si.cbSize = sizeof si;
      si.fMask = SIF_ALL;
      if (GetScrollInfo(c.parent, SB_VERT, &si)) {
        bounds.top = -si.nPos;
        bounds.bottom = std::max<LONG>(bounds.bottom, si.nMax + 1 - si.nPos);
      }
    }
    const RECT& r = c.rect;
    Check(r.left >= bounds.left && r.top >= bounds.top && r.right <= bounds.right &&
              r.bottom <= bounds.bottom && r.right > r.left && r.bottom > r.top,
          name + ": " + label(c.hwnd) + " outside its parent");
    // Each pair is checked once (j > i) and only among siblings. Rectangles that merely touch do
    // not intersect, because RECT right and bottom edges are exclusive.
    for (size_t j = i + 1; j < kids.size(); ++j) {
      RECT both;
      if (kids[j].parent == c.parent && IntersectRect(&both, &r, &kids[j].rect)) {
        Fail(name + ": " + label(c.hwnd) + " overlaps " + label(kids[j].hwnd));
      }
    }
    std::wstring text = dashui::win::Wide(TextOf(c.hwnd));
    std::wstring cls = ClassOf(c.hwnd);
    LONG style = static_cast<LONG>(GetWindowLongPtrW(c.hwnd, GWL_STYLE));
    int w = r.right - r.left, h = r.bottom - r.top;
    bool fits = true;
    // Controls without text always pass, as do multiline edits and any class not listed below.
    if (text.empty()) {
      // Nothing to cut.
    } else if (cls == L"Static" && (style & SS_EDITCONTROL)) {
      // A static with SS_EDITCONTROL wraps at its own width, so only its wrapped height can
      // overflow.
      fits = TextNeeds(c.hwnd, text, w).cy <= h;
    } else if (cls == L"Static") {
      SIZE need = TextNeeds(c.hwnd, text, 0);
      fits = need.cx <= w && need.cy <= h;
    } else if (cls == L"Button") {
      SIZE need = TextNeeds(c.hwnd, text, 0);
      LONG type = style & BS_TYPEMASK;
      if (type == BS_AUTOCHECKBOX || type == BS_AUTORADIOBUTTON) {
        int box = GetSystemMetricsForDpi(SM_CXMENUCHECK, static_cast<UINT>(dpi));
        // A check box or radio button needs room for its box plus a 4-unit gap beside the text.
        fits = need.cx + box + px(4) <= w && need.cy <= h;
      } else {
        // Other buttons need 8 units of width and 4 of height beyond their text.
        fits = need.cx + px(8) <= w && need.cy + px(4) <= h;
      }
    } else if (cls == L"Edit" && !(style & ES_MULTILINE)) {
      // A single-line edit is checked only for height, with 4 units of room for its border.
      fits = TextNeeds(c.hwnd, text, 0).cy + px(4) <= h;
    }
    Check(fits, name + ": " + label(c.hwnd) + " is cut (" + std::to_string(w) + "x" +
                    std::to_string(h) + ")");
  }
}

// What a picture is checked against: the colour in the middle of its top
// rows and at the left of its bottom rows.
struct Bands {
  dashui::Rgb top;
  dashui::Rgb bottom;
};

// Pictures one window: checks that it fits the work area, samples the two band colours, checks
// every control and writes the PNG named with the window's DPI.
void Picture(HWND hwnd, const std::string& dir, const std::string& name, const Bands& bands) {
  // The whole window on the screen's work area, whatever the DPI.
  RECT outer, work = dashui::win::WorkArea(hwnd);
  GetWindowRect(hwnd, &outer);
  Check(outer.right - outer.left <= work.right - work.left &&
            outer.bottom - outer.top <= work.bottom - work.top,
        name + ": the window (" + std::to_string(outer.right - outer.left) + "x" +
            std::to_string(outer.bottom - outer.top) + ") is larger than the screen's work area (" +
            std::to_string(work.right - work.left) + "x" + std::to_string(work.bottom - work.top) +
            ")");
  brand::Image img = Capture(hwnd);
  Check(img.width > 100 && img.height > 100, name + ": empty picture");
  // A picture 100 pixels or smaller in either dimension stops here, so the fixed sample points
  // below always fall inside it.
  if (img.width <= 100 || img.height <= 100) return;
  // Three rows down at the middle for the top band; five pixels in and three rows up from the
  // bottom for the bottom band.
  Check(Near(img.At(img.width / 2, 3), bands.top), name + ": colour at the top");
  Check(Near(img.At(5, img.height - 3), bands.bottom), name + ": colour at the bottom");
  CheckControls(hwnd, name);
  Write(dir + "/" + name + "-" + std::to_string(GetDpiForWindow(hwnd)) + ".png", img);
}

// How one window is pictured: `play` acts on it once it opened (as the user
// would, through its own handlers); `ready` says when the changes that
// play started have arrived.
struct Shot {
  std::string name;
  Bands bands;
  // Both may be empty. Without ready, the window is pictured on the first posted turn.
  std::function<void(form::Form&, const form::Handlers&)> play;
  std::function<bool(form::Form&)> ready;
};

void Snap(form::Form& f, const std::string& dir, const std::string& title, const Shot& shot,
          int tries) {
  // Waits for ready by posting itself again rather than looping, so the form keeps handling the
  // messages that play started. After 500 tries of at least 10 ms each, the window is pictured
  // anyway and the shot fails.
  if (shot.ready && !shot.ready(f) && tries < 500) {
    Sleep(10);
    f.poster()->Post(
        [&dir, title, shot, tries](form::Form& g) { Snap(g, dir, title, shot, tries + 1); });
    return;
  }
  if (shot.ready && !shot.ready(f)) Fail(shot.name + ": never got ready");
  // The window is found by its title, so each shot's window needs a title that no other open
  // window shares.
  HWND hwnd = FindWindowW(nullptr, dashui::win::Wide(title).c_str());
  if (!hwnd) {
    Fail(shot.name + ": no window titled " + title);
  } else {
    Picture(hwnd, dir, shot.name, shot.bands);
    // A page that scrolls is pictured again at its end.
    if (HWND scroll = FindWindowExW(hwnd, nullptr, L"TavruneFormScroll", nullptr)) {
      SCROLLINFO si{};
      si.cbSize = sizeof si;
      si.fMask = SIF_ALL;
      // A range longer than one page, such as nMax 799 with nPage 500, is scrolled to the bottom
      // and pictured again under the name with "-end".
      if (GetScrollInfo(scroll, SB_VERT, &si) && si.nMax + 1 > static_cast<int>(si.nPage)) {
        SendMessageW(scroll, WM_VSCROLL, SB_BOTTOM, 0);
        Picture(hwnd, dir, shot.name + "-end", shot.bands);
      }
    }
  }
  // Closes the form whether or not it could be found and pictured.
  f.Close();
}

// Shows a window for real (a top-level window, or a modal dialog over no
// window), pictures it once it is laid out and closes it.
form::ModalRunner Picturing(const std::string& dir, Shot shot, bool modal) {
  // Wraps the window's own opened handler: that handler runs first, then play, then a Snap posted
  // for a later turn of the form's loop, so the picture is not taken inside opened.
  return [&dir, shot, modal](const form::Spec& spec, const form::Handlers& handlers) {
    form::Handlers h = handlers;
    h.opened = [&dir, &handlers, shot, title = spec.title](form::Form& f) {
      if (handlers.opened) handlers.opened(f);
      if (shot.play) shot.play(f, handlers);
      f.poster()->Post([&dir, shot, title](form::Form& g) { Snap(g, dir, title, shot, 0); });
    };
    // A modal run has no owner window.
    return modal ? form::RunModal(spec, h, nullptr) : form::Run(spec, h);
  };
}

// Setup windows expect their header colour at the top and their panel colour at the bottom;
// dashboard dialogs expect the page colour at both.
constexpr Bands kSetupBands{setupui::kHeader, setupui::kPanel};
constexpr Bands kDialogBands{dashui::kColorPage, dashui::kColorPage};

// A machine on which nothing is installed and nothing changes: the
// transactions and relaunches only answer.
setupcli::Operations GalleryOperations(const std::string& root, std::string flavor,
                                       bool installed) {
  // Every folder lies under root, and both install probes answer installed. Install, uninstall,
  // the relaunch from temp and the dashboard launch return an empty Error at once. Only the
  // elevated relaunch fails, with a cancel message, and the timestamp is fixed so the log text
  // matches across runs.
  setupcli::Operations ops;
  ops.flavor = std::move(flavor);
  ops.layout.program_files = [root] { return root + "/Program Files"; };
  ops.layout.program_data = [root] { return root + "/ProgramData"; };
  ops.layout.local_app_data = [root] { return root + "/Local"; };
  ops.layout.roaming_app_data = [root] { return root + "/Roaming"; };
  ops.layout.self_path = [root] { return tavrune::Result<std::string>(root + "/dl/Setup.exe"); };
  ops.user_install_present = [installed] { return installed; };
  ops.machine_install_present = [installed] { return installed; };
  ops.self_inside = [](const std::string&) { return false; };
  ops.timestamped = [](std::string_view text) { return "[12:00:00] " + std::string(text); };
  ops.install = [](const tavrune::setup::InstallLayout&, const tavrune::setup::Options&) {
    return tavrune::Error();
  };
  ops.uninstall = ops.install;
  ops.relaunch_elevated = [](const std::vector<std::string>&) {
    return tavrune::Error::New("The operation was canceled by the user.");
  };
  ops.relaunch_uninstall_ui_from_temp = [](const std::vector<std::string>&) {
    return tavrune::Error();
  };
  ops.launch_dashboard = [](const tavrune::setup::InstallLayout&) { return tavrune::Error(); };
  return ops;
}

// Presses a control through the window's own handler, as a click does.
void Click(form::Form& f, const form::Handlers& h, int id) {
  // Does nothing when the window has no command handler.
  if (h.command) h.command(f, id);
}

void SetupPictures(const std::string& dir, const std::string& root) {
  using tavrune::setup::Options;
  // Each shot gets fresh operations and a non-modal picturing runner. Setup or uninstall then runs
  // with default Options, and any error it returns counts as a failure.
  auto run = [&](const Shot& shot, bool uninstall, const std::string& flavor, bool installed) {
    setupcli::Operations ops = GalleryOperations(root, flavor, installed);
    form::ModalRunner runner = Picturing(dir, shot, false);
    Options opts;
    tavrune::Error err = uninstall ? setupcli::RunUninstallUI(opts, false, ops, runner)
                                   : setupcli::RunSetupUI(opts, false, ops, runner);
    // The failed install is meant to fail.
    if (err && shot.name != "setup-apm-failed") Fail(shot.name + ": " + err.message());
  };
  run({"setup-core", kSetupBands}, false, "core", false);
  run({"setup-apm", kSetupBands}, false, "apm", false);
  // All users without elevation, and the approval refused.
  run({"setup-apm-failed", kSetupBands,
       [](form::Form& f, const form::Handlers& h) {
         // The box is checked first and then its command is sent, so the handler sees the new
         // state before the action button is pressed.
         f.SetChecked(setupui::kAccept, true);
         Click(f, h, setupui::kAccept);
         Click(f, h, setupui::kAction);
       },
       [](form::Form& f) { return f.Text(setupui::kStatus).rfind("Setup failed", 0) == 0; }},
      false, "apm", false);
  run({"uninstall", kSetupBands}, true, "core", true);
  run({"uninstall-finished", kSetupBands,
       [](form::Form& f, const form::Handlers& h) {
         // Chooses the per-user scope the same way, then runs the uninstall. The shot is ready
         // once the action button reads Finish.
         f.SetChecked(setupui::kUserScope, true);
         Click(f, h, setupui::kUserScope);
         Click(f, h, setupui::kAction);
       },
       [](form::Form& f) { return f.Text(setupui::kAction) == "Finish"; }},
      true, "core", true);
}

bool WriteText(const std::string& path, const std::string& text) {
  // Creates the parent folders first. This overload reports failure by throwing, not through the
  // return value.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

void DialogPictures(const std::string& dir, const std::string& root) {
  // A config whose data folder lies under root, so the logs dialog reads the log written below.
  const std::string config = root + "/agent.yaml";
  if (!WriteText(config,
                 "version: 1\ncontroller_url: https://controller.example.com\n"
                 "data_dir: " +
                     root + "/data\n")) {
    Fail("cannot write " + config);
    return;
  }
  std::string log;
  // Forty short INFO lines and one long WARN line give the logs dialog many lines and one wide one
  // to lay out. Whether the log was written is not checked.
  for (int i = 1; i <= 40; ++i) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "2026-12-15T03:%02d:00Z INFO heartbeat sent status=ok batch=%d queued=0\n",
                  i % 60, i);
    log += line;
  }
  log +=
      "2026-12-15T03:41:00Z WARN upload retry after a refused connection to "
      "https://controller.example.com/api/v1/agents/telemetry (attempt 3 of 5, next in 40s)\n";
  WriteText(root + "/data/logs/agent.log", log);

  // Each dialog gets a host whose run_modal pictures it as a modal window. Any action text shown
  // in the bad colour is a failure, and every other callback does nothing.
  auto host_for = [&](const Shot& shot) {
    dashui::DialogHost host;
    host.config = config;
    host.run_modal = Picturing(dir, shot, true);
    host.set_action = [name = shot.name](const dashui::Text& t) {
      if (t.color == dashui::kColorBad) Fail(name + ": " + t.text);
    };
    host.set_update_tile = [](const dashui::Text&) {};
    host.enable_updates_button = [](bool) {};
    host.balloon = [](const std::string&, const std::string&) { return false; };
    host.refresh = [] {};
    host.post = [](std::function<void()>) { return false; };
    return host;
  };

  // The system's dependencies, except that the process is not elevated, no bundle is installed and
  // the config is not a machine config.
  dashui::SettingsDeps settings = dashui::SettingsDeps::System();
  settings.elevated = [] { return false; };
  settings.bundle_installed = [] { return false; };
  settings.machine_config = [](const std::string&) { return false; };
  dashui::ShowSettings(host_for({"settings", kDialogBands}), settings);

  dashui::ShowLogs(host_for({"logs-user", kDialogBands}));
  dashui::LogsDeps machine;
  // The same dialog again, with every config reported as a machine config.
  machine.is_machine_config = [](const std::string&) { return true; };
  dashui::ShowLogs(host_for({"logs-machine", kDialogBands}), machine);

  selfupdate::Manifest m;
  m.latest_version = "1.15.0";
  m.channel = "stable";
  m.signature_status = "Valid";
  m.download_url = "https://downloads.example.com/TavruneAgentSetup-1.15.0.exe";
  dashui::UpdateDeps deps;
  // The download waits until the dialog is closed, which cancels it.
  deps.prepare = [](const tavrune::Context& ctx, const tavrune::client::Client&,
                    const selfupdate::Manifest&) -> tavrune::Result<selfupdate::PreparedPackage> {
    // Blocks until the context is cancelled, then returns its error instead of a package.
    ctx.Wait();
    return ctx.Err();
  };
  deps.open_installer = [](const std::string&, bool) { return tavrune::Error(); };
  auto updater = dashui::Updater::Create(deps);
  updater->ShowUpdateResult(host_for({"update-result", kDialogBands}), {}, m);
  selfupdate::Manifest blocked = m;
  // An empty signature status together with a lookup error produces the unavailable result.
  blocked.signature_status = "";
  updater->ShowUpdateResult(
      host_for({"update-result-unavailable", kDialogBands}),
      tavrune::Error::New("Get \"https://updates.example.com/manifest.json\": "
                          "dial tcp: lookup updates.example.com: no such host"),
      blocked);
  updater->InstallUpdate(host_for({"update-install", kDialogBands}), m);
  // Waits up to 500 polls of 10 ms for the download worker to end after its dialog closed.
  for (int i = 0; i < 500 && updater->WorkersRunning(); ++i) Sleep(10);
  Check(!updater->WorkersRunning(), "update-install: the download did not end");
}

void FormPictures(const std::string& dir) {
  std::error_code ec;
  // A folder named for this process under the temp folder, so two runs at once do not share files.
  // It is removed at the end, and errors from the removal are ignored.
  std::filesystem::path root = std::filesystem::temp_directory_path(ec) /
                               ("tavrune-gallery-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(root, ec);
  if (ec) {
    Fail("cannot make " + root.string() + ": " + ec.message());
    return;
  }
  SetupPictures(dir, root.generic_string());
  DialogPictures(dir, root.generic_string());
  std::filesystem::remove_all(root, ec);
}

// Aware of each monitor's DPI, as the programs' manifests make them: their
// windows then take the session's DPI instead of being scaled as pictures.
void SetDpiAwareness() {
  // Tries per-monitor awareness version 2, then version 1, then falls back to system awareness. It
  // applies to the whole process, so both paths call it before any window or rendering.
  if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) &&
      !SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) {
    SetProcessDPIAware();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Each single-option mode returns 0 when the running program answered as asked, and 1 otherwise.
  if (args.size() == 1 && args[0] == "--hide") return dashui::CloseExistingWindow() ? 0 : 1;
  if (args.size() == 1 && args[0] == "--quit") return dashui::QuitExistingWindow() ? 0 : 1;
  if (args.size() == 1 && args[0] == "--end-session") return dashui::EndRunnerSession() ? 0 : 1;
  if (args.size() == 1 && args[0] == "--wait-runner") {
    // Polls 300 times, 100 ms apart, so it gives up after about 30 seconds; --wait-window below
    // works the same way.
    for (int i = 0; i < 300; ++i) {
      if (dashui::RunnerExists()) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 1;
  }
  if (args.size() == 1 && args[0] == "--visible") {
    // Starts at the answer that fails, so the check also fails if ExistingWindow leaves the flag
    // unset; --hidden starts at true for the same reason.
    bool visible = false;
    return dashui::ExistingWindow(&visible) && visible ? 0 : 1;
  }
  if (args.size() == 1 && args[0] == "--hidden") {
    bool visible = true;
    return dashui::ExistingWindow(&visible) && !visible ? 0 : 1;
  }
  if (args.size() == 1 && args[0] == "--wait-window") {
    for (int i = 0; i < 300; ++i) {
      if (dashui::ExistingWindow(nullptr)) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 1;
  }
  // The real windows only, at the session's DPI (a second run in a session
  // set to another DPI).
  if (args.size() == 2 && args[0] == "--windows") {
    SetDpiAwareness();
    FormPictures(args[1]);
    return failures == 0 ? 0 : 1;
  }
  // Any other single argument is taken as the output folder. Any other count of arguments prints
  // the usage and exits with 2.
  if (args.size() != 1) {
    std::fprintf(stderr,
                 "usage: dashui_gallery <folder> | --windows <folder> | --hide | --quit | "
                 "--visible | --hidden | --wait-window | --wait-runner | --end-session\n");
    return 2;
  }
  SetDpiAwareness();
  return Gallery(args[0]);
}
