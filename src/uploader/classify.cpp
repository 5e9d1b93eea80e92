// The pieces of the outcome classification that need no controller: the
// error body of a failed post, Retry-After values, the fallback delay and the
// batch check before sending.
#include <array>
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "model/json_helpers.h"
#include "uploader/uploader.h"

namespace tavrune::uploader {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// --- HTTP dates ---

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// A cursor over the text of one date form.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& words, int* index) {
    for (size_t i = 0; i < N; ++i) {
      if (s_.substr(pos_, words[i].size()) == words[i]) {
        pos_ += words[i].size();
        if (index != nullptr) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Exactly n decimal digits.
  bool Digits(int n, int* out) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_]))) return false;
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    *out = v;
    return true;
  }
  // A day of the month padded with a space or written with two digits.
  bool SpaceDay(int* out) {
    if (pos_ < s_.size() && s_[pos_] == ' ') {
      ++pos_;
      return Digits(1, out);
    }
    return Digits(2, out);
  }
  // A zone abbreviation (upper-case letters); read as UTC.
  bool Zone() {
    size_t n = 0;
    while (pos_ + n < s_.size() && s_[pos_ + n] >= 'A' && s_[pos_ + n] <= 'Z') ++n;
    if (n < 3) return false;
    pos_ += n;
    return true;
  }
  bool Clock(int* h, int* m, int* sec) {
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, sec);
  }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// In whole seconds: years 0000 to 9999 fit, which the nanosecond clock does
