#include "client/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/fspath.h"
#include "base/http_status.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/version.h"
#include "model/json_helpers.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/nativepath.h"
#include "platform/tls_trust.h"

namespace tavrune::client {

// ---------------------------------------------------------------------------
// Headers

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const auto& e) { return EqualFoldAscii(e.first, name); }),
                 entries_.end());
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFoldAscii(e.first, name)) return e.second;
  }
  return std::string();
}

bool Headers::Has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFoldAscii(e.first, name)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Status errors

Error MakeStatusError(StatusError info) {
  std::string message =
      info.method + " " + info.url + " returned " + info.status + ": " + info.body;
  int code = info.code;
  return Error::WithDetail(std::move(message), ErrorKind::kStatus, code, std::move(info));
}

std::optional<StatusError> AsStatusError(const Error& err) {
  // Walk the chain for a status error made by this package (a kStatus error
  // without our detail, e.g. from a test double, still gives code and text).
  std::vector<Error> stack{err};
  int guard = 0;
  while (!stack.empty() && ++guard < 1024) {
    Error e = stack.back();
    stack.pop_back();
    if (e.ok()) continue;
    if (e.kind() == ErrorKind::kStatus) {
      if (const auto* info = std::any_cast<StatusError>(&e.detail())) return *info;
      StatusError info;
      info.code = static_cast<int>(e.code());
      return info;
    }
    stack.push_back(e.cause());
    for (auto it = e.joined().rbegin(); it != e.joined().rend(); ++it) stack.push_back(*it);
  }
  return std::nullopt;
}

bool IsStatus(const Error& err, std::initializer_list<int> codes) {
  auto info = AsStatusError(err);
  if (!info) return false;
  return std::find(codes.begin(), codes.end(), info->code) != codes.end();
}

bool IsUnauthorized(const Error& err) {
  return IsStatus(err, {401, 403});
}

const Error& ErrDownloadTooLarge() {
  static const Error kErr = Error::New("download exceeds the maximum allowed size");
  return kErr;
}

// ---------------------------------------------------------------------------
// JSON

const Error& ErrReplyTooLarge() {
  static const Error kErr =
      Error::New("reply larger than " + std::to_string(kMaxReplyBytes) + " bytes");
  return kErr;
}

const Error& ErrMalformedReply() {
  static const Error kErr = Error::New("malformed reply");
  return kErr;
}

namespace {

// "decode JSON reply: <cause>", with ErrMalformedReply and the cause both
// reachable.
Error Malformed(const Error& cause) {
  return Error::WithCause("decode JSON reply: " + cause.message(),
                          Join({ErrMalformedReply(), cause}));
}

}  // namespace

Error JsonOut::Decode(std::string_view body) const {
  if (!decode_) return Error();
  Result<nlohmann::json> j = model::Parse(body, model::InvalidUtf8::kRefuse);
  if (!j.ok()) return Malformed(j.error());
  try {
    if (Error err = decode_(*j)) return Malformed(err);
    return Error();
  } catch (const std::exception& e) {
    return Malformed(Error::New(Excerpt(e.what())));
  }
}

std::string DumpJson(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string DumpJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// Helpers

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::optional<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Parses an absolute URL; nullptr when it cannot be parsed.
CurlUrl ParseAbsolute(std::string_view url, unsigned int flags, CURLUcode* code = nullptr) {
  CurlUrl u(curl_url());
  std::string s(url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), flags);
  if (code != nullptr) *code = rc;
  if (rc != CURLUE_OK) return nullptr;
  return u;
}

