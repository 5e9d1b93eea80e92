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

// Where the roots live in a native store that the system fills on demand
// (Windows fetches many public roots only when its own chain building meets
// them): has the system build the chain of `presented`, a server's
// certificates as it sent them (DER, its own first), for server
// authentication, fetching what its policy allows (a root that automatic
// root update supplies lands in the root store). True when the chain then
// ends at a root the system trusts, so that reading the roots again may mend
// a verification that failed for want of an issuer. Linux: false.
bool SystemBuildsTrustedChain(const std::vector<std::string>& presented);

// A stand-in for the system's roots: whether they live in a native store,
// what reading that store gives, and what building a chain gives (empty:
// false).
struct SystemRootSource {
  bool native_store = false;
  std::function<Result<std::vector<std::string>>()> certificates;
  std::function<bool(const std::vector<std::string>& presented)> build_chain;
};

// Replaces the system's roots for this process (tests); nullopt restores them.
void SetSystemRootSourceForTesting(std::optional<SystemRootSource> source);

}  // namespace tavrune::platform
