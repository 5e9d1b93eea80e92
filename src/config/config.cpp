// Defaults, loading and saving of the configuration file.
#include "config/config.h"

#include <algorithm>
#include <filesystem>

#include "base/fspath.h"
#include "base/strings.h"
#include "config/internal.h"
#include "platform/fs.h"

#ifndef TAVRUNE_DEFAULT_CONTROLLER_URL
#define TAVRUNE_DEFAULT_CONTROLLER_URL ""
#endif

namespace tavrune::config {
namespace internal {

std::string JoinBesideFile(const std::string& file_path, const std::string& rel) {
  std::filesystem::path joined =
      (PathFromUtf8(file_path).parent_path() / PathFromUtf8(rel)).lexically_normal();
  // A cleaned path has no trailing separator, except a root.
  if (joined.has_relative_path() && !joined.has_filename()) joined = joined.parent_path();
  std::string out = PathToUtf8(joined);
  return out.empty() ? "." : out;
}

}  // namespace internal

namespace {

std::string PathOrDefault(const std::string& path) {
  return path.empty() ? std::string(kDefaultPath) : path;
}

bool IsAbsolutePath(const std::string& p) {
  return PathFromUtf8(p).is_absolute();
}

}  // namespace

std::string DefaultControllerURL() {
  std::string_view override_url = TAVRUNE_DEFAULT_CONTROLLER_URL;
  if (!TrimSpace(override_url).empty()) {
    auto normalized = NormalizeControllerURL(override_url);
    if (normalized.ok()) return *normalized;
  }
  return std::string(internal::kBuiltinControllerURL);
}

Config Default() {
  Config c;
  c.controller_url = DefaultControllerURL();
  return c;
}

namespace {

// The file over the defaults as it states it, before the rules: a missing
// file gives the defaults. `read` is set once the file's text was read.
Result<Config> Decode(const std::string& path, bool* read) {
  Config cfg = Default();
  // No more than a configuration may hold is read: a device such as
  // /dev/zero would never end, and a FIFO is refused before it blocks.
  uint64_t size = 0;
  auto content = platform::ReadRegularFile(path, internal::kMaxConfigBytes + 1, &size);
  if (!content.ok()) {
    if (IsKind(content.error(), ErrorKind::kNotExist)) return cfg;
    return content.error();
  }
  *read = true;
  const std::string& text = *content;
  if (size > internal::kMaxConfigBytes || text.size() > internal::kMaxConfigBytes) {
    return Wrap("parse config",
                Wrap(Quote(path), internal::ConfigTooLarge(std::max<uint64_t>(size, text.size()))));
  }
  if (!TrimSpace(text).empty() && !internal::HasTopLevelKey(text, "apm")) {
    // A file written before APM existed monitors everything.
    cfg.apm = APMConfig{true, std::string(kProfileCombined), "prod", "127.0.0.1"};
  }
  if (Error err = DecodeYaml(text, cfg)) return Wrap("parse config", Wrap(Quote(path), err));
  bool changed = false;
  std::string migrated = internal::MigrateLegacyControllerURL(
      cfg.controller_url, cfg.security.allow_insecure_transport, &changed);
  if (changed) cfg.controller_url = migrated;
  return cfg;
}

}  // namespace

Result<Config> LoadForEdit(const std::string& path_in) {
  bool read = false;
  Result<Config> cfg = Decode(PathOrDefault(path_in), &read);
  // A missing file gives the defaults as they are.
  if (!cfg.ok() || !read) return cfg;
  if (Error err = Validate(*cfg)) return err;
  return cfg;
}

Result<std::optional<std::string>> StatedProxyURL(const std::string& path_in) {
  bool read = false;
  Result<Config> cfg = Decode(PathOrDefault(path_in), &read);
  if (!cfg.ok()) {
    if (!read) return std::optional<std::string>();
    return cfg.error();
  }
  if (Error err = internal::CheckProxyURLSetting(cfg->proxy_url)) return err;
  return std::optional<std::string>(cfg->proxy_url);
}

Result<Config> Load(const std::string& path_in) {
  const std::string path = PathOrDefault(path_in);
  auto loaded = LoadForEdit(path);
  if (!loaded.ok()) return loaded;
  Config cfg = std::move(loaded).value();
  // A relative path lies beside the file, wherever the file was named from:
  // the result holds however the working folder changes later.
  for (std::string* p : {&cfg.data_dir, &cfg.security.controller_ca_file}) {
    if (!p->empty() && !IsAbsolutePath(*p)) {
      *p = platform::AbsolutePath(internal::JoinBesideFile(path, *p));
    }
  }
  return cfg;
}

Error Save(const std::string& path_in, const Config& cfg) {
  const std::string path = PathOrDefault(path_in);
  Config copy = cfg;
  if (Error err = Validate(copy)) return err;
  std::string dir = PathToUtf8(PathFromUtf8(path).parent_path());
  if (!dir.empty()) {
    if (Error err = platform::CreateDirectories(dir, 0755)) return err;
  }
  return platform::WriteFileInPlace(path, ToYaml(copy), 0600);
}

}  // namespace tavrune::config
