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
// under another key fails to open. A key file of the wrong size (empty after
// a power cut, say) is damaged: RepairMachineKey replaces it.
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

// False when `protected_bytes` cannot be a protected form at all (Linux:
// shorter than a nonce and a tag): no key sealed them, so failing to open
// them says nothing of the key at hand. True otherwise, and always where the
// system keeps the machine key (Windows).
bool CouldBeProtectedData(std::string_view protected_bytes);

// Linux: the machine key file this process protects with, if it is there,
// may be used by this process: nothing when it may (or is missing, for the
// first protection to make), else why not (a folder or key of another
// owner, or open to others; a key that cannot be read or is damaged).
// Windows: nothing.
Error CheckMachineKeyUsable();

// The machine key file that this process protects with: the file that
// TAVRUNE_MACHINE_KEY_FILE names, else /var/lib/tavrune-agent/machine.key
// (Linux); "" where the system keeps the machine key, the same for every
// process (Windows).
std::string MachineKeyFile();

// What RepairMachineKey did.
struct MachineKeyRepair {
  bool replaced = false;  // a damaged key was set aside and a new one made
  std::string damage;     // what was wrong with it
  std::string kept_as;    // where the damaged key file now lies
};

// Linux: a machine key file that is there but damaged (its size is not that
// of a key) is moved aside as "<key file>.corrupt-<UTC time>", kept for
// inspection, and a new key is made; what was protected under the old key
// can no longer be read. A missing key is left for the first protection to
// make, and a key refused for its kind, owner or mode (or its folder's) is
// an error here too, never replaced. Windows: the system keeps the machine
// key; nothing to do.
Result<MachineKeyRepair> RepairMachineKey();

}  // namespace tavrune::platform