// The proxy URL as libcurl is to read it. The user information ends at the
// last "@" before the host, as the log's redaction reads it: a password
// written with an "@" of its own ("http://ops:p@ss@proxy:3128") is the user
// "ops" with the password "p@ss", not a host "ss@proxy". libcurl ends it at
// the first, so every earlier "@" is handed to it percent-encoded; it
// decodes the user name and password before it sends them. An address
// without "scheme://" is an http proxy's (libcurl would guess "ftp" for
// "ftp.example.com:3128").
std::string ProxyURLForCurl(std::string_view url) {
  const URLAuthority a = FindURLAuthority(url);
  const std::string scheme = a.has_scheme ? "" : "http://";
  if (!a.has_user_info()) return scheme + std::string(url);
  std::string out = scheme + std::string(url.substr(0, a.begin));
  for (size_t i = a.begin; i < a.at; ++i) {
    if (url[i] == '@') {
      out += "%40";
    } else {
      out += url[i];
    }
  }
  out += url.substr(a.at);
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A proxy's user name and password as written (user information, before the
// last "@"): every "%" begins an escape, and no byte decodes to a control
// character, which libcurl would not send (it would drop the proxy).
Error CheckProxyUserInfo(std::string_view info) {
  for (size_t i = 0; i < info.size(); ++i) {
    auto byte = static_cast<unsigned char>(info[i]);
    if (info[i] == '%') {
      const int hi = i + 2 < info.size() ? HexDigit(info[i + 1]) : -1;
      const int lo = i + 2 < info.size() ? HexDigit(info[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error::New(
            "its user name or password holds a \"%\" that does not begin an escape of two "
            "hexadecimal digits (write \"%\" as %25)");
      }
      byte = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    }
    if (byte < 0x20 || byte == 0x7F) {
      return Error::New(
          "its user name or password holds a control character (such as %0A or %00), which "
          "cannot be sent to a proxy");
    }
  }
  return Error();
}

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;    // effective
};

std::optional<Origin> OriginOf(std::string_view url) {
  CurlUrl u = ParseAbsolute(url, CURLU_NON_SUPPORT_SCHEME);
  if (!u) return std::nullopt;
  auto scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  auto host = UrlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  Origin o;
  o.scheme = ToLowerAscii(*scheme);
  o.host = ToLowerAscii(*host);
  if (auto port = UrlPart(u.get(), CURLUPART_PORT)) {
    o.port = *port;
  } else if (o.scheme == "http") {
    o.port = "80";
  } else if (o.scheme == "https") {
    o.port = "443";
  }
  return o;
}

// True when url belongs to the origin of base: same host, and same scheme
// and effective port, or base on http:80 and url on https:443.
bool SameOrigin(std::string_view base, std::string_view url) {
  auto b = OriginOf(base);
  auto t = OriginOf(url);
  if (!b || !t) return false;
  if (b->host != t->host) return false;
  if (b->scheme == t->scheme) return b->port == t->port;
  return b->scheme == "http" && b->port == "80" && t->scheme == "https" && t->port == "443";
}

std::string SchemeOf(std::string_view url) {
  auto o = OriginOf(url);
  return o ? o->scheme : std::string();
}

// Cleans a slash-separated path: repeated "/", "." and ".." go away.
std::string CleanPath(std::string_view path) {
  std::vector<std::string> parts;
  for (const auto& seg : Split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// "Get", "Post": the operation word of transport error texts.
std::string OpWord(std::string_view method) {
  std::string s = ToLowerAscii(method);
  if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

bool IsRedirectCode(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Error::New("gzip: initialise compressor");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::New("gzip: compress request body");
  out.resize(produced);
  return out;
}

// Sink of a download: the destination file, opened at the first byte of a
// 2xx reply.
struct DownloadSink {
  std::string dest;
  int64_t limit = 0;
  std::ofstream file;
  bool opened = false;
  int64_t written = 0;
  bool too_large = false;
  bool write_failed = false;

  bool Open() {
    if (opened) return true;
    file.open(PathFromUtf8(dest), std::ios::binary | std::ios::trunc | std::ios::out);
    opened = true;
    if (!file) {
      write_failed = true;
      return false;
    }
    return true;
  }
};

// The certificates a server presented (DER, its own first), as its chain
// failed verification for want of an issuer.
struct PresentedChain {
  std::mutex mu;
  std::vector<std::string> der;  // guarded by mu
};

// State of one hop, shared with libcurl's callbacks.
struct Transfer {
  const Context* ctx = nullptr;
  int status_code = 0;
  std::string reason;
  Headers headers;
  std::string body;
  size_t cap = kMaxReplyBytes;
  bool capped = false;
  DownloadSink* sink = nullptr;
  // The client's connection settings, for SslCtxCallback, and why a new
  // connection found no trusted roots.
  const Client::Transport* transport = nullptr;
  Error trust_err;
  // The certificates the server presented, kept when they failed for want of
  // an issuer (a connection's TLS context holds it too).
  std::shared_ptr<PresentedChain> presented;
};

// A control character other than tab (CR, LF, NUL, DEL, ...) is never
// allowed in a header line.
bool HasControlChars(std::string_view text) {
  return tavrune::HasControlChars(text, true);
}

size_t HeaderCallback(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (StartsWith(line, "HTTP/")) {
    // A new reply head (after 1xx or a proxy's CONNECT reply).
    t->headers = Headers();
    t->status_code = 0;
    t->reason.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string code(rest.substr(0, sp2));
      t->status_code = std::atoi(code.c_str());
      if (sp2 != std::string_view::npos) t->reason = std::string(TrimSpace(rest.substr(sp2 + 1)));
    }
    return len;
  }
  size_t colon = line.find(':');
  // A header whose value holds control characters is dropped: such a value
  // (an ETag, say) would otherwise travel back in a request header.
  if (colon != std::string_view::npos && colon > 0 && !HasControlChars(line)) {
    t->headers.Add(std::string(line.substr(0, colon)),
                   std::string(TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

size_t WriteCallback(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (t->sink != nullptr && t->status_code >= 200 && t->status_code <= 299) {
    DownloadSink* s = t->sink;
    if (!s->Open()) return 0;
    // Copy at most limit + 1 bytes: one byte over the limit proves it too large.
    int64_t room = s->limit + 1 - s->written;
    size_t take = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(len)));
    s->file.write(data, static_cast<std::streamsize>(take));
    if (!s->file) {
      s->write_failed = true;
      return 0;
    }
    s->written += static_cast<int64_t>(take);
    if (s->written > s->limit) {
      s->too_large = true;
      return 0;
    }
    return len;
  }
  size_t room = t->cap - std::min(t->cap, t->body.size());
  if (len > room) {
    t->body.append(data, room);
    t->capped = true;
    return 0;  // stop reading: the rest is not wanted
  }
  t->body.append(data, len);
  return len;
}

int ProgressCallback(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  return (t->ctx != nullptr && t->ctx->Done()) ? 1 : 0;
}

CURLcode SslCtxCallback(CURL*, void* ssl_ctx, void* userp);

}  // namespace

// The settings of a client's connections, its transfer handles and its trust
// store. A handle keeps its open connections (and TLS sessions) between
// requests, and every TLS connection of the client takes the one trust store,
// so requests to one controller share one connection and one reading of the
// system's roots (until the store is read again: see client.h). All copies of
// a Client share one Transport; a client built for other connection settings
// has its own.
struct Client::Transport {
  std::string proxy_url;
  bool verify_tls = true;
  std::vector<std::shared_ptr<X509>> extra_roots;

  // Idle handles, most recently used last; a request takes one (or makes
  // one) and gives it back when it ends.
  mutable std::mutex pool_mu;
  mutable std::vector<CURL*> idle;
  mutable std::atomic<int64_t> handles_made{0};
  mutable std::atomic<int64_t> tls_connections{0};
  mutable std::atomic<int64_t> trust_stores{0};
  mutable std::atomic<int64_t> trust_reads{0};

  // The trust store of every new TLS connection of this client, built from
  // the system's roots and the controller CA's certificates. A connection
  // holds a reference of its own, so a store read anew replaces this one
  // while connections made with it still use it.
  mutable std::mutex trust_mu;
  mutable X509_STORE* trust = nullptr;  // guarded by trust_mu; one reference owned
  // When the roots were last read (also when that failed), and whether a
  // verification failure asked for them to be read again.
  mutable std::chrono::steady_clock::time_point trust_read_at{};  // guarded by trust_mu
  mutable bool trust_refresh_due = false;                         // guarded by trust_mu
  // When the system last built a presented chain (see below).
  mutable std::optional<std::chrono::steady_clock::time_point> chain_built_at;  // trust_mu

  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    X509_STORE_free(trust);
  }

  // The trust store for a new connection, with a reference that the caller
  // releases (X509_STORE_free); nullptr with *err saying which sources were
  // tried when there is none and none can be built.
  X509_STORE* AcquireTrustStore(Error* err) const;
  // After a server's certificate failed verification for want of its issuer:
  // true when the roots are to be read again for the next connection. Where
  // the roots live in the system's store, the system first builds the chain
  // of the `presented` certificates (not more often than
  // kTrustStoreRetryAfter), which may fetch a root it did not have yet; the
  // roots are read again at once when that chain ends at a root the system
  // trusts, else when the store is at least kTrustStoreRetryAfter old.
  bool RefreshTrustAfterUnknownIssuer(const std::vector<std::string>& presented) const;
};

namespace {

// Handles kept idle per client: the main loop, the upload worker and the
// APM, capture and update threads each hold at most one at a time.
constexpr size_t kMaxIdleHandles = 4;

// A transfer handle lent to one request by the transport's pool.
class HandleLease {
 public:
  explicit HandleLease(const Client::Transport& t) : t_(t) {
    {
      std::lock_guard<std::mutex> lock(t_.pool_mu);
      if (!t_.idle.empty()) {
        h_ = t_.idle.back();
        t_.idle.pop_back();
        return;
      }
    }
    h_ = curl_easy_init();
    if (h_ != nullptr) t_.handles_made.fetch_add(1);
  }
  ~HandleLease() {
    if (h_ == nullptr) return;
    if (discard_) {
      curl_easy_cleanup(h_);
      return;
    }
    // Forget the request's options (pointers into its stack) and keep the
    // open connections and the TLS session cache.
    curl_easy_reset(h_);
    {
      std::lock_guard<std::mutex> lock(t_.pool_mu);
      if (t_.idle.size() < kMaxIdleHandles) {
        t_.idle.push_back(h_);
        return;
      }
    }
    curl_easy_cleanup(h_);
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;

  CURL* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

  // The handle goes away at the end instead of back to the pool.
  void Discard() { discard_ = true; }
  // A new handle in place of this one, which goes away now.
  void Renew() {
    if (h_ != nullptr) curl_easy_cleanup(h_);
    h_ = curl_easy_init();
    if (h_ != nullptr) t_.handles_made.fetch_add(1);
  }

 private:
  const Client::Transport& t_;
  CURL* h_ = nullptr;
  bool discard_ = false;
};

// The CA bundle and folder that libcurl reads by default ("" for none).
const TrustFiles& LibraryTrustFiles() {
  static const TrustFiles files = [] {
    TrustFiles out;
    CURL* h = curl_easy_init();
    if (h == nullptr) return out;
    char* value = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) {
      out.bundle = value;
    }
    value = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) {
      out.folder = value;
    }
    curl_easy_cleanup(h);
    return out;
  }();
  return files;
}

std::mutex g_trust_seam_mu;
std::optional<TrustFiles> g_trust_files;                               // guarded
std::function<std::chrono::steady_clock::time_point()> g_trust_clock;  // guarded

std::chrono::steady_clock::time_point TrustNow() {
  std::function<std::chrono::steady_clock::time_point()> clock;
  {
    std::lock_guard<std::mutex> lock(g_trust_seam_mu);
    clock = g_trust_clock;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

}  // namespace

TrustFiles BuiltInTrustFiles() {
  {
    std::lock_guard<std::mutex> lock(g_trust_seam_mu);
    if (g_trust_files) return *g_trust_files;
  }
  GlobalInit();
  return LibraryTrustFiles();
}

void SetBuiltInTrustFilesForTesting(std::optional<TrustFiles> files) {
  std::lock_guard<std::mutex> lock(g_trust_seam_mu);
  g_trust_files = std::move(files);
}

void SetTrustClockForTesting(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard<std::mutex> lock(g_trust_seam_mu);
  g_trust_clock = std::move(now);
}

namespace {

bool UnknownIssuer(long verify_result);

// The TLS context's slot for the hop's PresentedChain: a shared_ptr of its
// own, released with the context (each connection has a context of its own).
void FreePresentedSlot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<PresentedChain>*>(ptr);
}
int PresentedSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePresentedSlot);
  return slot;
}

std::string DerOf(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The verification's result stays as the TLS library found it; a chain that
// failed for want of an issuer is kept for the system to build (Windows).
int KeepPresentedOnUnknownIssuer(int ok, X509_STORE_CTX* store_ctx) {
  if (ok == 1 || !UnknownIssuer(X509_STORE_CTX_get_error(store_ctx))) return ok;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return ok;
  auto* slot = static_cast<std::shared_ptr<PresentedChain>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), PresentedSlot()));
  if (slot == nullptr || !*slot) return ok;
  std::vector<std::string> der;
  X509* own = X509_STORE_CTX_get0_cert(store_ctx);
  if (own != nullptr) der.push_back(DerOf(own));
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    if (cert != nullptr && (own == nullptr || X509_cmp(cert, own) != 0)) {
      der.push_back(DerOf(cert));
    }
  }
  std::lock_guard<std::mutex> lock((*slot)->mu);
  (*slot)->der = std::move(der);
  return ok;
}

