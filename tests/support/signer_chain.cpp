#include "support/signer_chain.h"

#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "base/strings.h"

namespace tavrune::testing {

namespace {

void AddName(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return;
  X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

}  // namespace

Key NewKey() {
  return Key(EVP_EC_gen("P-256"));
}

Cert MakeCert(const CertSubject& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
              const std::string& eku) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  AddName(name, "C", subject.c);
  AddName(name, "ST", subject.st);
  AddName(name, "L", subject.l);
  AddName(name, "O", subject.o);
  AddName(name, "CN", subject.cn);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  bool ok = true;
  if (issuer == nullptr) {
    ok = AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  } else if (!eku.empty()) {
    ok = AddExt(cert.get(), issuer, NID_ext_key_usage, eku);
  }
  if (!ok) return nullptr;
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string Der(X509* cert) {
  if (cert == nullptr) return "";
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string Thumbprint(const std::string& der) {
  unsigned char sha1[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), sha1);
  return ToUpperAscii(HexEncode(std::string_view(reinterpret_cast<char*>(sha1), sizeof sha1)));
}

}  // namespace tavrune::testing
