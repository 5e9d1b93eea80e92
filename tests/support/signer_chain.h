// Test-made certificates for package signer chains: a self-signed root and
// leaves it issues with chosen subject fields and extended key usages.
//
//   testing::Key root_key = testing::NewKey();
//   testing::Cert root = testing::MakeCert({"Test Root"}, root_key.get(), nullptr, nullptr, "");
//   testing::Key leaf_key = testing::NewKey();
//   testing::Cert leaf = testing::MakeCert({"Signing", "Some Org"}, leaf_key.get(), root.get(),
//                                          root_key.get(), "codeSigning,1.3.6.1.4.1.55555.1.2");
//   std::vector<std::string> chain = {testing::Der(leaf.get()), testing::Der(root.get())};
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace tavrune::testing {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A fresh P-256 key.
Key NewKey();

// Subject fields; empty ones are left out of the name.
struct CertSubject {
  std::string cn, o, l, st, c;
};

// A certificate for `subject` with `key`, valid from an hour ago for two
// hours, signed by `issuer` with `issuer_key` (self-signed as a CA when
// `issuer` is null). A leaf carries `eku` (OpenSSL's configuration syntax,
// e.g. "codeSigning,1.2.3") as its extended key usage unless it is empty.
// Null when an extension cannot be made.
Cert MakeCert(const CertSubject& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
              const std::string& eku);

// The DER encoding ("" for null).
std::string Der(X509* cert);

// The SHA-1 thumbprint of a DER encoding, in upper-case hexadecimal.
std::string Thumbprint(const std::string& der);

}  // namespace tavrune::testing
