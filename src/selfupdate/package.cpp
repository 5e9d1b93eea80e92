/*
 * Downloads an update package into a newly made owner-only folder and proves it is the package the
 * manifest offers before handing it to the caller. PreparePackage normalizes the manifest, removes
 * this account's stale package folders, creates a folder under a random name and downloads into
 * it. It then opens the file as a HeldFile and runs the size check, the streamed SHA-256 check,
 * the signature check and the embedded-version check, in that order, all against that one handle.
 * The signature check first asks the platform whether the system trusts the file, then
 * CheckSignerChain compares the signer's subject, extended key usages and root thumbprint with a
 * SignerPolicy built from the build settings. A failure after the folder exists goes through
 * Discard, which closes the handle and then removes the folder.
 */
#include "selfupdate/package.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "base/fspath.h"
#include "base/strings.h"
#include "platform/code_trust.h"
#include "platform/object_security.h"
#include "platform/program_version.h"
#include "selfupdate/settings.h"

namespace tavrune::selfupdate {

namespace {

constexpr std::string_view kCodeSigningOID = "1.3.6.1.5.5.7.3.3";
// Each attempt draws a fresh 128-bit random suffix; after 100 name collisions CreatePackageFolder
// gives up with an error instead of looping.
constexpr int kPackageFolderAttempts = 100;

// Extended key usages that certificate parsers commonly know by name; a
// signing identity is one of the others.
constexpr std::array<std::string_view, 14> kKnownUsages = {
    "2.5.29.37.0",
    "1.3.6.1.5.5.7.3.1",
    "1.3.6.1.5.5.7.3.2",
    "1.3.6.1.5.5.7.3.3",
    "1.3.6.1.5.5.7.3.4",
    "1.3.6.1.5.5.7.3.5",
    "1.3.6.1.5.5.7.3.6",
    "1.3.6.1.5.5.7.3.7",
    "1.3.6.1.5.5.7.3.8",
    "1.3.6.1.5.5.7.3.9",
    "1.3.6.1.4.1.311.10.3.3",
    "2.16.840.1.113730.4.1",
    "1.3.6.1.4.1.311.2.1.22",
    "1.3.6.1.4.1.311.61.1.1",
};

// Deleters for std::unique_ptr, so each OpenSSL object is freed on every early return in
// CheckSignerChain, NameText and Sha256Held.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EkuFree {
  void operator()(EXTENDED_KEY_USAGE* e) const { EXTENDED_KEY_USAGE_free(e); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The first value of an attribute (the last one for the common name, as
// certificate parsers usually keep it), or "".
std::string NameEntry(X509_NAME* name, int nid, bool last) {
  // found stays -1 when the attribute is absent. With last set, the loop keeps walking past each
  // match so the final index wins; for example, CN entries at indexes 0 and 3 give 3.
  int found = -1;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    found = i;
    if (!last) break;
  }
  if (found < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, found));
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the converted buffer and returns its length, or a negative value
  // on failure; the buffer is freed once it has been copied into out.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0 || utf8 == nullptr) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Renders the whole subject as one RFC 2253 line for error messages. Clearing ASN1_STRFLGS_ESC_MSB
// keeps non-ASCII bytes as UTF-8 rather than escaping them. If the memory BIO cannot be made, the
// result is empty.
std::string NameText(X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string ObjectText(const ASN1_OBJECT* obj) {
  char buf[128];
  // The last argument 1 forces the dotted numeric form. OBJ_obj2txt returns the full length, so a
  // value that fills the 128-byte buffer would be truncated; it yields "" and then matches no
  // usage.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string OpenSSLText() {
  // Pops the oldest queued OpenSSL error on this thread; an empty queue gets a generic message
  // instead.
  unsigned long code = ERR_get_error();
  if (code == 0) return "invalid certificate";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string RandomSuffix() {
  unsigned char raw[16];
  // 16 random bytes become 32 hexadecimal characters. An empty result means RAND_bytes failed, and
  // CreatePackageFolder treats that as fatal.
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  return HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  // Joins through the filesystem path type, so the separator matches the platform.
  return PathToUtf8(PathFromUtf8(dir) / PathFromUtf8(name));
}

// The owner-only access of a package folder: the account itself (and, on
// Windows, the system account that Windows Installer runs as).
Result<platform::ProtectionPolicy> FolderPolicy() {
  // Fails when the process owner's SID cannot be read. The SDDL form and the POSIX modes express
  // the same owner-only access for the two platform families.
  Result<std::string> sid = platform::ProcessUserSID();
  if (!sid.ok()) return sid.error();
  platform::ProtectionPolicy p;
  p.sddl = "O:" + *sid + "D:P(A;OICI;FA;;;" + *sid + ")(A;OICI;FA;;;SY)";
  p.directory_mode = 0700;
  p.file_mode = 0600;
  return p;
}

// A new folder made with the owner-only access list from the start. A name
// that is taken (even one taken just now, by anyone) is never used: the next
// random name is tried.
Result<std::string> CreatePackageFolder(const PrepareOptions& options) {
  std::string root = options.temp_root;
  if (root.empty()) {
    Result<std::string> t = platform::TempDirectory();
    if (!t.ok()) return t.error();
    root = *t;
  }
  Result<platform::ProtectionPolicy> policy = FolderPolicy();
  if (!policy.ok()) return policy.error();
  // Creation must fail on an existing name rather than reuse it. Only ErrFileExists leads to
  // another try: a folder planted under the first name makes the second attempt use a new suffix,
  // while any other error ends the call.
  for (int attempt = 0; attempt < kPackageFolderAttempts; ++attempt) {
    std::string suffix = RandomSuffix();
    if (suffix.empty()) return Error::New("create package folder: no random numbers");
    std::string dir = JoinPath(root, std::string(kUpdateFolderPrefix) + suffix);
    // Runs after the name is chosen and before the folder is created, so a test can occupy the
    // name in between.
    if (options.before_folder_creation) options.before_folder_creation(dir);
    Error err = platform::CreateNewProtectedDirectory(dir, *policy);
    if (!err) return dir;
    if (!Is(err, platform::ErrFileExists())) return err;
  }
  return Error::New("create package folder: no free name in " + root);
}

}  // namespace

SignerPolicy DefaultSignerPolicy() {
  // Empty settings give empty lists, because SplitList drops empty items, and CheckSignerChain
  // refuses an empty policy outright.
  const BuildSettings s = Settings();
  SignerPolicy p;
  p.subject = {s.signer_cn, s.signer_o, s.signer_l, s.signer_st, s.signer_c};
  p.identity_oids = SplitList(s.identity_oids);
  p.root_thumbprints = SplitList(s.root_thumbprints);
  return p;
}

Error CheckSignerChain(const std::vector<std::string>& chain, const SignerPolicy& policy) {
  // Only chain[0] (the signer) and chain.back() (the root) are read; certificates in between play
  // no part here.
  if (chain.size() < 2) {
    return Error::New("signer chain has " + std::to_string(chain.size()) +
                      " certificates; a publisher and a root are required");
  }
  // An unconfigured policy fails before any parsing, so empty settings can never be matched by a
  // certificate whose fields are also empty.
  if (policy.identity_oids.empty() || policy.root_thumbprints.empty() ||
      policy.subject.organization.empty()) {
    return Error::New("no trusted publisher is configured");
  }
  const auto* der = reinterpret_cast<const unsigned char*>(chain[0].data());
  // d2i_X509 advances der past the parsed bytes; a null result means the signer bytes are not a
  // DER certificate.
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &der, static_cast<long>(chain[0].size())));
  if (!cert) {
    std::string why = OpenSSLText();
    return Error::WithCause("parse signer certificate: " + why, Error::New(why));
  }

  X509_NAME* subject = X509_get_subject_name(cert.get());
  SignerSubject got{NameEntry(subject, NID_commonName, true),
                    NameEntry(subject, NID_organizationName, false),
                    NameEntry(subject, NID_localityName, false),
                    NameEntry(subject, NID_stateOrProvinceName, false),
                    NameEntry(subject, NID_countryName, false)};
  const SignerSubject& want = policy.subject;
  // Every field must be equal exactly, empty ones included: a certificate without a locality
  // matches only a policy whose locality is also empty.
  if (got.common_name != want.common_name || got.organization != want.organization ||
      got.locality != want.locality || got.province != want.province ||
      got.country != want.country) {
    return Error::New("package is signed by " + Quote(NameText(subject)) +
                      ", not the Tavrune publisher");
  }

  // A certificate without the extension leaves usages empty, which then fails the code-signing
  // check.
  std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> eku(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr)));
  std::vector<std::string> usages;
  if (eku) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
      usages.push_back(ObjectText(sk_ASN1_OBJECT_value(eku.get(), i)));
    }
  }
  bool code_signing = false;
  bool identity = false;
  // Code signing must appear, and the identity must be an OID outside kKnownUsages that the policy
  // lists. A policy OID that is also in kKnownUsages is skipped by continue and can never count.
  for (const std::string& u : usages) {
    if (u == kCodeSigningOID) code_signing = true;
    bool known = false;
    for (std::string_view k : kKnownUsages) known = known || u == k;
    if (known) continue;
    for (const std::string& oid : policy.identity_oids) identity = identity || u == oid;
  }
  // Code signing is tested first, so a certificate missing both usages reports the code-signing
  // message.
  if (!code_signing) return Error::New("signer certificate is not issued for code signing");
  if (!identity)
    return Error::New("signer certificate does not carry the Tavrune signing identity");

  unsigned char sha1[SHA_DIGEST_LENGTH];
  // The thumbprint is SHA-1 over the root's DER, upper-cased. The comparison ignores case, so
  // policy entries may be lower-case, as the test's entries are.
  SHA1(reinterpret_cast<const unsigned char*>(chain.back().data()), chain.back().size(), sha1);
  std::string thumb =
      ToUpperAscii(HexEncode(std::string_view(reinterpret_cast<const char*>(sha1), sizeof sha1)));
  for (const std::string& t : policy.root_thumbprints) {
    if (EqualFoldAscii(t, thumb)) return {};
  }
  return Error::New("signer chain ends in untrusted root " + thumb);
}

