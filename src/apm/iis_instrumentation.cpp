/*
 * Changes the environment variables of one IIS application pool by running a fixed PowerShell
 * script through -EncodedCommand, with every name and value carried only inside its Base64 JSON
 * payload. ApplyIISInstrumentation loads the state file, then RunIISConfigurationScript builds the
 * payload with IISScriptPayload, wraps it with EncodeIISCommand, starts PowerShell and parses the
 * marked output line with DecodeIISConfigurationResult. The script reports the earlier value of
 * every variable it set, or null where there was none, and that record is what a later disable run
 * sends back to restore the pool. A failed state write or a failed recycle after enabling triggers
 * a disable run with the recorded values.
 */
#include "apm/iis_instrumentation.h"

#include <openssl/evp.h>

#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "base/winpath.h"
#include "model/json_helpers.h"
#include "platform/child_process.h"
#include "platform/system_dir.h"

namespace tavrune::apm {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Names and values reach the script only through the payload: the script
// compares them as data and never builds commands from them.
constexpr std::string_view kScript = R"PS($ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$payloadText = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('__PAYLOAD__'))
$payload = ConvertFrom-Json -InputObject $payloadText
$comparison = [System.StringComparison]::OrdinalIgnoreCase
$libraryPath = Join-Path ([System.Environment]::SystemDirectory) 'inetsrv\Microsoft.Web.Administration.dll'
if (Test-Path -LiteralPath $libraryPath) {
  Add-Type -LiteralPath $libraryPath
} else {
  Add-Type -AssemblyName 'Microsoft.Web.Administration'
}
$manager = New-Object Microsoft.Web.Administration.ServerManager
try {
  $configuration = $manager.GetApplicationHostConfiguration()
  $pools = $configuration.GetSection('system.applicationHost/applicationPools').GetCollection()
  $target = [string]$payload.target
  $pool = $null
  foreach ($candidate in $pools) {
    if ([string]::Equals([string]$candidate.GetAttributeValue('name'), $target, $comparison)) {
      $pool = $candidate
      break
    }
  }
  if ($null -eq $pool) {
    throw ("IIS application pool '" + $target + "' was not found")
  }
  $variables = $pool.GetCollection('environmentVariables')
  $previous = [ordered]@{}
  function Find-PoolVariable([string]$name) {
    foreach ($entry in $variables) {
      if ([string]::Equals([string]$entry.GetAttributeValue('name'), $name, $comparison)) {
        return $entry
      }
    }
    return $null
  }
  $mode = [string]$payload.mode
  if ($mode -eq 'enable') {
    if ($null -ne $payload.managed) {
      foreach ($property in $payload.managed.PSObject.Properties) {
        $name = [string]$property.Name
        $value = [string]$property.Value
        $entry = Find-PoolVariable $name
        if ($null -eq $entry) {
          $previous[$name] = $null
          $element = $variables.CreateElement('add')
          $element.SetAttributeValue('name', $name)
          $element.SetAttributeValue('value', $value)
          [void]$variables.Add($element)
        } else {
          $previous[$name] = [string]$entry.GetAttributeValue('value')
          $entry.SetAttributeValue('value', $value)
        }
      }
    }
  } elseif ($mode -eq 'disable') {
    if ($null -ne $payload.previous) {
      foreach ($property in $payload.previous.PSObject.Properties) {
        $name = [string]$property.Name
        $entry = Find-PoolVariable $name
        if ($null -eq $property.Value) {
          if ($null -ne $entry) {
            $variables.Remove($entry)
          }
        } elseif ($null -eq $entry) {
          $element = $variables.CreateElement('add')
          $element.SetAttributeValue('name', $name)
          $element.SetAttributeValue('value', [string]$property.Value)
          [void]$variables.Add($element)
        } else {
          $entry.SetAttributeValue('value', [string]$property.Value)
        }
      }
    }
  } else {
    throw ("Unsupported IIS instrumentation mode '" + $mode + "'")
  }
  $manager.CommitChanges()
  $restarted = $false
  $restartError = ''
  if ($payload.restart -eq $true) {
    try {
      $manager.Dispose()
      $manager = New-Object Microsoft.Web.Administration.ServerManager
      $livePool = $null
      foreach ($candidate in $manager.ApplicationPools) {
        if ([string]::Equals([string]$candidate.Name, $target, $comparison)) {
          $livePool = $candidate
          break
        }
      }
      if ($null -eq $livePool) {
        throw 'IIS application pool disappeared before recycle'
      }
      if ([string]$livePool.State -eq 'Started') {
        [void]$livePool.Recycle()
        $restarted = $true
      }
    } catch {
      $restartError = [string]$_.Exception.Message
    }
  }
  $result = [ordered]@{ previous = $previous; restarted = $restarted; restart_error = $restartError }
  Write-Output ('__TAVRUNE_IIS_RESULT__' + (ConvertTo-Json -InputObject $result -Compress -Depth 4))
} finally {
  if ($null -ne $manager) {
    $manager.Dispose()
  }
}
)PS";

