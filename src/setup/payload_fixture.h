// Payload archives for tests: zips written with minizip, and complete
// payloads of either flavour (an APM bundle with a matching manifest).
#pragma once

#include <zip.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "digest/digest.h"
#include "setup/payload.h"
#include "support/temp_dir.h"

namespace tavrune::setup::payload_fixture {

// One entry of a zip the tests write. `declared_size` and `crc` override
// what the entry's header says (stored raw), for damaged archives.
struct ZipEntry {
  std::string name;
  std::string data;
  // When this or `crc` is set, the entry is written stored and raw, and its header claims this
  // uncompressed size while holding only `data`.
  std::optional<uint64_t> declared_size;
  std::optional<uint32_t> crc;
};

// Builds the archive on disk in a temporary folder, because minizip writes to a path, and returns
// the file's bytes. Entries are deflated normally; an entry with either override is stored raw
// (method 0, level 0), so the sizes and CRC in its header can disagree with its bytes.
inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
  testing::TempDir dir;
  std::string path = dir.Join("t.zip");
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(zf, nullptr);
  for (const ZipEntry& e : entries) {
    zip_fileinfo info{};
    bool raw = e.declared_size || e.crc;
    int method = raw ? 0 : Z_DEFLATED;
    // The last three arguments are level, raw and zip64. Zip64 is always on.
    int rc = zipOpenNewFileInZip2_64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                     method, raw ? 0 : Z_DEFAULT_COMPRESSION, raw ? 1 : 0, 1);
    EXPECT_EQ(rc, ZIP_OK) << e.name;
    // An empty entry, such as the folder "apm/", gets no write call, so it closes with no bytes.
    if (!e.data.empty()) {
      EXPECT_EQ(zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size())),
                ZIP_OK);
    }
    if (raw) {
      // Without a `crc` override the real CRC of `data` is used, so overriding only the size
      // leaves a matching checksum.
      uint32_t crc = e.crc.value_or(static_cast<uint32_t>(crc32(
          0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
      EXPECT_EQ(zipCloseFileInZipRaw64(zf, e.declared_size.value_or(e.data.size()), crc), ZIP_OK);
    } else {
      EXPECT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    }
  }
  EXPECT_EQ(zipClose(zf, nullptr), ZIP_OK);
  return testing::ReadFile(path);
}

// Twelve paths, relative to "apm/"; APMFiles adds one file and one manifest row for each, in this
// order.
inline const std::vector<std::string> kAPMFiles = {
    "gateway/tavrune-telemetry-gateway.exe",
    "instrumentation/dotnet/net/OpenTelemetry.AutoInstrumentation.StartupHook.dll",
    "instrumentation/dotnet/win-x64/OpenTelemetry.AutoInstrumentation.Native.dll",
    "instrumentation/java/opentelemetry-javaagent.jar",
    "instrumentation/node/bootstrap.js",
    "instrumentation/node/node_modules/@opentelemetry/auto-instrumentations-node/package.json",
    "instrumentation/python/wheelhouse/opentelemetry_distro-0.65b0-py3-none-any.whl",
    "instrumentation/python/wheelhouse/opentelemetry_instrumentation_flask-0.65b0-py3-none-any.whl",
    "instrumentation/python/wheelhouse/"
    "opentelemetry_instrumentation_requests-0.65b0-py3-none-any.whl",
    "instrumentation/python/install-tavrunepythontracing.ps1",
    "instrumentation/python/constraints.txt",
    "instrumentation/python/readme.txt",
};

// In the tests, removing the first of these is reported as a missing required file of the core
// package.
inline std::vector<PayloadFile> CoreFiles() {
  return {{"tavrune-agent-app.exe", "MZapp", 0755},
          {"tavrune-agent.exe", "MZagent", 0755},
          {"TavruneAgentSetup.exe", "MZsetup", 0755}};
}

struct ManifestRow {
  std::string path;
  // Signed, so a case can write a negative size such as -1.
  int64_t size;
  std::string sha;
};

// Builds the manifest text by concatenation, with the keys spelled as shown and the strings passed
// through Quote.
inline std::string ManifestJson(const std::vector<std::string>& components,
                                const std::vector<ManifestRow>& rows) {
  std::string out = "{\"Components\": [";
  for (size_t i = 0; i < components.size(); ++i) {
    out += (i ? "," : "") + std::string("{\"NAME\": ") + Quote(components[i]) + "}";
  }
  out += "], \"files\": [";
  for (size_t i = 0; i < rows.size(); ++i) {
    out += (i ? "," : "") + std::string("{\"path\": ") + Quote(rows[i].path) +
           ", \"Size\": " + std::to_string(rows[i].size) + ", \"sha256\": " + Quote(rows[i].sha) +
           "}";
  }
  return out + "]}";
}

// Five component names; dropping the last one is what the missing-component case checks.
inline const std::vector<std::string> kComponents = {
    "tavrune-telemetry-gateway", "opentelemetry-dotnet-auto", "opentelemetry-javaagent",
    "opentelemetry-node-auto", "opentelemetry-python-auto"};

// A complete payload with APM whose manifest rows can be edited first.
inline std::vector<PayloadFile> APMFiles(
    const std::function<void(std::vector<std::string>&, std::vector<ManifestRow>&,
                             std::vector<PayloadFile>&)>& edit = nullptr) {
  // The layout is files[0..2] for the core files and files[3+i] for kAPMFiles[i], with the
  // manifest pushed last.
  std::vector<PayloadFile> files = CoreFiles();
  std::vector<ManifestRow> rows;
  for (const std::string& rel : kAPMFiles) {
    // The content depends on the path, so each file has its own size and hash.
    std::string data = "bytes of " + rel;
    files.push_back({"apm/" + rel, data, 0644});
    rows.push_back({rel, static_cast<int64_t>(data.size()), digest::Sha256Hex(data)});
  }
  std::vector<std::string> comps = kComponents;
  // The edit runs after the rows are built and before they are serialised, so it shapes both the
  // files and the manifest.
  if (edit) edit(comps, rows, files);
  files.push_back({"apm/bundle-manifest.json", ManifestJson(comps, rows), 0644});
  return files;
}

}  // namespace tavrune::setup::payload_fixture
