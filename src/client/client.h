// The controller HTTP client: every request of the agent to the controller,
// and downloads of update packages, go through a Client.
//
// A Client fixes the request headers, sends the agent's credentials
// (Authorization "Bearer <api key>" and X-Agent-Id) only to the controller's
// own origin, also across redirects, reads replies up to 4 MiB and turns every
// reply outside 2xx into a status error (ErrorKind::kStatus, code = the HTTP
// status; see StatusError below). Requests take a Context: when it ends, the
// transfer is aborted and the request fails with the context's error.
//
// Redirects (301, 302, 303, 307, 308) are followed by the client itself:
//   - at most 10 per request ("stopped after 10 redirects");
//   - never from https to http;
//   - a request other than GET/HEAD (every POST) follows only a 307 or 308
//     to the origin it was sent to: a 301, 302 or 303, which would turn it
//     into a GET without its body, and a 307 or 308 to another origin, which
//     would send it on without the credentials or carry its body away, end
//     the request with an error naming the redirect. A POST thus succeeds
//     only by a 2xx answer to the request that carried its body;
//   - the credentials travel on each hop only when its target is the
//     controller (same scheme, host and port, or http:80 -> https:443 of the
//     controller's host).
//
// Every request has an overall limit of 30 seconds (downloads 15 minutes),
// redirects and reading the reply included. TLS is 1.2 at least; trusted
// roots are the system's plus the certificates of the controller CA file.
// The system's roots are taken as far as they can be read: on Windows the
// machine's root store; elsewhere the CA bundle file and folder that the
// HTTP library was built with, then OpenSSL's default file and folder
// (SSL_CERT_FILE and SSL_CERT_DIR when set). Only a store that ends without
// any trusted certificate fails a connection, with an error naming every
// source tried.
//
// A Client is safe for concurrent use; nothing in it changes after
// construction except through SetAuth (not safe against requests in flight).
// A Client and its copies keep their transfer handles between requests:
// connections stay open (keep-alive) and the trusted roots are read into one
// store that every new connection of the client shares. The store is read
// again at the first connection after it is kTrustStoreMaxAge old, and when a
// server's certificate fails verification for want of its issuer while the
// store is at least kTrustStoreRetryAfter old (the request is then tried
// once more with the new store); a store that cannot be read again is kept.
// Where the roots live in the system's store (Windows, which fetches many
// public roots only when its own chain building meets them), such a failure
// first has the system build the chain the server presented (not more often
// than kTrustStoreRetryAfter); when that chain ends at a root the system
// trusts, the store is read again at once and the request tried once more.
// Other connection settings (address, proxy, CA file, TLS verification) take
// a new Client, which makes its own handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

struct x509_st;  // a certificate of the TLS library

namespace tavrune::client {

// Replies are read up to this many bytes. A longer 2xx body is cut there and
// refused (ErrReplyTooLarge) without being decoded; a longer body of a reply
// outside 2xx only shortens the status error's excerpt.
inline constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;
// The body kept in a StatusError, after trimming white space.
inline constexpr size_t kMaxErrorBodyBytes = 500;
// Limits per request.
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::minutes kDownloadTimeout{15};
inline constexpr int kMaxRedirects = 10;
// When a client reads its trusted roots again (see above).
inline constexpr std::chrono::hours kTrustStoreMaxAge{24};
inline constexpr std::chrono::minutes kTrustStoreRetryAfter{5};

// The limit of every request other than a download: kRequestTimeout, unless
// a test shortened it for the whole process with SetRequestTimeoutForTesting
// (zero restores the default). Stalled controllers are tested with it.
std::chrono::milliseconds RequestTimeout();
void SetRequestTimeoutForTesting(std::chrono::milliseconds limit);

// The CA bundle file and folder that the HTTP library was built to read
// ("" for none), which clients read first where the system's roots are files.
struct TrustFiles {
  std::string bundle;
  std::string folder;
};
TrustFiles BuiltInTrustFiles();
// Points BuiltInTrustFiles elsewhere for the whole process (tests); nullopt
// restores the library's own.
void SetBuiltInTrustFilesForTesting(std::optional<TrustFiles> files);
// The monotonic clock that the trust store's age is read on (tests); an empty
// function restores the steady clock.
void SetTrustClockForTesting(std::function<std::chrono::steady_clock::time_point()> now);

// HTTP header fields in order; names compare without regard to case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A reply's head.
struct Response {
  int status_code = 0;
  std::string status;  // the code and its reason phrase: "404 Not Found"
  Headers headers;
  std::string url;  // the URL that answered (after redirects)
};

// What the request helpers return: the reply (absent after a transport
// failure), the body bytes as read (up to kMaxReplyBytes; empty when reading
// failed) and the error. The reply is also there with a status error and with
// a JSON decoding error, so callers can read its code, headers (ETag,
// Retry-After) and body.
struct Reply {
  std::optional<Response> response;
  std::string body;
  Error err;

