// The same on every system: the system's check, or the one a test set.
#include "platform/code_trust.h"

#include <mutex>

#include "platform/code_trust_internal.h"

namespace tavrune::platform {
namespace {

std::mutex g_source_mu;
FileTrustSource g_source;

}  // namespace

FileTrust VerifyFileTrust(const std::string& path, intptr_t file_handle) {
  FileTrustSource source;
  {
    std::lock_guard<std::mutex> lock(g_source_mu);
    source = g_source;
  }
  if (source) return source(path);
  return internal::SystemFileTrust(path, file_handle);
}

void SetFileTrustSourceForTesting(FileTrustSource source) {
  std::lock_guard<std::mutex> lock(g_source_mu);
  g_source = std::move(source);
}

}  // namespace tavrune::platform