// Runs for every new TLS connection: the connection takes a reference of the
// client's trust store, so the roots are read once for many connections.
// Where the roots live in the system's store, a chain that fails for want of
// an issuer is kept for the system to build.
CURLcode SslCtxCallback(CURL*, void* ssl_ctx, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  t->transport->tls_connections.fetch_add(1);
  X509_STORE* store = t->transport->AcquireTrustStore(&t->trust_err);
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(ctx, store);  // takes over the reference
  if (platform::SystemRootsInNativeStore()) {
    if (!t->presented) t->presented = std::make_shared<PresentedChain>();
    auto* slot = new std::shared_ptr<PresentedChain>(t->presented);
    if (PresentedSlot() >= 0 && SSL_CTX_set_ex_data(ctx, PresentedSlot(), slot) == 1) {
      SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), KeepPresentedOnUnknownIssuer);
    } else {
      delete slot;
    }
  }
  return CURLE_OK;
}

// What reading the trusted roots put in a store, and what gave nothing.
struct RootsRead {
  int certificates = 0;             // trusted certificates added
  int folders = 0;                  // folders searched by subject hash when a chain needs them
  std::vector<std::string> missed;  // "<source> is missing", ...
  std::vector<std::string> files;   // bundles and folders already taken
};

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(PathFromUtf8(path), ec);
}