  bool ok() const { return err.ok(); }
  int status_code() const { return response ? response->status_code : 0; }
  std::string header(std::string_view name) const {
    return response ? response->headers.Get(name) : std::string();
  }
};

// The parts of a status error (a reply outside 200..299). Its message is
// "<Method> <URL> returned <Status>: <Body>".
struct StatusError {
  int code = 0;
  std::string status;  // "404 Not Found"
  std::string method;
  std::string url;   // the resolved request URL
  std::string body;  // trimmed of white space, at most 500 bytes (whole characters)
};

// A status error value (ErrorKind::kStatus, code = info.code).
Error MakeStatusError(StatusError info);
// The first status error in err's chain (also when wrapped), if any.
std::optional<StatusError> AsStatusError(const Error& err);
// True when err's chain holds a status error with one of the codes.
bool IsStatus(const Error& err, std::initializer_list<int> codes);
inline bool IsStatus(const Error& err, int code) {
  return IsStatus(err, {code});
}
// IsStatus with 401 and 403.
bool IsUnauthorized(const Error& err);

// "download exceeds the maximum allowed size" (compare with Is()).
const Error& ErrDownloadTooLarge();
// The cause of a 2xx reply longer than kMaxReplyBytes ("reply larger than
// 4194304 bytes"); compare with Is().
const Error& ErrReplyTooLarge();
// The cause of a 2xx reply whose body does not decode into the record asked
// for ("malformed reply"); compare with Is().
const Error& ErrMalformedReply();

// Where a JSON reply goes: a model record (anything with an
// `Error FromJson(const nlohmann::json&, T*)` found by argument-dependent
// lookup), a nlohmann::json, or nothing.
class JsonOut {
 public:
  JsonOut() = default;
  JsonOut(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <typename T>
  JsonOut(T* out) {  // NOLINT(google-explicit-constructor)
    if (out == nullptr) return;
    decode_ = [out](const nlohmann::json& j) -> Error {
      if constexpr (std::is_same_v<T, nlohmann::json>) {
        *out = j;
        return Error();
      } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
        *out = nlohmann::ordered_json(j);
        return Error();
      } else {
        return FromJson(j, out);
      }
    };
  }
  bool empty() const { return !decode_; }
  // Parses body as JSON and fills the record; the parser's or the record's
  // error ("decode JSON reply: ...", a short excerpt of the body at most)
  // has ErrMalformedReply among its causes.
  Error Decode(std::string_view body) const;

 private:
  std::function<Error(const nlohmann::json&)> decode_;
};

// JSON text of a request record: a nlohmann json value as it is, or a model
// record through its ToJson (found by argument-dependent lookup). Invalid
// UTF-8 in texts is replaced with U+FFFD.
std::string DumpJson(const nlohmann::ordered_json& j);
std::string DumpJson(const nlohmann::json& j);
template <typename T>
std::string EncodeJson(const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    return DumpJson(v);
  } else {
    return DumpJson(ToJson(v));
  }
}

// What a client's connections have cost so far (all copies of a Client
// share them; a client built anew starts from zero).
struct TransportStats {
  int64_t handles = 0;          // transfer handles made
  int64_t tls_connections = 0;  // TLS connections opened (with verification on)
  int64_t trust_stores = 0;     // trust stores built from the system's certificates
  int64_t trust_reads = 0;      // readings of the trusted roots, failed ones included
};

// One request for Client::Do.
struct Request {
  std::string method = "GET";
  // A path resolved against the base URL ("/api/v1/agents/config"), or an
  // absolute "http://" or "https://" URL used as it is.
  std::string path;
  std::optional<std::string> body;  // sent with Content-Type application/json
  bool gzip = false;                // the body is gzip-compressed JSON
  // With gzip: the Idempotency-Key (none when empty). Without gzip, for a
  // GET: the ETag sent in If-None-Match exactly as given.
  std::string key_or_etag;
};

class Client {
 public:
  // The client of the controller at base_url. proxy_url: every request goes
  // through it; empty: the proxy that the environment names (http_proxy,
  // https_proxy, no_proxy, ...). ca_file: a PEM file whose certificates are
  // trusted besides the system's roots (refused while verify_tls is false).
  // agent_id and api_key may be empty (enrollment, public channel).
  static Result<Client> NewWithControllerCA(std::string_view base_url, std::string_view proxy_url,
                                            bool verify_tls, std::string_view ca_file,
                                            std::string_view agent_id, std::string_view api_key);
  // The same without a CA file.
  static Result<Client> New(std::string_view base_url, std::string_view proxy_url, bool verify_tls,
                            std::string_view agent_id, std::string_view api_key);

  // Replaces both credentials. Not safe against requests in flight.
  void SetAuth(std::string_view agent_id, std::string_view api_key);

  // The base URL in normal form, without trailing "/".
  const std::string& base_url() const { return base_url_; }
  const std::string& agent_id() const { return agent_id_; }

