// Whether Windows trusts a signed program file (Authenticode), and the
// certificates of its signer.
//
// Windows: WinVerifyTrustEx with the generic verify action, no user
// interface, revocation checked for the whole chain (the root excluded from
// the online check), and the provider state kept so that the primary
// signer's chain can be read; the state is released again on every way out.
// wintrust.dll is loaded on first use, from the system folder only.
//
// Linux has no Authenticode trust: every file fails as not trusted, so no
// program is ever accepted there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

struct FileTrust {
  // Set when the system does not trust the file (unsigned, broken or revoked
  // signature, untrusted root, or no trust facility at all).
  Error not_trusted;
  // Set when the file is trusted but its signer chain cannot be read.
  Error chain_error;
  // The signer's certificate chain as DER encodings, signer first and root
  // last; filled only when both errors are empty.
  std::vector<std::string> chain;
};

// Verifies `path`. `file_handle` is an open handle of that file (a
// HeldFile's native handle) that the check reads through, or -1 to let the
// system open the path.
FileTrust VerifyFileTrust(const std::string& path, intptr_t file_handle);

// Replaces the system's check for this process (tests); an empty function
// restores it.
using FileTrustSource = std::function<FileTrust(const std::string& path)>;
void SetFileTrustSourceForTesting(FileTrustSource source);

}  // namespace tavrune::platform