// True when `path` names a file or folder taken before (the TLS library's
// default bundle is often a link to the distribution's).
bool AlreadyTaken(const RootsRead& read, const std::string& path) {
  for (const std::string& taken : read.files) {
    std::error_code ec;
    if (taken == path || std::filesystem::equivalent(PathFromUtf8(taken), PathFromUtf8(path), ec)) {
      return true;
    }
  }
  return false;
}

int StoreObjects(X509_STORE* store) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

void AddBundle(X509_STORE* store, const std::string& what, const std::string& path,
               RootsRead* read) {
  if (path.empty() || AlreadyTaken(*read, path)) return;
  const int before = StoreObjects(store);
  (void)X509_STORE_load_file(store, path.c_str());
  ERR_clear_error();
  const int added = StoreObjects(store) - before;
  if (added > 0) {
    read->certificates += added;
    read->files.push_back(path);
    return;
  }
  read->missed.push_back(what + " " + Quote(path) +
                         (Exists(path) ? " holds no readable certificate" : " is missing"));
}

// A folder counts when it holds a file named the way the TLS library looks
// certificates up: the subject hash, a dot and a number ("9d6523ce.0").
bool HoldsHashedCertificates(const std::string& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(PathFromUtf8(folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = PathToUtf8(it->path().filename());
    if (name.size() < 10 || name[8] != '.') continue;
    const std::string_view hash = std::string_view(name).substr(0, 8);
    const std::string_view number = std::string_view(name).substr(9);
    if (std::all_of(hash.begin(), hash.end(), [](char c) { return std::isxdigit(c) != 0; }) &&
        std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(c) != 0; })) {
      return true;
    }
  }
  return false;
}

void AddFolder(X509_STORE* store, const std::string& what, const std::string& folder,
               RootsRead* read) {
  if (folder.empty() || AlreadyTaken(*read, folder)) return;
  if (HoldsHashedCertificates(folder) && X509_STORE_load_path(store, folder.c_str()) == 1) {
    ++read->folders;
    read->files.push_back(folder);
    return;
  }
  ERR_clear_error();
  read->missed.push_back(what + " " + Quote(folder) +
                         (Exists(folder) ? " holds no certificates" : " is missing"));
}

// Adds the system's roots to a store, as far as they can be read: the
// operating system's store where they live there; else the bundle and folder
// that libcurl was built with, then OpenSSL's default file and folders
// (SSL_CERT_FILE and SSL_CERT_DIR when set).
void AddSystemRoots(X509_STORE* store, RootsRead* read) {
  if (platform::SystemRootsInNativeStore()) {
    Result<std::vector<std::string>> roots = platform::SystemRootCertificates();
    if (!roots.ok()) {
      read->missed.push_back("the system's root store cannot be read (" + roots.error().message() +
                             ")");
      return;
    }
    int added = 0;
    for (const std::string& der : *roots) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (cert == nullptr) continue;  // one the TLS library cannot read
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    ERR_clear_error();
    if (added == 0) read->missed.push_back("the system's root store holds no server roots");
    read->certificates += added;
    return;
  }
  const TrustFiles built_in = BuiltInTrustFiles();
  AddBundle(store, "CA bundle", built_in.bundle, read);
  AddFolder(store, "CA folder", built_in.folder, read);

  const std::string file_env = X509_get_default_cert_file_env();
  const std::string dir_env = X509_get_default_cert_dir_env();
  const std::optional<std::string> file_set = platform::GetEnv(file_env);
  const std::optional<std::string> dir_set = platform::GetEnv(dir_env);
  if (file_set && !file_set->empty()) {
    AddBundle(store, file_env, *file_set, read);
  } else {
    AddBundle(store, "OpenSSL's CA file", X509_get_default_cert_file(), read);
  }
  // A list of folders, separated as the platform separates a search path.
  const char list_separator = nativepath::kSeparator == '\\' ? ';' : ':';
  const bool dirs_from_env = dir_set && !dir_set->empty();
  const std::string dirs = dirs_from_env ? *dir_set : X509_get_default_cert_dir();
  for (const std::string& folder : Split(dirs, list_separator)) {
    AddFolder(store, dirs_from_env ? dir_env : "OpenSSL's CA folder", folder, read);
  }
}

