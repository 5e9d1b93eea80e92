// Whether the running process holds full administrative rights (the all-users
// service does; the per-user runner does not).
#pragma once

namespace tavrune::platform {

// Windows: the process token is elevated. Linux: the effective user is root.
bool ProcessIsElevated();

}  // namespace tavrune::platform
