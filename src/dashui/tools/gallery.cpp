// The UI gallery (tests only): draws the dashboard with the real window code
// for every example state at 96 and 144 DPI, with the layout's wireframe
// beside it and the tray images, into one folder, and checks the layout's
// own rectangles and colours; then shows a form made of the standard
// controls (a page like the setup window's) and takes its picture. With --check-modes it drives a
// running dashboard or runner instead: --hide, --quit, --wait-window, --visible,
// --hidden, --wait-runner and --end-session.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dashui/form.h"
#include "dashui/window.h"
#include "dashui/windows/gui_common.h"
#include "support/dashui/fixtures.h"

namespace dashui = tavrune::dashui;
namespace brand = tavrune::brand;

namespace {

int failures = 0;

void Fail(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  ++failures;
}

bool Write(const std::string& path, const brand::Image& img) {
  auto png = brand::EncodePNG(img);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  if (!out) Fail("cannot write " + path);
  return static_cast<bool>(out);
}

void Outline(brand::Image& img, const dashui::Rect& r, brand::Color c) {
  auto put = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
    uint8_t* p = img.At(x, y);
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
  };
  for (int x = r.x; x < r.x + r.w; ++x) put(x, r.y), put(x, r.y + r.h - 1);
  for (int y = r.y; y < r.y + r.h; ++y) put(r.x, y), put(r.x + r.w - 1, y);
}

bool Near(const uint8_t* p, dashui::Rgb c) {
  return std::abs(p[0] - c.r) <= 2 && std::abs(p[1] - c.g) <= 2 && std::abs(p[2] - c.b) <= 2;
}