// A store of the system's roots and the controller CA file's certificates;
// nullptr with *err naming every source when it would trust nothing at all.
X509_STORE* BuildTrustStore(const std::vector<std::shared_ptr<X509>>& extra_roots, Error* err) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    *err = Error::New("cannot make a certificate store");
    return nullptr;
  }
  RootsRead read;
  AddSystemRoots(store, &read);
  for (const auto& cert : extra_roots) {
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++read.certificates;
  }
  ERR_clear_error();  // duplicates are no error for us
  if (read.certificates == 0 && read.folders == 0) {
    X509_STORE_free(store);
    std::string tried;
    for (const std::string& m : read.missed) tried += m + "; ";
    *err = Error::New("no trusted root certificates: " + tried +
                      "and no controller CA file is configured");
    return nullptr;
  }
  // As libcurl sets up its own stores: trusted certificates first, and a
  // chain may end at any trusted certificate, not only at a root.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  // The TLS library fills each certificate's cached extensions at its first
  // use, and two connections verifying at once may both write them: fill
  // them here, while the store is ours alone.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert != nullptr) (void)X509_check_purpose(cert, -1, 0);
  }
  ERR_clear_error();
  return store;
}

// Verification results that a root added to the system since the store was
// read could mend: the server's chain ends at an issuer the store lacks.
bool UnknownIssuer(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

std::vector<std::shared_ptr<X509>> ParsePemCertificates(const std::string& pem) {
  std::vector<std::shared_ptr<X509>> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return certs;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    certs.emplace_back(cert, X509_free);
  }
  BIO_free(bio);
  ERR_clear_error();
  return certs;
}

}  // namespace

X509_STORE* Client::Transport::AcquireTrustStore(Error* err) const {
  std::lock_guard<std::mutex> lock(trust_mu);
  const auto now = TrustNow();
  if (trust == nullptr || trust_refresh_due || now - trust_read_at >= kTrustStoreMaxAge) {
    trust_read_at = now;
    trust_refresh_due = false;
    trust_reads.fetch_add(1);
    Error why;
    X509_STORE* fresh = BuildTrustStore(extra_roots, &why);
    if (fresh != nullptr) {
      // Connections made with the old store hold references of their own.
      X509_STORE_free(trust);
      trust = fresh;
      trust_stores.fetch_add(1);
    } else if (trust == nullptr) {
      *err = std::move(why);
      return nullptr;
    }
    // A store read before stays when the roots cannot be read now.
  }
  X509_STORE_up_ref(trust);
  return trust;
}

bool Client::Transport::RefreshTrustAfterUnknownIssuer(
    const std::vector<std::string>& presented) const {
  bool build = false;
  if (!presented.empty() && platform::SystemRootsInNativeStore()) {
    std::lock_guard<std::mutex> lock(trust_mu);
    const auto now = TrustNow();
    if (!chain_built_at || now - *chain_built_at >= kTrustStoreRetryAfter) {
      chain_built_at = now;
      build = true;
    }
  }
  // Outside the lock: building may download for some seconds.
  const bool fetched = build && platform::SystemBuildsTrustedChain(presented);
  std::lock_guard<std::mutex> lock(trust_mu);
  if (trust_refresh_due) return true;
  if (!fetched && TrustNow() - trust_read_at < kTrustStoreRetryAfter) return false;
  trust_refresh_due = true;
  return true;
}

// ---------------------------------------------------------------------------
// Construction

Result<std::vector<std::shared_ptr<X509>>> LoadControllerCAFile(std::string_view path) {
  const std::string ca(path);
  // Read as the configuration file is: links followed, then only a regular
  // file, opened without waiting (a FIFO) and read no further than the bound
  // (a device such as /dev/zero never ends).
  uint64_t size = 0;
  auto data = platform::ReadRegularFile(ca, kMaxControllerCAFileBytes + 1, &size);
  if (!data.ok()) {
    if (Is(data.error(), platform::ErrNotRegularFile())) {
      return Error::New("controller CA file " + Quote(ca) + " is not a regular file");
    }
    return Wrap("read controller CA file", data.error());
  }
  if (size > kMaxControllerCAFileBytes || data->size() > kMaxControllerCAFileBytes) {
    return Error::New("controller CA file " + Quote(ca) + " is larger than " +
                      std::to_string(kMaxControllerCAFileBytes) + " bytes");
  }
  std::vector<std::shared_ptr<X509>> certs = ParsePemCertificates(*data);
  if (certs.empty()) {
    return Error::New("controller CA file " + Quote(ca) + " contains no PEM certificates");
  }
  return certs;
}

Error CheckProxyURL(std::string_view url) {
  GlobalInit();
  CURLUcode rc = CURLUE_OK;
  CurlUrl parsed = ParseAbsolute(ProxyURLForCurl(url), CURLU_NON_SUPPORT_SCHEME, &rc);
  if (!parsed) return Error::New(curl_url_strerror(rc));
  const std::string scheme = ToLowerAscii(UrlPart(parsed.get(), CURLUPART_SCHEME).value_or(""));
  if (std::find(std::begin(kProxySchemes), std::end(kProxySchemes), scheme) ==
      std::end(kProxySchemes)) {
    std::string list;
    for (std::string_view known : kProxySchemes) {
      list += (list.empty() ? "" : ", ") + std::string(known);
    }
    return Error::New("the scheme " + Quote(scheme) + " is none a proxy can use (" + list + ")");
  }
  if (UrlPart(parsed.get(), CURLUPART_HOST).value_or("").empty()) {
    return Error::New("it names no host");
  }
  const URLAuthority a = FindURLAuthority(url);
  const std::string_view after = url.substr(a.end);
  if (!after.empty() && after != "/") {
    return Error::New(
        "a path, query or fragment follows its host (write \"/\", \"?\" and \"#\" in a user "
        "name or password as %2F, %3F and %23)");
  }
  if (a.has_user_info()) return CheckProxyUserInfo(url.substr(a.begin, a.at - a.begin));
  return Error();
}

