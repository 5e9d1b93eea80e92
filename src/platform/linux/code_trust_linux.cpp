// Linux has no Authenticode trust store: every file fails closed.
#include "platform/code_trust_internal.h"

namespace tavrune::platform::internal {

FileTrust SystemFileTrust(const std::string& /*path*/, intptr_t /*file_handle*/) {
  FileTrust r;
  r.not_trusted = Error::New("Authenticode signatures cannot be verified on this system",
                             ErrorKind::kUnavailable);
  return r;
}

}  // namespace tavrune::platform::internal
