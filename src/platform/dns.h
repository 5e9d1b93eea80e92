// Name resolution through the system resolver.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrune::platform {

// The canonical DNS name of `host` as the system resolver reports it
// (getaddrinfo / GetAddrInfoW with AI_CANONNAME), unchanged (a trailing dot
// stays). Blocks as long as the resolver takes; callers that need a time
// limit run it on a thread of their own.
Result<std::string> LookupCanonicalName(const std::string& host);

}  // namespace tavrune::platform
