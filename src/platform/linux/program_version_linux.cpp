// Linux has no version resources: every package fails closed.
#include "platform/program_version.h"

namespace tavrune::platform {

Result<std::string> PackageFileVersion(const std::string& /*path*/) {
  return Error::New("program version resources cannot be read on this system",
                    ErrorKind::kUnavailable);
}

}  // namespace tavrune::platform
