/*
 * This always fails with kUnavailable, so nothing is started in a user's desktop session here.
 */
#include "platform/desktop_launch.h"

namespace tavrune::platform {

Result<int> StartAsDesktopUser(const std::string&, const std::vector<std::string>&,
                               const std::string&) {
  return Error::New("no desktop shell is running", ErrorKind::kUnavailable);
}

}  // namespace tavrune::platform
