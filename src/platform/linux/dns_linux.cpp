/*
 * Resolves a host with getaddrinfo, asking for the canonical name, and returns the first non-empty
 * canonical name among the results, or an error.
 */
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/dns.h"

namespace tavrune::platform {

Result<std::string> LookupCanonicalName(const std::string& host) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno, so both code and text come from errno; otherwise
    // the getaddrinfo code and its gai_strerror text are used.
    int e = rc == EAI_SYSTEM ? errno : rc;
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Error::Os("lookup " + host, e, text);
  }
  // Frees the result list on every return below.
  std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> owner(res, &::freeaddrinfo);
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_canonname != nullptr && ai->ai_canonname[0] != '\0') {
      return std::string(ai->ai_canonname);
    }
  }
  return Error::New("lookup " + host + ": no canonical name");
}

}  // namespace tavrune::platform