Error VerifyPackageSignatureWithPolicy(const platform::HeldFile& file, const SignerPolicy& policy) {
  // The native handle is passed along with the path, so the trust decision concerns the held file.
  platform::FileTrust trust = platform::VerifyFileTrust(file.path(), file.native_handle());
  // System trust comes first; a file the platform rejects never reaches the publisher check. A
  // chain-building error gets the same "not trusted" wording as a policy mismatch.
  if (trust.not_trusted) return Wrap("Windows does not trust this installer", trust.not_trusted);
  if (trust.chain_error) return Wrap("installer publisher is not trusted", trust.chain_error);
  if (Error err = CheckSignerChain(trust.chain, policy)) {
    return Wrap("installer publisher is not trusted", err);
  }
  return {};
}

Error VerifyPackageSignature(const platform::HeldFile& file) {
  return VerifyPackageSignatureWithPolicy(file, DefaultSignerPolicy());
}

Result<std::string> ReadPackageVersion(const platform::HeldFile& file) {
  return platform::PackageFileVersion(file.path());
}

Result<std::string> Sha256Held(const platform::HeldFile& file) {
  // Reads through the held handle in 64 KiB blocks at increasing offsets until a zero-length read,
  // so the digest covers the same open file the other checks use; a read error ends the call with
  // that error.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error::New("sha256 " + file.path() + ": digest failed");
  }
  std::string buf(64 * 1024, '\0');
  uint64_t offset = 0;
  for (;;) {
    Result<size_t> n = file.ReadAt(offset, buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
    offset += *n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
    return Error::New("sha256 " + file.path() + ": digest failed");
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<std::string> Sha256File(const std::string& path) {
  Result<platform::HeldFile> file = platform::HeldFile::Open(path);
  if (!file.ok()) return file.error();
  return Sha256Held(*file);
}

void PreparedPackage::Discard() {
  (void)file_.Close();
  if (!folder_.empty()) (void)platform::RemoveTree(folder_);
  folder_.clear();
}

void RemoveStaleUpdateFolders(const std::string& temp_root, Time now) {
  // Works on a best-effort basis: a missing root, SID or listing returns silently, and each folder
  // is skipped on its own error.
  std::string root = temp_root;
  if (root.empty()) {
    Result<std::string> t = platform::TempDirectory();
    if (!t.ok()) return;
    root = *t;
  }
  Result<std::string> me = platform::ProcessUserSID();
  Result<std::vector<platform::DirEntry>> entries = platform::ListDirectory(root);
  if (!me.ok() || !entries.ok()) return;
  for (const platform::DirEntry& e : *entries) {
    if (!StartsWith(e.name, kUpdateFolderPrefix) || !e.info.is_directory) continue;
    // Folders changed within kStaleUpdateFolderAge of now stay. For example, with now set 48 hours
    // ahead, a folder made a moment ago counts as 48 hours old and is removed.
    if (now - e.info.modified <= kStaleUpdateFolderAge) continue;
    std::string dir = JoinPath(root, e.name);
    // Only folders this account made: another account's folder (or one
    // planted to lure a removal elsewhere) is left alone.
    Result<platform::SecuredObject> obj =
        platform::SecuredObject::Open(dir, platform::SecuredObject::Access::kInspect);
    // The kind is read from the opened object itself rather than taken from the listing.
    if (!obj.ok() || obj->kind() != platform::ObjectKind::kDirectory) continue;
    Result<platform::ObjectSecurity> sec = obj->ReadSecurity();
    // Compares the owner against the process SID, so another account's folder with the same prefix
    // is kept.
    if (!sec.ok() || sec->owner != *me) continue;
    // Replacing the inspection object drops its handle before the folder it refers to is removed.
    obj = platform::SecuredObject();
    (void)platform::RemoveTree(dir);
  }
}

Result<PreparedPackage> PreparePackage(const Context& ctx, const client::Client& client,
                                       const Manifest& manifest, const PrepareOptions& options) {
  Manifest m = manifest;
  // Works on a copy; NormalizeManifest rejects unsafe names such as "../x.exe" (see the test)
  // before anything touches the file system.
  if (Error err = NormalizeManifest(&m)) return err;
  // Checked before any folder or network work, so a refused size leaves nothing behind.
  if (m.file_size < kMinPackageSize || m.file_size > kMaxPackageSize) {
    return Error::New("package size " + std::to_string(m.file_size) +
                      " is outside the accepted range 1.." + std::to_string(kMaxPackageSize) +
                      " bytes");
  }
  // The now hook lets tests move the clock that decides staleness.
  RemoveStaleUpdateFolders(options.temp_root, options.now ? options.now() : Now());

  Result<std::string> folder = CreatePackageFolder(options);
  if (!folder.ok()) return folder.error();
  // Starts with an empty HeldFile, so until the download is held, fail's Discard only removes the
  // folder.
  PreparedPackage pkg(*folder, JoinPath(*folder, m.file_name), platform::HeldFile());
  auto fail = [&pkg](Error err) -> Result<PreparedPackage> {
    pkg.Discard();
    return err;
  };

  // Download is given the expected size. In the tests, a longer body fails here, while a shorter
  // one (4 of 16 bytes) passes and is caught by the size check below.
  if (Error err = client.Download(ctx, m.download_url, pkg.path(), m.file_size)) {
    return fail(Wrap("download package", err));
  }
  // Held from here until the installer has started; the package owns the
  // handle, so a failure closes it before the folder is removed.
  Result<platform::HeldFile> held = platform::HeldFile::Open(pkg.path());
  if (!held.ok()) return fail(held.error());
  // Rebuilt to move the opened handle in; the class has no setter for it.
  pkg = PreparedPackage(pkg.folder(), pkg.path(), std::move(held).value());
  const platform::HeldFile& file = pkg.file();
  Result<uint64_t> size = file.Size();
  if (!size.ok()) return fail(size.error());
  // file_size is already at least 1 here, so the cast compares like with like. For example,
  // manifest 16 against a 4-byte file reports both numbers.
  if (static_cast<int64_t>(*size) != m.file_size) {
    return fail(Error::New("package size mismatch: manifest " + std::to_string(m.file_size) +
                           ", downloaded " + std::to_string(*size)));
  }
  Result<std::string> digest = Sha256Held(file);
  if (!digest.ok()) return fail(digest.error());
  // The comparison ignores case, so an upper-case manifest digest matches the HexEncode output.
  if (!EqualFoldAscii(*digest, m.sha256)) {
    return fail(
        Error::New("package checksum mismatch: manifest " + m.sha256 + ", downloaded " + *digest));
  }
  // Every package is checked, whatever its manifest says.
  Error verified = options.verifier ? options.verifier(file) : VerifyPackageSignature(file);
  if (verified) return fail(Wrap("package signature verification failed", verified));
  // A validly signed package of another version (an older build offered as
  // a newer one) installs what it is, not what the manifest says.
  Result<std::string> version =
      options.version_reader ? options.version_reader(file) : ReadPackageVersion(file);
  if (!version.ok()) return fail(Wrap("read package version", version.error()));
  // SameVersion decides equality between the version embedded in the file and latest_version.
  if (!SameVersion(*version, m.latest_version)) {
    return fail(Error::New("package version " + *version + " does not match the offered " +
                           m.latest_version));
  }
  // The caller now owns the folder and the open handle and must either Release or Discard.
  return pkg;
}

}  // namespace tavrune::selfupdate
