// The machine identity: the identifiers the controller knows this
// installation by and the host facts reported at enrollment, kept in the
// identity file (state/identity.json).
//
// LoadOrCreate reads the file, creates it on first use, completes missing
// host facts, and gives a cloned machine (its machine GUID changed) fresh
// identifiers. Detect gathers the current host facts; Save writes the file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "platform/host_info.h"
#include "platform/net_interfaces.h"

namespace tavrune::identity {

// Identifiers that the controller gave a registration made while an API key
// is in use: they take the place of the identity's own only together with
// their key (see enroll), and wait beside them until then.
struct PendingRegistration {
  std::string agent_uid;  // "agent_uid"
  std::string agent_id;   // "agent_id"
  std::string server_id;  // "server_id"
  // "key_sha256": SHA-256 (lowercase hexadecimal) of the API key being
  // stored with them; empty while the registration awaits authorization.
  std::string key_sha256;

  bool operator==(const PendingRegistration&) const = default;
};

// The identity file's record. Fields are declared in the file's key order.
struct Identity {
  std::string agent_uid;        // "agent_uid"
  std::string agent_id;         // "agent_id"
  std::string server_id;        // "server_id"
  std::string machine_guid;     // "machine_guid", omitted when empty
  std::string hostname;         // "hostname"
  std::string fqdn;             // "fqdn", omitted when empty
  std::string platform;         // "platform": "windows", "linux", "macos" or "other"
  std::string os_name;          // "os_name", omitted when empty
  std::string os_version;       // "os_version", omitted when empty
  std::string kernel_or_build;  // "kernel_or_build", omitted when empty
  std::string architecture;     // "architecture"
  std::string primary_ip;       // "primary_ip", omitted when empty
  OptionalTime boot_time;       // "boot_time", always written; empty = zero time
  OptionalTime created_at;      // "created_at"
  // "pending_registration", omitted when none.
  std::optional<PendingRegistration> pending;

  bool operator==(const Identity&) const = default;
};

// The file's text: JSON indented by two spaces, keys in the order above,
// times in RFC 3339 UTC (the zero time as "0001-01-01T00:00:00Z").
std::string Encode(const Identity& id);
// Parses the file's text. Unknown keys are ignored; a null value or a missing
// key leaves the field empty; anything else that is not this shape (not JSON,
// not an object, a value of the wrong type, a time that does not parse) is an
// error, except a "pending_registration" that is not of its shape: it reads
// as none, and the identifiers in use stay.
Result<Identity> Decode(std::string_view text);

// Where Detect takes the host's facts from. System() reads the real host;
// tests replace single members. A failing member leaves its fields empty.
struct HostSource {
  std::function<Result<std::string>()> host_name;
  std::function<Result<platform::OsInfo>()> os_info;
  std::function<Result<Time>()> boot_time;
  // Blocking DNS lookup of a host's canonical name. It runs on a helper
  // thread that the caller stops waiting for when its context ends, so it
  // must own everything it captures.
  std::function<Result<std::string>(const std::string&)> canonical_name;
  std::function<Result<std::string>()> machine_guid;
  std::function<Result<std::vector<platform::NetInterface>>()> interfaces;
  std::string platform;      // "windows" or "linux"
  std::string architecture;  // "amd64"

  static HostSource System();
};

// The current host facts as a fresh identity: a new created_at, agent_uid
// derived from the machine GUID or the host name, no agent or server id.
// Never fails; a DNS lookup cut short by `ctx` gives the host name as fqdn.
Identity Detect(const Context& ctx);
Identity Detect(const Context& ctx, const HostSource& host);

struct LoadResult {
  Identity identity;
  // True only when a clone was detected and fresh identifiers were made.
  bool regenerated = false;
  // Set when the file was there but held no identity (not JSON of this
  // shape, empty, nested too deep, or naming neither agent_uid nor
  // hostname): why. The identity is then a new one, as for a missing file,
  // whose identifiers the controller never assigned.
  Error damaged;
  // Where the damaged file was kept ("<path>.corrupt-<UTC time>"), or empty
  // with aside_error when it could not be moved and is overwritten.
  std::string kept_as;
  Error aside_error;
  // A failure to write the file comes with a complete identity that the
  // caller may still use; a failure to read the file (other than a missing
  // file), a damaged file whose DamageHandler failed and a clone whose
  // CloneHandler failed come with an empty identity and the file left
  // untouched.
  Error error;
};

// Runs when the identity file is damaged, before anything is changed: what
// must not outlive the old identity (the stored credential) goes here, while
// the damaged file still marks the recovery as undone. Returning an error
// leaves the damaged file in place, so the next load runs the handler again.
using DamageHandler = std::function<Error(const Error& damage)>;

// Runs when the machine GUID shows a clone, before the regenerated identity
// is written: what belongs to the image's identity (its stored credential
// and pending secret) goes here, while the stored file still marks the clone
// as not yet handled. Returning an error leaves the file as it was, so the
// next load detects the clone and runs the handler again.
using CloneHandler = std::function<Error()>;

// Reads the identity file at `path` or creates it. A missing file or content
// that does not decode (or names neither agent_uid nor hostname) gives a new
// identity with the preferred identifiers when given (either may be empty),
// a damaged file being first moved aside (see LoadResult::damaged),
// else local ones; a stored machine GUID that differs from the current one
// (ignoring case) gives a regenerated identity with local identifiers; any
// other stored identity is completed from the current host facts. The result
// is always written back with Save. `on_damaged`, when given, runs before a
// damaged file is moved aside (see DamageHandler); `on_cloned` before a
// regenerated identity is written (see CloneHandler).
LoadResult LoadOrCreate(const Context& ctx, const std::string& path,
                        std::string_view preferred_agent_id, std::string_view preferred_server_id);
LoadResult LoadOrCreate(const Context& ctx, const std::string& path,
                        std::string_view preferred_agent_id, std::string_view preferred_server_id,
                        const HostSource& host, const DamageHandler& on_damaged = nullptr,
                        const CloneHandler& on_cloned = nullptr);

// Writes the identity file through a temporary file beside it (".identity-*")
// and a replace, mode 0600. The folder must exist. An identity whose
// agent_uid, agent_id or server_id (its own or the pending registration's)
// holds a control character is refused and nothing is written.
Error Save(const std::string& path, const Identity& id);

// Checks an identifier (from the configuration or the controller): an error
// "<field>: control characters are not allowed" when it holds any character
// from U+0000 to U+001F.
Error ValidateIdentifier(std::string_view field, std::string_view value);

// The host's current last boot (asked anew, not the value stored in the
// identity file), for the heartbeat's uptime; empty when unknown.
OptionalTime CurrentBootTime();

}  // namespace tavrune::identity
