/*
 * Builds a host identity from live host facts, keeps it as JSON and reloads it across runs. Detect
 * asks a HostSource for each fact, derives agent_uid from the machine GUID or host name, and gets
 * a qualified name through LookupFQDN. LookupFQDN runs the resolver on a detached thread shared
 * through a process-wide slot, then waits for an answer or for the context to end. LoadOrCreate
 * decodes the stored file and sets a damaged one aside. It treats a changed machine GUID as a
 * clone, otherwise keeps stored fields and fills blanks, then writes the result through Save and
 * Encode on every path that gets that far.
 */
#include "identity/identity.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/thread_start.h"
#include "base/timeutil.h"
#include "digest/digest.h"
#include "identity/internal.h"
#include "model/json_helpers.h"
#include "platform/dns.h"
#include "platform/fs.h"
#include "platform/machine_guid.h"

namespace tavrune::identity {

namespace {

// FillMissing replaces any stored platform outside these four names with the detected one.
bool KnownPlatform(std::string_view p) {
  return p == "windows" || p == "linux" || p == "macos" || p == "other";
}

// One clock for the created_at stamps set in Fresh, Detect and FillMissing.
Time NowUTC() {
  return Now();
}

// The fields of a new or regenerated identity: the current facts with local
// identifiers unless preferred ones are given.
Identity Fresh(const Identity& current, std::string_view preferred_agent_id,
               std::string_view preferred_server_id) {
  Identity id = current;
  // Detect always sets agent_uid, so this only matters for an identity built some other way.
  if (id.agent_uid.empty()) {
    id.agent_uid = internal::StableAgentUID(id.machine_guid, id.hostname);
  }
  // Without a preferred id, agent_id is random: a new one on every fresh or regenerated identity.
  id.agent_id = preferred_agent_id.empty() ? "agt_local_" + internal::RandomHex(10)
                                           : std::string(preferred_agent_id);
  // Unlike agent_id, the default server_id depends only on the lowercased host name, so it repeats
  // for the same host.
  id.server_id = preferred_server_id.empty() ? "srv_local_" + internal::StableHostHash(id.hostname)
                                             : std::string(preferred_server_id);
  id.created_at = NowUTC();
  return id;
}

}  // namespace

// ---- File form -----------------------------------------------------------------

std::string Encode(const Identity& id) {
  // ordered_json keeps insertion order, so the file lists fields in the order written here.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["agent_uid"] = id.agent_uid;
  o["agent_id"] = id.agent_id;
  o["server_id"] = id.server_id;
  model::PutOmitEmpty(o, "machine_guid", id.machine_guid);
  o["hostname"] = id.hostname;
  model::PutOmitEmpty(o, "fqdn", id.fqdn);
  o["platform"] = id.platform;
  model::PutOmitEmpty(o, "os_name", id.os_name);
  model::PutOmitEmpty(o, "os_version", id.os_version);
  model::PutOmitEmpty(o, "kernel_or_build", id.kernel_or_build);
  o["architecture"] = id.architecture;
  model::PutOmitEmpty(o, "primary_ip", id.primary_ip);
  // The two times are always written, in TimeText form.
  o["boot_time"] = model::TimeText(id.boot_time);
  o["created_at"] = model::TimeText(id.created_at);
  // pending_registration appears only while a registration is pending; Decode reads it back into
  // id.pending.
  if (id.pending) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["agent_uid"] = id.pending->agent_uid;
    p["agent_id"] = id.pending->agent_id;
    p["server_id"] = id.pending->server_id;
    model::PutOmitEmpty(p, "key_sha256", id.pending->key_sha256);
    o["pending_registration"] = std::move(p);
  }
  return model::Dump(o, 2);
}

