// The same on every system: the system's roots, or the ones a test set.
#include "platform/tls_trust.h"

#include <mutex>

#include "platform/tls_trust_internal.h"

namespace tavrune::platform {
namespace {

std::mutex g_source_mu;
std::optional<SystemRootSource> g_source;

// Hands back a copy taken under the lock, so the source's functions later run without the mutex
// held.
std::optional<SystemRootSource> Source() {
  std::lock_guard<std::mutex> lock(g_source_mu);
  return g_source;
}

}  // namespace

bool SystemRootsInNativeStore() {
  if (std::optional<SystemRootSource> source = Source()) return source->native_store;
  return internal::NativeStoreHoldsRoots();
}

Result<std::vector<std::string>> SystemRootCertificates() {
  if (std::optional<SystemRootSource> source = Source()) {
    // A source without a certificates function gives an empty list, not an error.
    if (!source->certificates) return std::vector<std::string>();
    return source->certificates();
  }
  return internal::ReadSystemRootCertificates();
}

bool SystemBuildsTrustedChain(const std::vector<std::string>& presented) {
  // Nothing presented means false at once, before a test source or the system is asked.
  if (presented.empty()) return false;
  if (std::optional<SystemRootSource> source = Source()) {
    // A test source without build_chain counts as false.
    return source->build_chain && source->build_chain(presented);
  }
  return internal::BuildTrustedChain(presented);
}

void SetSystemRootSourceForTesting(std::optional<SystemRootSource> source) {
  std::lock_guard<std::mutex> lock(g_source_mu);
  g_source = std::move(source);
}

}  // namespace tavrune::platform