void Check(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

void FormPicture(const std::string& dir);

int Gallery(const std::string& dir) {
  for (const auto& f : dashui::fixtures::All()) {
    dashui::PresenterInput in;
    in.snapshot = &f.snapshot;
    in.now = dashui::fixtures::Clock();
    in.utc_offset_minutes = [](tavrune::Time) { return 0; };
    bool bundle = f.apm_bundle;
    in.apm_bundle_installed = [bundle] { return bundle; };
    in.update_tile = {f.update_tile, dashui::kColorAccent};
    dashui::ViewModel vm = dashui::Present(in);
    for (int dpi : {96, 144}) {
      dashui::Size client{dashui::Scale(764, dpi), dashui::Scale(496, dpi)};
      auto pic = dashui::RenderDashboard(vm, dpi, client, true);
      std::string name = f.name + "-" + std::to_string(dpi);
      if (!pic.ok()) {
        Fail(name + ": " + pic.error().message());
        continue;
      }
      auto& r = pic.value().rects;
      const brand::Image& img = pic.value().image;
      Check(r[dashui::kHeader].h == dashui::Scale(54, dpi), name + ": header height");
      Check(r[dashui::kStatusCard].h >= dashui::Scale(92, dpi) &&
                r[dashui::kStatusCard].h <= dashui::Scale(96, dpi),
            name + ": status card height");
      Check(r.count(dashui::kFirstTile + dashui::kFirstAPMTile) == (vm.apm_tiles_visible ? 1u : 0u),
            name + ": APM tiles");
      // The header's background and the badge's centre colour.
      const auto& h = r[dashui::kHeader];
      Check(Near(img.At(h.x + h.w / 2, h.y + 1), dashui::kColorPage), name + ": header colour");
      const auto& b = r[dashui::kStatusBadge];
      brand::Image glyph = brand::StatusGlyph(48, vm.glyph);
      const uint8_t* want = glyph.At(24, 10);
      Check(Near(img.At(b.x + b.w / 2, b.y + b.h * 10 / 48), {want[0], want[1], want[2]}),
            name + ": badge colour");
      Write(dir + "/" + name + ".png", img);
      brand::Image frame(client.w, client.h);
      for (auto& px : frame.pix) px = 255;
      for (const auto& [id, rect] : r) Outline(frame, rect, {40, 90, 200, 255});
      Write(dir + "/" + name + "-layout.png", frame);
    }
  }
  const char* names[] = {"healthy", "warning", "critical", "stopped"};
  for (int s = 0; s < 4; ++s) {
    Write(dir + "/tray-" + names[s] + ".png", brand::TrayImage(32, static_cast<brand::Status>(s)));
  }
  FormPicture(dir);
  return failures == 0 ? 0 : 1;
}

namespace form = dashui::form;

constexpr dashui::Rgb kHeader{11, 31, 51};
constexpr dashui::Rgb kPanel{255, 255, 255};
constexpr const char* kFormTitle = "Tavrune Agent Setup (gallery)";

form::Spec SetupLikeSpec() {
  using form::Kind;
  using form::Node;
  form::Spec s;
  s.title = kFormTitle;
  s.min = {640, 680};
  s.initial = {670, 730};
  s.cancel_button = 9;
  Node header{.kind = Kind::kRow, .background = kHeader, .fixed_height = 78};
  header.margins = {18, 13, 18, 12};
  header.spacing = 12;
  auto mark = brand::Mark(48);
  Node image{.kind = Kind::kImage, .background = kHeader, .min = {50, 50}};
  if (mark) image.image = *mark;
  header.children.push_back(image);
  Node titles{.kind = Kind::kColumn, .background = kHeader, .margins = {0, 4, 0, 0}, .spacing = 3};
  titles.children.push_back(Node{.kind = Kind::kLabel,
                                 .text = "Install Tavrune Agent",
                                 .foreground = dashui::Rgb{255, 255, 255},
                                 .font = form::SegoeUI(16, true)});
  titles.children.push_back(Node{.kind = Kind::kNote,
                                 .text = "Version 1.14.2 | Server monitoring",
                                 .foreground = dashui::Rgb{191, 219, 254},
                                 .font = form::SegoeUI(9),
                                 .min = {430, 22}});
  header.children.push_back(titles);
  Node scroll{.kind = Kind::kScroll, .background = dashui::kColorPage};
  scroll.margins = {16, 14, 16, 12};
  scroll.spacing = 10;
  Node scope{.kind = Kind::kColumn, .title = "Installation Scope", .background = kPanel};
  scope.margins = {12, 8, 12, 10};
  scope.spacing = 5;
  scope.align_top_left = true;
  scope.children.push_back(Node{.kind = Kind::kNote,
                                .text = "The all-users Windows service is recommended for server "
                                        "monitoring and requires administrator approval.",
                                .foreground = dashui::Rgb{83, 96, 116},
                                .font = form::SegoeUI(9),
                                .min = {560, 34}});
  scope.children.push_back(
      Node{.kind = Kind::kRadio, .id = 1, .text = "Current user - evaluation only"});
  scope.children.push_back(
      Node{.kind = Kind::kRadio, .id = 2, .text = "All users - Windows service"});
  scope.children.push_back(
      Node{.kind = Kind::kCheck, .id = 3, .text = "Create Start Menu shortcut"});
  scroll.children.push_back(scope);
  Node settings{.kind = Kind::kColumn, .title = "Connect to Tavrune", .background = kPanel};
  settings.margins = {12, 10, 12, 10};
  settings.spacing = 8;
  settings.children.push_back(Node{.kind = Kind::kLabel,
                                   .text = "Controller URL or IP address",
                                   .foreground = dashui::Rgb{15, 23, 42},
                                   .font = form::SegoeUI(9, true)});
  Node url{.kind = Kind::kEdit, .id = 4, .background = dashui::Rgb{252, 253, 255}, .min = {0, 30}};
  url.cue = "https://controller.example";
  settings.children.push_back(url);
  scroll.children.push_back(settings);
  Node progress{.kind = Kind::kColumn, .background = kPanel, .margins = {12, 10, 12, 10}};
  progress.spacing = 7;
  progress.children.push_back(Node{.kind = Kind::kLabel,
                                   .id = 5,
                                   .text = "Ready to install",
                                   .foreground = dashui::Rgb{83, 96, 116},
                                   .font = form::SegoeUI(9, true)});
  progress.children.push_back(Node{.kind = Kind::kProgress, .id = 6, .min = {0, 18}});
  Node log{.kind = Kind::kTextBox,
           .id = 7,
           .text = "[12:00:00] Setup is ready.",
           .background = dashui::Rgb{252, 253, 255},
           .font = form::Consolas(8),
           .min = {0, 70}};
  log.scroll_v = true;
  progress.children.push_back(log);
  scroll.children.push_back(progress);
  Node footer{.kind = Kind::kRow, .background = kPanel, .fixed_height = 58};
  footer.margins = {16, 10, 16, 10};
  footer.spacing = 8;
  footer.children.push_back(Node{.kind = Kind::kStretch});
  footer.children.push_back(
      Node{.kind = Kind::kButton, .id = 9, .text = "Cancel", .min = {88, 30}});
  footer.children.push_back(
      Node{.kind = Kind::kButton, .id = 8, .text = "Install", .min = {104, 30}, .enabled = false});
  s.root.children = {header, scroll, footer};
  return s;
}

// The client area of a shown window as an image.
brand::Image Capture(HWND hwnd) {
  RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  RECT rc;
  GetClientRect(hwnd, &rc);
  brand::Image img;
  HDC src = GetDC(hwnd);
  HDC mem = CreateCompatibleDC(src);
  void* bits = nullptr;
  if (HBITMAP bmp = dashui::win::MakeDibSection(mem, rc.right, rc.bottom, &bits)) {
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, rc.right, rc.bottom, src, 0, 0, SRCCOPY);
    GdiFlush();
    img = dashui::win::ImageFromDib(bits, rc.right, rc.bottom);
    SelectObject(mem, old);
    DeleteObject(bmp);
  }
  DeleteDC(mem);
  ReleaseDC(hwnd, src);
  return img;
}

