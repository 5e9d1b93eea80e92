// Helpers shared by the files of the configuration package (not for other
// packages).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace tavrune::config::internal {

// The built-in controller address used when the build supplies none.
inline constexpr std::string_view kBuiltinControllerURL = "https://controller.tavrune.invalid";

// Upper bound on YAML nodes visited while decoding one document, aliases
// counted once per use: a document that expands beyond it is refused.
inline constexpr size_t kMaxDecodedNodes = 100000;
// A text as the configuration's file, JSON form and identity hash carry it:
// valid UTF-8 without noncharacters, each bad sequence or noncharacter
// replaced by U+FFFD.
std::string CleanText(std::string_view s);

// The largest configuration text (file or controller body) that is parsed.
inline constexpr size_t kMaxConfigBytes = 256 * 1024;
// "the configuration is <size> bytes, more than the <kMaxConfigBytes> allowed".
Error ConfigTooLarge(uint64_t size);

// "invalid proxy_url: <why>" (with ErrInvalidProxyURL among its causes) for
// an address the client cannot use; none for a usable or empty one.
Error CheckProxyURLSetting(std::string_view proxy_url);

// An absolute request URL taken apart. `scheme` is lowercase; `host` is empty
// when the address has none, and for IPv6 is given without brackets.
// The canonical text form is origin + path + tail (valid when the scheme is
// http or https and the host is not empty).
struct ParsedURL {
  std::string scheme;
  std::string host;
  std::string origin;  // "scheme://[userinfo@]host[:port]"
  std::string path;    // "" when the address has no path
  std::string tail;    // "?query" and "#fragment", when present
  std::string Text() const { return origin + path + tail; }
};

// Parses `text` as an absolute request URL (an absolute address, or an
// absolute path, which has no scheme). A host name with a percent escape
// other than a UTF-8 name's ("%CTRL_URL%", "%2e") or an empty label
// ("a..b") does not parse. The error is the parser's cause.
Result<ParsedURL> ParseRequestURL(std::string_view text);

// True for "localhost" in any case and for loopback IP addresses
// (127.0.0.0/8, ::1, IPv4-mapped 127.0.0.0/8).
bool IsLoopbackHost(std::string_view host);

// The address to use for a controller address written for plain http: the
// same address with https unless it is a loopback one or insecure transport
// is allowed. `*changed` tells whether it differs.
std::string MigrateLegacyControllerURL(std::string_view url, bool allow_insecure_transport,
                                       bool* changed);

// Whether the YAML document is a mapping with this top-level key (exact).
bool HasTopLevelKey(std::string_view yaml_text, std::string_view key);

// How a plain (unquoted, untagged) YAML scalar reads under the YAML 1.2 core
// schema. The value goes to the matching output.
enum class ScalarKind { kNull, kBool, kInt, kFloat, kString };
ScalarKind ResolvePlainScalar(std::string_view text, bool* boolean, int64_t* integer,
                              double* number);

// The text that Hash digests: compact JSON with <, > and & escaped.
std::string HashInput(const Config& cfg);

// The cleaned join of the folder of `file_path` and the relative `rel`.
std::string JoinBesideFile(const std::string& file_path, const std::string& rel);

}  // namespace tavrune::config::internal
