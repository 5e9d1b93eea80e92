// A real HTTP server on 127.0.0.1 that stands in for the controller in tests.
//
// Replies are scripted per endpoint (method + path, without the query): a
// queue of replies used one after another, then a handler function, then the
// default handler, else 404. Every request is logged with its headers and
// body (a gzip body decoded). With TLS, a CA and a server certificate for
// 127.0.0.1 and localhost are generated at start-up and the CA is written to
// a PEM file for the client.
//
//   FakeController fc;                      // plain HTTP
//   ASSERT_TRUE(fc.Start().ok());
//   fc.Enqueue("POST", "/api/v1/agents/heartbeat", ScriptedReply::Json(200, R"({"ok":true})"));
//   ... fc.url("/api/v1/agents/heartbeat") ...
//   auto reqs = fc.RequestsTo("POST", "/api/v1/agents/heartbeat");
//
// Fault switches stand in for a controller or network in trouble: while a
// switch is set for an endpoint, every request to it gets the fault (a
// status with headers, a stall, a connection reset at a chosen point, an
// oversized body, a redirect), ahead of queued replies and handlers;
// clearing it brings the normal replies back:
//
//   fc.SetFault("POST", "/api/v1/agents/results/host", ScriptedReply::Reset(Cut::kMidBody));
//   ...
//   fc.ClearFault("POST", "/api/v1/agents/results/host");
//
// A second FakeController is the "other origin" of redirect tests: it
// listens on its own loopback port and records every header it is sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/socket.h"

namespace tavrune::testing {

class TempDir;

struct RecordedRequest {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // without the query
  std::string query;   // without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string raw_body;                            // as received (after de-chunking)
  std::string body;                                // decoded when Content-Encoding is gzip
  std::chrono::steady_clock::time_point received;  // when the request was read whole

  // The first value of a header (names compare without case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Where a reply is cut off by a connection reset.
enum class Cut {
  kNone,
  kBeforeStatusLine,  // the request is read, then the connection is reset
  kMidHeaders,        // after the status line and the first header
  kMidBody,           // after the head and half of the body
};

struct ScriptedReply {
  int status = 200;
  std::string reason;  // "" = the usual phrase for the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long before answering (the wait ends early when the server stops).
  std::chrono::milliseconds delay{0};
  // Reset the connection (an abortive close) at this point of the reply.
  Cut cut = Cut::kNone;
  // Read the request and never answer; the connection ends only when the
  // client gives up or the server stops.
  bool stall = false;
  // Bytes sent after `body` without being held in memory (oversized replies),
  // each `padding_byte`.
  size_t padding = 0;
  char padding_byte = ' ';
  // A slow server: `body` goes out one byte at a time with this gap before
  // each byte after the first (the gaps end early when the server stops).
  std::chrono::milliseconds trickle_gap{0};

  static ScriptedReply Json(int status, std::string body);
  // A status with extra header fields and a small JSON error body.
  static ScriptedReply Status(int status,
                              std::vector<std::pair<std::string, std::string>> headers = {});
  // A 200 whose body is `bytes` long: "{" and blanks streamed without being
  // held in memory (the closing "}" never comes: the JSON is incomplete).
  static ScriptedReply Oversized(size_t bytes);
  // The same as one unterminated JSON text: "{\"ok\":\"" and then "a"s, a
  // token that a parser's error message would quote whole.
  static ScriptedReply OversizedToken(size_t bytes);
  // A reply cut off by a reset at `where` (a 200 with a JSON body).
  static ScriptedReply Reset(Cut where);
  static ScriptedReply Stall();
  static ScriptedReply Text(int status, std::string body);
  // A redirect to `location` (absolute or relative).
  static ScriptedReply Redirect(int status, std::string location);
};

using ReplyHandler = std::function<ScriptedReply(const RecordedRequest&)>;

struct FakeControllerOptions {
  bool tls = false;
  uint16_t port = 0;  // 0 = a free port
  // Keep each connection open for further requests ("Connection:
  // keep-alive"), as real controllers do; otherwise one request per
  // connection ("Connection: close"). A reply cut by a reset ends it anyway.
  bool keep_alive = false;
};

class FakeController {
 public:
  explicit FakeController(FakeControllerOptions options = {});
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  // Listens and starts answering.
  Error Start();
  // Stops accepting, ends open connections and waits for their threads.
  void Stop();

  uint16_t port() const { return port_; }
  bool tls() const { return options_.tls; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  // The same with "localhost" as the host.
  std::string localhost_url() const;
  // base_url() + path.
  std::string url(std::string_view path) const;
  // The generated CA (TLS only): PEM text and a file that holds it.
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& ca_file() const { return ca_file_; }

  // Replies for method + path, used once each in order.
  void Enqueue(std::string method, std::string path, ScriptedReply reply);
  // The handler for method + path once its queue is empty.
  void Handle(std::string method, std::string path, ReplyHandler handler);
  // The handler for every other request (default: 404).
  void SetDefaultHandler(ReplyHandler handler);
  // Called with every request as it arrives (before the reply is chosen).
  // Success replies for every endpoint of the agent: enroll (authorized,
  // agent "agent-demo-1", key "demo-api-key"), heartbeat (server time now,
  // gzip accepted), results, command poll (no commands), command results,
  // config (304), capture and diagnostics; anything else is a 404.
  void InstallAgentDefaults();
  void SetRequestLogger(std::function<void(const RecordedRequest&)> logger);

  // Fault switches per method + path (see the top of this file).
  void SetFault(std::string method, std::string path, ScriptedReply fault);
  void SetFault(std::string method, std::string path, ReplyHandler fault);
  void ClearFault(std::string_view method, std::string_view path);
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view path) const;
  size_t RequestCount() const;
  void ClearRequests();
  // Connections accepted so far (after the TLS handshake, with TLS).
  size_t ConnectionCount() const;

  struct Tls;  // server TLS state (fake_controller.cpp)

 private:
  void AcceptLoop();
  void ServeConnection(std::shared_ptr<platform::Socket> sock);
  ScriptedReply ChooseReply(const RecordedRequest& req);
  bool WaitStop(std::chrono::milliseconds d);

  FakeControllerOptions options_;
  uint16_t port_ = 0;
  std::string ca_pem_;
  std::string ca_file_;
  std::unique_ptr<TempDir> ca_dir_;
  std::shared_ptr<Tls> tls_;
  platform::Socket listener_;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool started_ = false;
  bool stopping_ = false;
  size_t connections_ = 0;
  std::vector<std::thread> conn_threads_;
  std::vector<std::shared_ptr<platform::Socket>> conns_;
  std::map<std::string, std::deque<ScriptedReply>> queues_;
  std::map<std::string, ReplyHandler> handlers_;
  std::map<std::string, ReplyHandler> faults_;
  ReplyHandler default_handler_;
  std::function<void(const RecordedRequest&)> logger_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tavrune::testing
