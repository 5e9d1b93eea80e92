// The Event Log counting over a stand-in for wevtapi.dll: a query yields a
// list of records, each with an event ID or none.
#include "platform/event_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrune::platform {
namespace {

// Stands in for wevtapi.dll: every handle it gives out is a heap object or the address of
// render_context_, and open_ tracks each one so a test can check that each was closed exactly
// once.
class FakeWevtapi {
 public:
  struct Record {
    std::optional<uint16_t> id;  // none: the ID cannot be read
  };
  // XPath -> records, newest first; a missing XPath fails with `query_error`.
  std::map<std::string, std::vector<Record>> results;
  uint32_t query_error = 5;  // access denied
  uint32_t context_error = 0;
  // Fail EvtNext with this code after this many calls of one query.
  std::optional<std::pair<int, uint32_t>> next_failure;
  // Runs after each batch that EvtNext returns; the cancellation test uses it to cancel the
  // context while a query is still open.
  std::function<void()> after_batch;

  std::vector<std::string> queries;
  std::vector<uint32_t> flags;
  int rendered = 0;

  EvtFunctions Functions() {
    EvtFunctions f;
    f.query = [this](const std::string& channel, const std::string& xpath, uint32_t fl,
                     uint32_t* error) -> EvtFunctions::Handle {
      queries.push_back(channel + " " + xpath);
      flags.push_back(fl);
      auto it = results.find(xpath);
      if (it == results.end()) {
        *error = query_error;
        return nullptr;
      }
      // Points into the `results` map, so the map must not change while this query's handle is
      // open.
      auto* q = new QueryState{&it->second, 0, 0};
      Open(q);
      return q;
    };
    f.next = [this](EvtFunctions::Handle h, uint32_t count, EvtFunctions::Handle* events,
                    uint32_t* returned, uint32_t* error) {
      auto* q = static_cast<QueryState*>(h);
      // Drain always asks for a full kEventBatchSize batch.
      EXPECT_EQ(count, 128u);
      ++q->calls;
      // With {2, 6}, calls 1 and 2 return 128 records each and call 3 fails, so 256 records are
      // counted before the error.
      if (next_failure && q->calls > next_failure->first) {
        *error = next_failure->second;
        return false;
      }
      // The end of the records is reported as kErrorNoMoreItems, which Drain takes as the end of
      // the query, not as a failure.
      if (q->position >= q->records->size()) {
        *error = kErrorNoMoreItems;
        return false;
      }
      uint32_t n = 0;
      while (n < count && q->position < q->records->size()) {
        auto* e = new EventState{(*q->records)[q->position++]};
        Open(e);
        events[n++] = e;
      }
      *returned = n;
      if (after_batch) after_batch();
      return true;
    };
    f.create_render_context = [this](uint32_t* error) -> EvtFunctions::Handle {
      if (context_error != 0) {
        *error = context_error;
        return nullptr;
      }
      // The context handle is the address of an int member, so close can tell it apart from the
      // heap handles and never deletes it.
      Open(&render_context_);
      return &render_context_;
    };
    f.render = [this](EvtFunctions::Handle context, EvtFunctions::Handle event, uint32_t size,
                      void* buffer, uint32_t* used, uint32_t* properties) {
      EXPECT_EQ(context, &render_context_);
      EXPECT_EQ(size, 64u);
      ++rendered;
      const Record& r = static_cast<EventState*>(event)->record;
      // Builds one 16-byte EVT_VARIANT with the value at offset 0 and the type at offset 12, where
      // RenderEventId reads them; a record without an ID gets type 0, so it is counted but not
      // sampled.
      unsigned char variant[16] = {};
      uint32_t type = r.id ? kEvtVarTypeUInt16 : 0;  // 0: a null value
      uint16_t value = r.id.value_or(0);
      std::memcpy(variant, &value, sizeof value);
      std::memcpy(variant + 12, &type, sizeof type);
      std::memcpy(buffer, variant, sizeof variant);
      *used = 16;
      *properties = 1;
      return true;
    };
    f.close = [this](EvtFunctions::Handle h) {
      // erase returns 0 for a handle that was never opened or was already closed, which fails the
      // expectation.
      EXPECT_EQ(open_.erase(h), 1u) << "closed twice or never opened";
      if (h == &render_context_) return;
      // Only event handles are in events_; any other handle that is not the render context is a
      // QueryState.
      if (events_.erase(h) != 0) {
        delete static_cast<EventState*>(h);
      } else {
        delete static_cast<QueryState*>(h);
      }
    };
    f.error_text = [](uint32_t code) { return "system error " + std::to_string(code); };
    return f;
  }

  size_t OpenHandles() const { return open_.size(); }

 private:
  struct QueryState {
    const std::vector<Record>* records;
    size_t position;
    int calls;
  };
  struct EventState {
    Record record;
  };
  void Open(QueryState* q) { open_.insert(q); }
  void Open(EventState* e) {
    open_.insert(e);
    events_.insert(e);
  }
  void Open(int* c) { open_.insert(c); }

