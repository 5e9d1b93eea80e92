/*
 * Reads the setup program's embedded payload, a zip archive held in memory, and checks it before
 * anything is staged. Archive feeds minizip from a MemoryStream through callback functions;
 * ReadPayloadArchive walks the central directory twice, first bounding entry count, name lengths
 * and declared sizes, then decompressing each file entry into a PayloadFile.
 * ValidateEmbeddedPayloadsForFlavor maps every name through CanonicalPayloadName, requires the
 * server files, and for the APM flavor also requires the APM files and checks the decoded bundle
 * manifest's components, sizes and SHA-256 digests against the payload. VerifiedInstallerPayloads
 * runs these steps in that order.
 */
#include "setup/payload.h"

#include <unzip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>

#include "base/strings.h"
#include "base/winpath.h"
#include "digest/digest.h"
#include "model/json_helpers.h"
#include "setup/options.h"

namespace tavrune::setup {
namespace {

// --- zip reading from memory ---------------------------------------------

struct MemoryStream {
  // A view of the archive bytes; they must outlive the Archive that reads them.
  std::string_view data;
  // Read position, from 0 up to data.size(); MemSeek refuses anything beyond.
  uint64_t pos = 0;
};

// minizip passes this opaque pointer, the MemoryStream, as the stream to every later callback.
voidpf ZCALLBACK MemOpen(voidpf opaque, const void*, int) {
  return opaque;
}

// Copies as much of the request as remains and advances; at or past the end it returns 0, which
// minizip takes as the end of data.
uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<MemoryStream*>(stream);
  if (s->pos >= s->data.size()) return 0;
  uint64_t n = std::min<uint64_t>(size, s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, static_cast<size_t>(n));
  s->pos += n;
  return static_cast<uLong>(n);
}

uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) {
  return 0;  // read-only
}

ZPOS64_T ZCALLBACK MemTell(voidpf, voidpf stream) {
  return static_cast<ZPOS64_T>(static_cast<MemoryStream*>(stream)->pos);
}

// The offset is added to the base chosen by origin; a target past the end or an unknown origin
// returns -1 and leaves the position alone, while the exact end is allowed.
long ZCALLBACK MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemoryStream*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = s->pos;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = s->data.size();
      break;
    default:
      return -1;
  }
  uint64_t target = base + static_cast<uint64_t>(offset);
  if (target > s->data.size()) return -1;
  s->pos = target;
  return 0;
}

int ZCALLBACK MemClose(voidpf, voidpf) {
  return 0;
}

// Always reports no stream error.
int ZCALLBACK MemError(voidpf, voidpf) {
  return 0;
}

// Turns minizip and zlib result codes into messages; an unlisted code appears by its number.
std::string UnzipText(int code) {
  switch (code) {
    case UNZ_CRCERROR:
      return "zip: checksum error";
    case UNZ_BADZIPFILE:
      return "zip: not a valid zip file";
    case Z_DATA_ERROR:
      return "zip: damaged compressed data";
    case UNZ_ERRNO:
      return "zip: read error";
    case UNZ_PARAMERROR:
      return "zip: bad parameter";
    case UNZ_INTERNALERROR:
      return "zip: internal error";
    default:
      return "zip: error " + std::to_string(code);
  }
}

