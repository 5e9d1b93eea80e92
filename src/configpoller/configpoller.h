// Controller-managed configuration: the conditional poll of
// "/api/v1/agents/config", the three reply forms (flat policy, whole
// configuration, signed envelope), the refusal of local-only settings, the
// optional Ed25519 signature check and the last-known-good cache that brings
// the accepted configuration back after a restart.
//
// Nothing here rewrites the configuration file: the controller-managed
// configuration lives in memory (the caller's) and in the cache file only.
// Every configuration handed back has passed config::Validate.
//
// A Poller is used from one thread (the main loop's); the Client it holds is
// shared and safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "config/config.h"
#include "model/control.h"

namespace tavrune::configpoller {

// What one poll gives.
struct PollResult {
  // True when the reply was accepted (also when nothing in it differs); the
  // caller then replaces its configuration with `config`.
  bool changed = false;
  // The configuration's identity: its `config_etag`, else HashConfig.
  std::string hash;
  // The new configuration when changed, else a copy of the current one.
  config::Config config;
};

class Poller {
 public:
  // A poller over `client` (the runtime controller client) that keeps the
  // last-known-good cache at `cache_path` (none when empty), bound to the
  // machine identity's agent uid and the enrolled agent and server ids. The
  // stored ETag starts empty.
  Poller(std::shared_ptr<const client::Client> client, std::string cache_path,
         std::string agent_uid, std::string agent_id, std::string server_id);
  static std::shared_ptr<Poller> New(std::shared_ptr<const client::Client> client,
                                     std::string cache_path, std::string agent_uid,
                                     std::string agent_id, std::string server_id);

  // One poll against the current configuration. An empty stored ETag first
  // takes current.config_etag. Without `force` the stored ETag goes in
  // If-None-Match; with it no ETag is sent. A 304 reply gives changed=false
  // without error. Transport errors, replies outside 2xx, decoding errors,
  // refused local-only changes, validation and signature failures and cache
  // failures ("cache controller config: ...") are returned as errors and
  // leave the stored ETag and the cache as they were.
  Result<PollResult> Poll(const Context& ctx, bool force, const config::Config& current);

  // The ETag of the configuration last accepted ("" before any).
  const std::string& etag() const { return etag_; }
  const std::string& cache_path() const { return cache_; }
  const std::shared_ptr<const client::Client>& client() const { return client_; }

 private:
  std::shared_ptr<const client::Client> client_;
  std::string etag_;
  std::string cache_;
  std::string agent_uid_;
  std::string agent_id_;
  std::string server_id_;
};

// ---- Reply forms, merge and local-only settings ----

// The configuration a reply body gives over `current`, in this order:
//   1. flat: JSON that reads as an AgentConfigResponse with a non-zero
//      config_version, a non-empty policy_id or a non-empty etag:
//      MergeControllerConfig (fails when the merge fails validation);
//   2. whole configuration: a body without a top-level "config" key, decoded
//      over a copy of `current`, then AcceptFullConfig;
//   3. envelope: the top-level "config" decoded over a copy of `current`,
//      then AcceptFullConfig.
Result<config::Config> DecodeConfig(std::string_view body, const config::Config& current);

// The configuration that a reply (a poll's, or the cached one at start-up)
// gives over `current`; the one way in for both. When `current` requires
// signed configuration, the body is read once, as the signed envelope:
// VerifySignature with `current`'s public key, then exactly the verified
// "config" decoded over a copy of `current` and AcceptFullConfig. The flat
// and whole forms are never tried then, and every other top-level key
// (an "etag", "feature_flags", watchlists) is ignored. Otherwise
// DecodeConfig. A failed signature check is wrapped with `verify_context`,
// a failed decoding with `decode_context` (each only when not empty).
Result<config::Config> DecodeReply(std::string_view body, const config::Config& current,
                                   std::string_view verify_context = {},
                                   std::string_view decode_context = {});

// RejectLocalOverrides, then config::Validate of the candidate (which may fill
// defaults); the first error, else the validated candidate.
Result<config::Config> AcceptFullConfig(config::Config candidate, const config::Config& current);

// "controller config attempted to change local-only settings: <names>" with
// the differing settings in the order controller_url, data_dir, proxy_url,
// verify_tls, security, apm, spool, agent identity; no error when none
// differs.
Error RejectLocalOverrides(const config::Config& candidate, const config::Config& current);

// The flat reply merged into a copy of `current` and validated; the
// validation error when it fails.
Result<config::Config> MergeControllerConfig(const config::Config& current,
                                             const model::AgentConfigResponse& reply);

// MergeControllerConfig, or `current` itself when the merge fails validation.
config::Config ApplyControllerConfig(const config::Config& current,
                                     const model::AgentConfigResponse& reply);

// ---- Signature ----

// Checks the reply body against the base64 Ed25519 public key: the top-level
// "signature" (standard base64, 64 bytes) must verify over
// SignedConfigMessage of the top-level "config" decoded on its own. Every
// reply without a valid signature fails.
Error VerifySignature(std::string_view body, std::string_view public_key_b64);

// The bytes the controller signs: the compact JSON of `cfg` in model order
// with <, >, &, U+2028 and U+2029 escaped. For a configuration decoded from a
// document, `document` (the YAML/JSON text whose "config" member it came
// from) tells which always-written lists were never given: those are written
// as null.
std::string SignedConfigMessage(const config::Config& cfg, std::string_view document = {});

// A configuration with every field at its zero value (no defaults).
config::Config ZeroConfig();

// ---- Hashes and bindings ----

// "sha256:" and the SHA-256 (64 lowercase hex digits) of the configuration's
// compact JSON (escaped as in SignedConfigMessage).
std::string HashConfig(const config::Config& cfg);
// `config_etag` when set, else HashConfig.
std::string ConfigHash(const config::Config& cfg);

// Trimmed of white space and of trailing "/", in lower case.
std::string NormalizeControllerBinding(std::string_view url);

// ---- Last-known-good cache ----

// Writes the cache file: one compact JSON object {"version":2,
// "controller_url","agent_uid" (omitted when empty),"agent_id","server_id",
// "etag" (omitted when empty),"response"} with the reply body embedded as
// compacted JSON (null when empty). A body that is not JSON fails before any
// file is touched. The folder is created (0700); the file is written through
// a flushed temporary file "." + <name> + ".tmp-<random>" (0600) renamed over
// the path; the temporary file never stays behind.
Error WriteCache(const std::string& cache_path, std::string_view controller_url,
                 std::string_view agent_uid, std::string_view agent_id, std::string_view server_id,
                 std::string_view etag, std::string_view body);

// What Restore and RestoreResponse give.
struct Restored {
  bool restored = false;
  // The restored configuration when restored, else a copy of the current one.
  config::Config config;
};

// Reads the cache at start-up and checks it again before anything is used:
// the binding to the controller (normalized controller URL) and to the
// machine (version 2: agent uid; version 1: agent id and server id), the
// reply form with its local-only settings, the signature when the current
// configuration requires one, and validation. A blank path or a missing file
// restores nothing without error. A file that is no cache envelope is read
// as a bare reply body of an older agent.
Result<Restored> Restore(const std::string& cache_path, std::string_view agent_uid,
                         std::string_view agent_id, std::string_view server_id,
                         const config::Config& current);

// One cached reply body with its ETag (empty: none) against the current
// configuration.
Result<Restored> RestoreResponse(std::string_view body, std::string_view etag,
                                 const config::Config& current);

}  // namespace tavrune::configpoller
