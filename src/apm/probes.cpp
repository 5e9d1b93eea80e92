/*
 * Implements the gateway probes: a phrase classifier for log text, a parser that sums the trace
 * exporter's counters from Prometheus text, a recursive file-size total and a size- and
 * time-bounded loopback HTTP GET through libcurl. Failures come back as zero, empty or status 0
 * results rather than errors. Each metrics line passes through SampleFields, the label filters,
 * ParseCount and AddSaturating, which DirectorySize also uses. LoopbackHTTPGet caps the body
 * through the WriteBody callback and its BodySink.
 */
#include "apm/probes.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include <curl/curl.h>

#include "base/fspath.h"
#include "base/strings.h"

namespace tavrune::apm {

LogClassification ClassifyGatewayLogChunk(std::string_view text) {
  static constexpr std::string_view kRejected[] = {"status code: 401",       "status_code=401",
                                                   "status code 401",        "http status code 401",
                                                   "code = unauthenticated", "401 unauthorized"};
  static constexpr std::string_view kExportFailed[] = {"exporting failed", "failed to export",
                                                       "dropping data", "dropped_items"};
  const std::string lower = ToLowerAscii(text);
  // Rejection phrases are tried first, so text holding both a 401 phrase and an export-failure
  // phrase is reported as rejected with both flags set. Matching is by substring, so "status code:
  // 402" hits nothing.
  for (std::string_view phrase : kRejected) {
    if (lower.find(phrase) != std::string::npos) return {true, true};
  }
  for (std::string_view phrase : kExportFailed) {
    if (lower.find(phrase) != std::string::npos) return {false, true};
  }
  return {};
}

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Splits a sample line at runs of white space, keeping blanks inside double
// quotes (label values) together with their field.
std::vector<std::string_view> SampleFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    bool quoted = false;
    // A double quote toggles `quoted`, and while quoted a blank does not end the field; `m{id="a b
    // c"} 7.9` yields the two fields `m{id="a b c"}` and `7.9`.
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
      if (quoted && line[i] == '\\' && i + 1 < line.size()) {
        i += 2;
        continue;
      }
      if (line[i] == '"') quoted = !quoted;
      ++i;
    }
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// A whole, non-negative count; nothing for text that is not a number, a
// negative value or one that is not finite. Values beyond the 64-bit range
// are clamped.
std::optional<int64_t> ParseCount(std::string_view text) {
  // strtod needs a terminated string, hence the copy; trailing text leaves `end` short and rejects
  // the value. "7.9" becomes 7 by truncation, while "NaN", "+Inf" and "-3" give nothing.
  const std::string s(text);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v) || v < 0) return std::nullopt;
  // The double literal rounds to 2^63, the first value the cast cannot hold, so 1e300 comes back
  // as the int64 maximum.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

void AddSaturating(int64_t* total, int64_t v) {
  // Both operands are non-negative here, so this test cannot overflow; the maximum plus 5 stays at
  // the maximum.
  if (*total > std::numeric_limits<int64_t>::max() - v) {
    *total = std::numeric_limits<int64_t>::max();
  } else {
    *total += v;
  }
}

}  // namespace

GatewayMetrics ParseGatewayMetrics(std::string_view text) {
  GatewayMetrics m;
  for (const std::string& raw : Split(text, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields = SampleFields(line);
    // A sample needs a name and a value; a third field, the timestamp, is ignored.
    if (fields.size() < 2) continue;
    const std::string_view sample = fields[0];
    const size_t brace = sample.find('{');
    if (brace == std::string_view::npos) continue;
    std::string_view name = sample.substr(0, brace);
    const std::string_view labels = sample.substr(brace + 1);
    if (labels.find("exporter=\"otlp_http/tavrune\"") == std::string_view::npos) continue;
    // A data_type label other than traces excludes the line; a line with no data_type label is
    // kept.
    if (labels.find("data_type=") != std::string_view::npos &&
        labels.find("data_type=\"traces\"") == std::string_view::npos) {
      continue;
    }
    // Stripping `_total` lets both spellings of a counter add into one sum: 1000 + 5 = 1005 in the
    // tests.
    if (EndsWith(name, "_total")) name.remove_suffix(6);
    std::optional<int64_t> value = ParseCount(fields[1]);
    if (!value) continue;
    if (name == "otelcol_exporter_sent_spans") {
      AddSaturating(&m.sent, *value);
      m.sent_known = true;
    } else if (name == "otelcol_exporter_send_failed_spans") {
      AddSaturating(&m.failed, *value);
      m.failed_known = true;
    } else if (name == "otelcol_exporter_enqueue_failed_spans") {
      AddSaturating(&m.dropped, *value);
      m.dropped_known = true;
    } else if (name == "otelcol_exporter_queue_size") {
      // The queue size is a gauge and is overwritten, so the last matching line wins (4 then 9
      // gives 9).
      m.queue_size = *value;
      m.queue_size_known = true;
    }
  }
  m.found = m.sent_known || m.failed_known || m.dropped_known || m.queue_size_known;
  return m;
}

int64_t DirectorySize(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overloads keep filesystem failures from throwing; a missing folder sets `ec`
  // and gives 0.
  fs::recursive_directory_iterator it(PathFromUtf8(folder),
                                      fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  int64_t total = 0;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const uintmax_t size = it->file_size(entry_ec);
    if (entry_ec) continue;
    AddSaturating(&total, static_cast<int64_t>(
                              std::min<uintmax_t>(size, std::numeric_limits<int64_t>::max())));
  }
  return total;
}

namespace {

struct BodySink {
  std::string* body;
  size_t limit;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // `room` uses min so it cannot wrap below zero once the body is full. Returning less than `n`
  // makes libcurl abort with CURLE_WRITE_ERROR: with limit 100 and a 5000-byte chunk, 100 bytes
  // are kept and 0 returned.
  const size_t room = sink->limit - std::min(sink->limit, sink->body->size());
  sink->body->append(data, std::min(n, room));
  // Stop the transfer once the limit is reached.
  return n <= room ? n : 0;
}

}  // namespace

HTTPProbeResult LoopbackHTTPGet(int port, std::string_view path, std::chrono::milliseconds timeout,
                                size_t max_body) {
  HTTPProbeResult result;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return result;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  BodySink sink{&result.body, max_body};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // NOPROXY "*" bypasses any configured proxy, and NOSIGNAL keeps libcurl from using signals for
  // its timeout.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
#endif
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  // A body cut at the limit is still a reply.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && result.body.size() >= max_body)) {
    result.status = 0;
    result.body.clear();
    return result;
  }
  result.status = static_cast<int>(code);
  return result;
}

}  // namespace tavrune::apm