std::optional<EnvironmentProxy> ProxyFromEnvironment(std::string_view scheme) {
  const std::string name = ToLowerAscii(scheme) + "_proxy";
  std::vector<std::string> names = {name};
  if (name != "http_proxy") names.push_back(ToUpperAscii(name));
  names.push_back("all_proxy");
  names.push_back("ALL_PROXY");
  for (const std::string& n : names) {
    std::optional<std::string> value = platform::GetEnv(n);
    if (!value) continue;
    if (value->empty()) return std::nullopt;
    return EnvironmentProxy{n, std::move(*value)};
  }
  return std::nullopt;
}

std::string NoProxyFromEnvironment() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (std::optional<std::string> value = platform::GetEnv(name)) return std::move(*value);
  }
  return "";
}

Result<Client> Client::NewWithControllerCA(std::string_view base_url, std::string_view proxy_url,
                                           bool verify_tls, std::string_view ca_file,
                                           std::string_view agent_id, std::string_view api_key) {
  GlobalInit();
  if (base_url.empty()) return Error::New("base URL is required");
  CURLUcode rc = CURLUE_OK;
  CurlUrl base = ParseAbsolute(base_url, 0, &rc);
  if (!base) {
    return Error::New("parse " + Quote(URLWithoutUserInfo(base_url)) + ": " +
                      curl_url_strerror(rc));
  }
  auto normal = UrlPart(base.get(), CURLUPART_URL);
  if (!normal) {
    return Error::New("parse " + Quote(URLWithoutUserInfo(base_url)) +
                      ": cannot write the URL back");
  }
  std::string base_norm = *normal;
  while (!base_norm.empty() && base_norm.back() == '/') base_norm.pop_back();

  auto transport = std::make_shared<Transport>();
  transport->verify_tls = verify_tls;
  if (!proxy_url.empty()) {
    // The proxy URL may carry credentials: its text never goes into errors.
    if (Error err = CheckProxyURL(proxy_url)) return Wrap("invalid proxy URL", err);
    transport->proxy_url = ProxyURLForCurl(proxy_url);
  }

  std::string ca(TrimSpace(ca_file));
  if (!ca.empty()) {
    if (!verify_tls) {
      return Error::New("controller CA file cannot be used when TLS verification is disabled");
    }
    auto roots = LoadControllerCAFile(ca);
    if (!roots.ok()) return roots.error();
    transport->extra_roots = std::move(roots).value();
  }

  Client c;
  c.base_url_ = std::move(base_norm);
  c.agent_id_ = std::string(agent_id);
  c.api_key_ = std::string(api_key);
  c.transport_ = std::move(transport);
  return c;
}

Result<Client> Client::New(std::string_view base_url, std::string_view proxy_url, bool verify_tls,
                           std::string_view agent_id, std::string_view api_key) {
  return NewWithControllerCA(base_url, proxy_url, verify_tls, "", agent_id, api_key);
}

void Client::SetAuth(std::string_view agent_id, std::string_view api_key) {
  agent_id_ = std::string(agent_id);
  api_key_ = std::string(api_key);
}

// ---------------------------------------------------------------------------
// URLs