Result<Identity> Decode(std::string_view text) {
  Result<nlohmann::json> j = model::Parse(text);
  if (!j.ok()) return j.error();
  // A JSON null passes this check as well as an object; any other top-level value fails.
  if (!j->is_object() && !j->is_null()) return model::TypeError("an object", *j);
  Identity id;
  model::ObjectReader r(*j);
  r.Read("agent_uid", &id.agent_uid);
  r.Read("agent_id", &id.agent_id);
  r.Read("server_id", &id.server_id);
  r.Read("machine_guid", &id.machine_guid);
  r.Read("hostname", &id.hostname);
  r.Read("fqdn", &id.fqdn);
  r.Read("platform", &id.platform);
  r.Read("os_name", &id.os_name);
  r.Read("os_version", &id.os_version);
  r.Read("kernel_or_build", &id.kernel_or_build);
  r.Read("architecture", &id.architecture);
  r.Read("primary_ip", &id.primary_ip);
  r.Read("boot_time", &id.boot_time);
  r.Read("created_at", &id.created_at);
  // A bad type in any top-level field fails the whole decode.
  if (r.error()) return r.error();
  // A pending_registration that is not an object, or whose fields do not read, is dropped while
  // the rest of the identity still loads.
  if (auto it = j->find("pending_registration"); it != j->end() && it->is_object()) {
    PendingRegistration p;
    model::ObjectReader pr(*it);
    pr.Read("agent_uid", &p.agent_uid);
    pr.Read("agent_id", &p.agent_id);
    pr.Read("server_id", &p.server_id);
    pr.Read("key_sha256", &p.key_sha256);
    if (!pr.error()) id.pending = std::move(p);
  }
  return id;
}

// ---- Host facts ----------------------------------------------------------------

HostSource HostSource::System() {
  // The fact callbacks call the platform layer each time they run; platform and architecture are
  // fixed strings set here once.
  HostSource h;
  h.host_name = [] { return platform::HostName(); };
  h.os_info = [] { return platform::ReadOsInfo(); };
  h.boot_time = [] { return platform::BootTime(); };
  h.canonical_name = [](const std::string& host) { return platform::LookupCanonicalName(host); };
  h.machine_guid = [] { return platform::ReadMachineGuid(); };
  h.interfaces = [] { return platform::ListInterfaces(); };
  h.platform = std::string(platform::PlatformName());
  h.architecture = std::string(platform::ProgramArchitecture());
  return h;
}

Identity Detect(const Context& ctx) {
  return Detect(ctx, HostSource::System());
}

// Every HostSource callback is optional: a missing or failing one leaves its fields empty rather
// than failing the detection.
Identity Detect(const Context& ctx, const HostSource& host) {
  Identity id;
  if (host.host_name) {
    Result<std::string> name = host.host_name();
    // The host name is read first because fqdn and agent_uid below both derive from it.
    if (name.ok()) id.hostname = std::string(TrimSpace(*name));
  }
  if (host.os_info) {
    Result<platform::OsInfo> os = host.os_info();
    if (os.ok()) {
      id.os_name = os->name;
      id.os_version = os->version;
      id.kernel_or_build = os->kernel_or_build;
    }
  }
  if (host.boot_time) {
    Result<Time> boot = host.boot_time();
    // A boot time at the epoch is treated as unknown; others are cut to whole seconds, so
    // 12:00:05.7 becomes 12:00:05.
    if (boot.ok() && boot->time_since_epoch().count() != 0) {
      id.boot_time = std::chrono::floor<std::chrono::seconds>(*boot);
    }
  }
  // May block until the resolver answers or ctx is done.
  id.fqdn = internal::LookupFQDN(ctx, id.hostname, host.canonical_name);
  id.machine_guid = internal::MachineGUID(host);
  id.agent_uid = internal::StableAgentUID(id.machine_guid, id.hostname);
  id.platform = host.platform;
  id.architecture = host.architecture;
  if (host.interfaces) {
    Result<std::vector<platform::NetInterface>> list = host.interfaces();
    if (list.ok()) id.primary_ip = internal::PrimaryIP(*list);
  }
  id.created_at = NowUTC();
  return id;
}

