#include "runtime/logger.h"

#include <re2/re2.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/fspath.h"
#include "base/timeutil.h"
#include "platform/fs.h"

namespace tavrune::runtime {
namespace {

// The controller's enrollment tokens begin with one of these.
constexpr std::string_view kEnrollTokenPrefixes = "tv_enroll_|tve_";

struct Patterns {
  std::vector<std::unique_ptr<RE2>> list;
};

// Compiled once and shared read-only. Latin-1 makes every byte one
// character, so a value with bytes that are not valid UTF-8 is still
// redacted whole.
const Patterns& RedactionPatterns() {
  static const Patterns* patterns = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    auto* p = new Patterns;
    const std::string exprs[] = {
        std::string(R"(\b()") + std::string(kEnrollTokenPrefixes) + R"()[a-z0-9._~-]+)",
        R"(\b(bearer\s+)[^\s,;"']+)",
        R"(\b((?:enrollment_token|token|credential)\s*[:=]\s*["']?)[^\s,;"'&]+)",
    };
    for (const auto& expr : exprs) p->list.push_back(std::make_unique<RE2>(expr, options));
    return p;
  }();
  return *patterns;
}

constexpr uint32_t kLogDirMode = 0700;

}  // namespace

std::string Redact(std::string_view text) {
  std::string out(text);
  for (const auto& re : RedactionPatterns().list) {
    RE2::GlobalReplace(&out, *re, R"(\1REDACTED)");
  }
  return out;
}

Error RedactingWriter::Write(std::string_view data) {
  std::string line = Redact(data);
  if (console_) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (file_ == nullptr) return {};
  return file_->Write(line);
}

Logger::Logger(std::unique_ptr<RotatingFile> file, bool console)
    : file_(std::move(file)), writer_(file_.get(), console) {}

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

Error Logger::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  if (!file_) return {};
  return file_->Close();
}

Result<std::shared_ptr<Logger>> NewLogger(const std::string& path, bool console) {
  std::string p = path.empty() ? std::string("agent.log") : path;
  std::string dir = PathToUtf8(PathFromUtf8(p).parent_path());
  if (!dir.empty()) {
    if (Error err = platform::CreateDirectories(dir, kLogDirMode)) return err;
  }
  auto file = OpenRotatingFile(p, kLogMaxBytes, kLogBackups);
  if (!file.ok()) return file.error();
  return std::make_shared<Logger>(std::move(file).value(), console);
}

}  // namespace tavrune::runtime
