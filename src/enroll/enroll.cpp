#include "enroll/enroll.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "base/version.h"
#include "client/client.h"
#include "client/endpoints.h"
#include "digest/digest.h"
#include "model/control.h"
#include "model/json_helpers.h"
#include "platform/data_protection.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/host_info.h"
#include "secrets/secrets.h"

namespace tavrune::enroll {
namespace {

constexpr size_t kPendingRandomBytes = 32;
constexpr size_t kMinPendingSecretChars = 32;
constexpr size_t kSafeJSONMaxBytes = 300;
constexpr std::string_view kAuthorized = "authorized";

void Log(const LogFunc& log, std::string_view line) {
  if (log) log(line);
}

// A text from the controller as it may stand in a log line: as it is when it
// holds no control character, else in quoted form so that it cannot break
// or forge a line.
std::string ForLog(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Quote(text);
  }
  return std::string(text);
}

std::string Base64URL(const unsigned char* data, size_t len) {
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Drops every "api_key" member, at any depth.
void StripAPIKey(nlohmann::json& j) {
  if (j.is_object()) {
    j.erase("api_key");
    for (auto& [key, value] : j.items()) StripAPIKey(value);
  } else if (j.is_array()) {
    for (auto& value : j) StripAPIKey(value);
  }
}

std::mutex g_remove_mu;
std::function<Error(const std::string&)> g_remove;  // guarded by g_remove_mu

// The credential files of the state folder; a missing file is no failure.
Error RemoveIfPresent(const std::string& path) {
  std::function<Error(const std::string&)> remove;
  {
    std::lock_guard<std::mutex> lock(g_remove_mu);
    remove = g_remove;
  }
  Error err = remove ? remove(path) : platform::RemoveFile(path);
  if (err && !IsKind(err, ErrorKind::kNotExist)) return err;
  return Error();
}

// The status line of a status error ("404 Not Found"), safe for a log line.
std::string StatusLine(const client::Reply& reply) {
  if (std::optional<client::StatusError> se = client::AsStatusError(reply.err)) {
    return ForLog(se->status);
  }
  return reply.response ? ForLog(reply.response->status) : std::string();
}

std::mutex g_lock_wait_mu;
std::function<void()> g_lock_wait;  // guarded by g_lock_wait_mu

// The identifiers and the key stored in the state folder are read, decided
// on and written by one registration or take-up at a time, in every process
// on this data folder (the service, register and collect-now run by hand):
// each reads them only under the lock, so that none stores what it decided
// from files another has changed since.
tavrune::Result<std::unique_ptr<platform::FileLock>> LockEnrollment(const Context& ctx,
                                                                    const runtime::Paths& paths) {
  std::function<void()> on_wait;
  {
    std::lock_guard<std::mutex> lock(g_lock_wait_mu);
    on_wait = g_lock_wait;
  }
  tavrune::Result<std::unique_ptr<platform::FileLock>> held =
      platform::FileLock::Acquire(ctx, paths.EnrollmentLock, on_wait);
  if (!held.ok() && ctx.Err()) {
    return Wrap(
        "another registration on this data folder (the service's, or register or "
        "collect-now run by hand) did not end in time",
        held.error());
  }
  return held;
}

std::mutex g_before_store_mu;
std::function<Error(const std::string&)> g_before_store;  // guarded by g_before_store_mu

// Runs the test hook, if any, before a registration stores `path`.
Error BeforeStore(const std::string& path) {
  std::function<Error(const std::string&)> before;
  {
    std::lock_guard<std::mutex> lock(g_before_store_mu);
    before = g_before_store;
  }
  return before ? before(path) : Error();
}

// What a registration stores (the identity file, the key file), each file
// written whole or not at all.
Error SaveIdentity(const std::string& path, const identity::Identity& id) {
  if (Error err = BeforeStore(path)) return err;
  return identity::Save(path, id);
}

Error StoreKey(const std::string& path, std::string_view key) {
  if (Error err = BeforeStore(path)) return err;
  return secrets::ProtectToFile(path, key);
}

std::string KeyDigest(std::string_view key) {
  return digest::Sha256Hex(key);
}

// The identifiers of `registered` as a registration waiting beside `id`.
identity::PendingRegistration PendingOf(const identity::Identity& registered,
                                        std::string key_sha256) {
  identity::PendingRegistration p;
  p.agent_uid = registered.agent_uid;
  p.agent_id = registered.agent_id;
  p.server_id = registered.server_id;
  p.key_sha256 = std::move(key_sha256);
  return p;
}

// The identifiers and the API key in use change together. An authorized
// registration stores its identifiers beside the ones in use with the digest
// of its key, then the key, then moves the identifiers in: stopped before the
// key was stored, the old pair stays; stopped after, the stored key is the
// one of the identifiers waiting beside, and they are taken up here.
void TakeUpIdentifiersOfStoredKey(const LogFunc& log, const runtime::Paths& paths,
                                  std::string_view stored_key, identity::Identity* id) {
  if (!id->pending || id->pending->key_sha256.empty() ||
      id->pending->key_sha256 != KeyDigest(stored_key)) {
    return;
  }
  const identity::PendingRegistration p = *id->pending;
  if (!p.agent_uid.empty()) id->agent_uid = p.agent_uid;
  id->agent_id = p.agent_id;
  id->server_id = p.server_id;
  id->pending.reset();
  std::string line = "the stored API key belongs to agent_id=" + ForLog(p.agent_id) +
                     " server_id=" + ForLog(p.server_id) + " of its registration; took them up";
  if (Error err = identity::Save(paths.IdentityFile, *id)) {
    line += " (writing the identity file failed: " + ForLog(err.message()) +
            "; the next start takes them up again)";
  }
  Log(log, line);
}

// `key_in_use`: a stored API key works and stays in use until this
// registration stores its own; the identifiers in use stay with it.
Error Register(const Context& ctx, const std::string& pending_secret, const LogFunc& log,
               const config::Config& cfg, const runtime::Paths& paths, identity::Identity id,
               bool key_in_use, Result* out) {
  *out = Result{};
  out->identity = id;

  tavrune::Result<client::Client> cl = client::Client::NewWithControllerCA(
      cfg.controller_url, cfg.proxy_url, cfg.verify_tls, cfg.security.controller_ca_file, "", "");
  if (!cl.ok()) return cl.error();

  model::EnrollmentRequest req;
  req.pending_secret = pending_secret;
  req.agent_uid = id.agent_uid;
  req.hostname = id.hostname;
  req.platform = id.platform;
  req.fqdn = id.fqdn;
  req.primary_ip = id.primary_ip;
  req.os_name = id.os_name;
  req.os_version = id.os_version;
  req.kernel_or_build = id.kernel_or_build;
  req.architecture = id.architecture;
  req.version = kAgentVersion;

  model::EnrollmentResponse resp;
  client::Reply reply = cl->PostJSON(ctx, client::kEnrollPath, req, &resp);
  if (!reply.ok()) {
    if (!reply.response) return reply.err;
    if (client::IsStatus(reply.err, 404)) {
      const std::string_view os = platform::PlatformName() == "windows" ? "Windows" : "Linux";
      Log(log, "enrollment deferred: controller does not currently accept " + std::string(os) +
                   " agent enrollment (" + StatusLine(reply) + ")");
      // Said where the admin looks (status, the dashboard), so that the
      // deferral is not taken for a registration awaiting approval.
      std::optional<client::StatusError> se = client::AsStatusError(reply.err);
      out->deferral = std::string(kDeferralPrefix) +
                      (se ? se->method + " " + ForLog(se->url) + " " : "") + "returned " +
                      StatusLine(reply);
      return Error();
    }
    if (client::IsStatus(reply.err, {401, 403})) {
      return Error::New("registration request rejected by controller (" + StatusLine(reply) + ")");
    }
    if (Is(reply.err, client::ErrMalformedReply())) {
      // A success reply that does not decode: the parser's message may quote
      // part of the body, which can hold the key, so only the safe form of
      // the body is given.
      return Error::New("invalid enrollment response: " + internal::SafeJSON(reply.body));
    }
    // Any other failure with a reply (a refused redirect, a reply too large
    // or cut off, a status) is said in the client's own words.
    return reply.err;
  }

  if (resp.agent_id.empty()) {
    return Error::New("invalid enrollment response: " + internal::SafeJSON(reply.body));
  }
  if (Error err = identity::ValidateIdentifier("agent_id", resp.agent_id)) {
    return Wrap("invalid enrollment response", err);
  }
  if (Error err = identity::ValidateIdentifier("server_id", resp.server_id)) {
    return Wrap("invalid enrollment response", err);
  }

  // The registration's identity: the one in use with the reply's
  // identifiers.
  identity::Identity registered = id;
  registered.pending.reset();
  if (!resp.assigned_agent_uid.empty()) {
    tavrune::Result<std::string> uid = internal::ValidateAssignedAgentUID(resp.assigned_agent_uid);
    if (!uid.ok()) return Wrap("invalid appliance-assigned agent identity", uid.error());
    if (*uid != id.agent_uid) {
      Log(log, "appliance assigned a separate identity to this cloned installation");
      registered.agent_uid = *uid;
    }
  }
  registered.agent_id = resp.agent_id;
  if (!resp.server_id.empty()) registered.server_id = resp.server_id;
  const bool same_ids = registered.agent_uid == id.agent_uid &&
                        registered.agent_id == id.agent_id && registered.server_id == id.server_id;

  std::string state =
      resp.authorization_state.empty() ? std::string(kAuthorized) : resp.authorization_state;
  if (state != kAuthorized) {
    Log(log, "registration state=" + ForLog(state) + " agent_id=" + ForLog(registered.agent_id) +
                 "; waiting for appliance authorization");
    out->heartbeat_interval_seconds = resp.heartbeat_interval_s;
    out->config_poll_interval_seconds = resp.config_poll_interval_s;
    out->upload_interval_seconds = resp.upload_interval_s;
    out->policy_id = resp.policy_id;
    out->authorization_state = state;
    // Without a key in use the identity is the registration's at once. With
    // one, the identifiers in use stay with it, and the registration's wait
    // beside them for the key that comes with them.
    identity::Identity stored = registered;
    if (key_in_use) {
      stored = id;
      stored.pending.reset();
      if (!same_ids) stored.pending = PendingOf(registered, "");
    }
    out->identity = stored;
    if (stored != id) {
      if (Error err = SaveIdentity(paths.IdentityFile, stored)) return err;
    }
    return Error();
  }

  if (resp.server_id.empty() || resp.api_key.empty()) {
    return Error::New("invalid authorized enrollment response: " + internal::SafeJSON(reply.body));
  }
  // The identifiers and the key change together (TakeUpIdentifiersOfStoredKey).
  identity::Identity staged = id;
  staged.pending = PendingOf(registered, KeyDigest(resp.api_key));
  if (Error err = SaveIdentity(paths.IdentityFile, staged)) return err;
  if (Error err = StoreKey(paths.CredentialFile, resp.api_key)) return err;
  out->identity = registered;
  if (Error err = secrets::WriteMetadata(paths.CredentialMeta, resp.api_key)) {
    Log(log, "credential metadata write failed: " + err.message());
  }
  if (Error err = SaveIdentity(paths.IdentityFile, registered)) {
    // The key is stored: the next load takes the identifiers up beside it.
    Log(log, "identity file write failed: " + ForLog(err.message()) +
                 "; the next start takes up the identifiers of the stored API key");
  }
  Log(log, "enrollment succeeded: agent_id=" + ForLog(registered.agent_id) +
               " server_id=" + ForLog(registered.server_id));

  if (key_in_use && (registered.agent_id != id.agent_id || registered.server_id != id.server_id)) {
    out->replaced_identity = id;
  }
  out->api_key = resp.api_key;
  out->enrolled = true;
  out->fresh = true;
  out->heartbeat_interval_seconds = resp.heartbeat_interval_s;
  out->config_poll_interval_seconds = resp.config_poll_interval_s;
  out->upload_interval_seconds = resp.upload_interval_s;
  out->policy_id = resp.policy_id;
  out->authorization_state = std::string(kAuthorized);
  return Error();
}

// A damaged machine key (an empty key file after a power cut, say) would
// fail every protection, and this machine would never enroll. It is set
// aside and a new one made; what only the old key could read (the stored
// key, the pending secret, the APM credential) is dropped, so that the
// machine registers again with a new pending secret. The identity and the
// spool stay as they are.
void RepairMachineKey(const LogFunc& log, const runtime::Paths& paths) {
  tavrune::Result<platform::MachineKeyRepair> repair = platform::RepairMachineKey();
  if (!repair.ok()) {
    Log(log, "machine key check failed: " + ForLog(repair.error().message()));
    return;
  }
  if (!repair->replaced) return;
  for (const std::string* path :
       {&paths.CredentialFile, &paths.CredentialMeta, &paths.PendingSecret, &paths.APMCredential,
        &paths.APMCredentialMeta}) {
    if (Error err = RemoveIfPresent(*path)) {
      Log(log, "could not discard " + ForLog(*path) + ": " + ForLog(err.message()));
    }
  }
  Log(log, "machine key damaged: " + ForLog(repair->damage) + "; kept aside as " +
               ForLog(repair->kept_as) +
               "; created a new machine key and discarding the stored credentials and the "
               "pending registration secret to register again");
}

}  // namespace

namespace internal {

tavrune::Result<std::string> EnsurePendingSecret(const std::string& path) {
  tavrune::Result<std::string> stored = secrets::UnprotectFromFile(path);
  if (stored.ok() && stored->size() >= kMinPendingSecretChars) return std::move(stored).value();

  unsigned char raw[kPendingRandomBytes];
  if (RAND_bytes(raw, static_cast<int>(sizeof raw)) != 1) {
    return Wrap("generate pending registration secret",
                Error::New("the random source did not deliver"));
  }
  std::string secret = std::string(kPendingSecretPrefix) + Base64URL(raw, sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);
  if (Error err = secrets::ProtectToFile(path, secret)) {
    return Wrap("protect pending registration secret", err);
  }
  return secret;
}

tavrune::Result<std::string> ValidateAssignedAgentUID(std::string_view uid) {
  if (TrimSpace(uid) != uid) return Error::New("leading or trailing whitespace is not allowed");
  if (uid.size() < 8 || uid.size() > 128) {
    return Error::New("length must be between 8 and 128 characters");
  }
  // Every control character from U+0000 to U+001F, not only line breaks
  // and tabs: the uid lands in the identity file and in log lines.
  if (identity::ValidateIdentifier("assigned_agent_uid", uid)) {
    return Error::New("control characters are not allowed");
  }
  return std::string(uid);
}

std::string SafeJSON(std::string_view body) {
  std::string text;
  if (tavrune::Result<nlohmann::json> j = model::Parse(body, model::InvalidUtf8::kRefuse); j.ok()) {
    StripAPIKey(*j);
    text = client::DumpJson(*j);
  } else {
    text = std::string(body);
    // Not JSON, yet perhaps a cut-off object: nothing from an "api_key"
    // member on is kept.
    std::string lower = ToLowerAscii(text);
    if (size_t at = lower.find("api_key"); at != std::string::npos) {
      text = text.substr(0, at) + "[removed]";
    }
  }
  return Quote(TruncateUtf8(text, kSafeJSONMaxBytes));
}

void SetRemoveFileForTesting(std::function<Error(const std::string& path)> remove) {
  std::lock_guard<std::mutex> lock(g_remove_mu);
  g_remove = std::move(remove);
}

void SetLockWaitForTesting(std::function<void()> on_wait) {
  std::lock_guard<std::mutex> lock(g_lock_wait_mu);
  g_lock_wait = std::move(on_wait);
}

void SetBeforeStoreForTesting(std::function<Error(const std::string& path)> before) {
  std::lock_guard<std::mutex> lock(g_before_store_mu);
  g_before_store = std::move(before);
}

}  // namespace internal

namespace {

// Ensure, and with `use_stored` false RegisterAgain: the same steps, the
// stored credential not read (it goes only with an identity that goes).
Error EnsureWith(const Context& ctx, const LogFunc& log, const config::Config& cfg,
                 const runtime::Paths& paths, bool use_stored, Result* out) {
  *out = Result{};
  RepairMachineKey(log, paths);
  // A damaged identity file took the identifiers the controller assigned
  // with it, so the stored key must not be sent beside new ones. The key goes
  // before a new identity replaces the file: a key that cannot be removed
  // now leaves the damage in place, and the next start tries again.
  Error discard_error;
  auto discard = [&](const Error&) -> Error {
    if (Error err = RemoveIfPresent(paths.CredentialFile)) {
      discard_error = err;
      return Wrap("discard stored credentials", err);
    }
    (void)RemoveIfPresent(paths.CredentialMeta);
    return Error();
  };
  // A clone's image brought the key, its metadata and the pending secret of
  // the image's registration. They go before the regenerated identity is
  // written: one that cannot be removed now leaves the image's identity in
  // place, and the next start tries again, so that the image's key is never
  // taken up under the clone's identifiers.
  Error clone_error;
  auto discard_image = [&]() -> Error {
    for (const std::string* path :
         {&paths.CredentialFile, &paths.CredentialMeta, &paths.PendingSecret}) {
      if (Error err = RemoveIfPresent(*path)) {
        clone_error = err;
        return Wrap("discard the image's registration state", err);
      }
    }
    return Error();
  };
  identity::LoadResult loaded =
      identity::LoadOrCreate(ctx, paths.IdentityFile, cfg.agent_id, cfg.server_id,
                             identity::HostSource::System(), discard, discard_image);
  if (clone_error) {
    Log(log,
        "machine identity changed (cloned VM or golden image); the image's registration "
        "state could not be discarded (" +
            ForLog(clone_error.message()) +
            "); the identity file stays as it is and the next start tries again");
  }
  if (discard_error) {
    Log(log, "identity file " + ForLog(paths.IdentityFile) + " is damaged (" +
                 ForLog(loaded.damaged.message()) +
                 "); the stored credentials could not be discarded (" +
                 ForLog(discard_error.message()) +
                 "); the file stays as it is and the next start tries again");
  }
  if (loaded.error) return loaded.error;
  out->identity = loaded.identity;

  if (loaded.regenerated) {
    Log(log, "machine identity changed (cloned VM or golden image); regenerated agent_uid=" +
                 ForLog(loaded.identity.agent_uid) + " and discarding stale registration state");
  }

  if (loaded.damaged) {
    // The stored key is gone (above). The machine registers again with its
    // pending secret, the same registration as before, and the controller
    // assigns its identifiers anew.
    std::string where = loaded.kept_as.empty()
                            ? "could not be kept aside (" + loaded.aside_error.message() + ")"
                            : "kept aside as " + ForLog(loaded.kept_as);
    Log(log, "identity file " + ForLog(paths.IdentityFile) + " is damaged (" +
                 ForLog(loaded.damaged.message()) + "); " + where +
                 "; created a new identity and discarding the stored credentials to register "
                 "again");
  }

  // A key that opens is in use: by this call, or (for RegisterAgain) until
  // the registration stores its own.
  tavrune::Result<std::string> stored = secrets::UnprotectFromFile(paths.CredentialFile);
  const bool key_in_use = stored.ok() && !stored->empty();
  if (key_in_use) {
    TakeUpIdentifiersOfStoredKey(log, paths, *stored, &loaded.identity);
    out->identity = loaded.identity;
  }

  if (use_stored) {
    if (key_in_use) {
      out->api_key = std::move(stored).value();
      out->enrolled = true;
      out->authorization_state = std::string(kAuthorized);
      return Error();
    }
    // No file is a first start. One that is there and cannot serve (damaged,
    // or sealed on another machine) is about to be replaced by the key of a
    // new registration: said before it goes. (A missing machine key is no
    // missing file: the file is looked at itself.)
    tavrune::Result<platform::FileInfo> file = platform::StatNoFollow(paths.CredentialFile);
    if (!file.ok() || file->exists) {
      Log(log,
          "credential file " + ForLog(paths.CredentialFile) + " cannot be used (" +
              (stored.ok() ? std::string("it holds no key") : ForLog(stored.error().message())) +
              "); registering again with the pending registration secret");
    }
  }

  tavrune::Result<std::string> secret = internal::EnsurePendingSecret(paths.PendingSecret);
  if (!secret.ok()) return secret.error();

  return Register(ctx, *secret, log, cfg, paths, loaded.identity, key_in_use, out);
}

}  // namespace

Error Ensure(const Context& ctx, const LogFunc& log, const config::Config& cfg,
             const runtime::Paths& paths, Result* out) {
  *out = Result{};
  auto held = LockEnrollment(ctx, paths);
  if (!held.ok()) return held.error();
  return EnsureWith(ctx, log, cfg, paths, /*use_stored=*/true, out);
}

Error RegisterAgain(const Context& ctx, const LogFunc& log, const config::Config& cfg,
                    const runtime::Paths& paths, Result* out) {
  *out = Result{};
  auto held = LockEnrollment(ctx, paths);
  if (!held.ok()) return held.error();
  return EnsureWith(ctx, log, cfg, paths, /*use_stored=*/false, out);
}

Error Recover(const Context& ctx, const LogFunc& log, const config::Config& cfg,
              const runtime::Paths& paths, std::string_view refused_key, Result* out) {
  *out = Result{};
  auto held = LockEnrollment(ctx, paths);
  if (!held.ok()) return held.error();
  // A key stored since the refused one was read (by register beside the
  // running agent, whose controller may have refused the old key for it) is
  // tried before anything is deleted.
  tavrune::Result<std::string> stored = secrets::UnprotectFromFile(paths.CredentialFile);
  if (stored.ok() && !stored->empty() && *stored != refused_key) {
    Log(log, "the stored API key is not the one the controller refused; taking it up");
    return EnsureWith(ctx, log, cfg, paths, /*use_stored=*/true, out);
  }
  if (Error err = RemoveIfPresent(paths.CredentialFile)) return err;
  if (Error err = RemoveIfPresent(paths.CredentialMeta)) return err;
  return EnsureWith(ctx, log, cfg, paths, /*use_stored=*/true, out);
}

Error CheckMachineKeyOpensStored(const runtime::Paths& paths) {
  const std::string key_file = platform::MachineKeyFile();
  if (key_file.empty()) return Error();
  // A key this process may not use (the folder of another account, say)
  // tells nothing of whose key it is: the cause is the account.
  if (Error err = platform::CheckMachineKeyUsable()) {
    return Error::New("this command cannot use the machine key " + key_file + " (" + err.message() +
                      "): run it as the unit runs the agent, as the unit's account and with its "
                      "Environment= values (see Running the agent on Linux: The account); nothing "
                      "was changed");
  }
  // The pending secret, which a registration writes anew when it does not
  // open, must open: then the key is the one that sealed it, and a stored
  // key it does not open is replaced by the registration as usual. Without
  // a pending secret the stored key must open, or nothing shows whose key
  // this is. A file too short to have been sealed by any key is damaged and
  // says nothing of the key at hand; enrollment replaces it as usual.
  struct Unopened {
    std::string path;
    Error cause;
  };
  std::optional<Unopened> pending_unopened, key_unopened;
  bool pending_opens = false;
  for (const std::string* path : {&paths.PendingSecret, &paths.CredentialFile}) {
    tavrune::Result<std::string> data = platform::ReadWholeFile(*path);
    if (!data.ok()) {
      if (IsKind(data.error(), ErrorKind::kNotExist)) continue;
      return data.error();
    }
    if (!platform::CouldBeProtectedData(*data)) continue;
    tavrune::Result<std::string> opened = secrets::Unprotect(*data);
    const bool is_pending = path == &paths.PendingSecret;
    if (opened.ok()) {
      if (is_pending) pending_opens = true;
      continue;
    }
    (is_pending ? pending_unopened : key_unopened) = Unopened{*path, opened.error()};
  }
  const std::string opening = "the machine key " + key_file + " does not open ";
  const std::string remedy = "run this command with the service's " +
                             std::string(platform::kMachineKeyFileEnv) +
                             " set (see Running the agent on Linux: The account); nothing was "
                             "changed";
  if (pending_unopened) {
    return Error::New(opening + pending_unopened->path + " (" + pending_unopened->cause.message() +
                      "): the pending registration secret was protected with another machine "
                      "key, the service's, and a registration would replace it; " +
                      remedy);
  }
  if (key_unopened && !pending_opens) {
    return Error::New(opening + key_unopened->path + " (" + key_unopened->cause.message() +
                      "): the API key was protected with another machine key, the service's, "
                      "or the file is damaged (no pending registration secret is stored to tell "
                      "which); " +
                      remedy +
                      ". A file that the service's own key does not open the service replaces "
                      "itself: it registers again at its next start");
  }
  return Error();
}

std::pair<Context, CancelFunc> ContextWithEnrollmentTimeout(const Context& ctx) {
  return WithTimeout(ctx, kEnrollmentTimeout);
}

}  // namespace tavrune::enroll
