// The self-update build settings that trust one test publisher.
#pragma once

#include <string>

#include "selfupdate/settings.h"
#include "support/signer_chain.h"

namespace tavrune::testing {

// Settings whose publisher is `publisher` (every subject field), with
// `identity_oids` and the thumbprint of `root` (a DER certificate).
inline selfupdate::BuildSettings PublisherSettings(const CertSubject& publisher,
                                                   const std::string& identity_oids,
                                                   const std::string& root_der) {
  selfupdate::BuildSettings settings;
  settings.signer_cn = publisher.cn;
  settings.signer_o = publisher.o;
  settings.signer_l = publisher.l;
  settings.signer_st = publisher.st;
  settings.signer_c = publisher.c;
  settings.identity_oids = identity_oids;
  settings.root_thumbprints = Thumbprint(root_der);
  return settings;
}

}  // namespace tavrune::testing
