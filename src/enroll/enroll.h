// Enrollment: binds this machine to the controller.
//
// Ensure loads or creates the machine identity, reuses the stored API key when
// it can be read, and otherwise registers with the controller using the
// pending registration secret (kept protected in the state folder, the same
// secret for every attempt until the file is deleted). Recover throws the
// stored API key away first. A registration that the controller holds in a
// state other than authorized is an ordinary outcome, not an error.
//
// The API key and the pending secret never reach a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "enroll/reset.h"
#include "identity/identity.h"
#include "runtime/paths.h"

namespace tavrune::enroll {

// What an enrollment gave.
//
// | outcome                        | enrolled | fresh | authorization_state | api_key    |
// | stored API key readable        | true     | false | "authorized"        | stored key |
// | registered and authorized      | true     | true  | "authorized"        | reply's    |
// | registered, not yet authorized | false    | false | the reply's state   | ""         |
// | deferred (reply 404)           | false    | false | "" (deferral set)   | ""         |
// | rejected (reply 401/403)       | false    | false | "" (with an error)  | ""         |
// | any other failure              | false    | false | "" (with an error)  | ""         |
//
// Intervals and policy come from a registration reply (authorized or not);
// 0 and "" otherwise. The identity is there as far as enrollment got: the
// one stored in the identity file. Its identifiers change only together with
// the API key: a registration that stores no key beside a key in use leaves
// them, and keeps the reply's beside them (Identity::pending).
struct Result {
  identity::Identity identity;
  std::string api_key;  // a credential: never logged
  bool enrolled = false;
  bool fresh = false;
  int64_t heartbeat_interval_seconds = 0;
  int64_t config_poll_interval_seconds = 0;
  int64_t upload_interval_seconds = 0;
  std::string policy_id;
  std::string authorization_state;
  // Why a registration was deferred (reply 404), for the status record:
  // "enrollment deferred: POST <URL> returned 404 Not Found"; "" otherwise.
  std::string deferral;
  // Set when this registration stored its key in place of one in use under
  // other identifiers: the identity those belonged to. The spool's batches
  // under them are set aside at upload.
  std::optional<identity::Identity> replaced_identity;
};

// One log line; the agent's logger or a function that discards.
using LogFunc = std::function<void(std::string_view)>;

// The time limit under which every enrollment of the agent runs.
inline constexpr std::chrono::seconds kEnrollmentTimeout{45};

// The start of Result::deferral.
inline constexpr std::string_view kDeferralPrefix = "enrollment deferred: ";

// The prefix of every pending registration secret.
inline constexpr std::string_view kPendingSecretPrefix = "tav_pending_";

// Ensure, RegisterAgain and Recover each hold the data folder's enrollment
// lock (state/enrollment.lock) from before they read the identity and the
// stored key until they have stored what they decided: one at a time, in the
// service and in commands run by hand alike. Waiting for it ends with `ctx`.

// Loads or creates the identity, reads the stored credential, else registers
// with the controller. See Result for the outcomes.
Error Ensure(const Context& ctx, const LogFunc& log, const config::Config& cfg,
             const runtime::Paths& paths, Result* out);

// Registers with the controller as Ensure does without a stored credential,
// under the kept identity and pending secret, without using the stored
// credential: it stays in place, with the identifiers it belongs to, until
// an authorized registration stores the new key and identifiers over them,
// so that a registration that fails, waits for approval or is deferred
// leaves the pair that works. (A damaged or regenerated identity discards it
// as in Ensure.)
Error RegisterAgain(const Context& ctx, const LogFunc& log, const config::Config& cfg,
                    const runtime::Paths& paths, Result* out);

// After the controller refused `refused_key`: when the stored key is
// another one (stored since the refused one was read), runs Ensure, which
// takes it up without a request. Otherwise deletes the credential file and
// its metadata file (a missing file is no failure; another failure is
// returned at once with an empty result), then runs Ensure.
Error Recover(const Context& ctx, const LogFunc& log, const config::Config& cfg,
              const runtime::Paths& paths, std::string_view refused_key, Result* out);

// For a command run by hand beside the service: fails, and changes nothing,
// when what it would store under the machine key this process uses the
// service could not open. A key this process may not use (a folder or key of
// another account) is named with its cause. A pending secret that the key
// does not open was protected with another key (the service's, named by
// TAVRUNE_MACHINE_KEY_FILE in its unit), and a registration would replace it.
// Without a pending secret, a stored key that the key does not open was
// protected with another key or is damaged, and nothing tells which. A file
// too short to be a protected form is damaged whatever the key and does not
// count. Where the system keeps the machine key (Windows) there is nothing to
// check.
Error CheckMachineKeyOpensStored(const runtime::Paths& paths);

// `ctx` limited to kEnrollmentTimeout.
std::pair<Context, CancelFunc> ContextWithEnrollmentTimeout(const Context& ctx);

// Internals, exposed for tests.
namespace internal {

// Reads the pending secret from `path`, or makes a new one and stores it
// protected there.
tavrune::Result<std::string> EnsurePendingSecret(const std::string& path);

// Accepts a controller-assigned agent uid or says why not.
tavrune::Result<std::string> ValidateAssignedAgentUID(std::string_view uid);

// A reply body quoted for an error text or log line: re-encoded JSON without
// any "api_key" member (at any depth), or the raw body; at most 300 bytes.
std::string SafeJSON(std::string_view body);

// Replaces the removal of the stored credential files for this process
// (tests); an empty function restores the platform's.
void SetRemoveFileForTesting(std::function<Error(const std::string& path)> remove);

// Runs when an enrollment finds the data folder's enrollment lock held by
// another and starts to wait for it (tests). An empty function removes it.
void SetLockWaitForTesting(std::function<void()> on_wait);

// Runs before a registration stores the identity file or the key file, with
// its path; an error stops the registration there, as a crash would, with
// what was stored before left as it is (tests). An empty function removes it.
void SetBeforeStoreForTesting(std::function<Error(const std::string& path)> before);

}  // namespace internal

}  // namespace tavrune::enroll
