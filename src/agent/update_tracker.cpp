#include "agent/update_tracker.h"

#include "base/fspath.h"
#include "base/strings.h"
#include "base/thread_start.h"
#include "model/json_helpers.h"
#include "platform/fs.h"
#include "selfupdate/manifest.h"

namespace tavrune::agent {

namespace {

using model::PutOmitEmpty;
using nlohmann::ordered_json;

std::string JoinPath(const std::string& dir, std::string_view name) {
  return PathToUtf8(PathFromUtf8(dir) / PathFromUtf8(name));
}

// The first `max` bytes of a text, never ending inside a UTF-8 character.
std::string CutText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

// A version that can name the installer log: letters, digits, ".", "-",
// "+" and "_", not "." or "..".
bool PlainVersion(std::string_view v) {
  if (v.empty() || v == "." || v == ".." || v.size() > 64) return false;
  for (char c : v) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '+' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string OrUnchanged(const std::string& s) {
  return s.empty() ? "unchanged" : s;
}

// Controller texts on one log line: line breaks and other control
// characters are written as escapes.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

LogFunc OneLineLog(const LogFunc& log) {
  if (!log) return log;
  return [log](std::string_view line) { log(OneLine(line)); };
}

}  // namespace

const Error& ErrChangeInProgress() {
  static const Error e = Error::New("another installation change is already in progress");
  return e;
}

const Error& ErrChangeCooldown() {
  static const Error e =
      Error::New("the same change failed recently and is retried after the cooldown");
  return e;
}

std::string UpdateAttempt::Key() const {
  if (kind == "profile") return kind + "|" + target_flavor + "|" + target_profile;
  return KindOrUpgrade() + "|" + selfupdate::VersionKey(target_version);
}

ordered_json ToJson(const UpdateAttempt& a) {
  ordered_json o = ordered_json::object();
  PutOmitEmpty(o, "kind", a.kind);
  o["target_version"] = a.target_version;
  o["from_version"] = a.from_version;
  PutOmitEmpty(o, "target_flavor", a.target_flavor);
  PutOmitEmpty(o, "target_profile", a.target_profile);
  o["started_at"] = model::TimeText(a.started_at);
  PutOmitEmpty(o, "log_path", a.log_path);
  PutOmitEmpty(o, "error", a.error);
  PutOmitEmpty(o, "setup_launched", a.setup_launched);
  return o;
}

Error FromJson(const nlohmann::json& j, UpdateAttempt* out) {
  *out = {};
  model::ObjectReader r(j);
  r.Read("kind", &out->kind);
  r.Read("target_version", &out->target_version);
  r.Read("from_version", &out->from_version);
  r.Read("target_flavor", &out->target_flavor);
  r.Read("target_profile", &out->target_profile);
  r.Read("started_at", &out->started_at);
  r.Read("log_path", &out->log_path);
  r.Read("error", &out->error);
  r.Read("setup_launched", &out->setup_launched);
  return r.error();
}

namespace {

// The last `count` bytes of a file, read while its writer may still hold it.
std::string RawTail(const std::string& path, size_t count) {
  if (path.empty()) return "";
  Result<platform::HeldFile> file = platform::HeldFile::OpenShared(path);
  if (!file.ok()) return "";
  Result<uint64_t> size = file->Size();
  if (!size.ok()) return "";
  const uint64_t start = *size > count ? *size - count : 0;
  std::string buf(static_cast<size_t>(*size - start), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = file->ReadAt(start + got, buf.data() + got, buf.size() - got);
    if (!n.ok()) return "";
    if (*n == 0) break;
    got += *n;
  }
  buf.resize(got);
  return buf;
}

bool IsSpace(char c) {
  return c == '\r' || c == ' ' || c == '\n' || c == '\t' || c == '\v' || c == '\f';
}

// White space runs become one blank; none at either end.
std::string JoinedWords(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (IsSpace(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string LastLineOf(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && IsSpace(text[end - 1])) --end;
  size_t begin = text.find_last_of('\n', end == 0 ? 0 : end - 1);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  return JoinedWords(text.substr(begin, end - begin));
}

// The size of a file its writer may hold open; 0 when it cannot be read.
uint64_t HeldFileSize(const std::string& path) {
  if (path.empty()) return 0;
  Result<platform::HeldFile> file = platform::HeldFile::OpenShared(path);
  if (!file.ok()) return 0;
  Result<uint64_t> size = file->Size();
  return size.ok() ? *size : 0;
}

// How a setup's log ends.
struct SetupLogEnd {
  std::string tail;        // its last bytes on one line
  std::string last;        // its last line
  bool completed = false;  // the setup said it completed
  bool ended = false;      // its last line says how the setup ended
};

SetupLogEnd ReadSetupLogEnd(const std::string& path) {
  const std::string raw = RawTail(path, kInstallerLogTailBytes);
  SetupLogEnd end;
  end.tail = JoinedWords(raw);
  end.last = LastLineOf(raw);
  // The setup program's last line, or the end of a Windows Installer log.
  const bool msi_end = StartsWith(end.last, "=== Logging stopped");
  end.completed =
      end.last == kSetupCompletedLine ||
      (msi_end && end.tail.find("Installation success or error status: 0.") != std::string::npos);
  end.ended = end.completed || msi_end || StartsWith(end.last, kSetupFailedPrefix);
  return end;
}

}  // namespace

std::string ReadTail(const std::string& path, size_t count) {
  return JoinedWords(RawTail(path, count));
}

std::string ReadLastLine(const std::string& path, size_t count) {
  return LastLineOf(RawTail(path, count));
}

SelfUpdateTracker::SelfUpdateTracker(std::string state_dir, std::string log_dir,
                                     std::string running_version, UpdateTrackerOptions options)
    : state_path_(JoinPath(state_dir, kUpdateAttemptFile)),
      log_dir_(std::move(log_dir)),
      current_(std::move(running_version)),
      options_(std::move(options)) {}

std::shared_ptr<SelfUpdateTracker> SelfUpdateTracker::New(std::string state_dir,
                                                          std::string log_dir,
                                                          std::string running_version,
                                                          UpdateTrackerOptions options) {
  std::shared_ptr<SelfUpdateTracker> t(new SelfUpdateTracker(
      std::move(state_dir), std::move(log_dir), std::move(running_version), std::move(options)));
  t->SettlePreviousAttempt();
  selfupdate::RemoveStaleUpdateFolders(t->options_.hooks.temp_root, t->NowUtc());
  return t;
}

Time SelfUpdateTracker::NowUtc() const {
  return options_.now ? options_.now() : Now();
}

std::string SelfUpdateTracker::Flavor() const {
  return options_.flavor ? options_.flavor() : selfupdate::InstalledFlavor();
}

std::optional<UpdateAttempt> SelfUpdateTracker::Load() const {
  Result<std::string> text = platform::ReadWholeFile(state_path_);
  if (!text.ok()) return std::nullopt;
  Result<nlohmann::json> j = model::Parse(*text);
  if (!j.ok()) return std::nullopt;
  UpdateAttempt a;
  if (FromJson(*j, &a) || a.target_version.empty()) return std::nullopt;
  return a;
}

void SelfUpdateTracker::Save(const UpdateAttempt& a) const {
  (void)platform::CreateDirectories(PathToUtf8(PathFromUtf8(state_path_).parent_path()), 0700);
  platform::AtomicWriteOptions opts;
  opts.temp_prefix = ".update-attempt-";
  opts.temp_suffix = ".json";
  opts.mode = 0600;
  (void)platform::WriteFileAtomic(state_path_, model::Dump(ToJson(a)), opts);
}

model::UpdateStatus SelfUpdateTracker::OutcomeOf(const UpdateAttempt& a, bool* final,
                                                 bool* succeeded) const {
  model::UpdateStatus s;
  s.kind = a.KindOrUpgrade();
  s.target_version = a.target_version;
  s.from_version = a.from_version;
  s.target_flavor = a.target_flavor;
  s.target_profile = a.target_profile;
  s.updated_at = NowUtc();
  *final = true;
  *succeeded = false;
  if (selfupdate::SameVersion(a.target_version, current_) &&
      (a.target_flavor.empty() || a.target_flavor == Flavor())) {
    s.state = "succeeded";
    *succeeded = true;
    return s;
  }
  s.state = "failed";
  std::string error;
  if (!a.error.empty()) {
    error = a.error;
  } else if (a.setup_launched) {
    error = LaunchedSetupOutcome(a, final);
  } else {
    error = kRestartedBeforeStartText;
  }
  s.error = CutText(error, kMaxUpdateErrorBytes);
  return s;
}

void SelfUpdateTracker::SettlePreviousAttempt() {
  std::optional<UpdateAttempt> a = Load();
  if (!a) return;
  bool final = true;
  bool succeeded = false;
  model::UpdateStatus s = OutcomeOf(*a, &final, &succeeded);
  std::lock_guard<std::mutex> lock(mu_);
  status_ = std::move(s);
  // The file goes once a heartbeat has carried the outcome (Reported).
  if (succeeded) unreported_success_ = a;
  if (!final) {
    unsettled_ = std::move(a);
    reread_until_ = std::chrono::steady_clock::now() + kSetupLogRereadWindow;
  }
}

std::string SelfUpdateTracker::LaunchedSetupOutcome(const UpdateAttempt& a, bool* final) const {
  const SetupLogEnd end = ReadSetupLogEnd(a.log_path);
  const std::string& tail = end.tail;
  *final = end.ended;
  // The installation was removed while the setup waited: it changed nothing,
  // and the agent that runs now was installed since, whatever its version.
  const std::string no_installation =
      std::string(kSetupFailedPrefix) + " " + std::string(kSetupFoundNoInstallationPrefix);
  if (StartsWith(end.last, no_installation)) {
    return std::string(kSetupFoundNoInstallationText) + "; version " + current_ +
           " runs: " + end.last.substr(kSetupFailedPrefix.size() + 1);
  }
  // Judged by what runs now: a setup that completed, or any other version
  // than the one the change started from, installed something else.
  if (end.completed || !selfupdate::SameVersion(current_, a.from_version)) {
    *final = true;
    std::string installed = "installed " + current_;
    std::string expected = "expected " + a.target_version;
    if (selfupdate::SameVersion(current_, a.target_version)) {
      installed += " (" + Flavor() + ")";
      expected += " (" + a.target_flavor + ")";
    }
    return installed + ", " + expected;
  }
  // No log yet: the setup ended (or was cut off) before its first step,
  // so it neither changed nor restored anything.
  if (tail.empty()) return std::string(kSetupEndedBeforeLogText) + " " + current_ + " runs";
  if (*final) return std::string(kSetupRestoredText) + ": " + tail;
  // Cut off before its last line (killed, or still writing it): nothing
  // says the previous installation was put back.
  return "Setup stopped before it finished; version " + current_ + " runs: " + tail;
}

void SelfUpdateTracker::ResettleFromLog() const {
  std::optional<UpdateAttempt> a;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!unsettled_) return;
    if (std::chrono::steady_clock::now() > reread_until_) {
      unsettled_.reset();
      return;
    }
    a = unsettled_;
  }
  bool final = false;
  const std::string error = CutText(LaunchedSetupOutcome(*a, &final), kMaxUpdateErrorBytes);
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A record replaced meanwhile (a new change) is left alone.
    if (!unsettled_ || !status_) return;
    if (status_->error != error) {
      status_->error = error;
      status_->updated_at = NowUtc();
      changed = true;
    }
    if (final) unsettled_.reset();
  }
  if (changed) Changed();
}

void SelfUpdateTracker::SettleUnwatchedSetup() const {
  std::lock_guard<std::mutex> settling(settle_mu_);
  std::optional<UnwatchedSetup> u;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!unwatched_) return;
    u = UnwatchedSetup{nullptr, unwatched_->attempt, unwatched_->log,
                       unwatched_->log_size_at_launch};
  }
  // Nothing written since the start, or a last line that does not say how
  // the setup ended: it may still run.
  if (HeldFileSize(u->attempt.log_path) == u->log_size_at_launch) return;
  if (!ReadSetupLogEnd(u->attempt.log_path).ended) return;
  bool final = true;
  bool succeeded = false;
  const model::UpdateStatus outcome = OutcomeOf(u->attempt, &final, &succeeded);
  // Only this attempt's own record, as the watch settles it.
  std::optional<UpdateAttempt> stored = Load();
  if (stored && stored->Key() == u->attempt.Key() && stored->started_at == u->attempt.started_at &&
      stored->error.empty()) {
    if (succeeded) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        status_ = outcome;
        unsettled_.reset();
        unreported_success_ = u->attempt;
      }
      Changed();
    } else {
      Fail(Context::Background(), u->log, &u->attempt, Error::New(outcome.error));
    }
  }
  selfupdate::InstallerWait released;
  std::lock_guard<std::mutex> lock(mu_);
  released = std::move(unwatched_->wait);
  unwatched_.reset();
}