  // POST of a JSON record.
  template <typename Body>
  Reply PostJSON(const Context& ctx, std::string_view path, const Body& body,
                 JsonOut out = {}) const {
    return PostEncodedJSON(ctx, path, EncodeJson(body), std::move(out));
  }
  // POST without a body (the command poll).
  Reply PostNoBody(const Context& ctx, std::string_view path, JsonOut out = {}) const;
  // POST of a JSON record compressed with gzip (default level, in memory);
  // a non-empty idempotency_key is sent as Idempotency-Key.
  template <typename Body>
  Reply PostGzipJSON(const Context& ctx, std::string_view path, const Body& body, JsonOut out,
                     std::string_view idempotency_key) const {
    return PostGzipEncodedJSON(ctx, path, EncodeJson(body), std::move(out), idempotency_key);
  }
  // GET, conditional (If-None-Match) when etag is non-empty.
  Reply GetJSON(const Context& ctx, std::string_view path, std::string_view etag,
                JsonOut out = {}) const;

  // The same with JSON text already encoded.
  Reply PostEncodedJSON(const Context& ctx, std::string_view path, std::string json,
                        JsonOut out = {}) const;
  Reply PostGzipEncodedJSON(const Context& ctx, std::string_view path, std::string_view json,
                            JsonOut out, std::string_view idempotency_key) const;

  // The request core: resolves the path, sets the headers and credentials,
  // sends, reads the reply (up to 4 MiB), makes a status error of a reply
  // outside 2xx and decodes a non-empty 2xx body into out.
  Reply Do(const Context& ctx, const Request& req, JsonOut out = {}) const;

  // Fetches url (a path or an absolute URL) into dest, at most limit_bytes;
  // the file is created only for a 2xx reply and removed when the reply is
  // larger than the limit or the copy fails.
  Error Download(const Context& ctx, std::string_view url, const std::string& dest,
                 int64_t limit_bytes) const;

  // The absolute URL for a path or URL (see Request::path).
  std::string Resolve(std::string_view path) const;
  // True when url is the controller's own origin.
  bool IsControllerURL(std::string_view url) const;

  // Transfer handles are kept and reused across requests (with their open
  // connections and their trust store) by this client and its copies.
  TransportStats transport_stats() const;

  struct Transport;  // TLS, proxy and trusted certificates (client.cpp)

 private:
  Client() = default;

  std::string base_url_;
  std::string agent_id_;
  std::string api_key_;
  std::shared_ptr<const Transport> transport_;
};

// The schemes of a proxy address; one without "scheme://" is an http proxy.
// "socks" is libcurl's SOCKS4, as desktop proxy settings export it.
inline constexpr std::string_view kProxySchemes[] = {"http",    "https",  "socks",  "socks4",
                                                     "socks4a", "socks5", "socks5h"};

// Why a proxy address cannot carry the client's requests, or no error. It
// must parse, use one of kProxySchemes, name a host and end there (a "/"
// may follow); its user information ends at its last "@", its escapes are
// whole ("%" and two hexadecimal digits) and no byte of it decodes to a
// control character. The texts never quote the address, which may hold a
// password.
Error CheckProxyURL(std::string_view url);

// The proxy that the environment names for a request of `scheme`:
// "<scheme>_proxy", then its upper-case form (never HTTP_PROXY, which a web
// server's CGI request may set), then all_proxy and ALL_PROXY; the first
// variable that is set decides, and an empty one means none. A client
// without a configured proxy reads it at every request, checks it with
// CheckProxyURL and hands libcurl the address or none: libcurl reads no
// proxy variable itself.
struct EnvironmentProxy {
  std::string name;   // the variable
  std::string value;  // the address
};
std::optional<EnvironmentProxy> ProxyFromEnvironment(std::string_view scheme);

// The hosts that go around a proxy from the environment: no_proxy, else
// NO_PROXY, as set (an empty one names none); "" when neither is set.
std::string NoProxyFromEnvironment();

// The port of a URL: the one written in it, else "80" for http and "443"
// for https, else "". Empty for a URL that cannot be parsed.
std::string EffectivePort(std::string_view url);

// The most a controller CA file may hold: far above a bundle of every
// public root (about 200 KiB).
inline constexpr uint64_t kMaxControllerCAFileBytes = 4 << 20;

// The certificates of a controller CA file as a client trusts them: the file
// must be a regular file once links are followed (never waited for, as a
// FIFO would be), of at most kMaxControllerCAFileBytes, that can be read and
// holds at least one PEM certificate. Each error names the file: "controller
// CA file %q is not a regular file", "controller CA file %q is larger than
// %d bytes", "read controller CA file: ...", "controller CA file %q contains
// no PEM certificates".
Result<std::vector<std::shared_ptr<x509_st>>> LoadControllerCAFile(std::string_view path);

}  // namespace tavrune::client