// Cap on captured script output passed to RunAndCapture: 1 << 20 bytes, 1 MiB.
constexpr size_t kMaxScriptOutput = 1 << 20;

// The key order in the JSON follows the map's own iteration order, which the payload test shows
// sorted by name; ordered_json keeps it.
ordered_json SortedObject(const EnvironmentSet& m) {
  ordered_json o = ordered_json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// A missing value becomes JSON null, which the script reads on disable as "the variable did not
// exist" and removes it.
ordered_json SortedObject(const PreviousValues& m) {
  ordered_json o = ordered_json::object();
  for (const auto& [k, v] : m) {
    if (v) {
      o[k] = *v;
    } else {
      o[k] = nullptr;
    }
  }
  return o;
}

// An explicit path in deps wins; otherwise the path is built from the system directory, so
// PowerShell is never found through the search path.
Result<std::string> PowerShellPath(const IISDeps& deps) {
  if (!deps.powershell.empty()) return deps.powershell;
  Result<std::string> system = platform::SystemDirectory();
  if (!system.ok()) return system.error();
  return winpath::Join(*system, "WindowsPowerShell", "v1.0", "powershell.exe");
}

// Reads restarted and restart_error, then the optional previous object, whose values must be
// strings or null; *out is written only when everything parses.
Error DecodeResultJson(std::string_view text, IISScriptResult* out) {
  Result<json> j = model::ParseUnquoted(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return model::TypeError("an object", *j);
  IISScriptResult r;
  model::ObjectReader reader(*j);
  reader.Read("restarted", &r.restarted);
  reader.Read("restart_error", &r.restart_error);
  if (Error err = reader.error()) return err;
  // A missing or null "previous" leaves the map empty rather than failing.
  if (auto it = j->find("previous"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return Wrap("field \"previous\"", model::TypeError("an object", *it));
    for (const auto& [name, value] : it->items()) {
      if (value.is_null()) {
        r.previous[name] = std::nullopt;
      } else if (value.is_string()) {
        r.previous[name] = value.get<std::string>();
      } else {
        return Wrap("field \"previous\"", model::TypeError("a string or null", value));
      }
    }
  }
  *out = std::move(r);
  return {};
}

// Copies the fields that identify the request into a fresh result; state and message are set by
// the caller.
InstrumentationResult BaseResult(const InstrumentationRequest& req) {
  InstrumentationResult r;
  r.target_kind = req.target_kind;
  r.target_name = req.target_name;
  r.service_name = req.service_name;
  return r;
}

}  // namespace

std::string_view IISConfigurationScript() {
  return kScript;
}

// The buffer holds 4 output characters per started group of 3 input bytes, plus one for the
// terminating NUL that EVP_EncodeBlock writes; for "ab" that is 4 * 1 + 1 = 5 bytes, and n = 4
// gives "YWI=".
std::string Base64Encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Only padded text whose length is a multiple of 4 is accepted; example: "YWI=" decodes as 3
// bytes, and its one trailing '=' trims the length to 2, giving "ab".
Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error::New("invalid base64 text");
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Error::New("invalid base64 text");
  size_t len = static_cast<size_t>(n);
  // The block decoder counts padding as zero bytes.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// managed and previous are left out when empty, so the script's null checks skip them; mode,
// target and restart are always present.
std::string IISScriptPayload(std::string_view mode, std::string_view target,
                             const EnvironmentSet& managed, const PreviousValues& previous,
                             bool restart) {
  ordered_json o = ordered_json::object();
  o["mode"] = std::string(mode);
  o["target"] = std::string(target);
  if (!managed.empty()) o["managed"] = SortedObject(managed);
  if (!previous.empty()) o["previous"] = SortedObject(previous);
  o["restart"] = restart;
  return model::Dump(o);
}

// Every placeholder is replaced, and the search resumes after the inserted text so it is never
// scanned again; the script is then written as UTF-16LE bytes (low byte first) and Base64-encoded,
// the form -EncodedCommand takes.
std::string EncodeIISCommand(std::string_view payload_json) {
  const std::string encoded_payload = Base64Encode(payload_json);
  std::string script(kScript);
  for (size_t at = script.find(kIISPayloadPlaceholder); at != std::string::npos;
       at = script.find(kIISPayloadPlaceholder, at + encoded_payload.size())) {
    script.replace(at, kIISPayloadPlaceholder.size(), encoded_payload);
  }
  const std::u16string wide = Utf8ToUtf16(script);
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  // Characters outside the Basic Multilingual Plane arrive as two UTF-16 units, each written
  // little-endian on its own.
  for (char16_t c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  return Base64Encode(bytes);
}

// CRLF pairs become LF before splitting. The first line that starts with the marker decides: if
// its JSON is broken the call fails and the rest of the output is not tried; only when no line has
// the marker is the whole trimmed output parsed.
Result<IISScriptResult> DecodeIISConfigurationResult(std::string_view output) {
  std::string text(output);
  std::string normalised;
  normalised.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalised.push_back(text[i]);
  }
  IISScriptResult r;
  for (std::string_view line : Split(normalised, '\n')) {
    std::string_view trimmed = TrimSpace(line);
    if (!trimmed.starts_with(kIISResultMarker)) continue;
    if (Error err = DecodeResultJson(trimmed.substr(kIISResultMarker.size()), &r)) return err;
    return r;
  }
  if (Error err = DecodeResultJson(TrimSpace(normalised), &r)) return err;
  return r;
}

// A non-zero exit becomes an error carrying the trimmed output, which includes the message the
// script throws, such as a pool that was not found.
Result<IISScriptResult> RunIISConfigurationScript(const Context& ctx, const IISDeps& deps,
                                                  std::string_view mode, std::string_view target,
                                                  const EnvironmentSet& managed,
                                                  const PreviousValues& previous, bool restart) {
  const std::string command =
      EncodeIISCommand(IISScriptPayload(mode, target, managed, previous, restart));
  Result<std::string> program = PowerShellPath(deps);
  if (!program.ok()) return Wrap("configure IIS application pool", program.error());
  platform::ChildOptions opts;
  opts.program = *program;
  // -NoProfile keeps profile scripts from running, and -NonInteractive stops the run from waiting
  // for input.
  opts.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
               "Bypass",     "-EncodedCommand", command};
  opts.hidden = true;
  Result<platform::CaptureResult> run =
      platform::RunAndCapture(ctx, std::move(opts), kMaxScriptOutput);
  if (!run.ok()) return Wrap("configure IIS application pool", run.error());
  if (run->exit_code != 0) {
    return Error::New("configure IIS application pool: exit status " +
                      std::to_string(run->exit_code) + ": " + std::string(TrimSpace(run->output)));
  }
  Result<IISScriptResult> r = DecodeIISConfigurationResult(run->output);
  if (!r.ok()) return Wrap("decode IIS configuration result", r.error());
  return r;
}

// Loads the state, runs enable or disable for one pool, then writes the new record. A failed state
// write after enabling is undone with a disable run, a failed recycle after enabling is rolled
// back with a recycling disable run, and a failed recycle after disabling is recorded as an owed
// recycle.
Result<InstrumentationResult> ApplyIISInstrumentation(const Context& ctx, const IISDeps& deps,
                                                      const std::string& state_path,
                                                      const std::string& bundle_path,
                                                      const InstrumentationRequest& req) {
  const Time now_at_read = deps.now ? deps.now() : Now();
  InstrumentationState state = LoadInstrumentationStateForChange(state_path, deps.log, now_at_read);
  const std::string key = InstrumentationTargetKey(req.target_kind, req.target_name);
  InstrumentationTarget existing;
  if (auto it = state.targets.find(key); it != state.targets.end()) existing = it->second;

  const EnvironmentSet managed = DotnetEnvironment(bundle_path, req.service_name, req.environment);
  // Disabling a pool with no managed variables and nothing to restore returns "none" without
  // starting PowerShell.
  if (!req.enabled && !existing.Managed() && existing.previous.empty()) {
    InstrumentationResult r = BaseResult(req);
    r.state = "none";
    r.message = "IIS application pool is not managed by Tavrune";
    return r;
  }

  // Enable sends the variables to set and no previous values; disable sends only the recorded
  // previous values to restore.
  Result<IISScriptResult> run =
      req.enabled ? RunIISConfigurationScript(ctx, deps, "enable", req.target_name, managed, {},
                                              req.restart)
                  : RunIISConfigurationScript(ctx, deps, "disable", req.target_name, {},
                                              existing.previous, req.restart);
  if (!run.ok()) return run.error();

  const Time now = deps.now ? deps.now() : Now();
  InstrumentationTarget rec;
  rec.target_kind = req.target_kind;
  rec.target_name = req.target_name;
  rec.runtime = req.runtime;
  rec.process_key = req.process_key;
  rec.service_name = req.service_name;
  rec.environment = req.environment;
  rec.enabled = req.enabled;
  rec.applied_at = now;
  rec.managed = managed;
  // Enabling an already enabled pool keeps the values from before the first enabling; the script's
  // previous from this run would hold this program's own settings.
  if (req.enabled) {
    rec.previous =
        existing.enabled && !existing.previous.empty() ? existing.previous : run->previous;
  } else if (!req.restart && existing.Managed()) {
    rec.pending_restart = true;
    rec.managed = existing.managed;
  } else {
    rec.managed.clear();
  }
  if (run->restarted) rec.restarted_at = now;

  state.targets[key] = rec;
  // For a disable the pool is already restored, so only the write error is returned; for an enable
  // the change is undone without a recycle, using the previous values just recorded.
  if (Error err = WriteInstrumentationState(state_path, state)) {
    Error persist = Wrap("persist IIS instrumentation state", err);
    if (!req.enabled) return persist;
    Result<IISScriptResult> undo =
        RunIISConfigurationScript(ctx, deps, "disable", req.target_name, {}, rec.previous, false);
    return Join({persist, WrapRollbackError("restore IIS environment after state-write failure",
                                            undo.ok() ? Error() : undo.error())});
  }

  // The configuration was committed but the recycle failed.
  if (!run->restart_error.empty()) {
    if (req.enabled) {
      // The rollback run recycles, so the pool does not keep running with half-applied settings;
      // if it fails, both errors are returned and the state file keeps the enabled record written
      // above.
      Result<IISScriptResult> undo =
          RunIISConfigurationScript(ctx, deps, "disable", req.target_name, {}, rec.previous, true);
      if (!undo.ok()) {
        return Join({Error::New("IIS application-pool recycle failed after instrumentation: " +
                                run->restart_error),
                     Wrap("automatic IIS instrumentation rollback failed", undo.error())});
      }
      rec.enabled = false;
      rec.previous.clear();
      rec.managed.clear();
      rec.last_error =
          "instrumentation activation failed and was rolled back: " + run->restart_error;
      state.targets[key] = rec;
      Error write_err = WriteInstrumentationState(state_path, state);
      std::vector<Error> errs = {
          Error::New("IIS instrumentation activation failed and changes were rolled back: " +
                     run->restart_error),
          WrapRollbackError("persist rolled-back IIS instrumentation state", write_err)};
      if (!undo->restart_error.empty()) {
        errs.push_back(
            Error::New("recycle IIS application pool after rollback: " + undo->restart_error));
      }
      return Join(errs);
    }
    // After a disable the pool's configuration is already restored; the record keeps the old
    // managed list so that a later disable with a recycle is still run.
    rec.pending_restart = true;
    rec.managed = existing.managed;
    state.targets[key] = rec;
    (void)WriteInstrumentationState(state_path, state);  // the error below says what matters
    return Error::New(
        "IIS environment was restored but the application pool could not be "
        "recycled: " +
        run->restart_error);
  }

  InstrumentationResult r = BaseResult(req);
  r.restarted = run->restarted;
  // rollback tells the caller there are recorded values a later disable can restore.
  r.rollback = req.enabled && !rec.previous.empty();
  if (req.enabled) {
    r.state = run->restarted ? "active" : "pending";
    r.message = run->restarted
                    ? "OpenTelemetry settings applied and the application pool recycled"
                    : "OpenTelemetry settings applied; recycle the application pool to activate "
                      "tracing";
  } else if (rec.pending_restart) {
    r.state = "pending";
    r.message =
        "OpenTelemetry settings removed; recycle the application pool to unload the managed "
        "profiler";
  } else {
    r.state = "none";
    r.message =
        "OpenTelemetry settings removed and the original application-pool environment "
        "restored";
  }
  return r;
}

}  // namespace tavrune::apm
