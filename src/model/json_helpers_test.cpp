/*
 * Tests the JSON plumbing in json_helpers.h: Dump's handling of bad UTF-8 and indentation, Parse's
 * syntax, depth, UTF-8 and out-of-memory errors, ParseUnquoted's fixed messages, time writing and
 * reading, integer range checks, FreeForm, and ObjectReader. Most tests are tables of cases run
 * through one loop, so a new case is one more row. The out-of-memory test forks a child under an
 * address-space limit and reads back its result through a pipe.
 */
#include "model/json_helpers.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#endif

namespace tavrune::model {
namespace {

using namespace std::chrono;
using nlohmann::json;

// Builds a UTC Time from calendar fields, with nanoseconds added last; for example, At(2026, 12,
// 14, 9, 58, 8, 120000000) is 09:58:08.12 on that day.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

// A plain json writes its keys sorted, so "key…" comes before "text". Each invalid byte gets its
// own replacement, so two stray bytes give two replacements, while the valid é stays as raw bytes
// and is not escaped.
TEST(DumpTest, ReplacesInvalidUtf8InsteadOfThrowing) {
  json j;
  j["text"] = std::string("ok \xff\xfe end");
  j[std::string("key\xc3")] = "caf\xc3\xa9";  // truncated sequence in a key, valid é in a value
  EXPECT_EQ(Dump(j),
            "{\"key\xEF\xBF\xBD\":\"caf\xC3\xA9\",\"text\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\"}");
  // The ordered_json overload must replace bad bytes the same way.
  nlohmann::ordered_json o;
  o["b"] = std::string("\x80");
  EXPECT_EQ(Dump(o), "{\"b\":\"\xEF\xBF\xBD\"}");
}

TEST(DumpTest, IndentsByTheGivenWidth) {
  nlohmann::ordered_json o;
  o["a"] = 1;
  o["b"] = nlohmann::ordered_json::array();
  // An empty array stays "[]" even in indented form.
  EXPECT_EQ(Dump(o, 2), "{\n  \"a\": 1,\n  \"b\": []\n}");
}

TEST(ParseTest, ReplacesInvalidUtf8AndReportsSyntaxErrors) {
  // Under the default kReplace, a stray byte inside a string still parses and is replaced.
  Result<json> j = Parse("{\"msg\":\"bad \xC0 byte\"}");
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ((*j)["msg"], "bad \xEF\xBF\xBD byte");

  // Covers empty text, an unclosed object, a missing value, a trailing comma and a cut-off
  // literal. Each must fail with the "invalid JSON: " prefix, and no library exception text may
  // leak into the message.
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul"}) {
    Result<json> bad = Parse(text);
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_EQ(bad.error().message().rfind("invalid JSON: ", 0), 0u) << bad.error().message();
    EXPECT_EQ(bad.error().message().find("[json.exception"), std::string::npos);
  }
}

// Wraps `inner` in `depth` levels, so Nested('[', 2) is "[[1]]". With '{', each level is {"k": …},
// so every object has exactly one key.
std::string Nested(char open, size_t depth, std::string_view inner = "1") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open == '[' ? "[" : "{\"k\":";
  text += inner;
  for (size_t i = 0; i < depth; ++i) text += open == '[' ? ']' : '}';
  return text;
}

TEST(ParseTest, RefusesNestingDeeperThanTheLimit) {
  const std::string deep = "invalid JSON: nesting deeper than 64 levels";
  const struct {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", Nested('[', kMaxJsonDepth), true},
      {"objects at the limit", Nested('{', kMaxJsonDepth), true},
      {"arrays one past", Nested('[', kMaxJsonDepth + 1), false},
      {"objects one past", Nested('{', kMaxJsonDepth + 1), false},
      {"mixed one past", "{\"a\":" + Nested('[', kMaxJsonDepth) + "}", false},
      // A command's params of about 300 KB: without the limit, copying or
      // writing the parsed value recursed once per level and overflowed.
      {"150000 arrays", Nested('[', 150000), false},
      {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", true},
  };
  // Both parsers must apply the same depth limit to every case.
  for (const auto& c : cases) {
    Result<json> j = Parse(c.text);
    Result<nlohmann::ordered_json> o = ParseOrdered(c.text);
    EXPECT_EQ(j.ok(), c.ok) << c.name;
    EXPECT_EQ(o.ok(), c.ok) << c.name;
    if (c.ok) {
      // An unexpected failure has already been reported above, and dereferencing a failed Result
      // here would be wrong.
      if (!j.ok() || !o.ok()) continue;
      // What was accepted can be copied and written without trouble.
      json copy = *j;
      // FreeForm sorts keys while the ordered parse keeps text order. The two agree only because
      // every object in these cases has a single key.
      EXPECT_EQ(Dump(FreeForm(copy)), Dump(*o)) << c.name;
    } else {
      // The message must be exact, and its cause must match ErrJsonTooDeep through Is().
      EXPECT_EQ(j.error().message(), deep) << c.name;
      EXPECT_TRUE(Is(j.error(), ErrJsonTooDeep())) << c.name;
      EXPECT_EQ(o.error().message(), deep) << c.name;
    }
  }
}

TEST(ParseTest, RefusesInvalidUtf8WhenAsked) {
  // With kRefuse, a stray byte fails while a valid two-byte sequence still parses.
  EXPECT_FALSE(Parse("[\"\xC0\"]", InvalidUtf8::kRefuse).ok());
  EXPECT_TRUE(Parse("[\"\xC3\xA9\"]", InvalidUtf8::kRefuse).ok());
}

TEST(ParseTest, UnquotedFailuresNeverQuoteTheText) {
  EXPECT_TRUE(ParseUnquoted(R"({"key":"tvi_secret"})").ok());
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"key":"tvi_secret)", "malformed JSON"},
      {"{\"key\":\"tvi_secret\xC0\"}", "malformed JSON"},
      {std::string(65, '[') + std::string(65, ']'), "JSON nesting is too deep"},
  };
  // Every failure is one of two fixed texts, with no byte of the input in it. The 65 brackets are
  // one level past kMaxJsonDepth.
  for (const auto& c : cases) {
    Result<nlohmann::json> j = ParseUnquoted(c.text);
    ASSERT_FALSE(j.ok()) << c.text;
    EXPECT_EQ(j.error().message(), c.want) << c.text;
  }
}

