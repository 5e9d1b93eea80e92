/*
 * Runs a scripted HTTP or HTTPS server on the loopback interface that stands in for the agent's
 * controller in tests. Start can make a throwaway CA and server certificate, then opens the
 * listener and starts an accept thread. Each accepted socket gets its own thread, which reads
 * requests, records them and writes the reply ChooseReply picks from faults, queued replies, route
 * handlers and a default handler. Replies can be delayed, trickled, padded, stalled or cut off to
 * exercise client error paths. One mutex guards the shared tables and lists, and Stop wakes
 * waiters, unblocks the accept call and joins the threads.
 */
#include "support/fake_controller.h"

#include "base/timeutil.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "base/http_status.h"
#include "base/strings.h"
#include "support/temp_dir.h"

namespace tavrune::testing {

// ---------------------------------------------------------------------------
// Records and replies

std::string RecordedRequest::Header(std::string_view name) const {
  // Header names compare case-insensitively. With repeated headers the first one wins, and an
  // absent header yields an empty string.
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return std::string();
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return true;
  }
  return false;
}

ScriptedReply ScriptedReply::Json(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

ScriptedReply ScriptedReply::Text(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

ScriptedReply ScriptedReply::Redirect(int status, std::string location) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

ScriptedReply ScriptedReply::Status(int status,
                                    std::vector<std::pair<std::string, std::string>> headers) {
  // Carries a JSON error body; the extra headers follow Content-Type in the order given.
  ScriptedReply r = Json(status, R"({"error":"injected fault"})");
  for (auto& h : headers) r.headers.push_back(std::move(h));
  return r;
}

ScriptedReply ScriptedReply::Oversized(size_t bytes) {
  // The body is '{' followed by padding, so the whole body is `bytes` long. Oversized(1000) sends
  // '{' and 999 padding bytes with Content-Length 1000, which is never valid JSON.
  ScriptedReply r = Json(200, "{");
  r.padding = bytes > 1 ? bytes - 1 : 0;
  return r;
}

ScriptedReply ScriptedReply::OversizedToken(size_t bytes) {
  // An unterminated JSON string filled with 'a'. The 7-byte prefix plus padding reaches `bytes`,
  // so 100 gives 93 letters.
  ScriptedReply r = Json(200, R"({"ok":")");
  r.padding = bytes > r.body.size() ? bytes - r.body.size() : 0;
  r.padding_byte = 'a';
  return r;
}

ScriptedReply ScriptedReply::Reset(Cut where) {
  // A valid success body; ServeConnection cuts the reply at `where` and then resets the
  // connection.
  ScriptedReply r = Json(200, R"({"ok":true,"accepted":1,"rejected":0,"errors":[]})");
  r.cut = where;
  return r;
}

ScriptedReply ScriptedReply::Stall() {
  // No status, headers or body: ServeConnection writes nothing until the server stops.
  ScriptedReply r;
  r.stall = true;
  return r;
}

namespace {

// The status line's phrase: the usual one, or a neutral word for codes without one.
std::string Reason(int status) {
  std::string_view phrase = HttpReasonPhrase(status);
  return phrase.empty() ? "Status" : std::string(phrase);
}

std::string Gunzip(const std::string& data, bool* ok) {
  z_stream zs{};
  *ok = false;
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer, not a raw zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::string();
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  int rc = Z_OK;
  // Inflates in 16 KiB steps and appends whatever each step produced. Z_OK means more may follow.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
    // The input ran out before the gzip trailer: a truncated stream, reported as not ok.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // Only a complete stream (Z_STREAM_END) sets ok; any zlib error also ends the loop with ok
  // false.
  inflateEnd(&zs);
  *ok = rc == Z_STREAM_END;
  return out;
}

// Lets unique_ptr call an OpenSSL free function directly.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Passing issuer and subject lets extensions such as "hash" and "keyid:always" find the key
  // identifiers they refer to.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

X509Ptr MakeCert(EVP_PKEY* key, const char* cn, long serial) {
  X509Ptr cert(X509_new());
  // Version value 2 means X.509 v3, which extensions need. Validity runs from an hour back to
  // seven days ahead.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return cert;
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The memory BIO owns the buffer, so the PEM text is copied out before the BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

}  // namespace

// ---------------------------------------------------------------------------
// TLS

struct FakeController::Tls {
  // Server context shared by every connection thread; it is freed with the Tls object.
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  // Generates a CA and a server certificate for 127.0.0.1 and localhost.
  Error Init(std::string* ca_pem) {
    PKeyPtr ca_key(EVP_EC_gen("P-256"));
    PKeyPtr srv_key(EVP_EC_gen("P-256"));
    if (!ca_key || !srv_key) return Error::New("generate test keys");
    X509Ptr ca = MakeCert(ca_key.get(), "Tavrune Test CA", 1);
    // Self-issued: subject and issuer are the same name, and the CA's own key signs it below.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    if (!AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
      return Error::New("make test CA certificate");
    }
    X509Ptr srv = MakeCert(srv_key.get(), "localhost", 2);
    X509_set_issuer_name(srv.get(), X509_get_subject_name(ca.get()));
    if (!AddExt(srv.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExt(srv.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
        !AddExt(srv.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        !AddExt(srv.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") ||
        !AddExt(srv.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
        X509_sign(srv.get(), ca_key.get(), EVP_sha256()) == 0) {
      return Error::New("make test server certificate");
    }
    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return Error::New("create TLS context");
    // Protocol versions older than TLS 1.2 are refused in the handshake.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(ctx, srv.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, srv_key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return Error::New("load test server certificate");
    }
    *ca_pem = ToPem(ca.get());
    // Empties OpenSSL's per-thread error queue, so later calls on this thread don't report
    // leftovers from setup.
    ERR_clear_error();
    return Error();
  }
};

namespace {

// One connection's byte stream, plain or TLS.
class Conn {
 public:
  // Keeps a reference: the socket must outlive the Conn, and ServeConnection's shared pointer
  // ensures that.
  Conn(const platform::Socket& sock, SSL* ssl) : sock_(sock), ssl_(ssl) {}

  // Appends what arrives to *buf; false at the end of the stream or on error.
  bool ReadMore(std::string* buf) {
    char tmp[16384];
    if (ssl_ != nullptr) {
      // A single read of up to 16 KiB; any SSL error or close counts as the end.
      int n = SSL_read(ssl_, tmp, sizeof(tmp));
      if (n <= 0) return false;
      buf->append(tmp, static_cast<size_t>(n));
      return true;
    }
    auto n = sock_.Read(tmp, sizeof(tmp));
    if (!n.ok() || *n == 0) return false;
    buf->append(tmp, *n);
    return true;
  }

  bool Write(std::string_view data) {
    if (ssl_ != nullptr) {
      while (!data.empty()) {
        // SSL_write takes an int length, so data goes out in slices of at most 1 MiB until every
        // byte is written.
        int n =
            SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    return sock_.WriteAll(data).ok();
  }

 private:
  const platform::Socket& sock_;
  SSL* ssl_;
};

// Reads until `buf` holds at least `want` bytes.
bool Fill(Conn& conn, std::string* buf, size_t want) {
  while (buf->size() < want) {
    if (!conn.ReadMore(buf)) return false;
  }
  return true;
}

// Reads a line ending in CRLF starting at *pos.
bool ReadLine(Conn& conn, std::string* buf, size_t* pos, std::string* line) {
  for (;;) {
    size_t eol = buf->find("\r\n", *pos);
    if (eol != std::string::npos) {
      *line = buf->substr(*pos, eol - *pos);
      *pos = eol + 2;
      return true;
    }
    // Gives up once the buffer passes 64 MiB without a line end, or when the stream ends.
    if (buf->size() > (64u << 20) || !conn.ReadMore(buf)) return false;
  }
}

// Reads one request; false when the connection ended first.
bool ReadRequest(Conn& conn, RecordedRequest* req) {
  std::string buf;
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    // The head must end within 1 MiB. Bytes after the blank line stay in buf, and the body starts
    // at pos.
    if (buf.size() > (1u << 20) || !conn.ReadMore(&buf)) return false;
  }
  std::string head = buf.substr(0, head_end);
  size_t pos = head_end + 4;
  // Splits on LF alone; trimming each line drops the CR.
  auto lines = Split(head, '\n');
  if (lines.empty()) return false;
  std::string request_line(TrimSpace(lines[0]));
  auto parts = Split(request_line, ' ');
  // Needs method, target and version; the version itself is not checked.
  if (parts.size() < 3) return false;
  req->method = parts[0];
  req->target = parts[1];
  size_t q = req->target.find('?');
  req->path = req->target.substr(0, q);
  req->query = q == std::string::npos ? "" : req->target.substr(q + 1);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = TrimSpace(lines[i]);
    size_t colon = line.find(':');
    // Lines without a colon are skipped. Repeated names are all kept, in order.
    if (colon == std::string_view::npos) continue;
    req->headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(TrimSpace(line.substr(colon + 1))));
  }
  if (EqualFoldAscii(req->Header("Expect"), "100-continue")) {
    // Answered before the body is read, so a client waiting for it goes on sending.
    conn.Write("HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (ToLowerAscii(req->Header("Transfer-Encoding")).find("chunked") != std::string::npos) {
    std::string line;
    for (;;) {
      if (!ReadLine(conn, &buf, &pos, &line)) return false;
      // The chunk size is hex, so "1a" is 26. Parsing stops at a ';' extension.
      size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        // Trailers up to the empty line.
        do {
          if (!ReadLine(conn, &buf, &pos, &line)) return false;
        } while (!line.empty());
        break;
      }
      // A CRLF follows each chunk, hence the 2 extra bytes. "5\r\nhello\r\n" appends "hello" and
      // moves pos past the CRLF.
      if (!Fill(conn, &buf, pos + size + 2)) return false;
      req->raw_body.append(buf, pos, size);
      pos += size + 2;
    }
  } else if (req->HasHeader("Content-Length")) {
    // Without chunking or Content-Length, the body stays empty.
    size_t len = std::strtoul(req->Header("Content-Length").c_str(), nullptr, 10);
    if (!Fill(conn, &buf, pos + len)) return false;
    req->raw_body = buf.substr(pos, len);
  }
  req->body = req->raw_body;
  // raw_body keeps the bytes as they arrived. body is replaced only when gzip decoding succeeds;
  // otherwise it equals raw_body.
  if (EqualFoldAscii(req->Header("Content-Encoding"), "gzip")) {
    bool ok = false;
    std::string decoded = Gunzip(req->raw_body, &ok);
    if (ok) req->body = std::move(decoded);
  }
  return true;
}

std::string Key(std::string_view method, std::string_view path) {
  // The method is upper-cased, so "post" and "POST" share a route. The path must match exactly and
  // never includes the query.
  return ToUpperAscii(method) + " " + std::string(path);
}

}  // namespace

// ---------------------------------------------------------------------------
// Server

FakeController::FakeController(FakeControllerOptions options) : options_(options) {}

FakeController::~FakeController() {
  Stop();
}

Error FakeController::Start() {
  if (Error err = platform::InitSockets(); !err.ok()) return err;
  if (options_.tls) {
    tls_ = std::make_shared<Tls>();
    // The CA is written to a temporary file so clients can be given its path. The directory lives
    // as long as the server.
    if (Error err = tls_->Init(&ca_pem_); !err.ok()) return err;
    ca_dir_ = std::make_unique<TempDir>();
    ca_file_ = ca_dir_->WriteFile("controller-ca.pem", ca_pem_);
  }
  // The port from the options. The bound port is read back below, and base_url uses that one.
  auto listener = platform::Socket::ListenLoopback(options_.port);
  if (!listener.ok()) return listener.error();
  listener_ = std::move(*listener);
  auto port = listener_.LocalPort();
  if (!port.ok()) return port.error();
  port_ = *port;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so Stop does its shutdown only once Start has got this far.
    started_ = true;
  }
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return Error();
}

void FakeController::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stop runs once; it does nothing if Start never set started_.
    if (!started_ || stopping_) return;
    stopping_ = true;
  }
  // Ends every WaitStop at once, so stalled, delayed and trickling replies give up.
  stop_cv_.notify_all();
  // Wake the accepting thread with a connection of our own.
  { auto wake = platform::Socket::ConnectLoopback(port_); }
  // The accept thread saw stopping_ and returned, so no connection thread can be added after this
  // join.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting the sockets down ends reads blocked in connection threads. Those threads are joined
    // outside the lock, because each one takes it to deregister.
    for (auto& c : conns_) c->Shutdown();
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  // The listener closes last, after every thread that could use it has ended.
  listener_.Close();
}

std::string FakeController::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeController::localhost_url() const {
  return std::string(options_.tls ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

std::string FakeController::url(std::string_view path) const {
  return base_url() + std::string(path);
}

void FakeController::Enqueue(std::string method, std::string path, ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  // A route's queued replies are used once each, first in, first out.
  queues_[Key(method, path)].push_back(std::move(reply));
}

void FakeController::Handle(std::string method, std::string path, ReplyHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[Key(method, path)] = std::move(handler);
}

void FakeController::SetFault(std::string method, std::string path, ScriptedReply fault) {
  // The scripted reply is copied out for every matching request until the fault is cleared.
  SetFault(std::move(method), std::move(path),
           [fault = std::move(fault)](const RecordedRequest&) { return fault; });
}

void FakeController::SetFault(std::string method, std::string path, ReplyHandler fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[Key(method, path)] = std::move(fault);
}

void FakeController::ClearFault(std::string_view method, std::string_view path) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.erase(Key(method, path));
}

void FakeController::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

void FakeController::SetDefaultHandler(ReplyHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  default_handler_ = std::move(handler);
}

void FakeController::SetRequestLogger(std::function<void(const RecordedRequest&)> logger) {
  std::lock_guard<std::mutex> lock(mu_);
  logger_ = std::move(logger);
}

std::vector<RecordedRequest> FakeController::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeController::RequestsTo(std::string_view method,
                                                        std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    // The method compare ignores case; the path must match exactly, without the query.
    if (EqualFoldAscii(r.method, method) && r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeController::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void FakeController::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

size_t FakeController::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Counts connections that got past the TLS handshake; with plain HTTP, every accepted one.
  return connections_;
}

void FakeController::AcceptLoop() {
  for (;;) {
    // Accept blocks without the lock. The lock is then held while registering, so the swap in Stop
    // sees every thread started here.
    auto conn = listener_.Accept();
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    // A failed accept is skipped, and the loop keeps listening.
    if (!conn.ok()) continue;
    auto sock = std::make_shared<platform::Socket>(std::move(*conn));
    conns_.push_back(sock);
    conn_threads_.emplace_back([this, sock] { ServeConnection(sock); });
  }
}

bool FakeController::WaitStop(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // True when the server is stopping, false when `d` passed first.
  return stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

ScriptedReply FakeController::ChooseReply(const RecordedRequest& req) {
  ReplyHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string key = Key(req.method, req.path);
    auto f = faults_.find(key);
    auto q = queues_.find(key);
    // Order: fault, then the next queued reply, then the route's handler, then the default
    // handler, then a 404. While a fault is set, queued replies stay untouched.
    if (f != faults_.end()) {
      handler = f->second;
    } else if (q != queues_.end() && !q->second.empty()) {
      ScriptedReply r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
    if (!handler) {
      auto h = handlers_.find(key);
      handler = h != handlers_.end() ? h->second : default_handler_;
    }
  }
  // Handlers run outside the lock, so they can call Enqueue or Handle without deadlocking on the
  // non-recursive mutex.
  if (handler) return handler(req);
  return ScriptedReply::Json(404, R"({"error":"not found"})");
}

void FakeController::ServeConnection(std::shared_ptr<platform::Socket> sock) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, static_cast<int>(sock->native_handle()));
    // A failed handshake is dropped without recording a request or counting the connection.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ERR_clear_error();
      // Under the lock, as below: Stop shuts down the listed connections.
      std::lock_guard<std::mutex> lock(mu_);
      sock->Close();
      conns_.erase(std::remove(conns_.begin(), conns_.end(), sock), conns_.end());
      return;
    }
  }
  Conn conn(*sock, ssl);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++connections_;
  }
  RecordedRequest req;
  // One request per connection, or with keep-alive as many as the client
  // sends until it closes the connection.
  for (bool first = true; first || options_.keep_alive; first = false) {
    req = RecordedRequest();
    if (!ReadRequest(conn, &req)) break;
    // Steady-clock arrival time, so tests can measure gaps between requests.
    req.received = std::chrono::steady_clock::now();
    std::function<void(const RecordedRequest&)> logger;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the reply is chosen, so tests see the request even if its reply stalls or
      // is cut.
      requests_.push_back(req);
      logger = logger_;
    }
    // The logger is called outside the lock, using a copy taken under it.
    if (logger) logger(req);
    ScriptedReply reply = ChooseReply(req);
    auto write_body = [&](const ScriptedReply& r) {
      // With a trickle gap, each body byte is sent on its own with the gap between bytes; Stop
      // aborts the rest.
      if (r.trickle_gap.count() <= 0) return conn.Write(r.body);
      for (size_t i = 0; i < r.body.size(); ++i) {
        if (i > 0 && WaitStop(r.trickle_gap)) return false;
        if (!conn.Write(std::string_view(r.body).substr(i, 1))) return false;
      }
      return true;
    };
    if (reply.stall) {
      // Held until the server stops; the client's own limit ends the request.
      while (!WaitStop(std::chrono::hours(1))) {
      }
    } else if (reply.delay.count() <= 0 || !WaitStop(reply.delay)) {
      // A positive delay holds the reply back; if the server stops during the delay, nothing is
      // written.
      std::string status_line = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                                (reply.reason.empty() ? Reason(reply.status) : reply.reason) +
                                "\r\n";
      std::string fields;
      bool has_length = false;
      for (const auto& [k, v] : reply.headers) {
        if (EqualFoldAscii(k, "Content-Length")) has_length = true;
        fields += k + ": " + v + "\r\n";
      }
      // Content-Length counts body plus padding unless the reply sets its own. A 1-byte body with
      // 999 padding announces 1000.
      if (!has_length) {
        fields += "Content-Length: " + std::to_string(reply.body.size() + reply.padding) + "\r\n";
      }
      // Keep-alive is advertised only when the option is on and the reply will be sent in full.
      fields += options_.keep_alive && reply.cut == Cut::kNone ? "Connection: keep-alive\r\n\r\n"
                                                               : "Connection: close\r\n\r\n";
      switch (reply.cut) {
        case Cut::kBeforeStatusLine:
          // Nothing at all is sent.
          break;
        case Cut::kMidHeaders:
          // Only the status line and the first header line go out.
          conn.Write(status_line + fields.substr(0, fields.find("\r\n") + 2));
          break;
        case Cut::kMidBody:
          // Full head, then half the body: a 50-byte body sends 25 bytes against a Content-Length
          // of 50.
          if (conn.Write(status_line + fields))
            conn.Write(reply.body.substr(0, reply.body.size() / 2));
          break;
        case Cut::kNone:
          // HEAD replies get the head only. Padding follows the body in blocks of up to 64 KiB of
          // padding_byte.
          if (conn.Write(status_line + fields) && req.method != "HEAD" && write_body(reply)) {
            const std::string blanks(64 * 1024, reply.padding_byte);
            for (size_t left = reply.padding; left > 0;) {
              size_t n = std::min(left, blanks.size());
              if (!conn.Write(std::string_view(blanks).substr(0, n))) break;
              left -= n;
            }
          }
          break;
      }
      if (reply.cut != Cut::kNone) {
        // No orderly TLS or TCP end: the client sees the connection reset.
        if (ssl != nullptr) {
          // Freed without SSL_shutdown, so no close_notify is sent.
          SSL_free(ssl);
          ssl = nullptr;
          ERR_clear_error();
        }
        std::lock_guard<std::mutex> lock(mu_);
        // Deregistered under the lock, because Stop walks conns_ under it.
        sock->Reset();
        conns_.erase(std::remove(conns_.begin(), conns_.end(), sock), conns_.end());
        return;
      }
    }
  }
  if (ssl != nullptr) {
    // Orderly end: TLS close_notify, then TCP shutdown, then the socket is closed and removed from
    // conns_ under the lock.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  sock->Shutdown();
  std::lock_guard<std::mutex> lock(mu_);
  sock->Close();
  conns_.erase(std::remove(conns_.begin(), conns_.end(), sock), conns_.end());
}