std::optional<model::UpdateStatus> SelfUpdateTracker::Status() const {
  SettleUnwatchedSetup();
  ResettleFromLog();
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

void SelfUpdateTracker::Reported(const model::UpdateStatus& status) {
  std::optional<UpdateAttempt> settled;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!unreported_success_ || status.state != "succeeded" ||
        status.kind != unreported_success_->KindOrUpgrade() ||
        status.target_version != unreported_success_->target_version ||
        status.target_flavor != unreported_success_->target_flavor) {
      return;
    }
    settled = std::move(unreported_success_);
    unreported_success_.reset();
  }
  // Only the settled attempt's own file: a change started since has its own.
  std::optional<UpdateAttempt> stored = Load();
  if (stored && stored->Key() == settled->Key() && stored->started_at == settled->started_at) {
    (void)platform::RemoveFile(state_path_);
  }
}

void SelfUpdateTracker::Set(std::string_view state, std::string_view error,
                            const UpdateAttempt& attempt) const {
  model::UpdateStatus s;
  s.kind = attempt.KindOrUpgrade();
  s.state = std::string(state);
  s.target_version = attempt.target_version;
  s.target_flavor = attempt.target_flavor;
  s.target_profile = attempt.target_profile;
  s.from_version = current_;
  s.error = CutText(error, kMaxUpdateErrorBytes);
  s.updated_at = NowUtc();
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = std::move(s);
    unsettled_.reset();
  }
  Changed();
}