TEST(TimeTest, WritesUtcWithTrimmedFractionAndZeroTime) {
  // An empty value writes the zero time. Whole seconds get no fraction, 120000000 ns is trimmed to
  // ".12", and 1 ns needs all nine digits.
  EXPECT_EQ(TimeText(std::nullopt), "0001-01-01T00:00:00Z");
  EXPECT_EQ(TimeText(At(2026, 12, 14, 9, 58, 8)), "2026-12-14T09:58:08Z");
  EXPECT_EQ(TimeText(At(2026, 12, 14, 9, 58, 8, 120000000)), "2026-12-14T09:58:08.12Z");
  EXPECT_EQ(TimeText(At(2026, 12, 14, 9, 58, 8, 1)), "2026-12-14T09:58:08.000000001Z");
  EXPECT_TRUE(TimeOrNull(std::nullopt).is_null());
}

TEST(TimeTest, DecodesTable) {
  struct Case {
    json in;
    bool ok;
    OptionalTime want;
  };
  // An offset time is converted to UTC, so 11:58+02:00 is 09:58Z. Only the exact zero time reads
  // as empty: one second after it is clamped to the earliest Time like any other early date. A bad
  // month, a space separator, an empty string and a number are all errors.
  const Case cases[] = {
      {nullptr, true, std::nullopt},
      {"0001-01-01T00:00:00Z", true, std::nullopt},
      {"2026-12-14T09:58:08.5Z", true, At(2026, 12, 14, 9, 58, 8, 500000000)},
      {"2026-12-14T11:58:08+02:00", true, At(2026, 12, 14, 9, 58, 8)},
      {"9999-12-31T23:59:59Z", true, At(2262, 1, 1, 0, 0, 0)},  // clamped: far future
      {"1600-01-01T00:00:00Z", true, At(1678, 1, 1, 0, 0, 0)},  // clamped: far past
      {"0001-01-01T00:00:01Z", true, At(1678, 1, 1, 0, 0, 0)},
      {"2026-13-01T00:00:00Z", false, std::nullopt},
      {"0001-01-01 00:00:00", false, std::nullopt},
      {"yesterday", false, std::nullopt},
      {"", false, std::nullopt},
      {12345, false, std::nullopt},
  };
  for (const Case& c : cases) {
    OptionalTime got;
    Error err = DecodeValue(c.in, &got);
    // The message is printed on mismatch so that a wrongly refused case shows why.
    EXPECT_EQ(err.ok(), c.ok) << c.in.dump() << ": " << err.message();
    // The decoded value is compared only for accepted cases.
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in.dump();
    }
  }
}