// The same boot-time rules as Detect, read straight from the platform instead of through a
// HostSource.
OptionalTime CurrentBootTime() {
  Result<Time> boot = platform::BootTime();
  if (!boot.ok() || boot->time_since_epoch().count() == 0) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*boot);
}

// ---- The file ------------------------------------------------------------------

Error ValidateIdentifier(std::string_view field, std::string_view value) {
  for (char c : value) {
    // The cast keeps bytes above 0x7F, negative as plain char, from counting as control
    // characters; tab and newline are rejected, DEL passes.
    if (static_cast<unsigned char>(c) < 0x20) {
      return Error::New(std::string(field) + ": control characters are not allowed");
    }
  }
  return {};
}

Error Save(const std::string& path, const Identity& id) {
  if (Error err = ValidateIdentifier("agent_uid", id.agent_uid)) return err;
  if (Error err = ValidateIdentifier("agent_id", id.agent_id)) return err;
  if (Error err = ValidateIdentifier("server_id", id.server_id)) return err;
  if (id.pending) {
    // Pending fields reuse the top-level field names, so the error text does not say which set
    // failed.
    if (Error err = ValidateIdentifier("agent_uid", id.pending->agent_uid)) return err;
    if (Error err = ValidateIdentifier("agent_id", id.pending->agent_id)) return err;
    if (Error err = ValidateIdentifier("server_id", id.pending->server_id)) return err;
  }
  platform::AtomicWriteOptions opts;
  opts.temp_prefix = ".identity-";
  opts.temp_suffix = ".json";
  // The identity file is written readable and writable by its owner only, through a temporary file
  // beside it.
  opts.mode = 0600;
  return platform::WriteFileAtomic(path, Encode(id), opts);
}

LoadResult LoadOrCreate(const Context& ctx, const std::string& path,
                        std::string_view preferred_agent_id, std::string_view preferred_server_id) {
  return LoadOrCreate(ctx, path, preferred_agent_id, preferred_server_id, HostSource::System());
}

LoadResult LoadOrCreate(const Context& ctx, const std::string& path,
                        std::string_view preferred_agent_id, std::string_view preferred_server_id,
                        const HostSource& host, const DamageHandler& on_damaged,
                        const CloneHandler& on_cloned) {
  LoadResult out;
  std::optional<Identity> stored;
  Result<std::string> text = platform::ReadWholeFile(path);
  if (text.ok()) {
    Result<Identity> decoded = Decode(*text);
    if (!decoded.ok()) {
      // A file counts as damaged when it does not decode or names neither agent_uid nor hostname;
      // stored then stays empty and a fresh identity follows.
      out.damaged = decoded.error();
    } else if (decoded->agent_uid.empty() && decoded->hostname.empty()) {
      out.damaged = Error::New("it names neither agent_uid nor hostname");
    } else {
      stored = std::move(decoded).value();
    }
    if (out.damaged && on_damaged) {
      // An error from on_damaged stops the load before the damaged file is moved or overwritten.
      if (Error err = on_damaged(out.damaged)) {
        out.error = err;
        return out;
      }
    }
    if (out.damaged) {
      Result<std::string> aside = platform::KeepAside(path, "corrupt");
      // A failed keep-aside is reported in aside_error but does not stop the load, so Save below
      // writes over the damaged file.
      if (aside.ok()) {
        out.kept_as = std::move(aside).value();
      } else {
        out.aside_error = aside.error();
      }
    }
  } else if (!IsKind(text.error(), ErrorKind::kNotExist)) {
    // A file that exists but cannot be read now (locked, denied, a folder)
    // may still hold identifiers the controller assigned: keep it.
    out.error = Wrap("read identity file", text.error());
    return out;
  }

  // Detection runs on every path that reaches here, including loads of a stored identity.
  Identity current = Detect(ctx, host);
  if (!stored) {
    out.identity = Fresh(current, preferred_agent_id, preferred_server_id);
  } else if (!stored->machine_guid.empty() && !current.machine_guid.empty() &&
             !EqualFoldAscii(stored->machine_guid, current.machine_guid)) {
    // The image's credentials go before the new identity is written: until
    // then the stored file still shows the clone to the next load.
    if (on_cloned) {
      // A clone needs both GUIDs present and different ignoring ASCII case; an empty GUID on
      // either side never counts as one.
      if (Error err = on_cloned()) {
        out.error = err;
        return out;
      }
    }
    // A regenerated identity ignores the preferred ids and takes a random agent_id and a host-name
    // server_id.
    out.identity = Fresh(current, "", "");
    out.regenerated = true;
  } else {
    out.identity = std::move(*stored);
    // Stored values win; detected facts only fill blanks, and preferred ids apply only when the
    // stored ones are empty.
    internal::FillMissing(&out.identity, current);
    if (out.identity.agent_id.empty() && !preferred_agent_id.empty()) {
      out.identity.agent_id = std::string(preferred_agent_id);
    }
    if (out.identity.server_id.empty() && !preferred_server_id.empty()) {
      out.identity.server_id = std::string(preferred_server_id);
    }
  }
  // The identity is returned even when saving fails; the caller sees the failure in out.error.
  out.error = Save(path, out.identity);
  return out;
}