void SelfUpdateTracker::SetChangeNotifier(std::function<void()> notify) {
  std::lock_guard<std::mutex> lock(notify_mu_);
  notify_ = std::move(notify);
}

void SelfUpdateTracker::Changed() const {
  std::lock_guard<std::mutex> lock(notify_mu_);
  if (notify_) notify_();
}

bool SelfUpdateTracker::BusyLocked() const {
  return in_flight_ || !setup_running_.expired();
}

selfupdate::InstallerWait SelfUpdateTracker::MarkSetupRunning(selfupdate::InstallerWait wait) {
  auto running = std::make_shared<int>(0);
  {
    std::lock_guard<std::mutex> lock(mu_);
    setup_running_ = running;
  }
  return [running, wait = std::move(wait)]() { return wait(); };
}

Error SelfUpdateTracker::RefuseUnsupported(const Error& why, std::string_view version, bool manual,
                                           const LogFunc& log) {
  UpdateAttempt a;
  a.kind = "upgrade";
  a.target_version = std::string(version);
  a.from_version = current_;
  a.target_flavor = Flavor();
  a.error = why.message();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The controller's automatic request for the same version is not tried
    // again: it would only repeat the same refusal.
    if (!manual && status_ && status_->state == "failed" && status_->error == a.error &&
        !status_->target_version.empty() &&
        selfupdate::SameVersion(status_->target_version, version)) {
      return why;
    }
  }
  a.started_at = NowUtc();
  // A file without a version would read as no attempt at all.
  if (!a.target_version.empty()) Save(a);
  Set("failed", a.error, a);
  if (log) {
    const std::string target = version.empty() ? "the latest published" : a.target_version;
    log(OneLine("self-update: upgrade requested by the appliance (version " + target +
                ", package " + OrUnchanged(a.target_flavor) + ", profile unchanged)"));
    log(OneLine("self-update: upgrade failed: " + a.error));
  }
  return why;
}

