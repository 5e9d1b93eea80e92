// Counting over the Event Log function table: no system call here, so the
// logic is built and tested on every platform.
#include <cstring>

#include "platform/event_log.h"

namespace tavrune::platform {

namespace {

Error CodeError(const EvtFunctions& evt, uint32_t code) {
  std::string text = evt.error_text ? evt.error_text(code) : "";
  if (text.empty()) text = "error " + std::to_string(code);
  return Error::New(std::move(text), ErrorKind::kOs, code);
}

// Closes a handle on every way out.
class Closer {
 public:
  Closer(const EvtFunctions& evt, EvtFunctions::Handle h) : evt_(evt), h_(h) {}
  ~Closer() {
    if (h_ != nullptr && evt_.close) evt_.close(h_);
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

 private:
  const EvtFunctions& evt_;
  EvtFunctions::Handle h_;
};

// The event ID of one record, when it can be read: a 16-bit unsigned value
// in the first of the rendered values.
bool RenderEventId(const EvtFunctions& evt, EvtFunctions::Handle context,
                   EvtFunctions::Handle event, int64_t* id) {
  // Four EVT_VARIANT values of 16 bytes: value (8), count (4), type (4).
  alignas(8) unsigned char buf[64] = {};
  uint32_t used = 0;
  uint32_t properties = 0;
  if (!evt.render(context, event, sizeof buf, buf, &used, &properties) || properties < 1) {
    return false;
  }
  uint32_t type = 0;
  std::memcpy(&type, buf + 12, sizeof type);
  if (type != kEvtVarTypeUInt16) return false;
  uint16_t value = 0;
  std::memcpy(&value, buf, sizeof value);
  *id = value;
  return true;
}

struct Drained {
  int64_t count = 0;
  std::vector<int64_t> ids;
  Error error;
};

// The render context for the event IDs, made when the first record needs it
// and closed on every way out.
class RenderContext {
 public:
  explicit RenderContext(const EvtFunctions& evt) : evt_(evt) {}
  ~RenderContext() {
    if (h_ != nullptr) evt_.close(h_);
  }
  RenderContext(const RenderContext&) = delete;
  RenderContext& operator=(const RenderContext&) = delete;

  // The handle, or null with the error.
  EvtFunctions::Handle Get(Error* error) {
    if (h_ == nullptr && error_.ok()) {
      uint32_t code = 0;
      h_ = evt_.create_render_context(&code);
      if (h_ == nullptr) error_ = Wrap("create event render context", CodeError(evt_, code));
    }
    *error = error_;
    return h_;
  }

 private:
  const EvtFunctions& evt_;
  EvtFunctions::Handle h_ = nullptr;
  Error error_;
};

Drained Drain(const EvtFunctions& evt, const Context& ctx, EvtFunctions::Handle query,
              RenderContext& context, size_t allowed) {
  Drained d;
  std::vector<EvtFunctions::Handle> events(kEventBatchSize);
  for (bool first = true;; first = false) {
    if (!first) {
      if (Error err = ctx.Err()) {
        d.error = err;
        return d;
      }
    }
    uint32_t returned = 0;
    uint32_t code = 0;
    if (!evt.next(query, kEventBatchSize, events.data(), &returned, &code)) {
      if (code != kErrorNoMoreItems) d.error = Wrap("read events", CodeError(evt, code));
      return d;
    }
    if (returned > kEventBatchSize) returned = kEventBatchSize;
    Error context_error;
    EvtFunctions::Handle render_context = nullptr;
    if (returned > 0 && d.ids.size() < allowed) render_context = context.Get(&context_error);
    for (uint32_t i = 0; i < returned; ++i) {
      int64_t id = 0;
      if (render_context != nullptr && d.ids.size() < allowed &&
          RenderEventId(evt, render_context, events[i], &id)) {
        d.ids.push_back(id);
      }
      evt.close(events[i]);
    }
    if (!context_error.ok()) {
      d.error = context_error;
      return d;
    }
    d.count += returned;
  }
}

}  // namespace

EventCount CountEventsWith(const EvtFunctions& evt, const Context& ctx,
                           const EventLogQuery& query) {
  EventCount out;
  if (!evt.query || !evt.next || !evt.render || !evt.create_render_context || !evt.close) {
    out.error = Error::New("the Event Log functions are not available", ErrorKind::kUnavailable);
    return out;
  }
  // Made only once a query has records: a system whose query interface
  // works but lacks the render function is never asked for it in vain.
  RenderContext context(evt);
  for (const auto& part : query.parts) {
    uint32_t code = 0;
    EvtFunctions::Handle q = evt.query(query.channel, part.xpath,
                                       kEvtQueryChannelPath | kEvtQueryReverseDirection, &code);
    if (q == nullptr) {
      if (code == kErrorEvtChannelNotFound) return EventCount{};
      out.error = Wrap("query " + query.channel, CodeError(evt, code));
      return out;
    }
    Drained d;
    {
      Closer close_query(evt, q);
      d = Drain(evt, ctx, q, context, kMaxSampledEventIds - out.sample_ids.size());
    }
    out.sample_ids.insert(out.sample_ids.end(), d.ids.begin(), d.ids.end());
    out.count += d.count;
    if (!d.error.ok()) {
      out.error = d.error;
      return out;
    }
  }
  return out;
}

}  // namespace tavrune::platform
