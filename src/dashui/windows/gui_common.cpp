/*
 * Windows drawing and window helpers. They cover a DPI lookup with a 96 fallback, 32-bit top-down
 * DIB sections whose pixels are copied to and from brand::Image with the red and blue bytes
 * swapped, icons, centred alpha-blended bitmaps, and sizing to a monitor's work area. Mailbox lets
 * any thread hand actions to a window's thread. Open binds the window, Post queues an action and
 * posts kMsgRun, and Drain runs one queued action per such message. Close stops further posts and
 * drops queued actions.
 */
#include "dashui/windows/gui_common.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdint>

#include "dashui/layout.h"

namespace tavrune::dashui::win {

int DpiOf(HWND hwnd) {
  // GetDpiForWindow yields 0 on failure, so a null window and a failed lookup both give 96.
  UINT dpi = hwnd ? GetDpiForWindow(hwnd) : 0;
  return dpi ? static_cast<int>(dpi) : 96;
}

HBITMAP MakeDibSection(HDC dc, int w, int h, void** bits) {
  if (w <= 0 || h <= 0) return nullptr;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  // A negative height makes the section top-down: the first row in memory is the top row.
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  *bits = nullptr;
  HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, bits, nullptr, 0);
  // A bitmap without bits is deleted, so callers get either a writable DIB or null.
  if (bmp && !*bits) {
    DeleteObject(bmp);
    return nullptr;
  }
  return bmp;
}

brand::Image ImageFromDib(const void* bits, int w, int h) {
  brand::Image img(w, h);
  auto* src = static_cast<const uint8_t*>(bits);
  // bits must hold w * h * 4 bytes. Bytes 0 and 2 of each pixel swap places, and alpha is set to
  // 255 whatever the DIB held.
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i + 0] = src[i + 2];
    img.pix[i + 1] = src[i + 1];
    img.pix[i + 2] = src[i + 0];
    img.pix[i + 3] = 255;
  }
  return img;
}

HBITMAP MakeDib(const brand::Image& img) {
  void* bits = nullptr;
  HBITMAP bmp = MakeDibSection(nullptr, img.width, img.height, &bits);
  if (!bmp) return nullptr;
  auto* out = static_cast<uint8_t*>(bits);
  // Same swap in reverse, with the image's alpha copied as it is.
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    out[i + 0] = img.pix[i + 2];
    out[i + 1] = img.pix[i + 1];
    out[i + 2] = img.pix[i + 0];
    out[i + 3] = img.pix[i + 3];
  }
  return bmp;
}

HICON MakeIcon(const brand::Image& img) {
  HBITMAP color = MakeDib(brand::ToStraightAlpha(img));
  if (!color) return nullptr;
  HBITMAP mask = CreateBitmap(img.width, img.height, 1, 1, nullptr);
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmColor = color;
  ii.hbmMask = mask;
  // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not it succeeded.
  HICON icon = mask ? CreateIconIndirect(&ii) : nullptr;
  DeleteObject(color);
  if (mask) DeleteObject(mask);
  return icon;
}

void DrawBitmap(HDC dc, HBITMAP bmp, int bw, int bh, RECT dst, int dpi) {
  if (!bmp) return;
  // bw and bh are the bitmap's own size. It is drawn scaled to the DPI and centred in dst: a
  // 40-pixel-wide dst and a width of 24 give a left offset of 8.
  int w = Scale(bw, dpi), h = Scale(bh, dpi);
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, bmp);
  // SaveDC and RestoreDC undo the clip, leaving the caller's clip region as it was.
  int save = SaveDC(dc);
  IntersectClipRect(dc, dst.left, dst.top, dst.right, dst.bottom);
  // AC_SRC_ALPHA blends by per-pixel alpha, which GDI treats as premultiplied.
  BLENDFUNCTION bf{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  GdiAlphaBlend(dc, dst.left + (dst.right - dst.left - w) / 2,
                dst.top + (dst.bottom - dst.top - h) / 2, w, h, mem, 0, 0, bw, bh, bf);
  RestoreDC(dc, save);
  SelectObject(mem, old);
  DeleteDC(mem);
}

RECT WorkArea(HWND hwnd) {
  MONITORINFO mi{sizeof mi};
  HMONITOR monitor = hwnd ? MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY)
                          : MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
  if (!GetMonitorInfoW(monitor, &mi)) {
    // If monitor info fails, the primary screen's full size is used.
    RECT all{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    return all;
  }
  return mi.rcWork;
}

SIZE FitWorkArea(HWND hwnd, SIZE want, SIZE needs) {
  RECT work = WorkArea(hwnd);
  LONG w = std::min<LONG>(want.cx, work.right - work.left);
  LONG h = std::min<LONG>(want.cy, work.bottom - work.top);
  // want is clamped to the work area, then raised to needs, so needs wins. With want 800x600, a
  // 1024x500 work area and needs 400x550, the result is 800x550.
  return {std::max(w, needs.cx), std::max(h, needs.cy)};
}

bool EnsureCommonControls() {
  // The static is initialised once and thread-safely, so a failure is also remembered.
  static const bool ok = [] {
    // The activation context of the program's manifest still picks the
    // version 6 library; the search never leaves the system folder.
    HMODULE lib = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib) return false;
    using InitFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
    auto init = reinterpret_cast<InitFn>(
        reinterpret_cast<void*>(GetProcAddress(lib, "InitCommonControlsEx")));
    if (!init) return false;
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES |
                                             ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
    return init(&icc) != FALSE;
  }();
  return ok;
}

void Mailbox::Open(HWND window) {
  std::lock_guard lk(mu);
  hwnd = window;
  alive = true;
}

// The check and the push share the lock, so a Close can't fall between them. After Close, Post
// returns false and the action is dropped.
bool Mailbox::Post(std::function<void()> action) {
  std::lock_guard lk(mu);
  if (!alive) return false;
  queue.push_back(std::move(action));
  PostMessageW(hwnd, kMsgRun, 0, 0);
  return true;
}

void Mailbox::Drain() {
  // One action per message: an action posted meanwhile runs after the
  // messages that were already waiting, as its own message does.
  std::function<void()> action;
  {
    std::lock_guard lk(mu);
    // A closed mailbox or an empty queue leaves nothing to run, as happens for kMsgRun messages
    // still queued after Close.
    if (!alive || queue.empty()) return;
    action = std::move(queue.front());
    queue.pop_front();
  }
  // The action runs outside the lock, so it may call Post again without deadlock.
  action();
}

bool Mailbox::Alive() {
  std::lock_guard lk(mu);
  return alive;
}

bool Mailbox::Visible() {
  std::lock_guard lk(mu);
  return alive && IsWindowVisible(hwnd);
}

void Mailbox::Close() {
  std::lock_guard lk(mu);
  alive = false;
  queue.clear();
  // Wakes any thread waiting on closed_cv.
  closed_cv.notify_all();
}

}  // namespace tavrune::dashui::win
