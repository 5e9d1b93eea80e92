/*
 * Counts events in the Windows event log through wevtapi.dll, which is loaded once and only from
 * the system folder. The loader binds five entry points and wraps them as EvtFunctions callbacks
 * that take UTF-8 strings and report error codes through out-parameters. CountEventsWith does the
 * counting against those callbacks. A load failure is cached and returned for every later count.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <winevt.h>

#include "platform/event_log.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

namespace {

using EvtQueryFn = decltype(&EvtQuery);
using EvtNextFn = decltype(&EvtNext);
using EvtRenderFn = decltype(&EvtRender);
using EvtCreateRenderContextFn = decltype(&EvtCreateRenderContext);
using EvtCloseFn = decltype(&EvtClose);

template <typename F>
F Bind(HMODULE module, const char* name) {
  // Goes through a generic function pointer to convert the FARPROC into the typed pointer.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Holds either a load error or filled callbacks; the callbacks are used only when the error is ok.
struct Wevtapi {
  Error load_error;
  EvtFunctions functions;
};

const Wevtapi& LoadWevtapi() {
  // Function-local static, so the loading runs once, even with concurrent first calls.
  static const Wevtapi api = [] {
    Wevtapi w;
    // From the system folder only, never from the program's or the current folder.
    HMODULE module = LoadLibraryExW(L"wevtapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
      w.load_error = WinError("load wevtapi.dll", GetLastError());
      return w;
    }
    auto query = Bind<EvtQueryFn>(module, "EvtQuery");
    auto next = Bind<EvtNextFn>(module, "EvtNext");
    auto render = Bind<EvtRenderFn>(module, "EvtRender");
    auto create = Bind<EvtCreateRenderContextFn>(module, "EvtCreateRenderContext");
    auto close = Bind<EvtCloseFn>(module, "EvtClose");
    // A missing EvtQuery is reported with the system's error; the other functions missing gives an
    // unavailable error.
    if (query == nullptr) {
      w.load_error = WinError("find EvtQuery in wevtapi.dll", GetLastError());
      return w;
    }
    if (next == nullptr || render == nullptr || create == nullptr || close == nullptr) {
      w.load_error =
          Error::New("wevtapi.dll lacks the event query functions", ErrorKind::kUnavailable);
      return w;
    }
    EvtFunctions& f = w.functions;
    f.query = [query](const std::string& channel, const std::string& xpath, uint32_t flags,
                      uint32_t* error) -> EvtFunctions::Handle {
      std::wstring c = Wide(channel);
      std::wstring x = Wide(xpath);
      // Uses the local session, with channel and query converted to wide strings.
      EVT_HANDLE h = query(nullptr, c.c_str(), x.c_str(), flags);
      if (h == nullptr) *error = GetLastError();
      return h;
    };
    f.next = [next](EvtFunctions::Handle q, uint32_t count, EvtFunctions::Handle* events,
                    uint32_t* returned, uint32_t* error) {
      DWORD got = 0;
      // Waits without a time limit for the next batch of events.
      BOOL ok = next(q, count, reinterpret_cast<EVT_HANDLE*>(events), INFINITE, 0, &got);
      if (!ok) {
        *error = GetLastError();
        return false;
      }
      *returned = got;
      return true;
    };
    f.create_render_context = [create](uint32_t* error) -> EvtFunctions::Handle {
      // The render context selects only the event id from each event.
      LPCWSTR paths[] = {L"Event/System/EventID"};
      EVT_HANDLE h = create(1, paths, EvtRenderContextValues);
      if (h == nullptr) *error = GetLastError();
      return h;
    };
    f.render = [render](EvtFunctions::Handle context, EvtFunctions::Handle event, uint32_t size,
                        void* buffer, uint32_t* used, uint32_t* properties) {
      DWORD u = 0, p = 0;
      // Used and property counts are passed back even on failure, so a caller can resize the
      // buffer and retry.
      BOOL ok = render(context, event, EvtRenderEventValues, size, buffer, &u, &p);
      *used = u;
      *properties = p;
      return ok != FALSE;
    };
    f.close = [close](EvtFunctions::Handle h) { close(h); };
    f.error_text = [](uint32_t code) { return WinErrorText(code); };
    return w;
  }();
  return api;
}

}  // namespace

// Returns the cached load error without querying when wevtapi could not be loaded.
EventCount CountEvents(const Context& ctx, const EventLogQuery& query) {
  const Wevtapi& api = LoadWevtapi();
  if (!api.load_error.ok()) {
    EventCount out;
    out.error = api.load_error;
    return out;
  }
  return CountEventsWith(api.functions, ctx, query);
}

}  // namespace tavrune::platform
