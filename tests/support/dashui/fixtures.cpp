/*
 * Builds example agent snapshots for the dashboard tests and gallery. The anonymous Base assembles
 * a healthy, connected agent at the fixed Clock, and All copies it once per state and changes only
 * the fields that state needs. Every timestamp is an offset from Clock, so the ages the presenter
 * computes (heartbeat 25s ago, uptime 3h20m) are the same on every run. Each fixture that alters
 * the agent status gives its snapshot a fresh model::Status, copied from Base's, before editing
 * it.
 */
#include "support/dashui/fixtures.h"

#include <memory>

namespace tavrune::dashui::fixtures {
namespace {

using namespace std::chrono_literals;

// Healthy baseline: enrolled with auth ok, APM gateway active with 2 of 3 discovered processes
// instrumented, and one queued item of 2560 bytes shown both in the status and in the Spool
// triple.
appstate::Snapshot Base() {
  appstate::Snapshot s;
  s.Now = Clock();
  auto st = std::make_shared<model::Status>();
  st->agent_id = "agt-7f3c2a91-5b8e-4d10-a6c2-0e9d4b7f1a22";
  st->agent_version = "1.14.2";
  // Uptime is 3h20m, and collection and heartbeat are only seconds old, so Base reads as fresh.
  st->started_at = Clock() - 3h - 20min;
  st->last_collection = Clock() - 12s;
  st->last_heartbeat = Clock() - 25s;
  st->enrolled = true;
  st->auth_state = "ok";
  st->queue_depth = 1;
  st->spool_bytes = 2560;
  model::AgentAPMHeartbeat local;
  local.enabled = true;
  local.profile = "combined";
  local.state = "active";
  local.gateway = {true, true, true, "0.98.0", 4317, 4318};
  local.discovered = 3;
  local.instrumented = 2;
  st->local_apm = local;
  model::APMStatus apm;
  apm.available = true;
  apm.state = "active";
  apm.ingest_path = "/v1/traces";
  apm.queue_depth = 4;
  apm.queue_capacity = 1000;
  apm.accepted_spans_total = 1532;
  apm.last_received_at = Clock() - 40s;
  st->apm = apm;
  s.Status = st;
  auto id = std::make_shared<identity::Identity>();
  // The identity repeats the status's agent id, so both sources agree.
  id->agent_id = st->agent_id;
  id->hostname = "WEB-01";
  s.Identity = id;
  s.Service = {"TavruneAgent", "Running", "Automatic", true, true, ""};
  s.Controller = {"https://vorrel.example.net:8443", true, true, "reporting", ""};
  s.Spool = {1, 2560, ""};
  s.Config.ControllerURL = "https://vorrel.example.net:8443";
  s.Config.PolicyID = "";
  s.Config.MonitoringProfile = "combined";
  s.Config.HeartbeatIntervalSeconds = 30;
  s.Config.UploadIntervalSeconds = 60;
  s.Config.CollectIntervalSeconds = 60;
  // Every listed collector starts enabled; apm-off turns two of them off again.
  for (const char* c : {"cpu", "memory", "filesystem", "disk_io", "network", "processes",
                        "services", "event_log", "inventory"}) {
    s.Config.CollectorEnabled[c] = true;
  }
  return s;
}

}  // namespace

// A fixed instant, not the wall clock, so every fixture's relative times can be reproduced.
Time Clock() {
  return Time{std::chrono::sys_days{std::chrono::year{2025} / 3 / 5}} + 14h + 7min + 9s;
}

std::vector<Fixture> All() {
  std::vector<Fixture> out;
  {
    appstate::Snapshot s = Base();
    // Connected with nothing spooled: Base's single queued item is cleared.
    s.Spool = {0, 0, ""};
    out.push_back({"connected", s, true, ""});
  }

  {
    appstate::Snapshot s = Base();
    // Edits a copy and then points the snapshot at it, because the snapshot holds the status
    // through a shared pointer.
    auto st = std::make_shared<model::Status>(*s.Status);
    st->auth_state = "pending";
    st->enrolled = false;
    // Not yet authorised: no heartbeat has succeeded, the controller-side APM status is absent and
    // the local gateway is cleared.
    st->last_heartbeat.reset();
    st->apm.reset();
    st->local_apm->state = "waiting_authorization";
    st->local_apm->gateway = {};
    s.Status = st;
    s.Controller = {s.Config.ControllerURL, false, false, "connecting",
                    "waiting for the first heartbeat"};
    s.Spool = {0, 0, ""};
    out.push_back({"pending", s, true, ""});
  }
  {
    appstate::Snapshot s = Base();
    auto st = std::make_shared<model::Status>(*s.Status);
    // Same as Base, but the last heartbeat and collection are two hours old after 30 hours of
    // uptime.
    st->last_heartbeat = Clock() - 2h;
    st->last_collection = Clock() - 2h;
    st->started_at = Clock() - 30h;
    s.Status = st;
    s.Spool = {1, 2560, ""};
    out.push_back({"stale", s, true, ""});
  }
  {
    appstate::Snapshot s = Base();
    auto st = std::make_shared<model::Status>(*s.Status);
    st->last_heartbeat_error = "post heartbeat: dial tcp 10.0.0.5:8443: connection refused";
    // The second error keeps its leading and trailing spaces and its tab exactly as given.
    st->collector_errors = {{"network", "read interfaces: access denied"},
                            {"event_log", "  open channel System: \tthe handle is invalid  "}};
    st->local_apm->state = "failed";
    st->local_apm->gateway = {};
    st->local_apm->last_error = "gateway exited with code 1";
    st->apm->state = "degraded";
    s.Status = st;
    s.Controller = {s.Config.ControllerURL, false, true, "unreachable", "no heartbeat for 3m"};
    s.Spool = {0, 0, ""};
    // A long policy id, where Base has an empty one.
    s.Config.PolicyID = "policy-windows-web-servers-production-eu-west";
    out.push_back({"failing", s, true, ""});
  }
  {
    appstate::Snapshot s = Base();
    auto st = std::make_shared<model::Status>(*s.Status);
    // APM is removed on both sides, with the infrastructure profile, inventory and event log
    // collection off, and the service stopped with manual start.
    st->local_apm.reset();
    st->apm.reset();
    s.Status = st;
    s.Config.MonitoringProfile = "infrastructure";
    s.Config.CollectorEnabled["inventory"] = false;
    s.Config.CollectorEnabled["event_log"] = false;
    s.Spool = {0, 0, ""};
    s.Service = {"TavruneAgent", "Stopped", "Manual", true, false, ""};
    out.push_back({"apm-off", s, true, ""});
  }
  {
    appstate::Snapshot s = Base();
    auto st = std::make_shared<model::Status>(*s.Status);
    // Clears any update status. Only the tile text (the last field) says a newer version is
    // offered, and the APM bundle flag is false.
    st->update.reset();
    s.Status = st;
    s.Spool = {0, 0, ""};
    out.push_back({"update-offered", s, false, "Version 1.15.0 available"});
  }
  {
    appstate::Snapshot s = Base();
    auto st = std::make_shared<model::Status>(*s.Status);
    // An upgrade from Base's version 1.14.2 to the offered 1.15.0, in its downloading stage.
    model::UpdateStatus u;
    u.kind = "upgrade";
    u.state = "downloading";
    u.target_version = "1.15.0";
    u.from_version = "1.14.2";
    st->update = u;
    s.Status = st;
    s.Spool = {0, 0, ""};
    out.push_back({"update-downloading", s, false, "Version 1.15.0 available"});
  }
  return out;
}

}  // namespace tavrune::dashui::fixtures