bool SelfUpdateTracker::MachineInstall() const {
  return options_.machine_install ? options_.machine_install()
                                  : selfupdate::MachineInstallation(config_path());
}

void SelfUpdateTracker::set_config_path(std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  config_path_ = std::move(path);
}

std::string SelfUpdateTracker::config_path() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_path_;
}

bool SelfUpdateTracker::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return !in_flight_; });
}

Error SelfUpdateTracker::Request(const Context& ctx,
                                 const std::shared_ptr<const client::Client>& client,
                                 std::string_view ring, std::string_view version, bool manual,
                                 const LogFunc& log) {
  // Nothing is asked of the controller for a package this system cannot
  // install (an empty version is the command's request for the latest).
  const Error unsupported = selfupdate::SelfUpdateUnsupported();
  if (version.empty()) {
    return unsupported ? RefuseUnsupported(unsupported, version, manual, log) : Error();
  }
  if (selfupdate::SameVersion(version, current_)) return {};
  UpdateAttempt a;
  a.kind = "upgrade";
  a.target_version = std::string(version);
  a.from_version = current_;
  a.target_flavor = Flavor();
  if (!selfupdate::IsNewer(version, current_)) {
    Error err = Error::New("refusing to downgrade from " + current_ + " to " + a.target_version);
    SettleUnwatchedSetup();
    bool busy;
    {
      std::lock_guard<std::mutex> lock(mu_);
      busy = BusyLocked();
    }
    // A change in flight keeps its own record.
    if (!busy) Set("failed", err.message(), a);
    return err;
  }
  if (unsupported) return RefuseUnsupported(unsupported, version, manual, log);
  const std::string channel(ring);
  const std::string flavor = a.target_flavor;
  const std::string target = a.target_version;
  Resolve resolve = [ctx, client, channel, flavor, target]() -> Result<selfupdate::Manifest> {
    if (!client) return Error::New("controller clients are not available");
    return selfupdate::FetchPublishedVersion(ctx, *client, channel, flavor, target);
  };
  const std::string current = current_;
  const selfupdate::ApplyHooks hooks = options_.hooks;
  const bool machine = MachineInstall();
  LogFunc apply_log = OneLineLog(log);
  Apply apply = [ctx, client, current, log = apply_log, manual, hooks, machine](
                    const std::string& log_path, const selfupdate::Manifest& m,
                    const std::function<void()>& launching,
                    const std::function<void(selfupdate::InstallerWait)>& launched) -> Error {
    selfupdate::ApplyOptions o;
    o.manifest = m;
    o.installer_log_path = log_path;
    o.allow_same_version = false;
    o.skip_cooldown = manual;
    o.machine_install = machine;
    o.before_launch = launching;
    o.launched = launched;
    return selfupdate::ApplyWithOptions(ctx, *client, current, log, o, hooks);
  };
  return Start(ctx, manual, log, std::move(resolve), std::move(apply), std::move(a));
}

