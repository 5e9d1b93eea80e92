/*
 * Finds, narrows and checks the agent package to install. GetManifest fetches and decodes a
 * manifest. The controller and public fetchers then pick one flavour with SelectFlavor and fill
 * and check fields with NormalizeManifest; only the public channel must also give an HTTPS address
 * on the download domain. FetchPublishedManifest and FetchPublishedVersion try the controller
 * first and the public channel second, and join both reasons when neither serves. Versions are
 * compared through NumericVersion's numbers, so IsNewer, SameVersion and VersionKey agree on every
 * spelling.
 */
#include "selfupdate/manifest.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "base/fspath.h"
#include "base/strings.h"
#include "client/endpoints.h"
#include "model/json_helpers.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "selfupdate/settings.h"

namespace tavrune::selfupdate {

namespace {

using model::ObjectReader;
using model::PutOmitEmpty;
using nlohmann::ordered_json;

// An empty value takes the fallback; any other value, even one of spaces only, is kept as it is.
std::string OrDefault(std::string_view v, std::string_view fallback) {
  return std::string(v.empty() ? fallback : v);
}

// GET of a manifest, decoded with the nesting limit.
Result<Manifest> GetManifest(const Context& ctx, const client::Client& client,
                             std::string_view path) {
  // A failed reply's error is returned unchanged and only a successful body is parsed. A document
  // deeper than model::Parse allows gets a message naming that limit instead of the parser's own
  // error.
  client::Reply reply = client.GetJSON(ctx, path, "");
  if (!reply.ok()) return reply.err;
  Result<nlohmann::json> j = model::Parse(reply.body);
  if (!j.ok()) {
    if (Is(j.error(), model::ErrJsonTooDeep())) {
      return Error::New("invalid JSON: nested deeper than " + std::to_string(model::kMaxJsonDepth) +
                        " levels");
    }
    return j.error();
  }
  // A FromJson error, such as a field of the wrong type, fails the fetch. Missing fields are not
  // refused here; NormalizeManifest judges them later.
  Manifest m;
  if (Error err = FromJson(*j, &m)) return err;
  return m;
}

// True for an empty string, but NormalizeManifest checks for 64 characters first, so an empty
// checksum never reaches this. Both letter cases pass, so 64 'A's are accepted.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Refuses leading or trailing white space, an empty name, "." and "..", and any name holding '/',
// '\' or ':'. So "a/setup.exe", "..\setup.exe" and "C:setup.exe" all fail, and an accepted name is
// one path component with no drive prefix.
bool SafeFileName(const std::string& name) {
  if (TrimSpace(name) != name) return false;
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string::npos;
}

// Deleter that lets a unique_ptr release the CURLU handle with curl_url_cleanup on every return
// path of ValidatePublicURL.
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies one part of a parsed URL into a std::string and frees curl's buffer. A part curl cannot
// give yields nullopt, which callers read as empty.
std::optional<std::string> UrlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

// Keys come out in this fixed order because ordered_json keeps insertion order. Times are written
// with model::TimeText.
ordered_json ToJson(const Manifest& m) {
  ordered_json o = ordered_json::object();
  o["platform"] = m.platform;
  o["channel"] = m.channel;
  o["arch"] = m.arch;
  o["latest_version"] = m.latest_version;
  PutOmitEmpty(o, "version", m.version);
  o["file_name"] = m.file_name;
  o["file_size"] = m.file_size;
  PutOmitEmpty(o, "size_bytes", m.size_bytes);
  o["sha256"] = m.sha256;
  o["released_at"] = model::TimeText(m.released_at);
  o["built_at_utc"] = model::TimeText(m.built_at_utc);
  o["download_url"] = m.download_url;
  PutOmitEmpty(o, "release_notes_url", m.release_notes_url);
  PutOmitEmpty(o, "signature_status", m.signature_status);
  PutOmitEmpty(o, "signing_subject", m.signing_subject);
  PutOmitEmpty(o, "requires_authenticode", m.requires_authenticode);
  PutOmitEmpty(o, "flavor", m.flavor);
  // Each flavors entry is written by this same function, so nested packages keep the same layout;
  // the key is left out when the map is empty.
  if (!m.flavors.empty()) {
    ordered_json f = ordered_json::object();
    for (const auto& [k, v] : m.flavors) f[k] = ToJson(v);
    o["flavors"] = std::move(f);
  }
  return o;
}

// Clears *out first so that no field of an earlier manifest survives a key the new JSON lacks. All
// keys go through one ObjectReader, whose error is returned once at the end; keys not listed here
// are ignored.
Error FromJson(const nlohmann::json& j, Manifest* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("platform", &out->platform);
  r.Read("channel", &out->channel);
  r.Read("arch", &out->arch);
  r.Read("latest_version", &out->latest_version);
  r.Read("version", &out->version);
  r.Read("file_name", &out->file_name);
  r.Read("file_size", &out->file_size);
  r.Read("size_bytes", &out->size_bytes);
  r.Read("sha256", &out->sha256);
  r.Read("released_at", &out->released_at);
  r.Read("built_at_utc", &out->built_at_utc);
  r.Read("download_url", &out->download_url);
  r.Read("release_notes_url", &out->release_notes_url);
  r.Read("signature_status", &out->signature_status);
  r.Read("signing_subject", &out->signing_subject);
  r.Read("requires_authenticode", &out->requires_authenticode);
  r.Read("flavor", &out->flavor);
  r.Read("flavors", &out->flavors);
  return r.error();
}

// A single static instance built on first use. FetchPublishedVersion attaches it as the cause of
// its error so callers can match the failure with Is().
const Error& ErrVersionNotPublished() {
  static const Error e = Error::New("the requested agent version is not published");
  return e;
}

// Same pattern for SelectFlavor's refusal.
const Error& ErrFlavorNotPublished() {
  static const Error e = Error::New("no package of the installed flavour is published");
  return e;
}

// Without a known, non-empty executable path the installation counts as full; otherwise the
// executable's folder decides.
std::string InstalledFlavor() {
  Result<std::string> exe = platform::SelfExecutablePath();
  if (!exe.ok() || exe->empty()) return std::string(kFlavorFull);
  return FlavorOfInstallDir(PathToUtf8(PathFromUtf8(*exe).parent_path()));
}

// Any entry at apm/bundle-manifest.json, looked at without following a link, makes the folder
// full. A missing entry or a failed stat makes it core.
std::string FlavorOfInstallDir(const std::string& dir) {
  std::string path = PathToUtf8(PathFromUtf8(dir) / "apm" / "bundle-manifest.json");
  Result<platform::FileInfo> info = platform::StatNoFollow(path);
  return info.ok() && info->exists ? std::string(kFlavorFull) : std::string(kFlavorCore);
}

std::string PublicUpdateBaseURL() {
  std::string base = Settings().public_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Defaults are filled in here so that callers passing empty texts still get a complete query. An
// empty version is passed on as it is.
std::string ControllerManifestPath(std::string_view channel, std::string_view flavor,
                                   std::string_view version) {
  client::ManifestQuery q;
  q.channel = OrDefault(channel, kDefaultChannel);
  q.flavor = OrDefault(flavor, kFlavorFull);
  q.version = std::string(version);
  return client::PackagesManifestPath(q);
}

Result<Manifest> FetchControllerManifest(const Context& ctx, const client::Client& client,
                                         std::string_view channel, std::string_view flavor,
                                         std::string_view version) {
  // The default flavour is settled once so that the query and SelectFlavor ask for the same one.
  const std::string fl = OrDefault(flavor, kFlavorFull);
  Result<Manifest> m = GetManifest(ctx, client, ControllerManifestPath(channel, fl, version));
  if (!m.ok()) return m.error();
  Result<Manifest> selected = SelectFlavor(*m, fl);
  if (!selected.ok()) return selected.error();
  Manifest out = std::move(selected).value();
  // Every check failure is replaced by one fixed message, and NormalizeManifest's own reason is
  // dropped. Unlike the public path, the download address is not checked against the download
  // domain.
  if (NormalizeManifest(&out)) {
    return Error::New("controller returned an incomplete package manifest");
  }
  return out;
}

Result<Manifest> FetchManifest(const Context& ctx, const client::Client& client,
                               std::string_view channel, std::string_view flavor) {
  // An empty version asks the controller for its latest package.
  return FetchControllerManifest(ctx, client, channel, flavor, "");
}

Result<Manifest> FetchPublicManifest(const Context& ctx, const client::Client& client,
                                     std::string_view channel, std::string_view flavor) {
  const std::string base = PublicUpdateBaseURL();
  // Without a configured base address the call fails with kUnavailable before any request is sent.
  if (base.empty()) {
    return Error::New("the public update channel is not configured in this build",
                      ErrorKind::kUnavailable);
  }
  // The channel, "stable" when empty, is escaped as one path segment of
  // base/<channel>/manifest.json.
  const std::string url = base + "/" +
                          client::EscapePathSegment(OrDefault(channel, kDefaultChannel)) +
                          "/manifest.json";
  Result<Manifest> m = GetManifest(ctx, client, url);
  if (!m.ok()) return m.error();
  Result<Manifest> selected = SelectFlavor(*m, flavor);
  if (!selected.ok()) return selected.error();
  Manifest out = std::move(selected).value();
  // The address is checked only after NormalizeManifest passes. Either failure is wrapped with the
  // same prefix, so its own reason stays visible.
  Error err = NormalizeManifest(&out);
  if (!err) err = ValidatePublicURL(out.download_url);
  if (err) return Wrap("public update manifest is invalid", err);
  // Forced on whatever the manifest said, so no public package is returned with
  // requires_authenticode false.
  out.requires_authenticode = true;
  return out;
}

Result<Manifest> FetchPublishedManifest(const Context& ctx, const client::Client& client,
                                        std::string_view channel, std::string_view flavor) {
  // The public channel is asked only when the controller fails. Its error then follows the
  // controller's in one message.
  Result<Manifest> controller = FetchManifest(ctx, client, channel, flavor);
  if (controller.ok()) return controller;
  Result<Manifest> pub = FetchPublicManifest(ctx, client, channel, flavor);
  if (pub.ok()) return pub;
  return Error::New("controller channel: " + controller.error().message() +
                    "; public fallback: " + pub.error().message());
}

Result<Manifest> FetchPublishedVersion(const Context& ctx, const client::Client& client,
                                       std::string_view channel, std::string_view flavor,
                                       std::string_view version) {
  // The controller's answer counts only when its latest_version reads as the requested version; an
  // answer with any other version falls through to the public channel. The public request carries
  // no version, so only the public channel's latest package can match.
  Result<Manifest> controller = FetchControllerManifest(ctx, client, channel, flavor, version);
  if (controller.ok() && SameVersion(controller->latest_version, version)) return controller;
  Result<Manifest> pub = FetchPublicManifest(ctx, client, channel, flavor);
  if (pub.ok() && SameVersion(pub->latest_version, version)) return pub;
  // Example: the controller offers 1.15.0 and the public channel answers 1.16.0 to a request for
  // 1.17.0, giving "... (full 1.17.0): appliance offered 1.15.0". A public channel that answers
  // with the wrong version adds nothing to the text.
  std::string cause = controller.ok() ? "appliance offered " + controller->latest_version
                                      : controller.error().message();
  // A refused public package is named beside the controller's reason, as
  // the version-less path does.
  if (!pub.ok()) {
    cause = "controller channel: " + cause + "; public fallback: " + pub.error().message();
  }
  // The fixed message leads the text, and ErrVersionNotPublished() is attached as the cause so
  // that Is() still recognises this failure.
  return Error::WithCause(ErrVersionNotPublished().message() + " (" +
                              OrDefault(flavor, kFlavorFull) + " " + std::string(version) +
                              "): " + cause,
                          ErrVersionNotPublished());
}

// A flavors entry named after the wanted flavour wins over the top level. The top level matches
// only when its own flavor, read as full when empty, is the wanted one. Either way the result
// records the flavour and has its nested map cleared, so it holds one package.
Result<Manifest> SelectFlavor(const Manifest& m, std::string_view flavor) {
  const std::string want = OrDefault(flavor, kFlavorFull);
  auto it = m.flavors.find(want);
  if (it != m.flavors.end()) {
    Manifest out = it->second;
    out.flavor = want;
    out.flavors.clear();
    return out;
  }
  if (OrDefault(m.flavor, kFlavorFull) == want) {
    Manifest out = m;
    out.flavor = want;
    out.flavors.clear();
    return out;
  }
  return Error::WithCause(ErrFlavorNotPublished().message() + " (" + want + ")",
                          ErrFlavorNotPublished());
}

// Each twin field fills the other when empty, and this happens before the checks, so a manifest
// giving only version or only size_bytes passes. When both twins are empty, the version check
// fails. A size of zero is not refused.
Error NormalizeManifest(Manifest* m) {
  if (m->latest_version.empty()) m->latest_version = m->version;
  if (m->version.empty()) m->version = m->latest_version;
  if (m->file_size == 0) m->file_size = m->size_bytes;
  if (m->size_bytes == 0) m->size_bytes = m->file_size;
  if (!m->released_at) m->released_at = m->built_at_utc;
  // The checksum must be exactly 64 characters, the hex length of a SHA-256 digest. With 63 or 65
  // characters this general message is returned, not the hex one.
  if (m->latest_version.empty() || m->file_name.empty() || m->download_url.empty() ||
      m->sha256.size() != 64) {
    return Error::New("missing version, file, checksum, or download URL");
  }
  if (!SafeFileName(m->file_name)) {
    return Error::New("package file name must be a single safe file name");
  }
  if (!IsHex(m->sha256)) return Error::New("checksum is not hexadecimal");
  return {};
}

Error ValidatePublicURL(std::string_view url, std::string_view domain) {
  // Domain and host are both lowercased, so the comparison ignores case.
  const std::string dom = ToLowerAscii(domain.empty() ? Settings().download_domain : domain);
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  std::string text(url);
  // CURLU_NON_SUPPORT_SCHEME lets a scheme this libcurl does not support still parse, so every
  // non-HTTPS scheme is refused by the check below rather than here. A relative address fails here
  // with curl's reason.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Error::WithCause("invalid download URL: " + std::string(curl_url_strerror(rc)),
                            Error::New(curl_url_strerror(rc)));
  }
  std::string scheme = ToLowerAscii(UrlPart(u.get(), CURLUPART_SCHEME).value_or(""));
  std::string host = ToLowerAscii(UrlPart(u.get(), CURLUPART_HOST).value_or(""));
  // An empty download domain accepts nothing.
  const bool on_domain = !dom.empty() && (host == dom || EndsWith(host, "." + dom));
  // The host must equal the domain or end with "." plus the domain. For example.com,
  // "cdn.downloads.example.com" passes, while "evilexample.com" and "example.com.evil.net" fail.
  // The port is not looked at.
  if (scheme != "https" || !on_domain) {
    return Error::New("download URL must use HTTPS on " + dom);
  }
  return {};
}

// Trims the text and strips one leading lowercase 'v', then reads each dot-separated part as a
// decimal number. Each part is cut at its first '-' or '+'. A part that is then empty, has a
// non-digit or would overflow reads 0. Example: "v1.2-beta.x" gives {1, 2, 0}, and "V1.2" gives
// {0, 2}.
std::vector<int64_t> NumericVersion(std::string_view version) {
  std::string_view v = TrimSpace(version);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<int64_t> out;
  for (const std::string& part : Split(v, '.')) {
    std::string_view p = part;
    size_t cut = p.find_first_of("-+");
    if (cut != std::string_view::npos) p = p.substr(0, cut);
    int64_t n = 0;
    bool ok = !p.empty();
    size_t i = 0;
    if (ok && (p[0] == '+' || p[0] == '-')) ok = false;
    for (; ok && i < p.size(); ++i) {
      // Stops before n * 10 + digit could pass INT64_MAX; the whole part then reads 0.
      if (p[i] < '0' || p[i] > '9' || n > (INT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + (p[i] - '0');
    }
    // A bad part still takes its place as 0, so later parts keep their positions.
    out.push_back(ok ? n : 0);
  }
  return out;
}

namespace {

// Below 0 when a is the older version, 0 when both are the same, above 0
// when a is the newer one.
int CompareVersions(std::string_view a_text, std::string_view b_text) {
  std::vector<int64_t> a = NumericVersion(a_text);
  std::vector<int64_t> b = NumericVersion(b_text);
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < a.size() ? a[i] : 0;
    int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace

bool IsNewer(std::string_view candidate, std::string_view current) {
  return CompareVersions(candidate, current) > 0;
}

bool SameVersion(std::string_view a, std::string_view b) {
  return CompareVersions(a, b) == 0;
}

std::string VersionKey(std::string_view version) {
  std::vector<int64_t> parts = NumericVersion(version);
  while (parts.size() > 1 && parts.back() == 0) parts.pop_back();
  std::string out;
  for (int64_t p : parts) {
    if (!out.empty()) out += '.';
    out += std::to_string(p);
  }
  return out.empty() ? "0" : out;
}

}  // namespace tavrune::selfupdate
