#include "agent/agent.h"
#include "agent/internal.h"
#include "collectors/collectors.h"
#include "enroll/reset.h"
#include "model/json_helpers.h"
#include "platform/object_security.h"
#include "runtime/dashboard_snapshot.h"
#include "runtime/logger.h"
#include "secrets/secrets.h"
#include "spool/spool.h"

namespace tavrune::agent {

Error PrintConfig(const std::string& config_path, std::ostream& out) {
  Result<config::Config> cfg = config::Load(config_path);
  if (!cfg.ok()) return cfg.error();
  out << model::Dump(config::ToJson(*cfg), 2) << "\n";
  return Error();
}

Error ResetEnrollment(const std::string& config_path) {
  Result<config::Config> cfg = config::Load(config_path);
  if (!cfg.ok()) return cfg.error();
  return enroll::Reset(runtime::NewPaths(cfg->data_dir));
}

}  // namespace tavrune::agent

namespace tavrune::agent {

namespace {
// The one-shot commands print nothing of what enrollment and collection log.
const LogFunc kDiscard = [](std::string_view) {};
}  // namespace

Error CheckDataFolderAccount(const std::string& data_dir) {
  Result<std::optional<platform::OtherOwner>> other = platform::OwnerOtherThanProcess(data_dir);
  // A folder that cannot be looked at is said by the steps that need it.
  if (!other.ok() || !other->has_value()) return Error();
  const platform::OtherOwner& o = **other;
  return Error::New("the data folder " + data_dir + " belongs to the account " + o.owner +
                    ", and this command runs as " + o.process +
                    ": what it wrote there the service could not read or replace; run it as " +
                    o.owner +
                    ", as the unit runs the agent, with the unit's Environment= values (see "
                    "Running the agent on Linux: The account); nothing was changed");
}

Error CollectNow(const Context& ctx, const std::string& config_path) {
  collectors::SetOneShot();
  return CollectNowWith(ctx, config_path, collectors::Collect, kDiscard);
}

Error CollectNowWith(const Context& ctx, const std::string& config_path, const CollectFunc& collect,
                     const LogFunc& log) {
  Result<config::Config> loaded = config::Load(config_path);
  if (!loaded.ok()) return loaded.error();
  config::Config cfg = std::move(loaded).value();
  runtime::Paths paths = runtime::NewPaths(cfg.data_dir);
  if (Error e = CheckDataFolderAccount(cfg.data_dir)) return e;
  // The enrollment below may register and store: only under the service's key.
  if (Error e = enroll::CheckMachineKeyOpensStored(paths)) return e;
  if (Error e = paths.Ensure()) return e;
  Result<std::unique_ptr<spool::Store>> opened = spool::Store::Open(paths.SpoolDB);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<spool::Store> store = std::move(opened).value();
  Finally close_store([&] { (void)store->Close(); });

  EnrollmentState result;
  if (Error e = enroll::Ensure(ctx, log, cfg, paths, &result)) return e;
  ApplyEnrollmentOverrides(result, &cfg);

  model::Status status = NewStatus(cfg, Now(), &result);
  // The status file the agent wrote last (the spool's lock says it is not
  // running) keeps what this command does not know: enrollment, heartbeat,
  // upload and configuration state. The command writes only what its pass
  // found; those fields start from the file, so that a pass that was not
  // stored leaves the ones it did not set as they were.
  Result<model::Status> existing = ReadStatusFile(paths.StatusFile);
  if (existing.ok()) {
    status.last_collection = existing->last_collection;
    status.collector_errors = existing->collector_errors;
    status.queue_depth = existing->queue_depth;
    status.spool_bytes = existing->spool_bytes;
  }
  // The command succeeds exactly when the batch is in the spool, whatever
  // the clock says by then; a pass that was not stored (stopped by the time
  // limit, too large, refused by the spool) is its failure. The status file
  // tells what the pass found either way.
  const Error not_stored =
      RunCollectionWith(collect, ctx, *store, &status, log, cfg, paths, result);
  if (existing.ok()) {
    model::Status merged = std::move(existing).value();
    merged.last_collection = status.last_collection;
    merged.collector_errors = std::move(status.collector_errors);
    merged.queue_depth = status.queue_depth;
    merged.spool_bytes = status.spool_bytes;
    status = std::move(merged);
  }
  if (Error e = WriteStatusDurably(paths.StatusFile, status)) return not_stored ? not_stored : e;
  Error snapshot = runtime::WriteMachineDashboardSnapshot(cfg, result.identity, status);
  return not_stored ? not_stored : snapshot;
}

std::string RegisterReport(const enroll::Result& result, const std::string& status_file) {
  const identity::Identity& id = result.identity;
  // A registration that waits beside a key in use names its own identifiers.
  const bool waits_beside = !result.enrolled && id.pending && !result.authorization_state.empty();
  const std::string& agent_id = waits_beside ? id.pending->agent_id : id.agent_id;
  const std::string& server_id = waits_beside ? id.pending->server_id : id.server_id;
  std::string text = "registration_state=" + runtime::OneLogLine(result.authorization_state) +
                     " agent_id=" + runtime::OneLogLine(agent_id) +
                     " server_id=" + runtime::OneLogLine(server_id) + "\n";
  auto ids = [](const identity::Identity& i) {
    return "agent_id=" + runtime::OneLogLine(i.agent_id) +
           " server_id=" + runtime::OneLogLine(i.server_id);
  };
  if (waits_beside) {
    text += "the stored API key stays in use with " + ids(id) +
            " until a registration stores the key of agent_id=" + runtime::OneLogLine(agent_id) +
            "\n";
  }
  if (result.replaced_identity) {
    // What waits now, and what a running agent adds under the old
    // identifiers until its look at the stored files takes up the new ones.
    Result<model::Status> status = ReadStatusFile(status_file);
    const std::string waiting = status.ok()
                                    ? "the " + spool::BatchCount(status->queue_depth) +
                                          " waiting in the spool (queue_depth of status.json)"
                                    : "every batch waiting in the spool (status.json unreadable: " +
                                          runtime::OneLogLine(status.error().message()) + ")";
    text += "the new identifiers set aside the batches collected under " +
            ids(*result.replaced_identity) + ": " + waiting +
            ", and those a running agent collects until it takes up the new identifiers at its "
            "next look at the stored files (every 5 seconds); they are not sent";
    if (status.ok()) {
      const int64_t over =
          status->queue_depth + status->quarantined_batches - spool::kQuarantineMaxEntries;
      if (over > 0) {
        text += "; the spool keeps at most " + std::to_string(spool::kQuarantineMaxEntries) +
                " batches set aside and deletes the oldest beyond that, " +
                spool::BatchCount(over) + " or more";
      }
    }
    text += "\n";
  }
  return text;
}

Error RegisterNow(const Context& ctx, const std::string& config_path, EnrollmentState* out,
                  std::string* printed) {
  *out = EnrollmentState{};
  // Nothing is written when the time limit is over before the start.
  if (Error e = ctx.Err()) return e;
  Result<config::Config> loaded = config::Load(config_path);
  if (!loaded.ok()) return loaded.error();
  runtime::Paths paths = runtime::NewPaths(loaded->data_dir);
  if (Error e = CheckDataFolderAccount(loaded->data_dir)) return e;
  // What the registration stores must stay readable to the service.
  if (Error e = enroll::CheckMachineKeyOpensStored(paths)) return e;
  if (Error e = paths.Ensure()) return e;
  // The stored key stays until the new one is stored over it: a
  // registration that fails leaves the agent the key that works.
  Error e = enroll::RegisterAgain(ctx, kDiscard, *loaded, paths, out);
  if (e) {
    // Said only of a key the agent's next start takes up as it is (one that
    // does not open is replaced by a registration then).
    Result<std::string> stored = secrets::UnprotectFromFile(paths.CredentialFile);
    if (stored.ok() && !stored->empty()) {
      return Error::WithCause(e.message() + "; the stored API key was kept and stays in use", e);
    }
    return e;
  }
  if (printed) *printed = RegisterReport(*out, paths.StatusFile);
  return Error();
}

}  // namespace tavrune::agent