Error SelfUpdateTracker::ChangePackage(const Context& ctx,
                                       const std::shared_ptr<const client::Client>& client,
                                       std::string_view channel, std::string_view flavor,
                                       const LogFunc& log, std::string_view profile) {
  if (Error unsupported = selfupdate::SelfUpdateUnsupported()) return unsupported;
  UpdateAttempt a;
  a.kind = "profile";
  a.target_version = current_;
  a.from_version = current_;
  a.target_flavor = std::string(flavor);
  a.target_profile = std::string(profile);
  const std::string ch(channel);
  const std::string fl(flavor);
  const std::string current = current_;
  Resolve resolve = [ctx, client, ch, fl, current]() -> Result<selfupdate::Manifest> {
    if (!client) return Error::New("controller clients are not available");
    Result<selfupdate::Manifest> m =
        selfupdate::FetchPublishedVersion(ctx, *client, ch, fl, current);
    if (m.ok()) return m;
    if (!Is(m.error(), selfupdate::ErrVersionNotPublished())) return m.error();
    const std::string package = fl == selfupdate::kFlavorCore ? "server-monitoring" : "APM";
    Result<selfupdate::Manifest> latest = selfupdate::FetchPublishedManifest(ctx, *client, ch, fl);
    if (!latest.ok()) {
      return Error::WithCause(
          "no " + package + " package is published on the appliance: " + latest.error().message(),
          latest.error());
    }
    if (!selfupdate::IsNewer(current, latest->latest_version)) return latest;
    return Error::New("the appliance publishes the " + package + " package only at " +
                      latest->latest_version + ", older than the running " + current +
                      "; publish " + current + " or newer");
  };
  const std::string prof(profile);
  const selfupdate::ApplyHooks hooks = options_.hooks;
  const bool machine = MachineInstall();
  LogFunc apply_log = OneLineLog(log);
  Apply apply = [ctx, client, current, log = apply_log, prof, hooks, machine](
                    const std::string& log_path, const selfupdate::Manifest& m,
                    const std::function<void()>& launching,
                    const std::function<void(selfupdate::InstallerWait)>& launched) -> Error {
    selfupdate::ApplyOptions o;
    o.manifest = m;
    o.installer_log_path = log_path;
    o.install_profile = prof;
    o.allow_same_version = true;
    o.skip_cooldown = true;
    o.machine_install = machine;
    o.before_launch = launching;
    o.launched = launched;
    return selfupdate::ApplyWithOptions(ctx, *client, current, log, o, hooks);
  };
  return Start(ctx, true, log, std::move(resolve), std::move(apply), std::move(a));
}