// not hold (it ends in 2262).
std::optional<std::chrono::sys_seconds> MakeDate(int y, int month_index, int d, int h, int m,
                                                 int s) {
  using namespace std::chrono;
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(month_index + 1)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return sys_seconds(sys_days(ymd)) + hours(h) + minutes(m) + seconds(s);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::chrono::sys_seconds> ParseImfFixdate(std::string_view v) {
  DateScanner sc(v);
  int mon = 0, d = 0, y = 0, h = 0, m = 0, s = 0;
  if (!sc.OneOf(kShortDays, nullptr) || !sc.Literal(", ") || !sc.Digits(2, &d) ||
      !sc.Literal(" ") || !sc.OneOf(kMonths, &mon) || !sc.Literal(" ") || !sc.Digits(4, &y) ||
      !sc.Literal(" ") || !sc.Clock(&h, &m, &s) || !sc.Literal(" GMT") || !sc.AtEnd()) {
    return std::nullopt;
  }
  return MakeDate(y, mon, d, h, m, s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::chrono::sys_seconds> ParseRfc850(std::string_view v) {
  DateScanner sc(v);
  int mon = 0, d = 0, yy = 0, h = 0, m = 0, s = 0;
  if (!sc.OneOf(kLongDays, nullptr) || !sc.Literal(", ") || !sc.Digits(2, &d) || !sc.Literal("-") ||
      !sc.OneOf(kMonths, &mon) || !sc.Literal("-") || !sc.Digits(2, &yy) || !sc.Literal(" ") ||
      !sc.Clock(&h, &m, &s) || !sc.Literal(" ") || !sc.Zone() || !sc.AtEnd()) {
    return std::nullopt;
  }
  // Two-digit years: 69-99 are 1969-1999, 00-68 are 2000-2068.
  const int y = yy >= 69 ? 1900 + yy : 2000 + yy;
  return MakeDate(y, mon, d, h, m, s);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::chrono::sys_seconds> ParseAsctime(std::string_view v) {
  DateScanner sc(v);
  int mon = 0, d = 0, y = 0, h = 0, m = 0, s = 0;
  if (!sc.OneOf(kShortDays, nullptr) || !sc.Literal(" ") || !sc.OneOf(kMonths, &mon) ||
      !sc.Literal(" ") || !sc.SpaceDay(&d) || !sc.Literal(" ") || !sc.Clock(&h, &m, &s) ||
      !sc.Literal(" ") || !sc.Digits(4, &y) || !sc.AtEnd()) {
    return std::nullopt;
  }
  return MakeDate(y, mon, d, h, m, s);
}

// An HTTP date in any of the three forms HTTP allows, tried in this order.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view v) {
  std::optional<std::chrono::sys_seconds> date = ParseImfFixdate(v);
  if (!date) date = ParseRfc850(v);
  if (!date) date = ParseAsctime(v);
  return date;
}

nanoseconds ClampRetry(nanoseconds d) {
  if (d < kMinRetryDelay) return kMinRetryDelay;
  if (d > kMaxRetryDelay) return kMaxRetryDelay;
  return d;
}

std::string NormalizedText(std::string_view s) {
  return ToLowerAscii(TrimSpace(s));
}

// A JSON member as text: true and the text for a string, false otherwise.
bool StringMember(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<nanoseconds> ParseRetryAfter(std::string_view value, Time now,
                                           std::string_view reply_date) {
  const std::string_view v = TrimSpace(value);
  if (v.empty()) return std::nullopt;
  bool all_digits = true;
  for (char c : v) {
    if (c < '0' || c > '9') {
      all_digits = false;
      break;
    }
  }
  if (all_digits) {
    constexpr uint64_t kMaxSeconds = 86400;
    uint64_t n = 0;
    bool over = false;
    for (char c : v) {
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        over = true;
        break;
      }
      n = n * 10 + digit;
    }
    if (over || n > kMaxSeconds) n = kMaxSeconds;
    if (n == 0) n = 1;
    return seconds(static_cast<int64_t>(n));
  }
  const std::optional<std::chrono::sys_seconds> date = ParseHttpDate(v);
  if (!date) return std::nullopt;
  // The date is on the controller's clock: read against the reply's own Date
  // when it has one, so that a host clock hours off does not stretch or
  // shrink the wait.
  if (const std::optional<std::chrono::sys_seconds> sent = ParseHttpDate(TrimSpace(reply_date))) {
    // Whole seconds both: clamped before the nanosecond span, which years
    // apart would overflow.
    const seconds whole = *date - *sent;
    if (whole > kMaxRetryDelay) return kMaxRetryDelay;
    if (whole < kMinRetryDelay) return kMinRetryDelay;
    return whole;
  }
  // A date more than a day away clamps without converting it to the
  // nanosecond clock, where it may not fit.
  const seconds whole = *date - std::chrono::floor<seconds>(now);
  if (whole > kMaxRetryDelay + seconds(1)) return kMaxRetryDelay;
  if (whole < -kMaxRetryDelay) return kMinRetryDelay;
  return ClampRetry(Time(*date) - now);
}

nanoseconds FallbackRetryDelay(const spool::Record& record) {
  nanoseconds base = seconds(2);
  for (int64_t i = 0; i < record.attempts; ++i) {
    if (base > seconds(150)) {
      base = seconds(300);
      break;
    }
    base *= 2;
  }
  // 64-bit FNV-1a over "<key>:<batch_id>:<attempts>".
  const std::string text =
      std::to_string(record.key) + ":" + record.batch_id + ":" + std::to_string(record.attempts);
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  const int64_t base_ns = base.count();
  const int64_t half = base_ns / 2;
  const auto span = static_cast<uint64_t>(base_ns - half + 1);
  nanoseconds delay(half + static_cast<int64_t>(hash % span));
  if (delay < seconds(1)) delay = seconds(1);
  if (delay > kMaxFallbackDelay) delay = kMaxFallbackDelay;
  return delay;
}

ControllerErrorInfo ControllerErrorInfoOf(const Error& err) {
  ControllerErrorInfo info;
  const auto status = client::AsStatusError(err);
  if (!status) return info;
  Result<nlohmann::json> parsed = model::Parse(status->body, model::InvalidUtf8::kRefuse);
  if (!parsed.ok()) return info;
  const nlohmann::json& body = *parsed;
  if (!body.is_object()) return info;
  std::string code;
  if (!StringMember(body, "code", &code)) return info;
  std::string detail;
  if (auto it = body.find("detail"); it != body.end() && !it->is_null()) {
    if (it->is_string()) {
      detail = it->get<std::string>();
    } else if (it->is_object()) {
      std::string inner_code, message, inner_detail;
      if (StringMember(*it, "code", &inner_code) && StringMember(*it, "message", &message) &&
          StringMember(*it, "detail", &inner_detail)) {
        if (code.empty()) code = inner_code;
        detail = message.empty() ? inner_detail : message;
      }
    }
  }
  info.code = NormalizedText(code);
  info.detail = NormalizedText(detail);
  info.found = !info.code.empty() || !info.detail.empty();
  return info;
}

bool IsUploadableBatch(const model::Batch& batch, std::string_view agent_id,
                       std::string_view server_id) {
  if (batch.agent_id.empty() || batch.server_id.empty() || batch.batch_id.empty()) return false;
  if (batch.metrics.empty()) return false;
  if (!agent_id.empty() && batch.agent_id != agent_id) return false;
  if (!server_id.empty() && batch.server_id != server_id) return false;
  for (const auto& metric : batch.metrics) {
    if (metric.kind.empty() || !metric.timestamp.has_value() || !metric.data.is_object()) {
      return false;
    }
  }
  return true;
}

}  // namespace tavrune::uploader