void FormPicture(const std::string& dir) {
  form::Handlers h;
  h.opened = [&](form::Form& f) {
    f.SetChecked(2, true);
    f.SetChecked(3, true);
    f.SetProgress(6, 30);
    f.AppendText(7, "\n[12:00:01] Preparing install");
    f.poster()->Post([&](form::Form& g) {
      std::wstring title(kFormTitle, kFormTitle + std::char_traits<char>::length(kFormTitle));
      HWND hwnd = FindWindowW(nullptr, title.c_str());
      if (!hwnd) {
        Fail("form: no window");
      } else {
        brand::Image img = Capture(hwnd);
        Check(img.width > 100 && Near(img.At(img.width / 2, 3), kHeader), "form: header colour");
        Check(img.width > 100 && Near(img.At(5, img.height - 3), kPanel), "form: footer colour");
        Write(dir + "/form-setup-" + std::to_string(GetDpiForWindow(hwnd)) + ".png", img);
      }
      g.Close();
    });
  };
  if (auto e = form::Run(SetupLikeSpec(), h)) Fail("form: " + e.message());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--hide") return dashui::CloseExistingWindow() ? 0 : 1;
  if (args.size() == 1 && args[0] == "--quit") return dashui::QuitExistingWindow() ? 0 : 1;
  if (args.size() == 1 && args[0] == "--end-session") return dashui::EndRunnerSession() ? 0 : 1;
  if (args.size() == 1 && args[0] == "--wait-runner") {
    for (int i = 0; i < 300; ++i) {
      if (dashui::RunnerExists()) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 1;
  }
  if (args.size() == 1 && args[0] == "--visible") {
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
  if (args.size() != 1) {
    std::fprintf(stderr,
                 "usage: dashui_gallery <folder> | --hide | --quit | --visible | "
                 "--hidden | --wait-window | --wait-runner | --end-session\n");
    return 2;
  }
  return Gallery(args[0]);
}