Error SelfUpdateTracker::Start(const Context& ctx, bool manual, const LogFunc& log, Resolve resolve,
                               Apply apply, UpdateAttempt attempt) {
  SettleUnwatchedSetup();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Also while a setup started by an earlier change still runs: a second
    // setup would replace the agent again and lose the first one's outcome.
    if (BusyLocked()) return ErrChangeInProgress();
    if (!manual) {
      std::optional<UpdateAttempt> last = Load();
      if (last && last->Key() == attempt.Key() && last->started_at &&
          NowUtc() - *last->started_at < kChangeCooldown) {
        return ErrChangeCooldown();
      }
    }
    in_flight_ = true;
    // The file of a settled success is replaced now.
    unreported_success_.reset();
  }
  attempt.started_at = NowUtc();
  Save(attempt);
  Set("downloading", "", attempt);
  if (log) {
    log(OneLine("self-update: " + attempt.KindOrUpgrade() +
                " requested by the appliance (version " + attempt.target_version + ", package " +
                OrUnchanged(attempt.target_flavor) + ", profile " +
                OrUnchanged(attempt.target_profile) + ")"));
  }
  std::shared_ptr<SelfUpdateTracker> self = shared_from_this();
  Error started = StartDetachedThread(
      "update worker",
      [self, ctx, log, resolve = std::move(resolve), apply = std::move(apply), attempt]() mutable {
        self->Work(ctx, log, resolve, apply, std::move(attempt));
      });
  if (started) {
    Fail(ctx, log, &attempt, started);
    std::lock_guard<std::mutex> lock(mu_);
    in_flight_ = false;
    idle_.notify_all();
    return started;
  }
  return {};
}

