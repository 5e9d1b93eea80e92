// A stand-in for powershell.exe in the IIS instrumentation tests. It checks
// its arguments, decodes the encoded command, checks that the script is the
// agent's fixed script with only the payload filled in, and then does what
// the script would do to application pools kept in a JSON file (named by
// TAVRUNE_FAKE_IIS_STATE):
//
//   {"pools": {"Orders": {"state": "Started", "vars": {"NAME": "value"}}},
//    "restart_errors": ["..."],   // consumed one per run that asks to recycle
//    "warnings": ["WARNING: ..."], // printed before the result line
//    "runs": [payload, ...],       // every decoded payload, appended
//    "recycles": {"Orders": 1}}
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apm/iis_instrumentation.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using tavrune::EqualFoldAscii;

// Writes the text with a CRLF ending to stdout rather than stderr and returns the code; codes 90
// to 96 and 99 mark failures of the fake itself, while 1 stands for an error the script itself
// reports.
int Fail(int code, const std::string& text) {
  std::fputs((text + "\r\n").c_str(), stdout);
  return code;
}

// Bytes pair up little-endian into UTF-16 code units, so 0x41 0x00 gives u'A'; a trailing odd byte
// is dropped because the loop needs i + 1 in range.
std::string DecodeUtf16Le(const std::string& bytes) {
  std::u16string wide;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return tavrune::Utf16ToUtf8(wide);
}

// The key of `obj` equal to `name` without regard to case; empty when none.
std::string FindKey(const json& obj, const std::string& name) {
  // Returns the first match in the object's key order, so of two keys differing only in case the
  // one that sorts first wins.
  for (const auto& [k, v] : obj.items()) {
    if (EqualFoldAscii(k, name)) return k;
  }
  return "";
}

int Run(int argc, char** argv) {
  const std::vector<std::string> want = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                         "Bypass", "-EncodedCommand"};
  // Seven counts the program name, the five fixed switches and the encoded command.
  if (argc != 7) return Fail(90, "fake powershell: expected 6 arguments");
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] != argv[i + 1])
      return Fail(90, "fake powershell: unexpected argument " + std::string(argv[i + 1]));
  }
  auto raw = tavrune::apm::Base64Decode(argv[6]);
  if (!raw.ok()) return Fail(91, "fake powershell: command is not base64");
  const std::string script = DecodeUtf16Le(*raw);
  // A script that still holds the placeholder was never given its payload.
  if (script.find(tavrune::apm::kIISPayloadPlaceholder) != std::string::npos) {
    return Fail(92, "fake powershell: the payload placeholder is still there");
  }
  const std::string opener = "FromBase64String('";
  size_t at = script.find(opener);
  if (at == std::string::npos) return Fail(93, "fake powershell: no payload");
  at += opener.size();
  size_t end = script.find('\'', at);
  const std::string payload_b64 = script.substr(at, end - at);
  // Putting the placeholder back where the payload sat must reproduce the fixed script byte for
  // byte, so any other change to the script ends with code 94.
  std::string rebuilt = script;
  rebuilt.replace(at, end - at, tavrune::apm::kIISPayloadPlaceholder);
  if (rebuilt != tavrune::apm::IISConfigurationScript()) {
    return Fail(94, "fake powershell: the script is not the fixed script");
  }
  auto payload_text = tavrune::apm::Base64Decode(payload_b64);
  if (!payload_text.ok()) return Fail(95, "fake powershell: payload is not base64");
  json payload = json::parse(*payload_text);

  const std::string state_path = tavrune::platform::GetEnv("TAVRUNE_FAKE_IIS_STATE").value_or("");
  auto state_text = tavrune::platform::ReadWholeFile(state_path);
  if (!state_text.ok()) return Fail(96, "fake powershell: no state file");
  // std::map-backed: references to values stay valid while keys are added.
  json state = json::parse(*state_text);
  // The payload is recorded before any check on the pool or mode, and those failure paths save
  // too, so every run that gets this far shows up in runs.
  state["runs"].push_back(payload);
  auto save = [&] { (void)tavrune::platform::WriteFileInPlace(state_path, state.dump(2), 0600); };

  const std::string target = payload["target"].get<std::string>();
  json& pools = state["pools"];
  const std::string pool_key = FindKey(pools, target);
  if (pool_key.empty()) {
    save();
    return Fail(1, "IIS application pool '" + target + "' was not found");
  }
  // A pool without vars gets an empty object so that enable can add names to it.
  json& vars = pools[pool_key]["vars"];
  if (vars.is_null()) vars = json::object();
  // Maps each managed name to its value before enable, or to null when it was absent; disable
  // receives this map back as the payload's previous.
  json previous = json::object();
  const std::string mode = payload["mode"].get<std::string>();
  if (mode == "enable") {
    const json managed = payload.value("managed", json::object());
    for (const auto& [name, value] : managed.items()) {
      std::string key = FindKey(vars, name);
      if (key.empty()) {
        previous[name] = nullptr;
        vars[name] = value;
      } else {
        previous[name] = vars[key];
        vars[key] = value;
      }
    }
  } else if (mode == "disable") {
    const json restore = payload.value("previous", json::object());
    for (const auto& [name, value] : restore.items()) {
      std::string key = FindKey(vars, name);
      // A null value means the name was absent before enable, so it is erased; otherwise it is
      // written back under the pool's existing spelling of the name.
      if (value.is_null()) {
        if (!key.empty()) vars.erase(key);
      } else {
        vars[key.empty() ? name : key] = value;
      }
    }
  } else {
    save();
    return Fail(1, "Unsupported IIS instrumentation mode '" + mode + "'");
  }

  bool restarted = false;
  std::string restart_error;
  // A queued restart error is used first and reported instead of a recycle; otherwise only a pool
  // whose state is Started, the default when unset, is counted, so a stopped pool gives neither a
  // recycle nor an error.
  if (payload["restart"] == true) {
    json& errors = state["restart_errors"];
    if (errors.is_array() && !errors.empty()) {
      restart_error = errors[0].get<std::string>();
      errors.erase(errors.begin());
    } else if (pools[pool_key].value("state", "Started") == "Started") {
      json& recycles = state["recycles"];
      if (!recycles.is_object()) recycles = json::object();
      // A pool not yet in recycles starts from 0, so its first recycle records 1.
      recycles[pool_key] = recycles.value(pool_key, 0) + 1;
      restarted = true;
    }
  }
  save();
  // Warnings come before the marker line, so the reader of the output has to find the result among
  // other lines.
  const json warnings = state.value("warnings", json::array());
  for (const auto& w : warnings) {
    std::fputs((w.get<std::string>() + "\r\n").c_str(), stdout);
  }
  // An ordered object keeps previous, restarted and restart_error in this order on the result
  // line.
  ordered_json result = ordered_json::object();
  result["previous"] = previous;
  result["restarted"] = restarted;
  result["restart_error"] = restart_error;
  std::fputs((std::string(tavrune::apm::kIISResultMarker) + result.dump() + "\r\n").c_str(),
             stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Parsing and get throw on malformed JSON or wrong types; the catch turns any such throw into
    // code 99 with its message.
    return Run(argc, argv);
  } catch (const std::exception& e) {
    return Fail(99, std::string("fake powershell: ") + e.what());
  }
}
