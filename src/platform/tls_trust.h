// Where TLS finds the system's trusted certificate authorities.
#pragma once

namespace tavrune::platform {

// True when the system's roots live in the operating system's certificate
// store and TLS must read them from there (Windows); false when the TLS
// library's own default locations hold them (Linux: the distribution's CA
// bundle).
bool SystemRootsInNativeStore();

}  // namespace tavrune::platform