void SelfUpdateTracker::Work(const Context& ctx, const LogFunc& log, const Resolve& resolve,
                             const Apply& apply, UpdateAttempt attempt) {
  struct Done {
    SelfUpdateTracker* t;
    ~Done() {
      std::lock_guard<std::mutex> lock(t->mu_);
      t->in_flight_ = false;
      t->idle_.notify_all();
    }
  } done{this};

  Result<selfupdate::Manifest> m = resolve();
  if (!m.ok()) return Fail(ctx, log, &attempt, m.error());
  if (!PlainVersion(m->latest_version)) {
    return Fail(
        ctx, log, &attempt,
        Error::New("package version " + Quote(m->latest_version) + " is not a plain version text"));
  }
  attempt.target_version = m->latest_version;
  attempt.log_path = JoinPath(log_dir_, "update-" + m->latest_version + ".log");
  (void)platform::CreateDirectories(log_dir_, 0700);
  Save(attempt);
  Set("installing", "", attempt);
  // Only a verified package about to start marks the setup as launched: an
  // agent that ends during the download is then settled as restarted before
  // the change could start, not as a failed installation.
  uint64_t log_size_at_launch = 0;
  auto launching = [this, &attempt, &log_size_at_launch] {
    attempt.setup_launched = true;
    Save(attempt);
    log_size_at_launch = HeldFileSize(attempt.log_path);
  };
  // The setup replaces this agent when it succeeds; one that ends while
  // this agent still runs has failed, and is settled now, not at a start
  // that may be weeks away.
  auto launched = [this, &attempt, &log, &log_size_at_launch](selfupdate::InstallerWait wait) {
    wait = MarkSetupRunning(std::move(wait));
    std::shared_ptr<SelfUpdateTracker> self = shared_from_this();
    // A failed start destroys what it was given; the copy keeps the setup
    // counted as running.
    selfupdate::InstallerWait kept = wait;
    // Unwatched, the setup's end is read from its log (Status), and until
    // the log says it ended no other change starts beside it.
    if (Error err = StartDetachedThread(
            "update watcher",
            [self, log, a = attempt, wait = std::move(wait)] { self->WatchSetup(log, a, wait); })) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        unwatched_ = UnwatchedSetup{std::move(kept), attempt, log, log_size_at_launch};
      }
      if (log) log(OneLine("self-update: the setup's end is not watched: " + err.message()));
    }
  };
  if (Error err = apply(attempt.log_path, *m, launching, launched)) {
    attempt.setup_launched = false;
    Fail(ctx, log, &attempt, err);
  }
}

void SelfUpdateTracker::WatchSetup(const LogFunc& log, UpdateAttempt attempt,
                                   const selfupdate::InstallerWait& wait) {
  Result<int> code = wait();
  if (!code.ok()) return;
  // Only this attempt's own record: a newer change has its own.
  std::optional<UpdateAttempt> stored = Load();
  if (!stored || stored->Key() != attempt.Key() || stored->started_at != attempt.started_at ||
      !stored->error.empty()) {
    return;
  }
  std::string text =
      "Setup exited with code " + std::to_string(*code) + " and this agent was not replaced";
  const std::string last = ReadLastLine(attempt.log_path, kInstallerLogTailBytes);
  if (!last.empty()) text += ": " + last;
  Fail(Context::Background(), log, &attempt, Error::New(text));
}

void SelfUpdateTracker::Fail(const Context& ctx, const LogFunc& log, UpdateAttempt* attempt,
                             const Error& err) const {
  attempt->error = err.message();
  // Ended by the agent's own stop: the file stays without an error, so that
  // the next start reports the change as cut short by the restart.
  const bool stopping = ctx.Done() && Is(err, ctx.Err());
  if (!stopping) Save(*attempt);
  Set("failed", attempt->error, *attempt);
  if (log) log(OneLine("self-update: " + attempt->KindOrUpgrade() + " failed: " + attempt->error));
}

}  // namespace tavrune::agent