TEST(DecodeValueTest, IntegersCheckTypeAndRange) {
  struct Case {
    json in;
    const char* want_error;  // "" for success
  };
  // 2147483648 is one past the int32 maximum. 1.5 is refused because it has a fraction, and
  // strings and booleans are refused by type, not converted.
  const Case int32_cases[] = {
      {5, ""},
      {-7, ""},
      {2147483648LL, "number 2147483648 out of range"},
      {1.5, "expected an integer, got number 1.5"},
      {"5", "expected an integer, got string"},
      {true, "expected an integer, got boolean"},
  };
  for (const Case& c : int32_cases) {
    int32_t v = 0;
    EXPECT_EQ(DecodeValue(c.in, &v).message(), c.want_error) << c.in.dump();
  }
  // Unsigned targets refuse negatives and values past their width: 4294967296 is 2^32.
  uint32_t u32 = 0;
  EXPECT_EQ(DecodeValue(json(-1), &u32).message(), "number -1 out of range");
  EXPECT_EQ(DecodeValue(json(4294967296ULL), &u32).message(), "number 4294967296 out of range");
  int64_t i64 = 0;
  // An int64 refuses the largest uint64, which a uint64 then accepts unchanged.
  EXPECT_EQ(DecodeValue(json(std::numeric_limits<uint64_t>::max()), &i64).message(),
            "number 18446744073709551615 out of range");
  uint64_t u64 = 0;
  EXPECT_TRUE(DecodeValue(json(std::numeric_limits<uint64_t>::max()), &u64).ok());
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  int64_t untouched = 9;
  // Null leaves the target as it was (9 here), not zeroed.
  EXPECT_TRUE(DecodeValue(json(nullptr), &untouched).ok());
  EXPECT_EQ(untouched, 9);
  double d = 0;
  // An integer JSON number is accepted into a double.
  EXPECT_TRUE(DecodeValue(json(3), &d).ok());
  EXPECT_EQ(d, 3.0);
}

TEST(FreeFormTest, SortsKeysAndWritesNonFiniteNumbersAsZero) {
  json data;
  data["z_pct"] = std::nan("");
  data["a_ps"] = std::numeric_limits<double>::infinity();
  data["m"] = json::array({1.5, -std::numeric_limits<double>::infinity(), "x", nullptr});
  data["nested"] = {{"b", 1}, {"a", false}};
  // NaN and both infinities become 0.0. Keys are sorted at every level, including inside "nested",
  // while array order and nulls are kept.
  EXPECT_EQ(Dump(FreeForm(data)),
            R"({"a_ps":0.0,"m":[1.5,0.0,"x",null],"nested":{"a":false,"b":1},"z_pct":0.0})");
  EXPECT_TRUE(IsEmptyValue(json()));
  EXPECT_TRUE(IsEmptyValue(json::object()));
  EXPECT_FALSE(IsEmptyValue(json{{"a", 1}}));
}

TEST(ObjectReaderTest, ReportsTheKeyOfAWrongType) {
  json j = json::parse(R"({"name":"x","count":"three","extra":[1,2]})");
  std::string name;
  int64_t count = 0;
  ObjectReader r(j);
  r.Read("name", &name);
  // The "missing" read comes after the error, so this checks that a read after an error is a
  // no-op.
  r.Read("count", &count);
  r.Read("missing", &count);
  EXPECT_EQ(name, "x");
  EXPECT_EQ(r.error().message(), "field \"count\": expected an integer, got string");
  // Has() answers from the object and is not affected by the recorded error.
  EXPECT_TRUE(r.Has("extra"));
  EXPECT_FALSE(r.Has("missing"));

  // The constructor itself records the error for a non-object, while null is accepted as an empty
  // object.
  ObjectReader arr(json::array());
  EXPECT_EQ(arr.error().message(), "expected an object, got array");
  ObjectReader null_reader(json(nullptr));
  EXPECT_TRUE(null_reader.error().ok());
}

// Memory that runs out while a value is built is named as such: the text
// may be perfectly valid, and "invalid JSON: std::bad_alloc" sent readers
// looking at the text. Run in a child process under an address-space limit
// (not under the sanitizers, whose runtimes reserve address space of their
// own and stop the process instead of failing the allocation).
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(ParseTest, RunningOutOfMemoryIsNamedAsSuch) {
  // About 64 MiB of text (67108868 bytes, counting the brackets and quotes) is built before the
  // fork, so the child's limit already counts it.
  const std::string text = "[\"" + std::string(64u << 20, 'a') + "\"]";
  // Carries the child's result text to the parent, since the child's own assertions would not
  // reach this test.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // Room for what is mapped now and 16 MiB more, not for a copy of the text.
    unsigned long pages = 0;
    // The first field of statm is the total mapped size in pages.
    std::ifstream("/proc/self/statm") >> pages;
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // For example, 10000 pages of 4096 bytes plus 16 MiB is about 57 MB, which leaves no room for
    // the parser's 64 MiB copy of the string.
    limit.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (16u << 20);
    setrlimit(RLIMIT_AS, &limit);
    Result<json> parsed = Parse(text);
    std::string out = parsed.ok() ? "parsed" : parsed.error().message();
    // Adding a marker when the cause matches lets one string comparison check both the message and
    // the cause.
    if (!parsed.ok() && Is(parsed.error(), ErrOutOfMemory())) out += " [cause: out of memory]";
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  // The write end must be closed here too, or read() never sees end of file.
  close(fds[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which comes when the child exits.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaps the child so that it does not stay behind as a zombie.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(got, "out of memory while parsing a JSON text of " + std::to_string(text.size()) +
                     " bytes [cause: out of memory]");
}
#endif

}  // namespace
}  // namespace tavrune::model
