#include <map>
#include <mutex>

#include "platform/fs.h"
#include "platform/linux/shared_reading.h"
#include "platform/reading_scope.h"

namespace tavrune::platform {
namespace {

struct SharedReadings {
  std::mutex mu;
  int open_scopes = 0;                               // guarded by mu
  std::map<std::string, Result<std::string>> texts;  // guarded by mu
};

SharedReadings& Readings() {
  static SharedReadings* readings = new SharedReadings();
  return *readings;
}

}  // namespace

ReadingScope::ReadingScope() {
  SharedReadings& r = Readings();
  std::lock_guard<std::mutex> lock(r.mu);
  ++r.open_scopes;
}

ReadingScope::~ReadingScope() {
  SharedReadings& r = Readings();
  std::lock_guard<std::mutex> lock(r.mu);
  if (--r.open_scopes == 0) r.texts.clear();
}

namespace linux_reading {

Result<std::string> ReadShared(const std::string& path) {
  SharedReadings& r = Readings();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.open_scopes == 0) return ReadWholeFile(path);
    auto it = r.texts.find(path);
    if (it != r.texts.end()) return it->second;
  }
  // Read without the lock; two threads may both read, the first one kept.
  Result<std::string> text = ReadWholeFile(path);
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.open_scopes == 0) return text;
  return r.texts.emplace(path, std::move(text)).first->second;
}

}  // namespace linux_reading
}  // namespace tavrune::platform