// Owns one open minizip handle over the bytes; get() is null when they do not open as a zip.
// Copying is deleted because funcs_.opaque points at this object's own stream_, which a copy would
// go on pointing at.
class Archive {
 public:
  explicit Archive(std::string_view data) {
    stream_.data = data;
    funcs_.zopen64_file = MemOpen;
    funcs_.zread_file = MemRead;
    funcs_.zwrite_file = MemWrite;
    funcs_.ztell64_file = MemTell;
    funcs_.zseek64_file = MemSeek;
    funcs_.zclose_file = MemClose;
    funcs_.zerror_file = MemError;
    funcs_.opaque = &stream_;
    // The name is not used by MemOpen; every read goes to stream_.
    zip_ = unzOpen2_64("payload", &funcs_);
  }
  ~Archive() {
    if (zip_ != nullptr) unzClose(zip_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  unzFile get() const { return zip_; }

 private:
  MemoryStream stream_;
  zlib_filefunc64_def funcs_{};
  unzFile zip_ = nullptr;
};

std::string Slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Either marking makes the entry a folder; entries from other hosts are caught only by the
// trailing "/" checked in IsFileEntry.
bool IsFolderEntry(const unz_file_info64& info) {
  if (info.external_fa & 0x10) return true;  // MS-DOS folder attribute
  if ((info.version >> 8) == 3) {            // made on Unix: the mode is in the high bits
    uint32_t mode = static_cast<uint32_t>(info.external_fa >> 16);
    return (mode & 0170000) == 0040000;
  }
  return false;
}

// The current entry's bytes: at most one byte more than the limit is read.
Result<std::string> ReadPayloadEntry(unzFile zip) {
  int rc = unzOpenCurrentFile(zip);
  if (rc != UNZ_OK) return Error::New(UnzipText(rc));
  std::string out;
  std::array<char, 64 * 1024> buf{};
  Error err;
  // Reads in 64 KiB pieces until minizip reports the end (0) or an error (below 0), stopping once
  // the collected bytes pass kMaxPayloadEntryBytes.
  while (true) {
    int n = unzReadCurrentFile(zip, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      err = Error::New(UnzipText(n));
      break;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    if (out.size() > kMaxPayloadEntryBytes) {
      err = Error::New("entry exceeds " + std::to_string(kMaxPayloadEntryBytes) + " bytes");
      break;
    }
  }
  int closed = unzCloseCurrentFile(zip);  // reports a wrong CRC-32 after a full read
  // The entry is closed even after a failure so the walk can move on; a read or size error is
  // reported ahead of a close error.
  if (!err.ok()) return err;
  if (closed != UNZ_OK) return Error::New(UnzipText(closed));
  return out;
}

// The current entry's directory record and its name with "\" turned into "/".
// A name longer than kMaxPayloadNameBytes is refused before it is copied.
Result<std::pair<unz_file_info64, std::string>> CurrentEntry(unzFile zip, uint64_t index) {
  unz_file_info64 info{};
  std::array<char, kMaxPayloadNameBytes> name_buf{};
  // name_buf holds at most kMaxPayloadNameBytes; minizip fills it only that far but reports the
  // full length in size_filename, which is how a longer name is caught.
  int rc = unzGetCurrentFileInfo64(zip, &info, name_buf.data(), static_cast<uLong>(name_buf.size()),
                                   nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) return Error::New(UnzipText(rc));
  if (info.size_filename > name_buf.size()) {
    // index is zero-based, so the message counts entries from 1.
    return Error::New("entry " + std::to_string(index + 1) + " has a name of " +
                      std::to_string(info.size_filename) + " bytes, longer than the " +
                      std::to_string(kMaxPayloadNameBytes) + " allowed");
  }
  // The name is taken by its reported length, not up to a terminating NUL.
  return std::make_pair(info, Slashes(std::string_view(name_buf.data(), info.size_filename)));
}

// Folder entries, marked by a trailing "/" after backslashes are turned or by their attributes,
// are skipped by both passes.
bool IsFileEntry(const unz_file_info64& info, const std::string& name) {
  return !EndsWith(name, "/") && !IsFolderEntry(info);
}

// --- names ---------------------------------------------------------------

bool IsReservedDeviceName(std::string_view element) {
  // Only the part before the first dot counts, upper-cased and without trailing blanks, so
  // "nul.txt" and "Com1 .log" are device names.
  std::string stem = ToUpperAscii(element.substr(0, element.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const std::array<const char*, 6> kPlain = {"CON", "PRN",    "AUX",
                                                    "NUL", "CONIN$", "CONOUT$"};
  for (const char* n : kPlain) {
    if (stem == n) return true;
  }
  // COM and LPT followed by exactly one digit, 0 through 9, are reserved.
  if (stem.size() == 4 && (StartsWith(stem, "COM") || StartsWith(stem, "LPT")) && stem[3] >= '0' &&
      stem[3] <= '9') {
    return true;
  }
  return false;
}

// Refuses control characters, the characters Windows forbids in names, a trailing dot or blank,
// and device names.
bool IsUnsafeElement(std::string_view element) {
  for (unsigned char c : element) {
    if (c < 0x20 || c == 0x7f) return true;
    if (std::strchr("<>:\"|?*", static_cast<char>(c)) != nullptr) return true;
  }
  if (!element.empty() && (element.back() == '.' || element.back() == ' ')) return true;
  return IsReservedDeviceName(element);
}

// --- manifest ------------------------------------------------------------

const nlohmann::json* FindKeyFold(const nlohmann::json& obj, std::string_view key) {
  // Keys match without regard to ASCII case; when several do, the last one met wins. A non-object
  // has no keys.
  if (!obj.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) found = &it.value();
  }
  return found;
}

// One line of the bundle manifest's file inventory; a missing size stays 0 and a missing digest
// stays empty.
struct ManifestFile {
  std::string path;
  int64_t size = 0;
  std::string sha256;
};

struct BundleManifest {
  std::vector<std::string> components;
  std::vector<ManifestFile> files;
};

Error TypeError(std::string_view what) {
  return Error::New("cannot decode " + std::string(what));
}

// A missing or null field reads as empty text; any other non-string is refused.
Result<std::string> TextField(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = FindKeyFold(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return TypeError(std::string(key) + ": not a string");
  return v->get<std::string>();
}

Result<BundleManifest> DecodeManifest(std::string_view text) {
  // Text that is not valid UTF-8 is refused by the parse.
  auto parsed = model::Parse(text, model::InvalidUtf8::kRefuse);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& root = *parsed;
  if (!root.is_object()) return TypeError("manifest: not an object");
  BundleManifest m;
  // Missing or null components and files lists are left empty; no other keys are read.
  if (const nlohmann::json* comps = FindKeyFold(root, "components"); comps && !comps->is_null()) {
    if (!comps->is_array()) return TypeError("components: not a list");
    for (const auto& c : *comps) {
      if (!c.is_object()) return TypeError("components: entry is not an object");
      auto name = TextField(c, "name");
      if (!name.ok()) return name.error();
      m.components.push_back(*name);
    }
  }
  if (const nlohmann::json* files = FindKeyFold(root, "files"); files && !files->is_null()) {
    if (!files->is_array()) return TypeError("files: not a list");
    for (const auto& f : *files) {
      if (!f.is_object()) return TypeError("files: entry is not an object");
      ManifestFile mf;
      auto path = TextField(f, "path");
      if (!path.ok()) return path.error();
      mf.path = *path;
      auto sha = TextField(f, "sha256");
      if (!sha.ok()) return sha.error();
      mf.sha256 = *sha;
      if (const nlohmann::json* size = FindKeyFold(f, "size"); size && !size->is_null()) {
        // Only a JSON integer is accepted; a number with a fraction is refused.
        if (!size->is_number_integer()) return TypeError("size: not an integer");
        mf.size = size->get<int64_t>();
      }
      m.files.push_back(std::move(mf));
    }
  }
  return m;
}

// The required names are lower case because they are looked up by canonical, lowered payload name.
const std::array<const char*, 2> kRequiredServerFiles = {"tavrune-agent.exe",
                                                         "tavrune-agent-app.exe"};

const std::array<const char*, 13> kRequiredAPMFiles = {
    "apm/bundle-manifest.json",
    "apm/gateway/tavrune-telemetry-gateway.exe",
    "apm/instrumentation/dotnet/net/opentelemetry.autoinstrumentation.startuphook.dll",
    "apm/instrumentation/dotnet/win-x64/opentelemetry.autoinstrumentation.native.dll",
    "apm/instrumentation/java/opentelemetry-javaagent.jar",
    "apm/instrumentation/node/bootstrap.js",
    "apm/instrumentation/node/node_modules/@opentelemetry/auto-instrumentations-node/package.json",
    "apm/instrumentation/python/wheelhouse/opentelemetry_distro-0.65b0-py3-none-any.whl",
    "apm/instrumentation/python/wheelhouse/"
    "opentelemetry_instrumentation_flask-0.65b0-py3-none-any.whl",
    "apm/instrumentation/python/wheelhouse/"
    "opentelemetry_instrumentation_requests-0.65b0-py3-none-any.whl",
    "apm/instrumentation/python/install-tavrunepythontracing.ps1",
    "apm/instrumentation/python/constraints.txt",
    "apm/instrumentation/python/readme.txt",
};

// Component names the manifest must list, compared after trimming and lowering.
const std::array<const char*, 5> kRequiredComponents = {
    "tavrune-telemetry-gateway", "opentelemetry-dotnet-auto", "opentelemetry-javaagent",
    "opentelemetry-node-auto", "opentelemetry-python-auto"};

}  // namespace

// Only a flavor that trims to exactly "core" leaves APM out; any other text, the empty one
// included, means the APM payload.
bool PayloadIncludesAPM(std::string_view installer_flavor) {
  return TrimSpace(installer_flavor) != "core";
}

Result<std::vector<PayloadFile>> ReadPayloadArchive(std::string_view archive) {
  Archive zip(archive);
  // A null handle means minizip could not read a zip directory from the bytes.
  if (zip.get() == nullptr) {
    return Wrap("open embedded installer payload", Error::New("zip: not a valid zip file"));
  }
  auto open_error = [](const Error& cause) {
    return Wrap("open embedded installer payload", cause);
  };

  // The directory first: nothing is decompressed unless the names, the
  // number of entries and the declared sizes are within bounds.
  uint64_t entries = 0;
  uint64_t declared_total = 0;
  int rc = unzGoToFirstFile(zip.get());
  for (; rc == UNZ_OK; rc = unzGoToNextFile(zip.get()), ++entries) {
    // Checked before each entry is read, so an archive of exactly kMaxPayloadEntries entries
    // passes and one more is refused; folder entries count toward this limit but not toward the
    // sizes.
    if (entries == kMaxPayloadEntries) {
      return open_error(Error::New("the archive has more than " +
                                   std::to_string(kMaxPayloadEntries) + " entries"));
    }
    auto entry = CurrentEntry(zip.get(), entries);
    if (!entry.ok()) return open_error(entry.error());
    const auto& [info, name] = *entry;
    if (!IsFileEntry(info, name)) continue;
    // Unlike the directory and name failures, these size refusals are not wrapped in the open
    // message.
    const uint64_t size = info.uncompressed_size;
    if (size > kMaxPayloadEntryBytes) {
      return Error::New("embedded installer payload " + Quote(name) + " is too large");
    }
    declared_total += size;
    if (declared_total > kMaxPayloadTotalBytes) {
      return Error::New("embedded installer payload exceeds " +
                        std::to_string(kMaxPayloadTotalBytes) + " bytes in total");
    }
  }
  // The loop stops on any result other than UNZ_OK; only reaching the end of the list counts as
  // success.
  if (rc != UNZ_END_OF_LIST_OF_FILE) return open_error(Error::New(UnzipText(rc)));

  std::vector<PayloadFile> files;
  uint64_t total = 0;
  uint64_t index = 0;
  rc = unzGoToFirstFile(zip.get());
  for (; rc == UNZ_OK; rc = unzGoToNextFile(zip.get()), ++index) {
    auto entry = CurrentEntry(zip.get(), index);
    if (!entry.ok()) return open_error(entry.error());
    const auto& [info, name] = *entry;
    if (!IsFileEntry(info, name)) continue;
    // Names are not checked here; ValidateEmbeddedPayloadsForFlavor does that after the whole
    // archive is read.
    auto data = ReadPayloadEntry(zip.get());
    if (!data.ok()) {
      return Wrap("read embedded installer payload " + Quote(name), data.error());
    }
    // The reader stops at each declared size; this holds whatever it does.
    total += data->size();
    if (total > kMaxPayloadTotalBytes) {
      return Error::New("embedded installer payload exceeds " +
                        std::to_string(kMaxPayloadTotalBytes) + " bytes in total");
    }
    // Files ending in ".exe", in any case, get mode 0755 and all others 0644.
    uint32_t mode = EndsWith(ToLowerAscii(name), ".exe") ? 0755 : 0644;
    files.push_back(PayloadFile{name, std::move(data).value(), mode});
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) return open_error(Error::New(UnzipText(rc)));
  return files;
}

// Produces the lower-case, "/"-separated name that payload files are compared by; e.g.
// "APM\Gateway\X.exe" gives "apm/gateway/x.exe".
Result<std::string> CanonicalPayloadName(std::string_view name) {
  std::string slashed = Slashes(name);
  if (TrimSpace(slashed).empty()) return Error::New("installer payload name is empty");
  // Staged under this name as it is: blanks around it would make a file
  // other than the one the checks found.
  if (TrimSpace(slashed).size() != slashed.size()) {
    return Error::New("installer payload " + Quote(slashed) + " begins or ends with white space");
  }
  // A leading "/" or a path winpath::IsAbs reports as absolute is refused before cleaning.
  if (slashed[0] == '/' || winpath::IsAbs(slashed)) {
    return Error::New("installer payload " + Quote(slashed) + " uses an absolute path");
  }
  // Cleaning folds "." and ".." elements, so "a/../../b" becomes "../b" and "a/.." becomes ".",
  // both refused; slashes are turned again so the result uses "/" whichever separator Clean
  // writes.
  std::string cleaned = Slashes(winpath::Clean(slashed));
  if (cleaned == "." || cleaned == ".." || StartsWith(cleaned, "../")) {
    return Error::New("installer payload " + Quote(slashed) +
                      " escapes the installation directory");
  }
  // Each element is checked after cleaning, so a device name or forbidden character anywhere in
  // the path refuses it.
  for (const std::string& element : Split(cleaned, '/')) {
    if (IsUnsafeElement(element)) {
      return Error::New("installer payload " + Quote(slashed) +
                        " uses a name that is not a plain Windows file name");
    }
  }
  // Lowered so that names differing only in case map to the same key.
  return ToLowerAscii(cleaned);
}

// Manifest paths are relative to the apm/ folder, so the manifest itself and paths already
// starting with "apm/" are refused; e.g. "gateway/tavrune-telemetry-gateway.exe" is later looked
// up as "apm/gateway/tavrune-telemetry-gateway.exe".
Result<std::string> CanonicalManifestFileName(std::string_view path) {
  auto name = CanonicalPayloadName(path);
  if (!name.ok()) {
    return Wrap("invalid APM bundle manifest path " + Quote(path), name.error());
  }
  if (*name == "bundle-manifest.json" || StartsWith(*name, "apm/")) {
    return Error::New("invalid APM bundle manifest path " + Quote(path));
  }
  return name;
}

Error ValidateEmbeddedPayloadsForFlavor(const std::vector<PayloadFile>& files, bool includes_apm) {
  std::map<std::string, const PayloadFile*> index;
  std::vector<std::string> order;
  // index maps canonical names to their files and order keeps archive order, so the first
  // offending file reported follows the archive.
  for (const PayloadFile& f : files) {
    auto key = CanonicalPayloadName(f.Name);
    if (!key.ok()) return key.error();
    // Empty files are refused outside apm/; an empty APM file is left to the required-file and
    // manifest checks.
    if (f.Data.empty() && !StartsWith(*key, "apm/")) {
      return Error::New("installer payload " + Quote(f.Name) + " is empty");
    }
    // Duplicates are found by canonical name, so "A.exe" and "a.EXE", or "x\y" and "x/y", collide.
    if (index.count(*key) != 0) {
      return Error::New("installer payload " + Quote(f.Name) + " is duplicated");
    }
    index[*key] = &f;
    order.push_back(*key);
  }
  // A required file counts only when it exists and is not empty.
  auto present = [&](const std::string& key) {
    auto it = index.find(key);
    return it != index.end() && !it->second->Data.empty();
  };

  // The core flavor needs only the server files and refuses any apm/ file.
  if (!includes_apm) {
    for (const char* req : kRequiredServerFiles) {
      if (!present(req)) {
        return Error::New("installer server payload is incomplete: required file " + Quote(req) +
                          " is missing");
      }
    }
    for (const std::string& key : order) {
      if (StartsWith(key, "apm/")) {
        return Error::New("server-monitoring installer payload unexpectedly contains APM file " +
                          Quote(key));
      }
    }
    return Error();
  }

  std::vector<const char*> required(kRequiredServerFiles.begin(), kRequiredServerFiles.end());
  required.insert(required.end(), kRequiredAPMFiles.begin(), kRequiredAPMFiles.end());
  for (const char* req : required) {
    if (!present(req)) {
      return Error::New("installer APM/server payload is incomplete: required file " + Quote(req) +
                        " is missing");
    }
  }
  // The lookup cannot add an entry: the manifest is among the required files checked above.
  auto manifest = DecodeManifest(index["apm/bundle-manifest.json"]->Data);
  if (!manifest.ok()) return Wrap("parse embedded APM bundle manifest", manifest.error());

  std::set<std::string> components;
  // Names are trimmed and lowered before the duplicate check, so "Foo" and " foo" are duplicates;
  // components beyond the required ones are allowed.
  for (const std::string& written : manifest->components) {
    std::string name = ToLowerAscii(TrimSpace(written));
    if (name.empty())
      return Error::New("installer APM bundle manifest contains an unnamed component");
    if (!components.insert(name).second) {
      return Error::New("installer APM bundle manifest duplicates component " + Quote(written));
    }
  }
  for (const char* req : kRequiredComponents) {
    if (components.count(req) == 0) {
      return Error::New("installer APM bundle is incomplete: component " + Quote(req) +
                        " is missing");
    }
  }
  if (manifest->files.empty()) {
    return Error::New("installer APM bundle manifest has no file inventory");
  }
  std::set<std::string> listed;
  // Each inventory line must name a payload file under apm/ exactly once, with the same byte count
  // and a 64-character SHA-256 matched without regard to case; a missing size is 0, so it fits
  // only an empty file.
  for (const ManifestFile& mf : manifest->files) {
    auto rel = CanonicalManifestFileName(mf.path);
    if (!rel.ok()) return rel.error();
    std::string key = "apm/" + *rel;
    if (!listed.insert(key).second) {
      return Error::New("installer APM bundle manifest duplicates file " + Quote(mf.path));
    }
    auto it = index.find(key);
    if (it == index.end()) {
      return Error::New("installer APM bundle manifest file " + Quote(mf.path) + " is missing");
    }
    const std::string& data = it->second->Data;
    // A negative size is refused before the comparison with the unsigned data size.
    if (mf.size < 0 || static_cast<uint64_t>(mf.size) != data.size()) {
      return Error::New("installer APM bundle manifest file " + Quote(mf.path) + " has size " +
                        std::to_string(data.size()) + ", expected " + std::to_string(mf.size));
    }
    std::string want(TrimSpace(mf.sha256));
    if (want.size() != 64 || !EqualFoldAscii(digest::Sha256Hex(data), want)) {
      return Error::New("installer APM bundle manifest file " + Quote(mf.path) +
                        " failed SHA-256 verification");
    }
  }
  // Every apm/ payload other than the manifest must appear in the inventory; files outside apm/
  // need not.
  for (const std::string& key : order) {
    if (StartsWith(key, "apm/") && key != "apm/bundle-manifest.json" && listed.count(key) == 0) {
      return Error::New("installer APM payload " + Quote(key) +
                        " is not listed in the bundle manifest");
    }
  }
  return Error();
}

Result<std::vector<PayloadFile>> VerifiedInstallerPayloads(
    const std::optional<std::string_view>& archive, std::string_view installer_flavor) {
  // No archive at all is refused before any reading.
  if (!archive) {
    return Error::New(
        "the installer payload is missing: this setup program was built without it; build the "
        "setup executable with its embedded payload");
  }
  auto files = ReadPayloadArchive(*archive);
  if (!files.ok()) return files.error();
  if (Error err = ValidateEmbeddedPayloadsForFlavor(*files, PayloadIncludesAPM(installer_flavor));
      !err.ok()) {
    return err;
  }
  // The files keep archive order and their names as read, with backslashes turned into slashes;
  // the canonical names serve only the checks.
  return files;
}

// An APM flavor supports any configuration. For the core flavor, instrumented applications are
// refused first, then an enabled APM whose profile, trimmed and lowered, is not "infrastructure",
// an empty profile included. Only the profile refusal carries kExitBadCommandLine; the
// instrumented one maps to kExitInstallFailure through ExitCodeFor.
Error RequireFlavorSupportsConfig(std::string_view installer_flavor, int instrumented_count,
                                  const config::Config& cfg) {
  if (PayloadIncludesAPM(installer_flavor)) return Error();
  if (instrumented_count > 0) {
    return Error::New("this server has " + std::to_string(instrumented_count) +
                      " application(s) instrumented by Tavrune APM; uninstrument them in APM, or "
                      "install the Tavrune Agent package with APM instead of the "
                      "server-monitoring package");
  }
  std::string profile = ToLowerAscii(TrimSpace(cfg.apm.profile));
  if (cfg.apm.enabled && profile != "infrastructure") {
    return WithExitCode(
        Error::New("the " + Quote(profile) +
                   " monitoring profile needs APM, which this server-monitoring package does not "
                   "include; install the Tavrune Agent package with APM, or choose the "
                   "infrastructure profile"),
        kExitBadCommandLine);
  }
  return Error();
}

}  // namespace tavrune::setup
