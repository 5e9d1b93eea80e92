// Build-time trust values of self-update (CMake cache settings
// TAVRUNE_UPDATE_*). Every value is empty unless the build sets it; empty
// values fail closed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrune::selfupdate {

struct BuildSettings {
  std::string public_base_url;   // TAVRUNE_UPDATE_PUBLIC_BASE_URL
  std::string download_domain;   // TAVRUNE_UPDATE_DOWNLOAD_DOMAIN
  std::string signer_cn;         // TAVRUNE_UPDATE_SIGNER_CN
  std::string signer_o;          // TAVRUNE_UPDATE_SIGNER_O
  std::string signer_l;          // TAVRUNE_UPDATE_SIGNER_L
  std::string signer_st;         // TAVRUNE_UPDATE_SIGNER_ST
  std::string signer_c;          // TAVRUNE_UPDATE_SIGNER_C
  std::string identity_oids;     // TAVRUNE_UPDATE_IDENTITY_OIDS, comma-separated
  std::string root_thumbprints;  // TAVRUNE_UPDATE_ROOT_THUMBPRINTS, comma-separated
};

// The build's values, or those a test put in their place.
BuildSettings Settings();
// Replaces the build's values until called again with nullopt. For tests.
void SetSettingsForTesting(const std::optional<BuildSettings>& settings);

// Comma-separated items, each trimmed of white space; empty items left out.
std::vector<std::string> SplitList(const std::string& text);

}  // namespace tavrune::selfupdate
