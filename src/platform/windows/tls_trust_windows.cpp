#include "platform/tls_trust_internal.h"

#include <windows.h>
// wincrypt.h after windows.h; the chain parameters with their retrieval
// time-out.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <wincrypt.h>

#include <cstring>

#include "platform/windows/win_error.h"

namespace tavrune::platform::internal {

// The Windows certificate store holds the system's trusted roots.
bool NativeStoreHoldsRoots() {
  return true;
}

namespace {

// Whether a root may anchor a server's chain: valid now, allowed to sign
// certificates (when it states its key usage), and meant for server
// authentication (when it states its enhanced key usages).
bool ServerRoot(PCCERT_CONTEXT cert, const FILETIME& now) {
  if (CompareFileTime(&cert->pCertInfo->NotBefore, &now) > 0 ||
      CompareFileTime(&now, &cert->pCertInfo->NotAfter) > 0) {
    return false;
  }
  BYTE key_usage[2] = {0, 0};
  if (CertGetIntendedKeyUsage(cert->dwCertEncodingType, cert->pCertInfo, key_usage,
                              sizeof(key_usage))) {
    if ((key_usage[0] & CERT_KEY_CERT_SIGN_KEY_USAGE) == 0) return false;
  } else if (GetLastError() != 0) {
    return false;
  }
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size) || size == 0) return false;
  std::string buffer(size, '\0');
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
  if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) {
    // No list: good for every use when the store says so, else for none.
    return static_cast<HRESULT>(GetLastError()) == CRYPT_E_NOT_FOUND;
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    const char* oid = usage->rgpszUsageIdentifier[i];
    if (oid != nullptr && std::strcmp(oid, szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> ReadSystemRootCertificates() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return WinError("open the system's root certificate store", GetLastError());
  SYSTEMTIME st;
  GetSystemTime(&st);
  FILETIME now;
  SystemTimeToFileTime(&st, &now);
  std::vector<std::string> roots;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    if (cert->pbCertEncoded == nullptr || cert->cbCertEncoded == 0) continue;
    if (!ServerRoot(cert, now)) continue;
    roots.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return roots;
}

namespace {

// How long the chain engine may wait for one download (a root from automatic
// root update, an issuer named by the certificate); a request's whole limit
// is 30 seconds.
constexpr DWORD kChainRetrievalTimeoutMs = 10000;

}  // namespace

bool BuildTrustedChain(const std::vector<std::string>& presented) {
  HCERTSTORE sent =
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (sent == nullptr) return false;
  PCCERT_CONTEXT leaf = nullptr;
  for (size_t i = 0; i < presented.size(); ++i) {
    // The server's own certificate is the chain's start; the others are
    // what the engine may use on the way.
    const std::string& der = presented[i];
    const BOOL added = CertAddEncodedCertificateToStore(
        sent, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, i == 0 ? &leaf : nullptr);
    if (!added && i == 0) break;
  }
  bool trusted = false;
  if (leaf != nullptr) {
    LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
    para.dwUrlRetrievalTimeout = kChainRetrievalTimeoutMs;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The default engine, with downloads allowed: where it meets a root
    // that automatic root update supplies, the root joins the root store.
    if (CertGetCertificateChain(nullptr, leaf, nullptr, sent, &para, 0, nullptr, &chain) &&
        chain != nullptr) {
      const DWORD status = chain->TrustStatus.dwErrorStatus;
      trusted = (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) == 0;
      CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(leaf);
  }
  CertCloseStore(sent, 0);
  return trusted;
}

}  // namespace tavrune::platform::internal
