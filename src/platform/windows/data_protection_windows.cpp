/*
 * Encrypts and decrypts bytes with DPAPI under the machine's key, so any user on the machine can
 * decrypt them. The output buffer the system allocates is wiped and freed by BlobGuard on every
 * return path. The machine-key management functions have nothing to do here, because the system
 * keeps the key.
 */
#include <windows.h>
// After windows.h:
#include <dpapi.h>

#include <cstring>

#include "platform/data_protection.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {
namespace {

// Frees the system's output buffer on every way out.
struct BlobGuard {
  DATA_BLOB blob{};
  // Zeroes the bytes before freeing them, so decrypted plaintext does not linger in freed memory.
  ~BlobGuard() {
    if (blob.pbData != nullptr) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
};

DATA_BLOB InputBlob(std::string_view data) {
  DATA_BLOB in{};
  // Empty input leaves a null pointer with zero length.
  if (!data.empty()) {
    in.cbData = static_cast<DWORD>(data.size());
    in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  }
  return in;
}

}  // namespace

Result<std::string> ProtectMachineData(std::string_view plain) {
  // DATA_BLOB lengths are 32-bit DWORDs, so larger input is refused before the cast would truncate
  // it.
  if (plain.size() > 0xFFFFFFFFu) return Error::New("CryptProtectData failed");
  DATA_BLOB in = InputBlob(plain);
  BlobGuard out;
  // CRYPTPROTECT_LOCAL_MACHINE ties the result to the machine rather than to the calling user.
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE,
                        &out.blob)) {
    DWORD code = GetLastError();
    // A failure that sets no error code still yields a plain error, not a zero-code system error.
    if (code != 0) return WinError("CryptProtectData", code);
    return Error::New("CryptProtectData failed");
  }
  // Success with no output bytes gives an empty string.
  if (out.blob.pbData == nullptr || out.blob.cbData == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

Result<std::string> UnprotectMachineData(std::string_view protected_bytes) {
  if (protected_bytes.size() > 0xFFFFFFFFu) return Error::New("CryptUnprotectData failed");
  DATA_BLOB in = InputBlob(protected_bytes);
  BlobGuard out;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out.blob)) {
    DWORD code = GetLastError();
    if (code != 0) return WinError("CryptUnprotectData", code);
    return Error::New("CryptUnprotectData failed");
  }
  if (out.blob.pbData == nullptr || out.blob.cbData == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

std::string MachineKeyFile() {
  return "";  // the system keeps the machine key
}

// Accepts any input, since there is no local key file whose format could be checked.
bool CouldBeProtectedData(std::string_view) {
  return true;
}

Error CheckMachineKeyUsable() {
  return Error();
}

Result<MachineKeyRepair> RepairMachineKey() {
  return MachineKeyRepair{};  // the system keeps the machine key
}

}  // namespace tavrune::platform
