// A stand-in for the managed telemetry gateway in tests. It takes
// "--config <file>" and follows the control file that the variable
// TAVRUNE_FAKE_GATEWAY_CONTROL names, one "key=value" per line:
//   record=<file>        written at start: the arguments, GOMEMLIMIT, the
//                        SHA-256 of TAVRUNE_APM_KEY (never the key itself)
//                        and whether the configuration file was readable
//   health_port=<n>      serve "/" there with health_status
//   health_status=<n>    200, 204, 503 ...; "none" accepts and closes
//   grpc_port=<n>, http_port=<n>   accept connections there
//   metrics_port=<n>     serve "/metrics" from metrics_file, read per request
//   metrics_file=<file>
//   print=<text>         a line printed at start (repeatable)
//   print_key=1          print the key, split over two writes
//   exit_after_ms=<n>, exit_code=<n>   end by itself
//   child_port=<n>       start a copy of itself ("--child") that accepts
//                        connections there, with this one's environment and
//                        output; its process id goes into the record
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "digest/digest.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace {

using tavrune::platform::Socket;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Serve(uint16_t port, std::string kind, std::string status, std::string metrics_file) {
  auto listener = Socket::ListenLoopback(port);
  if (!listener.ok()) {
    std::fprintf(stderr, "fake gateway: cannot listen on %u\n", port);
    return;
  }
  for (;;) {
    auto conn = listener->Accept();
    if (!conn.ok()) continue;
    if (kind == "otlp" || status == "none") continue;  // closed at once
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = conn->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      request.append(buf, *n);
    }
    std::string body;
    std::string code = status;
    if (kind == "metrics") {
      body = ReadAll(metrics_file);
      code = "200";
    }
    (void)conn->WriteAll("HTTP/1.1 " + code + " X\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)tavrune::platform::InitSockets();
  std::multimap<std::string, std::string> control;
  if (auto path = tavrune::platform::GetEnv("TAVRUNE_FAKE_GATEWAY_CONTROL")) {
    std::istringstream lines(ReadAll(*path));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t eq = line.find('=');
      if (eq != std::string::npos) control.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  auto get = [&control](const std::string& key, const std::string& fallback = "") {
    auto it = control.find(key);
    return it == control.end() ? fallback : it->second;
  };

  const uint16_t child_port = static_cast<uint16_t>(std::atoi(get("child_port").c_str()));
  if (argc > 1 && std::string(argv[1]) == "--child") {
    Serve(child_port, "otlp", "", "");
    return 1;
  }

  std::string config;
  std::ostringstream record;
  for (int i = 1; i < argc; ++i) {
    record << "arg=" << argv[i] << "\n";
    if (std::string(argv[i]) == "--config" && i + 1 < argc) config = argv[i + 1];
  }
  const std::string key = tavrune::platform::GetEnv("TAVRUNE_APM_KEY").value_or("");
  record << "gomemlimit=" << tavrune::platform::GetEnv("GOMEMLIMIT").value_or("") << "\n";
  record << "key_sha256=" << tavrune::digest::Sha256Hex(key) << "\n";
  record << "config_readable=" << (ReadAll(config).empty() ? "false" : "true") << "\n";
  if (child_port != 0) {
    tavrune::platform::ChildOptions child;
    auto self = tavrune::platform::SelfExecutablePath();
    child.program = self.ok() ? *self : "";
    child.args = {"--child"};
    auto started = tavrune::platform::ChildProcess::Start(std::move(child));
    if (!started.ok()) {
      std::fprintf(stderr, "fake gateway: %s\n", started.error().message().c_str());
      return 2;
    }
    record << "child_pid=" << (*started)->pid() << "\n";
    (void)started->release();  // never killed from here
  }
  if (std::string path = get("record"); !path.empty()) {
    std::ofstream(path, std::ios::binary) << record.str();
  }

  for (const auto& [k, v] : control) {
    if (k == "print") std::printf("%s\n", v.c_str());
  }
  if (get("print_key") == "1" && key.size() > 2) {
    std::printf("exporting with key %s", key.substr(0, key.size() / 2).c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("%s done\n", key.substr(key.size() / 2).c_str());
  }
  std::fflush(stdout);

  std::vector<std::thread> servers;
  auto port = [&get](const char* name) {
    return static_cast<uint16_t>(std::atoi(get(name).c_str()));
  };
  if (port("health_port") != 0) {
    servers.emplace_back(Serve, port("health_port"), "health", get("health_status", "200"), "");
  }
  for (const char* name : {"grpc_port", "http_port"}) {
    if (port(name) != 0) servers.emplace_back(Serve, port(name), "otlp", "", "");
  }
  if (port("metrics_port") != 0) {
    servers.emplace_back(Serve, port("metrics_port"), "metrics", "200", get("metrics_file"));
  }
  if (std::string after = get("exit_after_ms"); !after.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(after.c_str())));
    std::fflush(stdout);
    std::_Exit(std::atoi(get("exit_code", "0").c_str()));
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
