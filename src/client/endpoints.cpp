/*
 * Builds request paths for the controller's agent endpoints and percent-encodes outside text so it
 * stays one path segment or one query value. PercentEncode does the byte work for all three
 * escapers. EscapeQueryValue splits the text on blanks and joins the encoded pieces with '+'. The
 * path builders add escaped pieces to fixed prefixes.
 */
#include "client/endpoints.h"

namespace tavrune::client {

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string PercentEncode(std::string_view text, bool encode_dots) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c) && !(encode_dots && c == '.')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Each byte becomes two uppercase hex digits, from its high and then its low nibble; a blank
      // (0x20) gives "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) {
  return PercentEncode(segment, segment == "." || segment == "..");
}

std::string EscapeQueryComponent(std::string_view text) {
  return PercentEncode(text, false);
}

std::string EscapeQueryValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  // The loop runs up to i == size so the last piece is flushed too. "a b " gives "a+b+" with an
  // empty last piece, and an empty text gives an empty result.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      out += PercentEncode(text.substr(start, i - start), false);
      if (i < text.size()) out += '+';
      start = i + 1;
    }
  }
  return out;
}

std::string CommandResultPath(std::string_view command_id) {
  std::string path = "/api/v1/agents/commands/";
  path += EscapePathSegment(command_id);
  path += "/result";
  return path;
}

std::string PackagesManifestPath(const ManifestQuery& query) {
  std::string path(kPackagesManifestPath);
  path += "?platform=" + EscapeQueryValue(query.platform);
  path += "&channel=" + EscapeQueryValue(query.channel);
  path += "&arch=" + EscapeQueryValue(query.arch);
  path += "&flavor=" + EscapeQueryValue(query.flavor);
  if (!query.version.empty()) path += "&version=" + EscapeQueryValue(query.version);
  return path;
}

}  // namespace tavrune::client
