// The world of a heartbeat or command step in tests: a spool in a temporary
// folder, a loopback controller, the controller clients, the default settings
// and the HeartbeatDeps that tie them together.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/heartbeat.h"
#include "client/client.h"
#include "collectors/collectors.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"
#include "uploader/uploader.h"

namespace tavrune::agent {

// A collection pass that found one CPU metric, taken now.
inline collectors::CollectionResult OneCpuMetricPass() {
  collectors::CollectionResult pass;
  model::Metric m;
  m.kind = "cpu";
  m.timestamp = Now();
  m.data = {{"usage_pct", 12.5}};
  pass.metrics.push_back(std::move(m));
  return pass;
}

class AgentStepTest : public ::testing::Test {
 protected:
  AgentStepTest(Time now, bool elevated) : now_(now), elevated_(elevated) {}

  // Opens the spool, starts the controller and builds deps_ over the
  // fields below (the clock reads now_).
  void BuildDeps() {
    auto store = spool::Store::Open(dir_.Join("spool.db"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(store).value();
    ASSERT_TRUE(fc_.Start().ok());
    auto c = client::Client::New(fc_.base_url(), "", true, "agent-1", "api-key");
    ASSERT_TRUE(c.ok()) << c.error().message();
    clients_.client = std::make_shared<client::Client>(std::move(c).value());
    clients_.uploader = uploader::Uploader::New(clients_.client, *store_, "agent-1", "server-1",
                                                [this] { return now_; });
    cfg_ = config::Default();
    paths_ = runtime::NewPaths(dir_.Join("data"));
    result_.enrolled = true;
    result_.identity.agent_id = "agent-1";
    result_.identity.server_id = "server-1";
    deps_ = std::make_unique<HeartbeatDeps>(HeartbeatDeps{
        .ctx = Context::Background(),
        .log = [this](std::string_view line) { log_.emplace_back(line); },
        .cfg = cfg_,
        .config_path = dir_.Join("agent.yaml"),
        .paths = paths_,
        .result = result_,
        .supervisor = supervisor_,
        .status = status_,
        .clients = clients_,
        .apm_manager = nullptr,
        .store = *store_,
        .clock = [this] { return now_; },
        .process_elevated = [this] { return elevated_; },
        .apm_bundle_installed = [this] { return bundle_; },
        .installed_flavor = [] { return std::string("core"); },
        .port_listening = [](uint16_t) { return false; },
    });
  }

  testing::TempDir dir_;
  Time now_;
  std::unique_ptr<spool::Store> store_;
  testing::FakeController fc_;
  RuntimeClients clients_;
  config::Config cfg_;
  runtime::Paths paths_;
  enroll::Result result_;
  Supervisor supervisor_{[this] { return now_; }};
  model::Status status_;
  std::vector<std::string> log_;
  bool elevated_;
  bool bundle_ = false;
  std::unique_ptr<HeartbeatDeps> deps_;
};

}  // namespace tavrune::agent
