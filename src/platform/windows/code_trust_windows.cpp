// Authenticode trust through wintrust.dll, bound by name on first use.
#include <windows.h>
// wincrypt.h before the trust headers.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <mutex>

#include "platform/code_trust_internal.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

namespace {

using WinVerifyTrustExFn = HRESULT(WINAPI*)(HWND, GUID*, WINTRUST_DATA*);
using ProvDataFromStateFn = CRYPT_PROVIDER_DATA*(WINAPI*)(HANDLE);
using ProvSignerFromChainFn = CRYPT_PROVIDER_SGNR*(WINAPI*)(CRYPT_PROVIDER_DATA*, DWORD, BOOL,
                                                            DWORD);

// The wintrust.dll functions, bound once. load_error makes every trust check fail outright, while
// signer_error, set when either helper is missing, only stops the signer chain from being read.
struct TrustLibrary {
  Error load_error;
  WinVerifyTrustExFn verify = nullptr;
  ProvDataFromStateFn prov_data = nullptr;
  ProvSignerFromChainFn signer = nullptr;
  Error signer_error;
};

// Casts through void* to the wanted function pointer type; a name that is not found yields null.
template <typename Fn>
Fn Lookup(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// call_once binds the library once even when several threads verify at the same time. The module
// stays loaded, so the bound pointers remain callable.
const TrustLibrary& Library() {
  static TrustLibrary lib;
  static std::once_flag once;
  std::call_once(once, [] {
    // Only the copy in the system folder, never one beside the program.
    HMODULE module = LoadLibraryExW(L"wintrust.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
      lib.load_error = WinError("load wintrust.dll", GetLastError());
      return;
    }
    lib.verify = Lookup<WinVerifyTrustExFn>(module, "WinVerifyTrustEx");
    if (lib.verify == nullptr) {
      lib.load_error = WinError("find WinVerifyTrustEx", GetLastError());
      return;
    }
    lib.prov_data = Lookup<ProvDataFromStateFn>(module, "WTHelperProvDataFromStateData");
    lib.signer = Lookup<ProvSignerFromChainFn>(module, "WTHelperGetProvSignerFromChain");
    // The two helpers are used together, so either one missing sets the single signer_error.
    if (lib.signer == nullptr || lib.prov_data == nullptr) {
      lib.signer_error = WinError("find WTHelperGetProvSignerFromChain", GetLastError());
    }
  });
  return lib;
}

// Reads the first signer's chain from the state that a successful verification left. It takes the
// first simple chain and copies each element's DER encoding, the end certificate first. Any
// missing piece is an error rather than a shorter chain.
Result<std::vector<std::string>> SignerChain(const TrustLibrary& lib, HANDLE state) {
  if (lib.signer_error) return lib.signer_error;
  CRYPT_PROVIDER_DATA* data = lib.prov_data(state);
  if (data == nullptr) return Error::New("signature provider data is unavailable");
  // Index 0 with FALSE asks for the primary signer rather than a counter signer.
  CRYPT_PROVIDER_SGNR* signer = lib.signer(data, 0, FALSE, 0);
  if (signer == nullptr) return Error::New("primary signer is unavailable");
  PCCERT_CHAIN_CONTEXT chain = signer->pChainContext;
  if (chain == nullptr || chain->cChain == 0 || chain->rgpChain == nullptr) {
    return Error::New("signer certificate chain is unavailable");
  }
  PCERT_SIMPLE_CHAIN simple = chain->rgpChain[0];
  if (simple == nullptr || simple->cElement == 0 || simple->rgpElement == nullptr) {
    return Error::New("signer certificate chain is empty");
  }
  std::vector<std::string> out;
  for (DWORD i = 0; i < simple->cElement; ++i) {
    PCERT_CHAIN_ELEMENT element = simple->rgpElement[i];
    PCCERT_CONTEXT cert = element == nullptr ? nullptr : element->pCertContext;
    if (cert == nullptr || cert->pbCertEncoded == nullptr || cert->cbCertEncoded == 0) {
      return Error::New("signer certificate chain has an empty element");
    }
    out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  return out;
}

}  // namespace

namespace internal {

// Checks the file's Authenticode signature with WinVerifyTrustEx, without UI and with revocation
// checked along the chain except the root. On success it also reads the signer chain; a failure
// there goes to chain_error and does not make the file untrusted.
FileTrust SystemFileTrust(const std::string& path, intptr_t file_handle) {
  FileTrust result;
  // pcwszFilePath is NUL-terminated, so an embedded NUL would name a shorter path; such a path is
  // refused as not trusted.
  if (path.find('\0') != std::string::npos) {
    result.not_trusted = Error::New("encode installer path: path holds a NUL character");
    return result;
  }
  const TrustLibrary& lib = Library();
  if (lib.load_error) {
    result.not_trusted = lib.load_error;
    return result;
  }
  std::wstring wide = Wide(path);
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wide.c_str();
  // -1 means no open handle, and wintrust then opens the file by its path.
  file.hFile = file_handle == -1 ? nullptr : reinterpret_cast<HANDLE>(file_handle);
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  // WTD_STATEACTION_VERIFY keeps the provider state in hWVTStateData so that SignerChain can read
  // it; the CLOSE call below frees it.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  data.dwUIContext = WTD_UICONTEXT_EXECUTE;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;

  // INVALID_HANDLE_VALUE as the window means no interactive user. Any result other than S_OK, such
  // as an unsigned file, becomes not_trusted, carrying the HRESULT through WinError.
  HRESULT hr = lib.verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (hr == S_OK) {
    Result<std::vector<std::string>> chain = SignerChain(lib, data.hWVTStateData);
    if (chain.ok()) {
      result.chain = std::move(chain).value();
    } else {
      result.chain_error = chain.error();
    }
  } else {
    result.not_trusted = WinError("WinVerifyTrust", static_cast<DWORD>(hr));
  }
  // Release the provider state on every path.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  (void)lib.verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return result;
}

}  // namespace internal
}  // namespace tavrune::platform