std::string Client::Resolve(std::string_view path) const {
  if (StartsWith(path, "http://") || StartsWith(path, "https://")) return std::string(path);
  CurlUrl u = ParseAbsolute(base_url_, 0);
  if (!u) return base_url_ + std::string(path);
  std::string text(path);
  CurlUrl r(curl_url_dup(u.get()));
  if (!text.empty() && curl_url_set(r.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    if (auto s = UrlPart(r.get(), CURLUPART_URL)) return *s;
  }
  // Not a URL reference: join it to the base path.
  std::string base_path = UrlPart(u.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("/");
  std::string joined = CleanPath(base_path + "/" + text);
  curl_url_set(u.get(), CURLUPART_PATH, joined.c_str(), CURLU_URLENCODE);
  return UrlPart(u.get(), CURLUPART_URL).value_or(base_url_);
}

bool Client::IsControllerURL(std::string_view url) const {
  return SameOrigin(base_url_, url);
}

TransportStats Client::transport_stats() const {
  TransportStats st;
  st.handles = transport_->handles_made.load();
  st.tls_connections = transport_->tls_connections.load();
  st.trust_stores = transport_->trust_stores.load();
  st.trust_reads = transport_->trust_reads.load();
  return st;
}

std::string EffectivePort(std::string_view url) {
  auto o = OriginOf(url);
  return o ? o->port : std::string();
}

// ---------------------------------------------------------------------------
// Requests

namespace {

std::atomic<int64_t> g_request_timeout_ms{0};

}  // namespace

std::chrono::milliseconds RequestTimeout() {
  int64_t ms = g_request_timeout_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kRequestTimeout);
}

void SetRequestTimeoutForTesting(std::chrono::milliseconds limit) {
  g_request_timeout_ms.store(limit.count());
}

namespace {

struct ExecOptions {
  std::string method;
  std::string url;  // resolved
  std::optional<std::string> body;
  Headers headers;  // without credentials
  std::chrono::milliseconds timeout = RequestTimeout();
  DownloadSink* sink = nullptr;
};

}  // namespace

// One request with its redirects. The reply is the last hop's.
static Reply Execute(const Context& ctx, const Client& client, const Client::Transport& transport,
                     const std::string& api_key, const std::string& agent_id, ExecOptions opts) {
  Reply reply;
  const std::string original_url = opts.url;
  std::string url = opts.url;
  std::string method = opts.method;
  std::optional<std::string> body = std::move(opts.body);
  Headers headers = std::move(opts.headers);
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  const std::string user_agent = std::string("tavrune-agent/") + kAgentVersion;

  auto fail = [&](const Error& cause) {
    reply.err = Wrap(OpWord(opts.method) + " " + Quote(URLWithoutUserInfo(url)), cause);
    return reply;
  };

  // Header values may come from the controller (an ETag): one with a line
  // break would add headers of its own to the request.
  for (const auto& [name, value] : headers.entries()) {
    if (HasControlChars(name) || HasControlChars(value)) {
      return fail(Error::New("header " + Quote(name) + " holds control characters"));
    }
  }
  if (HasControlChars(agent_id)) {
    return fail(Error::New("header \"X-Agent-Id\" holds control characters"));
  }
  if (HasControlChars(api_key)) {
    return fail(Error::New("header \"Authorization\" holds control characters"));
  }

  HandleLease easy(transport);
  if (!easy) return fail(Error::New("cannot create a transfer handle"));
  bool trust_retried = false;

  for (int redirects = 0;;) {
    if (ctx.Done()) return fail(ctx.Err());
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      return fail(Error::New("request timed out after " + FormatDuration(opts.timeout),
                             ErrorKind::kTimeout));
    }

    CURL* h = easy.get();
    curl_easy_reset(h);
    Transfer t;
    t.ctx = &ctx;
    t.transport = &transport;
    t.sink = opts.sink;
    if (opts.sink != nullptr) t.cap = 4096;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (transport.verify_tls) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
      // The connection takes the client's trust store (SslCtxCallback):
      // libcurl reads no bundle or system store of its own.
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, SslCtxCallback);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
    } else {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // The client alone decides the proxy and tells libcurl its decision
    // every time, an address or none (""), and the hosts that go around it,
    // so that libcurl reads no variable of its own: for libcurl an empty
    // variable is unset, and it would go on to the next one unchecked.
    std::string proxy;
    std::string no_proxy;
    if (!transport.proxy_url.empty()) {
      // A configured proxy carries every request: NO_PROXY in the
      // environment does not send some of them around it.
      proxy = transport.proxy_url;
    } else if (auto from_env = ProxyFromEnvironment(SchemeOf(url))) {
      // Checked as a configured proxy is: one libcurl cannot use fails the
      // request (libcurl would go around a proxy whose credentials it
      // refuses, and quote the address in its texts). no_proxy applies.
      if (Error err = CheckProxyURL(from_env->value)) {
        return fail(Wrap("invalid proxy URL in the environment variable " + from_env->name, err));
      }
      proxy = ProxyURLForCurl(from_env->value);
      no_proxy = NoProxyFromEnvironment();
    }
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());

    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      static const char kNoBody[] = "";
      const char* data = body ? body->data() : kNoBody;
      const size_t size = body ? body->size() : 0;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }

    Headers hop = headers;
    if (!api_key.empty() && client.IsControllerURL(url)) {
      hop.Set("Authorization", "Bearer " + api_key);
      if (!agent_id.empty()) hop.Set("X-Agent-Id", agent_id);
    }
    Slist list;
    auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next != nullptr) {
        (void)list.release();
        list.reset(next);
      }
    };
    for (const auto& [name, value] : hop.entries()) append(name + ": " + value);
    append("Expect:");  // no 100-continue round trip
    if (!hop.Has("Accept")) append("Accept:");
    if (!hop.Has("Content-Type")) append("Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, HeaderCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    CURLcode rc = curl_easy_perform(h);

    if (t.status_code > 0) {
      Response resp;
      resp.status_code = t.status_code;
      std::string reason =
          t.reason.empty() ? std::string(HttpReasonPhrase(t.status_code)) : t.reason;
      resp.status = std::to_string(t.status_code) + (reason.empty() ? "" : " " + reason);
      resp.headers = t.headers;
      resp.url = url;
      reply.response = std::move(resp);
    } else {
      reply.response.reset();
    }

    bool complete = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.capped);
    if (!complete) {
      if (ctx.Done()) return fail(ctx.Err());
      if (t.trust_err) return fail(t.trust_err);
      if (rc == CURLE_PEER_FAILED_VERIFICATION && transport.verify_tls) {
        // libcurl checks the server's chain after the handshake and keeps
        // the TLS session in the handle: a session resumed later would bring
        // the failed check back whatever the trust store holds by then. The
        // handle goes, with its sessions.
        long verify_result = X509_V_OK;
        curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify_result);
        easy.Discard();
        // A root added to the system since the store was read, or one that
        // the system fetches as it builds the presented chain: the store is
        // read again (see RefreshTrustAfterUnknownIssuer) and the hop, which
        // sent nothing, is tried once more on a new handle.
        std::vector<std::string> presented;
        if (t.presented) {
          std::lock_guard<std::mutex> lock(t.presented->mu);
          presented = t.presented->der;
        }
        if (!trust_retried && UnknownIssuer(verify_result) &&
            transport.RefreshTrustAfterUnknownIssuer(presented)) {
          trust_retried = true;
          easy.Renew();
          if (!easy) return fail(Error::New("cannot create a transfer handle"));
          continue;
        }
      }
      if (opts.sink != nullptr && (opts.sink->too_large || opts.sink->write_failed)) {
        return reply;  // Download reports these itself
      }
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        return fail(Error::New("request timed out after " + FormatDuration(opts.timeout),
                               ErrorKind::kTimeout));
      }
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
      return fail(Error::New(detail));
    }

    const std::string location = t.headers.Get("Location");
    if (IsRedirectCode(t.status_code) && !location.empty()) {
      char* target_c = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target_c);
      if (target_c == nullptr) {
        reply.body = std::move(t.body);
        return fail(Error::New("invalid redirect location"));
      }
      std::string target(target_c);
      if (redirects >= kMaxRedirects) {
        return fail(Error::New("stopped after " + std::to_string(kMaxRedirects) + " redirects"));
      }
      if (SchemeOf(url) == "https" && SchemeOf(target) != "https") {
        url = target;
        return fail(Error::New("refusing redirect from https to " + Quote(SchemeOf(target))));
      }
      if (method != "GET" && method != "HEAD") {
        // Only the request that carried the body may be answered for it.
        const std::string code = std::to_string(t.status_code);
        const std::string to = " to " + Quote(Excerpt(URLWithoutUserInfo(target)));
        if (t.status_code != 307 && t.status_code != 308) {
          return fail(Error::New("refusing " + code + " redirect" + to + ": it would turn the " +
                                 method + " into a GET without its body"));
        }
        if (!SameOrigin(original_url, target)) {
          return fail(Error::New(
              "refusing " + code + " redirect" + to + ": it would send the " + method +
              (body ? " and its request body to another origin" : " to another origin")));
        }
      }
      url = std::move(target);
      ++redirects;
      continue;
    }

    reply.body = std::move(t.body);
    if (t.capped && opts.sink == nullptr && t.status_code >= 200 && t.status_code <= 299) {
      // Cut, the body cannot be what was sent: refused, never decoded.
      return fail(ErrReplyTooLarge());
    }
    return reply;
  }
}