  int render_context_ = 0;
  std::set<void*> open_;
  std::set<void*> events_;
};

// Channel "System", level 2, and one part per XPath that selects no particular IDs.
EventLogQuery Query(std::vector<std::string> xpaths) {
  EventLogQuery q;
  q.channel = "System";
  q.level = 2;
  for (auto& x : xpaths) q.parts.push_back({std::move(x), {}});
  return q;
}

std::vector<FakeWevtapi::Record> Records(size_t n, std::optional<uint16_t> id) {
  return std::vector<FakeWevtapi::Record>(n, FakeWevtapi::Record{id});
}

// The 1000 records come in 8 batches (7 of 128 and one of 104); rendering stops once 50 IDs are
// held, and flags 513 is 0x1 | 0x200.
TEST(CountEventsWithTest, ThousandRecordsGiveFiftyIds) {
  FakeWevtapi api;
  api.results["all"] = Records(1000, 7036);
  EventCount c = CountEventsWith(api.Functions(), Context::Background(), Query({"all"}));
  EXPECT_TRUE(c.error.ok()) << c.error.message();
  EXPECT_EQ(c.count, 1000);
  EXPECT_EQ(c.sample_ids, std::vector<int64_t>(50, 7036));
  EXPECT_EQ(api.rendered, 50);  // the rest are only counted
  EXPECT_EQ(api.OpenHandles(), 0u);
  EXPECT_EQ(api.queries, (std::vector<std::string>{"System all"}));
  EXPECT_EQ(api.flags, (std::vector<uint32_t>{513}));
}

// Part "a" has 31 records with the unreadable one first, so its 30 readable IDs leave 50 - 30 = 20
// for "b"; the count is 31 + 40 = 71.
TEST(CountEventsWithTest, XPathsAddUpAndShareTheFiftyIds) {
  FakeWevtapi api;
  std::vector<FakeWevtapi::Record> first = Records(30, 41);
  first.insert(first.begin(), FakeWevtapi::Record{std::nullopt});  // unreadable ID
  api.results["a"] = first;
  api.results["b"] = Records(40, 6008);
  EventCount c = CountEventsWith(api.Functions(), Context::Background(), Query({"a", "b"}));
  EXPECT_TRUE(c.error.ok());
  EXPECT_EQ(c.count, 71);
  std::vector<int64_t> want(30, 41);
  want.insert(want.end(), 20, 6008);
  EXPECT_EQ(c.sample_ids, want);
  EXPECT_EQ(api.OpenHandles(), 0u);
}

// "a" is read (10 records), then "b" fails with channel-not-found, and CountEventsWith returns an
// empty EventCount, so those 10 are dropped as well.
TEST(CountEventsWithTest, MissingChannelCountsNothing) {
  FakeWevtapi api;
  api.results["a"] = Records(10, 1);
  api.query_error = kErrorEvtChannelNotFound;
  EventCount c = CountEventsWith(api.Functions(), Context::Background(), Query({"a", "b"}));
  EXPECT_TRUE(c.error.ok());
  EXPECT_EQ(c.count, 0);
  EXPECT_TRUE(c.sample_ids.empty());
  EXPECT_EQ(api.OpenHandles(), 0u);
}

TEST(CountEventsWithTest, FailuresKeepWhatWasRead) {
  {
    FakeWevtapi api;
    api.results["a"] = Records(10, 1);
    EventCount c = CountEventsWith(api.Functions(), Context::Background(), Query({"a", "b"}));
    // The error code is wrapped with the channel name; the 10 records of "a" are kept.
    EXPECT_EQ(c.error.message(), "query System: system error 5");
    EXPECT_EQ(c.count, 10);
    EXPECT_EQ(c.sample_ids.size(), 10u);
    EXPECT_EQ(api.OpenHandles(), 0u);
  }
  {
    FakeWevtapi api;
    api.results["a"] = Records(300, 1);
    api.next_failure = std::make_pair(2, 6u);
    EventCount c = CountEventsWith(api.Functions(), Context::Background(), Query({"a"}));
    EXPECT_EQ(c.error.message(), "read events: system error 6");
    EXPECT_EQ(c.count, 256);
    EXPECT_EQ(c.sample_ids.size(), 50u);
    EXPECT_EQ(api.OpenHandles(), 0u);
  }
  {
    FakeWevtapi api;
    api.results["a"] = Records(3, 1);
    api.results["empty"] = {};
    // The batch of 3 asks for the context and fails, so it is left out of the count, giving 0,
    // though its event handles are still closed.
    api.context_error = 8;
    // Made only when a record needs it: an empty result never asks for it.
    EventCount empty = CountEventsWith(api.Functions(), Context::Background(), Query({"empty"}));
    EXPECT_TRUE(empty.error.ok());
    EventCount c = CountEventsWith(api.Functions(), Context::Background(), Query({"a"}));
    EXPECT_EQ(c.error.message(), "create event render context: system error 8");
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(api.OpenHandles(), 0u);
  }
  {
    // Every function in a default EvtFunctions is empty, so CountEventsWith refuses before it
    // makes any call.
    EvtFunctions none;
    EventCount c = CountEventsWith(none, Context::Background(), Query({"a"}));
    EXPECT_TRUE(IsKind(c.error, ErrorKind::kUnavailable));
  }
}

// The first batch of 128 cancels the context; Drain checks it before asking for a second batch, so
// the count stops at 128 and "b" is never queried.
TEST(CountEventsWithTest, TheContextIsTestedBetweenBatches) {
  FakeWevtapi api;
  api.results["a"] = Records(1000, 1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  api.after_batch = cancel;
  EventCount c = CountEventsWith(api.Functions(), ctx, Query({"a", "b"}));
  EXPECT_EQ(c.error.message(), ctx.Err().message());
  EXPECT_EQ(c.count, 128);  // one batch past the end of the time limit
  EXPECT_EQ(api.queries.size(), 1u);
  EXPECT_EQ(api.OpenHandles(), 0u);
}

}  // namespace
}  // namespace tavrune::platform
