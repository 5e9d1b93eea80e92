// What the dashboard window and the forms share on the GUI thread: the
// mailbox that runs work posted from other threads, colour, DPI and image
// helpers, and the common controls library loaded from the system only.
// Internal to the Windows build of dashui.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "brand/brand.h"
#include "dashui/dashboard_tree.h"
#include "platform/windows/win_error.h"

namespace tavrune::dashui::win {

using platform::Narrow;
using platform::Wide;

// The message that tells a window to run its mailbox.
inline constexpr UINT kMsgRun = WM_APP + 1;

inline COLORREF Ref(Rgb c) {
  return RGB(c.r, c.g, c.b);
}

// The window's DPI; 96 without a window.
int DpiOf(HWND hwnd);

// A 32-bit top-down DIB section of w x h pixels (blue, green, red, alpha
// in memory); *bits gets its memory. nullptr when it cannot be made.
HBITMAP MakeDibSection(HDC dc, int w, int h, void** bits);
// An opaque image from the memory of such a section.
brand::Image ImageFromDib(const void* bits, int w, int h);

// A 32-bit top-down DIB section holding `img` (premultiplied stays
// premultiplied: what GdiAlphaBlend wants); nullptr for an empty image.
HBITMAP MakeDib(const brand::Image& img);
// An icon from a premultiplied image (icons take straight alpha).
HICON MakeIcon(const brand::Image& img);

// Draws a bitmap made for 96 DPI (w x h pixels) into `dst`, scaled to the
// DPI, centred and clipped to the rectangle.
void DrawBitmap(HDC dc, HBITMAP bmp, int w, int h, RECT dst, int dpi);

// The work area of the monitor that holds `hwnd` (the primary one when
// there is none), in pixels.
RECT WorkArea(HWND hwnd);

// An outer window size (pixels) that fits the work area of `hwnd`'s monitor:
// `want` cut to it, but never below `needs` (what the content cannot do
// without). A window at 150% on a small screen then still fits it.
SIZE FitWorkArea(HWND hwnd, SIZE want, SIZE needs);

// Registers the progress bar and tooltip classes. The library comes from
// the system only (the manifest's version 6 where there is one) and is
// loaded at run time, so a program that links this package imports nothing
// beyond the KnownDLLs for it. False when it cannot be loaded.
bool EnsureCommonControls();

// Work for one window's GUI thread: queued under a lock and announced with
// kMsgRun posted to the window; run in order by Drain on that thread;
// dropped once the window is gone. Holders from other threads keep it by
// shared_ptr.
struct Mailbox {
  std::mutex mu;
  std::condition_variable closed_cv;
  HWND hwnd = nullptr;
  bool alive = false;
  std::deque<std::function<void()>> queue;

  void Open(HWND window);
  bool Post(std::function<void()> action);
  // Runs the oldest action posted; call on each kMsgRun.
  void Drain();
  bool Alive();
  bool Visible();
  void Close();
  // Waits for `d` or until the window is gone; false when it is gone.
  template <class D>
  bool Sleep(D d) {
    std::unique_lock lk(mu);
    closed_cv.wait_for(lk, d, [&] { return !alive; });
    return alive;
  }
};

}  // namespace tavrune::dashui::win
