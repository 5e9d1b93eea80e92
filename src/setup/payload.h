// The payload archive that a setup package carries inside its own image: a
// zip holding the agent, the dashboard, the setup program built without a
// payload (the installed uninstaller) and, in the package with APM, the APM
// bundle under "apm/". Reading it into memory, checking it against the
// package's flavour, and refusing configurations the core package cannot
// serve.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tavrune::setup {

// One archive entry after reading: the name with "\" turned into "/" (case
// and blanks as in the archive), its bytes, and 0755 for ".exe" (any case)
// else 0644.
struct PayloadFile {
  std::string Name;
  std::string Data;
  uint32_t Mode = 0644;
};

// Largest entry accepted, uncompressed (256 MiB).
inline constexpr uint64_t kMaxPayloadEntryBytes = 268435456;
// Largest whole payload accepted, uncompressed (1 GiB), the most entries and
// the longest entry name.
inline constexpr uint64_t kMaxPayloadTotalBytes = 1073741824;
inline constexpr uint64_t kMaxPayloadEntries = 100000;
inline constexpr size_t kMaxPayloadNameBytes = 4096;

// The flavour fixed when a package is built: "core" (trimmed) is the
// server-monitoring package; any other value the package with APM.
bool PayloadIncludesAPM(std::string_view installer_flavor);

// Reads every file entry of the zip in `archive` in archive order (folders
// skipped). The directory is checked before anything is decompressed: more
// than kMaxPayloadEntries entries or a name longer than kMaxPayloadNameBytes
// fail with "open embedded installer payload: ...", an entry declared larger
// than kMaxPayloadEntryBytes with "embedded installer payload %q is too
// large", declared sizes above kMaxPayloadTotalBytes together with
// "embedded installer payload exceeds %d bytes in total". A damaged entry
// fails with "read embedded installer payload %q: ...".
Result<std::vector<PayloadFile>> ReadPayloadArchive(std::string_view archive);

// The comparison key of an entry name, and the name it is staged under:
// "/" separated, cleaned, lower case, relative and inside the installation
// folder, and a name Windows can store as a plain file (no <>:"|?*, control
// characters, trailing dot or blank, or device name such as CON or COM1 in
// any element). A name with white space around it is refused.
Result<std::string> CanonicalPayloadName(std::string_view name);

// The key of a bundle manifest path, relative to the "apm" folder.
Result<std::string> CanonicalManifestFileName(std::string_view path);

// The checks of the payload for one flavour; the first failure wins.
Error ValidateEmbeddedPayloadsForFlavor(const std::vector<PayloadFile>& files, bool includes_apm);

// Reads and checks `archive` for the package's flavour. `archive` nothing
// means the program was built without its payload.
Result<std::vector<PayloadFile>> VerifiedInstallerPayloads(
    const std::optional<std::string_view>& archive, std::string_view installer_flavor);

// In the core package: refuses instrumented applications (plain error) and
// an enabled APM section whose profile is not "infrastructure" (exit code
// 1639). The package with APM accepts everything.
Error RequireFlavorSupportsConfig(std::string_view installer_flavor, int instrumented_count,
                                  const config::Config& cfg);

}  // namespace tavrune::setup
