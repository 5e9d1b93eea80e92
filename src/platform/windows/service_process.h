// Whether this process is hosting its service under the dispatcher
// (Windows build only; the console control handler asks).
#pragma once

namespace tavrune::platform {

bool RunningServiceDispatcher();

}  // namespace tavrune::platform