Reply Client::Do(const Context& ctx, const Request& req, JsonOut out) const {
  ExecOptions opts;
  opts.method = req.method;
  opts.url = Resolve(req.path);
  opts.body = req.body;
  opts.headers.Add("Accept", "application/json");
  if (req.body) opts.headers.Add("Content-Type", "application/json");
  if (req.gzip) {
    opts.headers.Add("Content-Encoding", "gzip");
    if (!req.key_or_etag.empty()) opts.headers.Add("Idempotency-Key", req.key_or_etag);
  } else if (req.method == "GET" && !req.key_or_etag.empty()) {
    opts.headers.Add("If-None-Match", req.key_or_etag);
  }
  const std::string resolved = opts.url;
  Reply reply = Execute(ctx, *this, *transport_, api_key_, agent_id_, std::move(opts));
  if (!reply.ok()) return reply;

  const int code = reply.status_code();
  if (code < 200 || code > 299) {
    StatusError info;
    info.code = code;
    info.status = reply.response->status;
    info.method = req.method;
    info.url = URLWithoutUserInfo(resolved);
    info.body = std::string(TruncateUtf8(TrimSpace(reply.body), kMaxErrorBodyBytes));
    reply.err = MakeStatusError(std::move(info));
    return reply;
  }
  if (!out.empty() && !reply.body.empty()) reply.err = out.Decode(reply.body);
  return reply;
}

Reply Client::PostEncodedJSON(const Context& ctx, std::string_view path, std::string json,
                              JsonOut out) const {
  Request req;
  req.method = "POST";
  req.path = std::string(path);
  req.body = std::move(json);
  return Do(ctx, req, std::move(out));
}

Reply Client::PostGzipEncodedJSON(const Context& ctx, std::string_view path, std::string_view json,
                                  JsonOut out, std::string_view idempotency_key) const {
  auto gz = Gzip(json);
  if (!gz.ok()) {
    Reply reply;
    reply.err = gz.error();
    return reply;
  }
  Request req;
  req.method = "POST";
  req.path = std::string(path);
  req.body = std::move(*gz);
  req.gzip = true;
  req.key_or_etag = std::string(idempotency_key);
  return Do(ctx, req, std::move(out));
}

Reply Client::PostNoBody(const Context& ctx, std::string_view path, JsonOut out) const {
  Request req;
  req.method = "POST";
  req.path = std::string(path);
  return Do(ctx, req, std::move(out));
}

Reply Client::GetJSON(const Context& ctx, std::string_view path, std::string_view etag,
                      JsonOut out) const {
  Request req;
  req.method = "GET";
  req.path = std::string(path);
  req.key_or_etag = std::string(etag);
  return Do(ctx, req, std::move(out));
}

Error Client::Download(const Context& ctx, std::string_view url, const std::string& dest,
                       int64_t limit_bytes) const {
  if (limit_bytes <= 0) return Error::New("download size limit must be positive");
  DownloadSink sink;
  sink.dest = dest;
  sink.limit = limit_bytes;
  ExecOptions opts;
  opts.method = "GET";
  opts.url = Resolve(url);
  opts.timeout = kDownloadTimeout;
  opts.sink = &sink;
  const std::string resolved = opts.url;
  Reply reply = Execute(ctx, *this, *transport_, api_key_, agent_id_, std::move(opts));

  auto discard = [&] {
    if (sink.opened) {
      sink.file.close();
      platform::RemoveFile(dest);
    }
  };
  if (sink.too_large) {
    discard();
    return Error::WithCause(
        ErrDownloadTooLarge().message() + " (limit " + std::to_string(limit_bytes) + " bytes)",
        ErrDownloadTooLarge());
  }
  if (sink.write_failed) {
    discard();
    return Error::New("write " + dest + ": cannot write the downloaded file");
  }
  if (!reply.ok()) {
    discard();
    return reply.err;
  }
  const int code = reply.status_code();
  if (code < 200 || code > 299) {
    discard();
    StatusError info;
    info.code = code;
    info.status = reply.response->status;
    info.method = "GET";
    info.url = URLWithoutUserInfo(resolved);
    info.body = std::string(TruncateUtf8(TrimSpace(reply.body), kMaxErrorBodyBytes));
    return MakeStatusError(std::move(info));
  }
  if (!sink.Open()) {
    discard();
    return Error::New("create " + dest + ": cannot create the file");
  }
  sink.file.close();
  if (sink.file.fail()) {
    platform::RemoveFile(dest);
    return Error::New("close " + dest + ": cannot finish writing the file");
  }
  return Error();
}

}  // namespace tavrune::client
