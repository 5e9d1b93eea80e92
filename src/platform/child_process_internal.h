// Shared between the portable part of child processes and each platform's.
#pragma once

#include <memory>

#include "platform/child_process.h"

namespace tavrune::platform {

// Kill of ChildProcess, for callbacks that outlive the object.
Error KillChild(const std::shared_ptr<ChildProcess::Impl>& impl);

}  // namespace tavrune::platform
