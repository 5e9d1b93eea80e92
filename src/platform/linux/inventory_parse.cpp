/*
 * Parses /proc/cpuinfo and the dpkg status file. Both are handled as blocks of colon-separated
 * lines: each parser gathers the fields of one block and closes it through a `finish` lambda when
 * a new block starts and once more after the last line. KeyValue splits each line at its first
 * colon.
 */
#include "platform/linux/inventory_parse.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"

namespace tavrune::platform::proc {
namespace {

// Splits "key : value" (cpuinfo) or "Key: value" (dpkg); false without a colon.
bool KeyValue(std::string_view line, std::string_view* key, std::string_view* value) {
  // Splits at the first colon only, so a value that itself holds colons stays whole.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  *key = TrimSpace(line.substr(0, colon));
  *value = TrimSpace(line.substr(colon + 1));
  return true;
}

}  // namespace

// Each "processor" line opens a new record. Distinct (physical id, core id) pairs give the core
// count. A block without a core id adds no pair, so a file without core ids reports 0 cores.
CpuInfo ParseCpuInfo(std::string_view text) {
  CpuInfo info;
  std::set<std::pair<std::string, std::string>> cores;
  bool in_block = false;
  std::string physical_id, core_id;
  // Called before each new block and after the loop, so the last block's pair is counted too.
  auto finish = [&] {
    if (in_block && !core_id.empty()) cores.emplace(physical_id, core_id);
    physical_id.clear();
    core_id.clear();
  };
  for (const std::string& line : Split(text, '\n')) {
    std::string_view key, value;
    if (!KeyValue(line, &key, &value)) continue;
    if (key == "processor") {
      finish();
      in_block = true;
      info.records.emplace_back();
      continue;
    }
    // Lines before the first "processor" line are ignored, since there is no record for them yet.
    if (!in_block) continue;
    if (key == "model name") {
      info.records.back().model_name = std::string(value);
    } else if (key == "model") {
      info.records.back().model = std::string(value);
    } else if (key == "physical id") {
      physical_id = std::string(value);
    } else if (key == "core id") {
      core_id = std::string(value);
    }
  }
  finish();
  info.cores = static_cast<int64_t>(cores.size());
  return info;
}

// Blocks are separated by blank lines. Only blocks that have a Package field and a Status ending
// in " installed" (for example "install ok installed") become entries, so removed packages that
// only keep config files are left out.
std::vector<ProgramEntry> ParseDpkgStatus(std::string_view text) {
  std::vector<ProgramEntry> out;
  std::map<std::string, std::string> fields;
  auto finish = [&] {
    auto status = fields.find("Status");
    auto name = fields.find("Package");
    if (status != fields.end() && name != fields.end() && EndsWith(status->second, " installed")) {
      ProgramEntry e;
      // The file is not bound to UTF-8 (old maintainer names in Latin-1).
      e.display_name = SanitizeUtf8(name->second);
      // operator[] yields an empty string for a field the block lacks.
      e.display_version = SanitizeUtf8(fields["Version"]);
      e.publisher = SanitizeUtf8(fields["Maintainer"]);
      e.architecture = SanitizeUtf8(fields["Architecture"]);
      e.source = "dpkg";
      out.push_back(std::move(e));
    }
    fields.clear();
  };
  for (const std::string& line : Split(text, '\n')) {
    if (TrimSpace(line).empty()) {
      finish();
      continue;
    }
    // Indented continuation lines are skipped, so only the first line of a multi-line field is
    // kept.
    if (line[0] == ' ' || line[0] == '\t') continue;  // continuation of a field
    std::string_view key, value;
    if (KeyValue(line, &key, &value)) fields[std::string(key)] = std::string(value);
  }
  // Closes the last block when the file does not end with a blank line.
  finish();
  return out;
}

}  // namespace tavrune::platform::proc
