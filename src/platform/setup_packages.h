// Whether this system runs the agent's own setup packages (the setup program
// and Windows Installer packages the controller publishes).
//
// Windows: yes. Linux: no; there the program is replaced by hand, so nothing
// is ever downloaded for it.
#pragma once

namespace tavrune::platform {

bool RunsSetupPackages();

}  // namespace tavrune::platform
