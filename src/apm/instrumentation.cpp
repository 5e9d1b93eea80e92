/*
 * Validates and normalises instrumentation requests, finds and checks each runtime's asset bundle
 * under the install folder, converts results to and from JSON, and removes recorded
 * instrumentation. A request goes through NormalizeInstrumentationRequest first. Its bundle path
 * from InstrumentationBundlePath then goes to ValidateRuntimeBundle and CheckBundleProtected,
 * which checks owner and access list from the bundle up to the install folder. The changes
 * themselves are delegated to an InstrumentationChanger, and SystemChanger forwards them to the
 * IIS and Windows service code with the dependencies it holds. Rollback reads the state file,
 * builds a removal request for each managed target and collects failures instead of stopping at
 * the first.
 */
#include "apm/instrumentation.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <system_error>
#include <vector>

#include "apm/discovery.h"
#include "apm/iis_instrumentation.h"
#include "apm/service_instrumentation.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "model/json_helpers.h"
#include "platform/object_security.h"

namespace tavrune::apm {

namespace {

// Limits count bytes of the UTF-8 text, not characters: a 256-byte target or service name is
// refused, as is a 65-byte environment.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxEnvironmentBytes = 64;

// Tests single bytes of `chars`, not a substring, so "\\/" refuses either slash and ",=" refuses
// either sign.
bool HasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// CR, LF and NUL: never allowed in a name that ends up in a variable, a
// registry value or a command line.
constexpr std::string_view kLineBreaksAndNul{"\r\n\0", 3};

// Each part is appended as its own path element, so {"apm", "instrumentation"} under root R gives
// R/apm/instrumentation with this system's separator.
std::filesystem::path JoinUnder(std::string_view root, std::initializer_list<const char*> parts) {
  std::filesystem::path p = PathFromUtf8(root);
  for (const char* part : parts) p /= PathFromUtf8(part);
  return p;
}

// A file that exists and is not a folder (links are followed).
bool IsFile(const std::filesystem::path& p) {
  // The error_code overload reports failure instead of throwing, so a missing or unreadable path
  // simply counts as not a file.
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(p, ec);
  if (ec) return false;
  // status follows links, so a link to a file passes and a dangling link fails; any existing
  // non-directory passes.
  return std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

// Checks each relative path in `files` under `folder`, in the order given, and returns a kNotExist
// error naming the first one that is missing or is a directory; `what` only labels the message.
Error CheckFiles(const std::string& folder,
                 std::initializer_list<std::initializer_list<const char*>> files,
                 std::string_view what) {
  for (const auto& parts : files) {
    std::filesystem::path p = JoinUnder(folder, parts);
    if (!IsFile(p)) {
      return Error::New("offline " + std::string(what) +
                            " auto-instrumentation bundle is incomplete: " + PathToUtf8(p),
                        ErrorKind::kNotExist);
    }
  }
  return {};
}

// Forwards each call unchanged to the matching free function with the dependencies it holds; the
// service deps are filled through WithDefaults, the IIS deps are kept as given.
class SystemChanger : public InstrumentationChanger {
 public:
  SystemChanger(IISDeps iis, WindowsServiceDeps services)
      : iis_(std::move(iis)), services_(WithDefaults(std::move(services))) {}

  Result<InstrumentationResult> ApplyIIS(const Context& ctx, const std::string& state_path,
                                         const std::string& bundle_path,
                                         const InstrumentationRequest& req) override {
    return ApplyIISInstrumentation(ctx, iis_, state_path, bundle_path, req);
  }
  Result<InstrumentationResult> ApplyWindowsService(const Context& ctx,
                                                    const std::string& state_path,
                                                    const std::string& bundle_path,
                                                    const InstrumentationRequest& req) override {
    return ApplyWindowsServiceInstrumentation(ctx, services_, state_path, bundle_path, req);
  }

 private:
  // Const members: the dependencies cannot change between calls, and the class cannot be assigned.
  const IISDeps iis_;
  const WindowsServiceDeps services_;
};

// Accounts that may change the bundle: SYSTEM, Administrators,
// TrustedInstaller, and root in the POSIX form of the platform layer.
bool TrustedWriter(std::string_view sid) {
  // Exact string comparison: only these canonical SID texts count as trusted.
  return sid == "S-1-5-18" || sid == "S-1-5-32-544" ||
         sid == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464" ||
         sid == "S-1-22-1-0";
}

// Rights that let an account replace or re-permission an object: write
// data, append, write attributes and extended attributes, delete child,
// delete, write-DAC, write-owner, and the generic write and all rights.
constexpr uint32_t kChangeRights = 0x0002 | 0x0004 | 0x0010 | 0x0100 | 0x0040 | 0x10000 | 0x40000 |
                                   0x80000 | 0x40000000 | 0x10000000;

// Opens the path only to inspect it and refuses a link or reparse point, an untrusted owner, a
// missing access list, or any allow entry applying to this object that grants an untrusted account
// one of kChangeRights. Entries of any type other than allow are skipped.
Error CheckObjectProtected(const std::string& path) {
  Result<platform::SecuredObject> obj =
      platform::SecuredObject::Open(path, platform::SecuredObject::Access::kInspect);
  if (!obj.ok()) return obj.error();
  if (obj->kind() == platform::ObjectKind::kReparsePoint) {
    return Error::New(path + " is a link or reparse point");
  }
  Result<platform::ObjectSecurity> sec = obj->ReadSecurity();
  if (!sec.ok()) return sec.error();
  if (!TrustedWriter(sec->owner)) return Error::New(path + " is owned by " + sec->owner);
  // A missing access list is refused on its own because it grants everyone full access; an empty
  // but present list grants nobody anything and passes the loop below.
  if (!sec->dacl_present) return Error::New(path + " has no access list");
  for (const platform::AccessEntry& e : sec->dacl) {
    if (e.type != platform::kAccessAllowedAceType) continue;
    // Inherit-only entries apply to children, not to this object; the folders on the walk are each
    // checked as their own object.
    if ((e.flags & platform::kInheritOnlyAce) != 0) continue;
    if ((e.mask & kChangeRights) != 0 && !TrustedWriter(e.sid)) {
      return Error::New(path + " can be changed by " + e.sid);
    }
  }
  return {};
}

}  // namespace

// Walks from the bundle path up through its parents, checking each one, and wraps the first
// failure with kErrBundleNotProtected. Both paths are lexically normalised, and a trailing
// separator on install_dir is dropped, so /opt/x/ becomes /opt/x and compares equal to the parent
// of /opt/x/apm. The comparison is textual: a bundle outside install_dir is checked all the way up
// to its root.
Error CheckBundleProtected(const std::string& install_dir, const std::string& bundle_path) {
  std::filesystem::path root = PathFromUtf8(install_dir).lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  std::filesystem::path p = PathFromUtf8(bundle_path).lexically_normal();
  for (;;) {
    if (Error err = CheckObjectProtected(PathToUtf8(p))) {
      return Wrap(kErrBundleNotProtected, err);
    }
    // The check against install_dir is made only after that folder has been checked. The other two
    // tests end the walk at a filesystem root, whose parent is itself, when install_dir is never
    // met.
    if (p == root || p == p.parent_path() || !p.has_relative_path()) break;
    p = p.parent_path();
  }
  return {};
}

// ordered_json keeps this key order in the output, and every field is always written, even when
// empty or false.
nlohmann::ordered_json ToJson(const InstrumentationResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["instrumentation_state"] = r.state;
  o["target_kind"] = r.target_kind;
  o["target_name"] = r.target_name;
  o["service_name"] = r.service_name;
  o["restarted"] = r.restarted;
  o["rollback_available"] = r.rollback;
  o["message"] = r.message;
  return o;
}

// All seven keys are attempted before the reader's collected error is returned.
Error FromJson(const nlohmann::json& j, InstrumentationResult* out) {
  model::ObjectReader r(j);
  r.Read("instrumentation_state", &out->state);
  r.Read("target_kind", &out->target_kind);
  r.Read("target_name", &out->target_name);
  r.Read("service_name", &out->service_name);
  r.Read("restarted", &out->restarted);
  r.Read("rollback_available", &out->rollback);
  r.Read("message", &out->message);
  return r.error();
}

// Trimming comes first, so "  Pool " is checked as "Pool", and lower-casing lets "IIS" match
// "iis". Only two combinations pass: an IIS app pool with runtime "iis", or a Windows service with
// runtime dotnet, dotnet_framework, java or node. *req is already modified when an error is
// returned.
Error NormalizeInstrumentationRequest(InstrumentationRequest* req) {
  req->runtime = ToLowerAscii(TrimSpace(req->runtime));
  req->target_kind = ToLowerAscii(TrimSpace(req->target_kind));
  req->target_name = std::string(TrimSpace(req->target_name));
  req->process_key = std::string(TrimSpace(req->process_key));
  req->service_name = std::string(TrimSpace(req->service_name));
  req->environment = std::string(TrimSpace(req->environment));

  const bool iis = req->target_kind == kTargetIISAppPool && req->runtime == "iis";
  const bool service = req->target_kind == kTargetWindowsService &&
                       (req->runtime == "dotnet" || req->runtime == "dotnet_framework" ||
                        req->runtime == "java" || req->runtime == "node");
  if (!iis && !service) return Error::New(std::string(kErrUnsupportedInstrumentation));

  const std::string& name = req->target_name;
  // A name must be 1 to 255 bytes with no CR, LF or NUL, and a service target name must also have
  // no slash or backslash; IIS pool names may contain slashes.
  if (name.empty() || name.size() > kMaxNameBytes || HasAny(name, kLineBreaksAndNul) ||
      (service && HasAny(name, "\\/"))) {
    return Error::New(std::string(kErrInvalidTargetName));
  }

  // The default is applied before the check, so an empty service name takes the already-validated
  // target name and always passes.
  if (req->service_name.empty()) req->service_name = req->target_name;
  if (req->service_name.size() > kMaxNameBytes || HasAny(req->service_name, kLineBreaksAndNul)) {
    return Error::New(std::string(kErrInvalidServiceName));
  }

  // Commas and equals signs are refused because the environment is written after
  // "deployment.environment=" in OTEL_RESOURCE_ATTRIBUTES, where they would split or add
  // attributes.
  if (req->environment.empty()) req->environment = "prod";
  if (req->environment.size() > kMaxEnvironmentBytes ||
      HasAny(req->environment, kLineBreaksAndNul) || HasAny(req->environment, ",=")) {
    return Error::New(std::string(kErrInvalidEnvironment));
  }
  return {};
}

// Comparisons are exact and case-sensitive, so callers pass a normalised runtime; an unknown
// runtime gives "", which ValidateRuntimeBundle also accepts.
std::string InstrumentationBundlePath(std::string_view install_dir, std::string_view runtime) {
  if (runtime == "iis" || runtime == "dotnet" || runtime == "dotnet_framework") {
    return PathToUtf8(JoinUnder(install_dir, {"apm", "instrumentation", "dotnet"}));
  }
  if (runtime == "java") {
    return PathToUtf8(
        JoinUnder(install_dir, {"apm", "instrumentation", "java", "opentelemetry-javaagent.jar"}));
  }
  if (runtime == "node") {
    return PathToUtf8(JoinUnder(install_dir, {"apm", "instrumentation", "node"}));
  }
  return "";
}

std::string InstrumentationBundleRoot(std::string_view install_dir) {
  return PathToUtf8(JoinUnder(install_dir, {"apm", "instrumentation"}));
}

// Java's bundle is the agent jar itself, so only that file is tested; the Node and .NET bundles
// are folders with two required files each. For .NET only the 64-bit native library is required,
// since DotnetEnvironment sets the 32-bit one only when it exists.
Error ValidateRuntimeBundle(std::string_view runtime, const std::string& bundle_path) {
  if (runtime == "java") {
    if (!IsFile(PathFromUtf8(bundle_path))) {
      return Error::New("offline Java auto-instrumentation bundle is incomplete: " + bundle_path,
                        ErrorKind::kNotExist);
    }
    return {};
  }
  if (runtime == "node") {
    return CheckFiles(
        bundle_path,
        {{"bootstrap.js"},
         {"node_modules", "@opentelemetry", "auto-instrumentations-node", "package.json"}},
        "Node.js");
  }
  if (runtime == "iis" || runtime == "dotnet" || runtime == "dotnet_framework") {
    return CheckFiles(bundle_path,
                      {{"net", "OpenTelemetry.AutoInstrumentation.StartupHook.dll"},
                       {"win-x64", "OpenTelemetry.AutoInstrumentation.Native.dll"}},
                      ".NET");
  }
  return {};
}

// The same log callback is copied into the IIS deps and moved into the service deps, so both
// report to one sink.
std::shared_ptr<InstrumentationChanger> DefaultInstrumentationChanger(
    std::function<void(std::string_view)> log) {
  IISDeps iis;
  iis.log = log;
  WindowsServiceDeps services;
  services.log = std::move(log);
  return NewInstrumentationChanger(std::move(iis), std::move(services));
}

std::shared_ptr<InstrumentationChanger> NewInstrumentationChanger(IISDeps iis,
                                                                  WindowsServiceDeps services) {
  return std::make_shared<SystemChanger>(std::move(iis), std::move(services));
}

// Counts targets whose Managed() is true; the read error, if any, is returned unchanged.
Result<int> ManagedInstrumentationCount(const std::string& state_path) {
  Result<InstrumentationState> state = ReadInstrumentationState(state_path);
  if (!state.ok()) return state.error();
  int count = 0;
  for (const auto& [key, target] : state->targets) {
    if (target.Managed()) ++count;
  }
  return count;
}

// Builds a fresh default changer on each call, with no log sink.
Error RollbackAll(const Context& ctx, const std::string& state_path, const std::string& install_dir,
                  bool restart) {
  std::shared_ptr<InstrumentationChanger> changer = DefaultInstrumentationChanger();
  return RollbackAll(ctx, state_path, install_dir, restart, *changer);
}

// Copies the record's identity with enabled false, so the changer removes instead of applying. An
// IIS record with an empty runtime gets kRuntimeIIS, so its bundle path is resolved like that of
// any IIS target.
InstrumentationRequest RemovalRequest(const InstrumentationTarget& target, bool restart) {
  InstrumentationRequest req;
  req.enabled = false;
  req.restart = restart;
  req.runtime = target.runtime;
  if (req.runtime.empty() && target.target_kind == kTargetIISAppPool) req.runtime = kRuntimeIIS;
  req.process_key = target.process_key;
  req.target_kind = target.target_kind;
  req.target_name = target.target_name;
  req.service_name = target.service_name;
  req.environment = target.environment;
  return req;
}

Error RollbackTarget(const Context& ctx, const std::string& state_path,
                     const std::string& install_dir, const InstrumentationTarget& target,
                     bool restart, InstrumentationChanger& changer) {
  const InstrumentationRequest req = RemovalRequest(target, restart);
  // The bundle path comes from the recorded runtime and is only passed on; it is neither validated
  // nor checked for protection here.
  const std::string bundle_path = InstrumentationBundlePath(install_dir, req.runtime);

  // Cancellation is checked once before dispatch; the change itself also receives ctx.
  if (Error done = ctx.Err()) return done;
  if (target.target_kind == kTargetIISAppPool) {
    // Only the error is kept; the result of a successful removal is discarded.
    return changer.ApplyIIS(ctx, state_path, bundle_path, req).error();
  }
  if (target.target_kind == kTargetWindowsService) {
    return changer.ApplyWindowsService(ctx, state_path, bundle_path, req).error();
  }
  return Error::New("unsupported managed target kind " + Quote(target.target_kind));
}

Error RollbackAll(const Context& ctx, const std::string& state_path, const std::string& install_dir,
                  bool restart, InstrumentationChanger& changer) {
  // State is read once; each removal rewrites the state file, but the loop walks this snapshot.
  Result<InstrumentationState> state = ReadInstrumentationState(state_path);
  if (!state.ok()) return state.error();

  // std::map keeps the keys in ascending byte order already.
  std::vector<Error> failures;
  for (const auto& [key, target] : state->targets) {
    if (!target.Managed()) continue;
    // After ctx is cancelled, each remaining managed target fails at RollbackTarget's ctx.Err()
    // check and is recorded as a failure, so all of them show in the joined error.
    Error err = RollbackTarget(ctx, state_path, install_dir, target, restart, changer);
    if (err) {
      failures.push_back(
          Wrap("restore " + target.target_kind + " " + Quote(target.target_name), err));
    }
  }
  return Join(failures);
}

}  // namespace tavrune::apm
