// Where TLS finds the system's trusted certificate authorities.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

// True when the system's roots live in the operating system's certificate
// store and TLS must read them from there (Windows); false when the TLS
// library's own default locations hold them (Linux: the distribution's CA
// bundle).
bool SystemRootsInNativeStore();

// The certificates of the operating system's trusted roots that may sign
// server certificates, DER encoded: those of the machine's "ROOT" store that
// are valid now, may sign certificates and are meant for server
// authentication (or for every use). Windows: the system store, read anew on
// every call. Linux: an error of kind kUnavailable (the roots are the TLS
// library's files).
Result<std::vector<std::string>> SystemRootCertificates();

// A stand-in for the system's roots: whether they live in a native store,
// and what reading that store gives.
struct SystemRootSource {
  bool native_store = false;
  std::function<Result<std::vector<std::string>>()> certificates;
};

// Replaces the system's roots for this process (tests); nullopt restores them.
void SetSystemRootSourceForTesting(std::optional<SystemRootSource> source);

}  // namespace tavrune::platform
