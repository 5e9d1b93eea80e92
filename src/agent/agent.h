// The running agent: its one entry point, and the operations of the service
// program that act on an agent's files without talking to a running agent.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "enroll/enroll.h"
#include "model/status.h"

namespace tavrune::agent {

// Brings the agent up, makes one collection and one heartbeat, then either
// returns (once) or runs the main loop until `ctx` ends, an interrupt arrives
// or `duration` (when > 0) has passed. Returns no error when the agent
// stopped because its context ended or after a completed one-shot pass, and
// the failure of a fatal start-up step (configuration, paths, log, spool,
// controller clients, a thread it needs) otherwise. With `console`, log lines
// also go to stdout.
Error Run(const Context& ctx, const std::string& config_path, bool once,
          std::chrono::nanoseconds duration, bool console);

// "agent cannot start: <err>" in the log of the data root that holds the
// configuration at `config_path`, when it lies in the installations' layout
// (<data root>/config/agent.yaml); a start that fails before its own log is
// open says why there.
void LogStartFailure(const std::string& config_path, const Error& err, bool console);

// The status record of the data directory that the configuration at
// `config_path` names.
Result<model::Status> ReadStatus(const std::string& config_path);
// Writes the status file (mode 0600) through a temporary file that replaces it.
Error WriteStatus(const std::string& path, const model::Status& status);

// Prints the configuration as the agent would load it, as indented JSON.
Error PrintConfig(const std::string& config_path, std::ostream& out);
// One collection into the spool of the configuration's data directory, then
// the status file and the machine dashboard snapshot; uploads nothing. Of a
// status file already there it changes only what the pass found
// (last_collection, collector_errors, queue_depth, spool_bytes). Fails
// when an agent holds the spool (after the spool's 5-second lock time-out),
// and with the reason when the pass was not stored (stopped by the time
// limit, too large, refused by the spool): success means the batch is in
// the spool. Both it and RegisterNow fail before changing anything when the
// data folder belongs to another account (CheckDataFolderAccount) or what
// they would store the service could not open
// (enroll::CheckMachineKeyOpensStored).
Error CollectNow(const Context& ctx, const std::string& config_path);
// Registers with the controller again under the kept identity and pending
// secret, without using the stored credential; the new key and identifiers
// replace the stored ones once the key is stored. A registration that fails
// leaves the stored key in place and says so; one that stores no key leaves
// the identifiers in use too. `printed`, when given, receives what the
// command prints (RegisterReport).
Error RegisterNow(const Context& ctx, const std::string& config_path, enroll::Result* out,
                  std::string* printed = nullptr);

// What register prints after a registration, one line each, the
// controller's texts as the log writes them: "registration_state=...
// agent_id=... server_id=..." with the registration's identifiers; then,
// when they are not the ones in use, what becomes of those: a key in use
// that stays with them, or the waiting batches (queue_depth of the status
// file `status_file`) that a new key under other identifiers sets aside.
std::string RegisterReport(const enroll::Result& result, const std::string& status_file);

// Deletes the enrollment state (credential, metadata, identity, pending secret).
Error ResetEnrollment(const std::string& config_path);

// The environment variable that overrides the agent's soft heap cap: a size
// ("128MiB", "512MB", "1GiB", bytes) or "off". Unset or empty: 64 MiB.
inline constexpr const char* kMemoryLimitVariable = "TAVRUNE_MEMORY_LIMIT";
inline constexpr uint64_t kDefaultMemoryLimit = 64ull * 1024 * 1024;

// The cap that a value of kMemoryLimitVariable asks for (0 = no cap);
// false when the text is not a size.
bool ParseMemoryLimit(std::string_view text, uint64_t* bytes);

}  // namespace tavrune::agent
