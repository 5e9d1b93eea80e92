// Counting recent event-log records of one channel and level.
//
// Windows runs XPath queries through the Event Log interface of wevtapi.dll
// (EvtQuery, EvtNext, EvtRender, EvtCreateRenderContext, EvtClose), bound by
// name at run time from the system folder, newest records first, and reads
// the event IDs of the first 50. Linux counts journald entries (libsystemd,
// bound at run time) by priority within the look-back window; the journal
// has no event IDs, so no IDs are sampled and a query for given IDs counts 0.
// Channels on Linux: "System" is the kernel, journald's own and the audit
// transports and the service manager (process 1); "Application" every other
// entry; any other name the entries whose syslog identifier it is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrune::platform {

// At most this many event IDs are sampled per query.
inline constexpr size_t kMaxSampledEventIds = 50;
// Records are fetched this many at a time.
inline constexpr uint32_t kEventBatchSize = 128;

// One count: a channel and level, and the XPath texts (each with the event
// IDs it selects, none for all) whose counts add up.
struct EventLogQuery {
  struct Part {
    std::string xpath;
    std::vector<int64_t> ids;
  };
  std::string channel;
  int level = 0;            // 1 critical, 2 error, 3 warning, 4 information, 5 verbose
  int64_t lookback_ms = 0;  // the window that the XPath texts also carry
  std::vector<Part> parts;
};

struct EventCount {
  int64_t count = 0;
  std::vector<int64_t> sample_ids;  // newest first within each part, parts in order
  // The failure, with the count and IDs gathered before it.
  Error error;
};

// Counts on this host. The context is tested between batches of records, so
// a count overruns its time limit by one batch at most.
EventCount CountEvents(const Context& ctx, const EventLogQuery& query);

// ---- The Windows counting over a table of the Event Log functions ----
//
// Plain logic over the table, so tests can stand in for wevtapi.dll on every
// build. Handles are opaque; every function reports failure with a Windows
// error code.
struct EvtFunctions {
  using Handle = void*;
  // EvtQuery(local computer, channel as a channel path, xpath, flags).
  std::function<Handle(const std::string& channel, const std::string& xpath, uint32_t flags,
                       uint32_t* error)>
      query;
  // EvtNext(query, count, events, INFINITE, 0, returned).
  std::function<bool(Handle query, uint32_t count, Handle* events, uint32_t* returned,
                     uint32_t* error)>
      next;
  // EvtCreateRenderContext for the one value path "Event/System/EventID".
  std::function<Handle(uint32_t* error)> create_render_context;
  // EvtRender(context, event, EvtRenderEventValues, size, buffer, used, properties).
  std::function<bool(Handle context, Handle event, uint32_t size, void* buffer, uint32_t* used,
                     uint32_t* properties)>
      render;
  std::function<void(Handle)> close;
  // The system's text for an error code.
  std::function<std::string(uint32_t code)> error_text;
};

inline constexpr uint32_t kEvtQueryChannelPath = 0x1;
inline constexpr uint32_t kEvtQueryReverseDirection = 0x200;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorEvtChannelNotFound = 15007;
inline constexpr uint16_t kEvtVarTypeUInt16 = 6;

EventCount CountEventsWith(const EvtFunctions& evt, const Context& ctx, const EventLogQuery& query);

}  // namespace tavrune::platform
