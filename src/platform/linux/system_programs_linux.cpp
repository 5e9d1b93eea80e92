#include "platform/system_programs.h"

namespace tavrune::platform {

Result<std::string> SystemProgramPath(std::string_view name) {
  return "/usr/bin/" + std::string(name);
}

Error OpenWithElevationPrompt(const std::string& /*file*/, const std::string& /*parameters*/,
                              const std::string& /*directory*/) {
  return Error::New("elevation prompts are not available on this system", ErrorKind::kUnavailable);
}

Result<uint32_t> RunElevatedAndWait(const std::string& /*file*/, const std::string& /*parameters*/,
                                    ElevatedRunStep* failed_step, ElevatedWait /*wait*/) {
  if (failed_step != nullptr) *failed_step = ElevatedRunStep::kStart;
  return Error::New("elevation prompts are not available on this system", ErrorKind::kUnavailable);
}

}  // namespace tavrune::platform
