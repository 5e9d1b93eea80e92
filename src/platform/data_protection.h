// Machine-scope data protection: bytes encrypted so that only this machine
// can decrypt them, whoever runs the program.
//
// Windows: CryptProtectData / CryptUnprotectData with
// CRYPTPROTECT_LOCAL_MACHINE, no description, no entropy, no prompt.
//
// Linux has no such service. There the bytes are sealed with AES-256-GCM
// under a 32-byte machine key kept in a file that only its owner may read:
// /var/lib/tavrune-agent/machine.key, or the file that the environment
// variable TAVRUNE_MACHINE_KEY_FILE names (tests and runs without root). The
// key and its folder are created on first protection (folder 0700, key
// 0600); a key file that is not a regular file of this user with mode 0600,
// or whose folder others may write, is refused. The sealed form is a 12-byte
// nonce, the ciphertext and the 16-byte tag, so a damaged blob or one sealed
// under another key fails to open.
//
// Error texts never carry the protected or unprotected bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrune::platform {

// The variable that names the machine key file of the Linux stand-in.
inline constexpr std::string_view kMachineKeyFileEnv = "TAVRUNE_MACHINE_KEY_FILE";

// The protected form of `plain`. An empty output is no error.
Result<std::string> ProtectMachineData(std::string_view plain);

// The plain bytes of a protected form made on this machine.
Result<std::string> UnprotectMachineData(std::string_view protected_bytes);

}  // namespace tavrune::platform
