#include "platform/system_dir.h"

namespace tavrune::platform {

Result<std::string> SystemDirectory() {
  return Error::New("this system has no Windows system folder", ErrorKind::kUnavailable);
}

}  // namespace tavrune::platform