// ---- Helpers -------------------------------------------------------------------

namespace internal {

std::string RandomHex(size_t n) {
  std::string bytes(n, '\0');
  if (n > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    // If the random source fails, the result is the clock count in decimal, not n bytes in hex.
    return std::to_string(Now().time_since_epoch().count());
  }
  return HexEncode(bytes);
}

std::string StableHostHash(std::string_view hostname) {
  // Lowercasing first makes host names that differ only in case give the same hash; 16 hex digits
  // keep the first 8 digest bytes.
  std::string hex = digest::Sha256Hex(ToLowerAscii(hostname));
  if (hex.empty()) return std::string(16, '0');
  return hex.substr(0, 16);
}

std::string StableAgentUID(std::string_view machine_guid, std::string_view hostname) {
  // For example, GUID "ABC-1" gives "win-abc-1", and with no GUID the host-name hash follows
  // "windows-".
  if (!machine_guid.empty()) return "win-" + ToLowerAscii(machine_guid);
  return "windows-" + StableHostHash(hostname);
}

void FillMissing(Identity* id, const Identity& current) {
  auto fill = [](std::string& field, const std::string& value) {
    if (field.empty()) field = value;
  };
  fill(id->agent_uid, current.agent_uid);
  fill(id->machine_guid, current.machine_guid);
  fill(id->hostname, current.hostname);
  fill(id->fqdn, current.fqdn);
  if (!KnownPlatform(id->platform)) id->platform = current.platform;
  fill(id->os_name, current.os_name);
  fill(id->os_version, current.os_version);
  fill(id->kernel_or_build, current.kernel_or_build);
  fill(id->architecture, current.architecture);
  fill(id->primary_ip, current.primary_ip);
  // created_at is stamped only when the stored identity had none.
  if (!id->created_at) id->created_at = NowUTC();
}

std::string PrimaryIP(const std::vector<platform::NetInterface>& interfaces) {
  // The first ten zero bytes and two 0xff bytes of an IPv4-mapped IPv6 address, as in
  // ::ffff:192.168.1.5.
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Returns the first IPv4 address, in interface and address order, on an interface that is up and
  // not loopback.
  for (const platform::NetInterface& itf : interfaces) {
    if (!itf.up || itf.loopback) continue;
    for (const std::vector<uint8_t>& addr : itf.addresses) {
      const uint8_t* v4 = nullptr;
      if (addr.size() == 4) {
        v4 = addr.data();
      } else if (addr.size() == 16 && std::equal(addr.begin(), addr.begin() + 12, kMappedPrefix)) {
        v4 = addr.data() + 12;
      }
      // Pure IPv6 addresses and any 127.x.x.x address are skipped.
      if (v4 == nullptr || v4[0] == 127) continue;
      return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) +
             "." + std::to_string(v4[3]);
    }
  }
  return "";
}

