#include "runtime/logger.h"

#include <re2/re2.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/fspath.h"
#include "base/timeutil.h"
#include "base/utf8.h"
#include "platform/fs.h"

namespace tavrune::runtime {
namespace {

// The controller's enrollment tokens begin with one of these.
constexpr std::string_view kEnrollTokenPrefixes = "tv_enroll_|tve_";

// The groups of the redaction pattern: each rule keeps its first part (the
// key, the scheme word, the token's prefix) and replaces what follows it.
enum RedactionGroup : int {
  kEnrollToken = 1,
  kAuthorization,
  kBearer,
  kSecretAssignment,
  kURLUserInfo,
  kRedactionGroups = kURLUserInfo,
};

// Every rule in one pattern, so that a line is scanned once, and a line with
// nothing to redact costs one pass. Compiled once and shared read-only.
// Latin-1 makes every byte one character, so a value with bytes that are
// not valid UTF-8 is still redacted whole.
const RE2& RedactionPattern() {
  static const RE2* pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    const std::string alternatives[] = {
        // An enrollment token: its prefix stays readable.
        std::string(R"(\b()") + std::string(kEnrollTokenPrefixes) + R"()[a-z0-9._~-]+)",
        // An authorization header's value, after its scheme word.
        R"(\b(authorization\s*[:=]\s*(?:basic|bearer|apikey)?\s*)[^\s,;"']+)",
        // A bearer credential anywhere else.
        R"(\b(bearer\s+)[^\s,;"']+)",
        // A secret assigned with ":" or "=", the key quoted or not, also at
        // the end of a longer name ("mysecret", "access_token").
        R"((["']?(?:api[_-]?key|private[_-]?key|secret|password|credential|pending[_-]?secret|)"
        R"(client[_-]?secret|access[_-]?token|refresh[_-]?token|id[_-]?token|)"
        R"(enrollment[_-]?token|token|connection[_-]?string)["']?\s*[:=]\s*["']?)[^\s,;"'&]+)",
        // The user information of a URL, up to the last "@" before the
        // host. The URL ends where its authority does ("/", "?", "#") or at
        // a byte no URL holds: white space or another control character,
        // a double quote, "<", ">", "\", "^", "`", "{", "|" or "}". So the
        // user information never runs across a blank to a mail address
        // further on, and a password with a single quote is still whole.
        R"(\b([a-z][a-z0-9+.-]*://)[^\x00-\x20\x7f/?#"<>\\^`{|}]*@)",
    };
    std::string expr;
    for (const std::string& alternative : alternatives) {
      expr += (expr.empty() ? "" : "|") + alternative;
    }
    return new RE2(expr, options);
  }();
  return *pattern;
}

constexpr uint32_t kLogDirMode = 0700;

// Creates the log file's folder and opens `path` ("" means "agent.log") with
// the 10 MiB cap and its backups.
Result<std::unique_ptr<RotatingFile>> OpenLogFile(const std::string& path) {
  std::string p = path.empty() ? std::string("agent.log") : path;
  std::string dir = PathToUtf8(PathFromUtf8(p).parent_path());
  if (!dir.empty()) {
    if (Error err = platform::CreateDirectories(dir, kLogDirMode)) return err;
  }
  return OpenRotatingFile(p, kLogMaxBytes, kLogBackups);
}

}  // namespace

std::string Redact(std::string_view text) {
  const RE2& re = RedactionPattern();
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[kRedactionGroups + 1];
  std::string out;
  size_t copied = 0;
  while (copied < text.size() &&
         re.Match(input, copied, text.size(), RE2::UNANCHORED, groups, kRedactionGroups + 1)) {
    int rule = kEnrollToken;
    while (rule < kRedactionGroups && groups[rule].data() == nullptr) ++rule;
    // Every rule's kept part begins where its match does.
    const size_t kept_end =
        static_cast<size_t>(groups[rule].data() - text.data()) + groups[rule].size();
    const size_t match_end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(copied, kept_end - copied));
    out += rule == kURLUserInfo ? "REDACTED@" : "REDACTED";
    copied = match_end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string EscapeControlChars(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
        out += "\\u00";
        out.push_back(kHex[next >> 4]);
        out.push_back(kHex[next & 0xF]);
        ++i;
        continue;
      }
    }
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string OneLogLine(std::string_view text) {
  return IsValidUtf8(text) ? EscapeControlChars(text) : EscapeControlChars(SanitizeUtf8(text));
}

Error RedactingWriter::Write(std::string_view data) {
  // Redaction first, while line breaks still separate words; then the
  // message stays on its one line.
  std::string redacted = Redact(data);
  std::string_view body = redacted;
  const bool line_feed = !body.empty() && body.back() == '\n';
  if (line_feed) body.remove_suffix(1);
  // Bytes that are no UTF-8 (a damaged record, a configured text) are
  // replaced with U+FFFD, so the log stays one valid text.
  std::string line = OneLogLine(body);
  if (line_feed) line.push_back('\n');
  if (console_) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (file_ == nullptr) return {};
  return file_->Write(line);
}

Logger::Logger(std::unique_ptr<RotatingFile> file, bool console, bool defer_file)
    : console_(console),
      file_(std::move(file)),
      writer_(file_.get(), console),
      deferring_(defer_file && !file_) {}

Logger::~Logger() {
  Close();
}

void Logger::Print(std::string_view message) {
  std::string line = FormatLogStamp(Now());
  line.reserve(line.size() + 1 + message.size() + 1);
  line.push_back(' ');
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  (void)writer_.Write(line);
  if (!deferring_) return;
  if (deferred_bytes_ + line.size() > kDeferredLogBytes) {
    ++deferred_dropped_;
    return;
  }
  deferred_bytes_ += line.size();
  deferred_.push_back(std::move(line));
}

void Logger::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (n > 0) {
    message.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(n));
  }
  va_end(args);
  Print(message);
}

LogFunc Logger::Func() {
  std::shared_ptr<Logger> self = shared_from_this();
  return [self](std::string_view message) { self->Print(message); };
}

Error Logger::OpenFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Error::New("log is closed");
  if (file_) return Error::New("log file is open already");
  Result<std::unique_ptr<RotatingFile>> file = OpenLogFile(path);
  if (!file.ok()) return file.error();
  file_ = std::move(file).value();
  // The kept lines went to the console when they were printed.
  RedactingWriter to_file(file_.get(), false);
  for (const std::string& line : deferred_) (void)to_file.Write(line);
  if (deferred_dropped_ > 0) {
    (void)to_file.Write(FormatLogStamp(Now()) + " " + std::to_string(deferred_dropped_) +
                        " earlier line(s) reached the console only: more than " +
                        std::to_string(kDeferredLogBytes) +
                        " bytes were printed before the log file was open\n");
  }
  deferring_ = false;
  deferred_ = {};
  deferred_bytes_ = 0;
  deferred_dropped_ = 0;
  writer_ = RedactingWriter(file_.get(), console_);
  return {};
}

Error Logger::Reopen() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || !file_) return {};
  return file_->Reopen();
}

Error Logger::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  deferred_ = {};
  if (!file_) return {};
  return file_->Close();
}

Result<std::shared_ptr<Logger>> NewLogger(const std::string& path, bool console) {
  Result<std::unique_ptr<RotatingFile>> file = OpenLogFile(path);
  if (!file.ok()) return file.error();
  return std::make_shared<Logger>(std::move(file).value(), console);
}

std::shared_ptr<Logger> NewDeferredLogger(bool console) {
  return std::make_shared<Logger>(nullptr, console, /*defer_file=*/true);
}

}  // namespace tavrune::runtime
