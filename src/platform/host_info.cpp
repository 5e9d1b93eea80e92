// The parts of platform/host_info.h that the compiler answers alike on every
// system.
#include "platform/host_info.h"

namespace tavrune::platform {

std::string_view ProgramArchitecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "other";
#endif
}

}  // namespace tavrune::platform