namespace {
// The one host-name lookup under way, shared with its thread, which may
// outlive the caller.
struct Lookup {
  std::string hostname;
  std::mutex mu;
  std::condition_variable cv;
  // done and result are set together under mu, so result holds a value whenever done is true.
  bool done = false;
  std::optional<Result<std::string>> result;
};
// Never destroyed: a lookup thread may still end during process exit.
struct LookupSlot {
  std::mutex mu;  // guards current; taken before a Lookup's own lock
  // Set only after the thread has started, and cleared by that thread once the resolver returns.
  std::shared_ptr<Lookup> current;
};
LookupSlot& Slot() {
  static LookupSlot* slot = new LookupSlot();
  return *slot;
}
}  // namespace

// Only a snapshot: the lookup may finish or start right after the lock is released.
bool LookupInFlight() {
  std::lock_guard<std::mutex> lock(Slot().mu);
  return Slot().current != nullptr;
}

std::string LookupFQDN(const Context& ctx, const std::string& hostname,
                       const std::function<Result<std::string>(const std::string&)>& resolve) {
  if (hostname.empty()) return "";
  // With no resolver, or a context already done, the host name is returned without starting a
  // thread.
  if (!resolve || ctx.Done()) return hostname;

  std::shared_ptr<Lookup> shared;
  {
    LookupSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mu);
    if (slot.current) {
      // At most one lookup thread at a time: a resolver that hangs costs one
      // thread, not one per identity load. A caller asking for the same name
      // waits for that answer; any other takes its host name.
      if (slot.current->hostname != hostname) return hostname;
      // Joining the running lookup: this caller waits on the same shared result.
      shared = slot.current;
    } else {
      shared = std::make_shared<Lookup>();
      shared->hostname = hostname;
      // The lambda copies resolve and shared, so the thread does not depend on the caller's
      // objects after the caller returns.
      if (StartDetachedThread("host name lookup", [shared, resolve] {
            Result<std::string> r = resolve(shared->hostname);
            LookupSlot& owner = Slot();
            // The thread blocks here while the starting caller holds slot.mu, so it cannot clear
            // the slot before that caller sets current.
            std::lock_guard<std::mutex> outer(owner.mu);
            // current is cleared before the result is posted, so a later caller starts a new
            // lookup rather than joining a finished one.
            if (owner.current == shared) owner.current.reset();
            std::lock_guard<std::mutex> lock(shared->mu);
            shared->result.emplace(std::move(r));
            shared->done = true;
            shared->cv.notify_all();
          })) {
        // A nonzero return means no thread started, so the slot stays empty and the name is
        // unresolved.
        return hostname;  // no thread to run the lookup on
      }
      slot.current = shared;
    }
  }
  // Cancelling ctx wakes this waiter; taking mu before notifying means the wake cannot fall
  // between the predicate check and the wait.
  DoneRegistration wake = ctx.OnDone([shared] {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->done || ctx.Done(); });
  // After cancellation the thread keeps running, and the slot stays taken until the resolver
  // returns.
  if (!shared->done || !shared->result->ok()) return hostname;
  std::string name = shared->result->value();
  // One trailing root dot is dropped: "host.example.com." gives "host.example.com".
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return hostname;
  return name;
}

// Empty when there is no GUID callback or it fails; whitespace around the GUID is trimmed.
std::string MachineGUID(const HostSource& host) {
  if (!host.machine_guid) return "";
  Result<std::string> guid = host.machine_guid();
  if (!guid.ok()) return "";
  return std::string(TrimSpace(*guid));
}

}  // namespace internal

}  // namespace tavrune::identity