void FakeController::InstallAgentDefaults() {
  // Canned success replies for the agent's routes. They are registered as handlers, so Enqueue and
  // SetFault still take precedence.
  Handle("POST", "/api/v1/agents/enroll", [](const RecordedRequest&) {
    return ScriptedReply::Json(
        200, R"({"agent_id":"agent-demo-1","server_id":"server-demo-1","api_key":"demo-api-key",)"
             R"("authorization_state":"","heartbeat_interval_s":30,"config_poll_interval_s":120,)"
             R"("upload_interval_s":30,"policy_id":"demo"})");
  });
  Handle("POST", "/api/v1/agents/heartbeat", [](const RecordedRequest&) {
    // The server time is taken when each request arrives.
    std::string now = FormatRFC3339(Now());
    return ScriptedReply::Json(200, R"({"ok":true,"server_time":")" + now +
                                        R"(","has_commands":false,"accepts_gzip":true})");
  });
  Handle("POST", "/api/v1/agents/results/host", [](const RecordedRequest&) {
    return ScriptedReply::Json(200, R"({"ok":true,"accepted":1,"rejected":0,"errors":[]})");
  });
  Handle("POST", "/api/v1/agents/commands/poll", [](const RecordedRequest&) {
    return ScriptedReply::Json(200, R"({"has_commands":false,"commands":[]})");
  });
  Handle("GET", "/api/v1/agents/config", [](const RecordedRequest&) {
    ScriptedReply r;
    // The config route answers 304 with an empty body (Content-Length 0).
    r.status = 304;
    return r;
  });
  Handle("POST", "/api/v1/agents/network-capture",
         [](const RecordedRequest&) { return ScriptedReply::Json(200, R"({"ok":true})"); });
  Handle("POST", "/api/v1/agents/diagnostics",
         [](const RecordedRequest&) { return ScriptedReply::Json(200, R"({"ok":true})"); });
  SetDefaultHandler([](const RecordedRequest& r) {
    const std::string prefix = "/api/v1/agents/commands/";
    // Any POST to /api/v1/agents/commands/<id>/result succeeds, as in .../commands/42/result. The
    // length check needs something after the prefix, and other paths get a 404.
    if (r.method == "POST" && r.path.rfind(prefix, 0) == 0 && r.path.size() > prefix.size() &&
        r.path.compare(r.path.size() - 7, 7, "/result") == 0) {
      return ScriptedReply::Json(200, R"({"ok":true})");
    }
    return ScriptedReply::Json(404, R"({"error":"not found"})");
  });
}

}  // namespace tavrune::testing
