// Controller addresses: parsing through libcurl's URL API, the canonical
// text form, loopback detection and the move of plain-http addresses to https.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/strings.h"
#include "config/config.h"
#include "config/internal.h"

namespace tavrune::config {
namespace internal {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL, or nullopt when the URL has none.
std::optional<std::string> GetPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string out(value);
  curl_free(value);
  return out;
}

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Length of a leading "scheme:" without the colon, or 0 when there is none.
size_t SchemeLength(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && IsDigit(s[n]) && n < 3) {
      value = value * 10 + static_cast<unsigned>(s[n] - '0');
      ++n;
    }
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[i] = static_cast<uint8_t>(value);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int fill = 0;       // bytes written
  int ellipsis = -1;  // byte index of "::"
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && fill < 16) {
    // A trailing dotted IPv4 address fills the last four bytes.
    size_t group_end = s.find(':');
    std::string_view group = s.substr(0, group_end);
    if (group.find('.') != std::string_view::npos) {
      if (fill > 12 || group_end != std::string_view::npos) return std::nullopt;
      auto v4 = ParseIPv4(group);
      if (!v4) return std::nullopt;
      for (uint8_t b : *v4) out[fill++] = b;
      s = {};
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      int h = HexValue(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    out[fill++] = static_cast<uint8_t>(value >> 8);
    out[fill++] = static_cast<uint8_t>(value & 0xff);
    s.remove_prefix(group.size());
    if (s.empty()) break;
    s.remove_prefix(1);  // ':'
    if (!s.empty() && s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = fill;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // a single trailing ':'
    }
  }
  if (!s.empty()) return std::nullopt;
  if (ellipsis >= 0) {
    if (fill == 16) return std::nullopt;
    // The groups after "::" move to the end; the gap is zeros.
    std::array<uint8_t, 16> expanded{};
    const size_t head = static_cast<size_t>(ellipsis);
    const size_t tail = static_cast<size_t>(fill) - head;
    std::copy_n(out.begin(), head, expanded.begin());
    std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(head), tail,
                expanded.end() - static_cast<std::ptrdiff_t>(tail));
    out = expanded;
  } else if (fill != 16) {
    return std::nullopt;
  }
  return out;
}

// The full stops that name lookup reads as "." (IDNA maps them): the
// ideographic, the fullwidth and the halfwidth ideographic one, in UTF-8.
constexpr std::string_view kOtherFullStops[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};

// The host of an authority as written, user information and port removed.
// An IP literal in brackets is the URL parser's to check. A name may hold
// percent escapes only as a UTF-8 name spells its non-ASCII bytes (an
// unexpanded "%VAR%" or an escaped ASCII character is no host), and none of
// its labels may be empty; one trailing dot (the root) is allowed. The other
// full stops, raw or escaped, separate labels as "." does.
Error CheckHostText(std::string_view host) {
  if (!host.empty() && host.front() == '[') return Error();
  std::string bytes;  // the escapes decoded
  bytes.reserve(host.size());
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%') {
      bytes += host[i];
      continue;
    }
    std::string_view escape = host.substr(i, 3);
    if (escape.size() < 3 || HexValue(escape[1]) < 0 || HexValue(escape[2]) < 0 ||
        HexValue(escape[1]) < 8) {
      return Error::New("invalid URL escape " + Quote(escape));
    }
    bytes += static_cast<char>(HexValue(escape[1]) * 16 + HexValue(escape[2]));
    i += 2;
  }
  for (std::string_view stop : kOtherFullStops) {
    for (size_t at = bytes.find(stop); at != std::string::npos; at = bytes.find(stop, at + 1)) {
      bytes.replace(at, stop.size(), ".");
    }
  }
  std::string_view name = bytes;
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    if (dot == start || start == name.size()) {
      return Error::New("invalid host " + Quote(host) + ": empty label");
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Error();
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (EqualFoldAscii(host, "localhost")) return true;
  if (auto v4 = ParseIPv4(host)) return (*v4)[0] == 127;
  if (auto v6 = ParseIPv6(host)) {
    const auto& b = *v6;
    bool zero10 = true;
    for (int i = 0; i < 10; ++i) zero10 = zero10 && b[i] == 0;
    if (!zero10) return false;
    if (b[10] == 0xff && b[11] == 0xff) return b[12] == 127;  // IPv4-mapped
    return b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
  }
  return false;
}

