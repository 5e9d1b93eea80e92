// Which agent package to install: the flavour of the running installation,
// the package manifest of the controller or of the public update channel,
// narrowed to one flavour and checked, and the numeric comparison of
// versions. Nothing here logs; every failure is returned. All functions are
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "client/client.h"

namespace tavrune::selfupdate {

inline constexpr std::string_view kFlavorCore = "core";
inline constexpr std::string_view kFlavorFull = "full";
inline constexpr std::string_view kDefaultChannel = "stable";

// One package of the controller or of the public channel.
struct Manifest {
  std::string platform;
  std::string channel;
  std::string arch;
  std::string latest_version;
  std::string version;
  std::string file_name;
  int64_t file_size = 0;
  int64_t size_bytes = 0;
  std::string sha256;
  OptionalTime released_at;
  OptionalTime built_at_utc;
  std::string download_url;
  std::string release_notes_url;
  std::string signature_status;
  std::string signing_subject;
  bool requires_authenticode = false;
  std::string flavor;
  std::map<std::string, Manifest> flavors;
};

nlohmann::ordered_json ToJson(const Manifest& m);
Error FromJson(const nlohmann::json& j, Manifest* out);

// "the requested agent version is not published" (compare with Is()).
const Error& ErrVersionNotPublished();
// "no package of the installed flavour is published" (compare with Is()).
const Error& ErrFlavorNotPublished();

// The flavour of the running installation: "full" when the program's path
// cannot be found, else FlavorOfInstallDir of its folder.
std::string InstalledFlavor();
// "full" when <dir>/apm/bundle-manifest.json exists, else "core".
std::string FlavorOfInstallDir(const std::string& dir);

// The public channel's base address without trailing "/" (empty when the
// build sets none).
std::string PublicUpdateBaseURL();

// The controller's manifest path for a channel, flavour and (optional)
// version: platform "windows", arch "amd64", an empty channel "stable", an
// empty flavour "full".
std::string ControllerManifestPath(std::string_view channel, std::string_view flavor,
                                   std::string_view version);

// The controller's latest package.
Result<Manifest> FetchManifest(const Context& ctx, const client::Client& client,
                               std::string_view channel, std::string_view flavor);
// The controller's latest package, else the public channel's.
Result<Manifest> FetchPublishedManifest(const Context& ctx, const client::Client& client,
                                        std::string_view channel, std::string_view flavor);
// A package of `version` (SameVersion: "1.15.0.0" is "1.15.0"), from the
// controller or the public channel; otherwise an error wrapping
// ErrVersionNotPublished().
Result<Manifest> FetchPublishedVersion(const Context& ctx, const client::Client& client,
                                       std::string_view channel, std::string_view flavor,
                                       std::string_view version);
// The public channel's package, checked (its download address on HTTPS and
// the download domain).
Result<Manifest> FetchPublicManifest(const Context& ctx, const client::Client& client,
                                     std::string_view channel, std::string_view flavor);
// The controller's package, checked; every check failure reads "controller
// returned an incomplete package manifest".
Result<Manifest> FetchControllerManifest(const Context& ctx, const client::Client& client,
                                         std::string_view channel, std::string_view flavor,
                                         std::string_view version);

// The manifest of one flavour ("full" when empty).
Result<Manifest> SelectFlavor(const Manifest& m, std::string_view flavor);
// Completes the twin fields and checks what installation needs.
Error NormalizeManifest(Manifest* m);
// The public channel's package address: HTTPS on the download domain (or a
// subdomain of it). `domain` empty: the build's download domain.
Error ValidatePublicURL(std::string_view url, std::string_view domain = {});

// True when `candidate` is numerically greater than `current`.
bool IsNewer(std::string_view candidate, std::string_view current);
// True when both read as the same version the way IsNewer reads them: a
// leading "v" and missing trailing parts ("1.14" is "1.14.0") make no
// difference.
bool SameVersion(std::string_view a, std::string_view b);
// A text that two versions share exactly when SameVersion holds (for keys):
// the numbers of NumericVersion joined with ".", without trailing zero parts
// ("01.15.0.0" gives "1.15"; any version of zeros only gives "0").
std::string VersionKey(std::string_view version);
std::vector<int64_t> NumericVersion(std::string_view version);

}  // namespace tavrune::selfupdate
