// The UI gallery (tests only): draws the dashboard with the real window code
// for every example state at 96 and 144 DPI, with the layout's wireframe
// beside it and the tray images, into one folder, and checks the layout's
// own rectangles and colours. With --check-modes it drives a running
// dashboard or runner instead: --hide, --quit, --wait-window, --visible,
// --hidden, --wait-runner and --end-session.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dashui/window.h"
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
  return failures == 0 ? 0 : 1;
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