Result<ParsedURL> ParseRequestURL(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Error::New("parse " + Quote(URLWithoutUserInfo(text)) + ": " + std::string(why));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("invalid control character in URL");
    }
  }
  ParsedURL out;
  if (!text.empty() && text[0] == '/') {
    return out;  // an absolute path: no scheme and no host
  }
  size_t scheme_len = SchemeLength(text);
  if (scheme_len == 0) return fail("invalid URI for request");
  out.scheme = ToLowerAscii(text.substr(0, scheme_len));
  if (out.scheme != "http" && out.scheme != "https") {
    return out;  // the caller refuses the scheme
  }
  if (!StartsWith(text.substr(scheme_len + 1), "//")) return out;  // no authority, so no host
  const URLAuthority a = FindURLAuthority(text);
  const size_t host_begin = a.has_user_info() ? a.at + 1 : a.begin;
  std::string_view hostport = text.substr(host_begin, a.end - host_begin);
  if (hostport.empty() || hostport[0] == ':' || StartsWith(hostport, "[]")) {
    return out;  // empty host
  }
  bool has_path = a.end < text.size() && text[a.end] == '/';
  std::string_view written_host = hostport;
  if (hostport[0] != '[') written_host = hostport.substr(0, hostport.find(':'));
  if (Error e = CheckHostText(written_host)) return fail(e.message());

  CurlUrl url(curl_url());
  if (!url) return fail("out of memory");
  std::string owned(text);
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));

  std::string host = GetPart(url.get(), CURLUPART_HOST).value_or("");
  std::string host_text = host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (auto zone = GetPart(url.get(), CURLUPART_ZONEID)) {
      host_text = "[" + host + "%25" + *zone + "]";
    }
  }
  out.host = host;
  out.origin = out.scheme + "://";
  if (auto user = GetPart(url.get(), CURLUPART_USER)) {
    out.origin += *user;
    if (auto password = GetPart(url.get(), CURLUPART_PASSWORD)) out.origin += ":" + *password;
    out.origin += "@";
  }
  out.origin += host_text;
  if (auto port = GetPart(url.get(), CURLUPART_PORT)) out.origin += ":" + *port;
  if (has_path) out.path = GetPart(url.get(), CURLUPART_PATH).value_or("");
  if (auto query = GetPart(url.get(), CURLUPART_QUERY)) out.tail += "?" + *query;
  if (auto fragment = GetPart(url.get(), CURLUPART_FRAGMENT)) out.tail += "#" + *fragment;
  return out;
}

std::string MigrateLegacyControllerURL(std::string_view url, bool allow_insecure_transport,
                                       bool* changed) {
  *changed = false;
  if (allow_insecure_transport) return std::string(url);
  auto parsed = ParseRequestURL(TrimSpace(url));
  if (!parsed.ok() || parsed->scheme != "http" || parsed->host.empty() ||
      IsLoopbackHost(parsed->host)) {
    return std::string(url);
  }
  parsed->origin.replace(0, 4, "https");
  *changed = true;
  return parsed->Text();
}

}  // namespace internal

Result<std::string> NormalizeControllerURL(std::string_view text) {
  std::string value(TrimSpace(text));
  if (value.empty()) return Error::New("controller URL is required");
  if (value.find("://") == std::string::npos) value = "https://" + value;
  auto parsed = internal::ParseRequestURL(value);
  if (!parsed.ok()) return Wrap("invalid controller_url", parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Error::New("controller_url must use http or https");
  }
  if (parsed->host.empty()) return Error::New("controller_url must include a host");
  while (!parsed->path.empty() && parsed->path.back() == '/') parsed->path.pop_back();
  std::string out = parsed->Text();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace tavrune::config
