// Stand-in for the machine-scope data protection of Windows: AES-256-GCM
// under a machine key file that only its owner can read.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/strings.h"
#include "platform/data_protection.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/linux/posix_util.h"
#include "platform/object_security.h"

namespace tavrune::platform {
namespace {

using posix::ErrnoError;
using posix::Fd;

// This path is used when the environment variable is unset or holds only blanks.
constexpr std::string_view kDefaultKeyFile = "/var/lib/tavrune-agent/machine.key";
// The 32-byte key suits AES-256-GCM. Protected data is laid out as the 12-byte nonce, then the
// ciphertext, then the 16-byte tag.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Overwrites key material before its memory is released.
struct SecretBuffer {
  std::string bytes;
  ~SecretBuffer() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

std::string KeyFilePath() {
  std::string p(TrimSpace(GetEnv(kMachineKeyFileEnv).value_or("")));
  if (p.empty()) p = std::string(kDefaultKeyFile);
  return p;
}

// The key's folder must be a folder of this user (or root) that no one else
// may write to.
Error CheckKeyFolder(const std::string& dir) {
  struct stat st {};
  // lstat is used so that a symlink in place of the folder fails the S_ISDIR check instead of
  // being followed.
  if (::lstat(dir.c_str(), &st) != 0) return ErrnoError("inspect machine key folder " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New("machine key folder is not a directory: " + dir);
  // A folder owned by root is accepted as well, such as /var/lib.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Error::New("machine key folder has another owner: " + dir);
  }
  // The mask 022 covers the group and other write bits.
  if ((st.st_mode & 022) != 0) {
    return Error::New("machine key folder is writable by others: " + dir);
  }
  return {};
}

Error CreateKeyFolder(const std::string& dir) {
  struct stat st {};
  // Any existing entry returns success here, even one that is not a folder; CheckKeyFolder judges
  // it afterwards. Missing parents are created first by the recursion, which stops at ".", at "/",
  // or when DirOf returns the same path.
  if (::lstat(dir.c_str(), &st) == 0) return {};
  std::string parent = internal::DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = CreateKeyFolder(parent)) return err;
  }
  // EEXIST is tolerated because another process may create the folder between the lstat and the
  // mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return ErrnoError("create machine key folder " + dir, errno);
  }
  return {};
}

// What a key file whose size is not that of a key is: damaged (an empty
// file after a power cut, a truncated or overwritten one).
const Error& ErrKeyDamaged() {
  // This is one shared instance. WrongSize attaches it as the cause, and RepairMachineKey tests
  // for it with Is.
  static const Error err = Error::New("machine key is damaged");
  return err;
}

Error WrongSize(const std::string& path, uint64_t size) {
  return Error::WithCause("machine key has the wrong size (" + std::to_string(size) +
                              " bytes, a key has " + std::to_string(kKeySize) + "): " + path,
                          ErrKeyDamaged());
}

// Reads the key file; kNotExist when it is missing, ErrKeyDamaged() as the
// cause when it is a file of this user of the wrong size.
Result<std::unique_ptr<SecretBuffer>> ReadKey(const std::string& path) {
  // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps a FIFO from blocking the open. The checks
  // below use fstat on the descriptor, so they judge the object that was actually opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return ErrnoError("open machine key " + path, errno);
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoError("inspect machine key " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("machine key is not a regular file: " + path);
  if (st.st_uid != ::geteuid()) return Error::New("machine key has another owner: " + path);
  // The mask 077 means any group or other permission bit at all is refused.
  if ((st.st_mode & 077) != 0) return Error::New("machine key is readable by others: " + path);
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return WrongSize(path, static_cast<uint64_t>(st.st_size));
  }
  auto key = std::make_unique<SecretBuffer>();
  key->bytes.resize(kKeySize);
  size_t done = 0;
  while (done < kKeySize) {
    ssize_t n = ::read(fd, key->bytes.data() + done, kKeySize - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read machine key " + path, errno);
    }
    // If the file shrank after fstat, this reports a wrong size with the byte count read so far.
    if (n == 0) return WrongSize(path, done);
    done += static_cast<size_t>(n);
  }
  return key;
}

// Writes a fresh key beside `path` and puts it in place only when no key is
// there, so that two processes that create the key at once end up with the
// same one.
Error CreateKey(const std::string& path) {
  const std::string dir = internal::DirOf(path);
  if (Error err = CreateKeyFolder(dir)) return err;
  if (Error err = CheckKeyFolder(dir)) return err;
  SecretBuffer key;
  key.bytes.resize(kKeySize);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.bytes.data()), kKeySize) != 1) {
    return Error::New("generate machine key: random source failed");
  }
  AtomicWriteOptions options;
  const size_t slash = path.find_last_of('/');
  // The temporary file sits in the key's own folder, named after the file, for example
  // "machine.key.new-" followed by a suffix.
  options.temp_prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".new-";
  options.mode = 0600;
  options.replace = false;
  Error err = WriteFileAtomic(path, key.bytes, options);
  // With replace off, an existing key is never overwritten. ErrFileExists means another process
  // installed its key first, and that is counted as success.
  if (err && !Is(err, ErrFileExists())) return Wrap("install machine key " + path, err);
  return {};
}

Result<std::unique_ptr<SecretBuffer>> LoadKey(bool create) {
  const std::string path = KeyFilePath();
  // With create set, a missing folder is allowed, because CreateKey makes it.
  if (Error err = CheckKeyFolder(internal::DirOf(path));
      err && !(create && IsKind(err, ErrorKind::kNotExist))) {
    return err;
  }
  auto key = ReadKey(path);
  // The read result is returned as it is, unless the file is missing and creation is allowed.
  if (key.ok() || !create || !IsKind(key.error(), ErrorKind::kNotExist)) return key;
  if (Error err = CreateKey(path)) return err;
  // The key is read again instead of using the generated bytes, so that when another process won
  // the race, its key is the one used.
  return ReadKey(path);
}

}  // namespace

std::string MachineKeyFile() {
  return KeyFilePath();
}

bool CouldBeProtectedData(std::string_view protected_bytes) {
  // The 28-byte minimum is the size of an empty plaintext once protected.
  return protected_bytes.size() >= kNonceSize + kTagSize;
}

Error CheckMachineKeyUsable() {
  auto key = LoadKey(/*create=*/false);
  // A missing key counts as usable, because ProtectMachineData creates it when needed.
  if (key.ok() || IsKind(key.error(), ErrorKind::kNotExist)) return {};
  return key.error();
}

// Only a key of the wrong size is set aside and replaced. A missing folder or key gives an empty
// result. Other faults, such as a wrong owner or open permissions, are returned as errors.
Result<MachineKeyRepair> RepairMachineKey() {
  const std::string path = KeyFilePath();
  MachineKeyRepair out;
  if (Error err = CheckKeyFolder(internal::DirOf(path))) {
    if (IsKind(err, ErrorKind::kNotExist)) return out;
    return Wrap("check machine key", err);
  }
  auto key = ReadKey(path);
  if (key.ok() || IsKind(key.error(), ErrorKind::kNotExist)) return out;
  if (!Is(key.error(), ErrKeyDamaged())) return Wrap("check machine key", key.error());
  out.damage = key.error().message();
  Result<std::string> aside = KeepAside(path, "corrupt");
  if (!aside.ok()) return Wrap("set the damaged machine key aside", aside.error());
  out.kept_as = std::move(aside).value();
  if (Error err = CreateKey(path)) return err;
  out.replaced = true;
  return out;
}

namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const unsigned char* U(const char* p) {
  return reinterpret_cast<const unsigned char*>(p);
}
unsigned char* U(char* p) {
  return reinterpret_cast<unsigned char*>(p);
}

}  // namespace

Result<std::string> ProtectMachineData(std::string_view plain) {
  auto key = LoadKey(/*create=*/true);
  if (!key.ok()) return Wrap("protect machine data", key.error());
  // The output size is the nonce plus the plaintext plus the tag. For example, a 5-byte plaintext
  // gives 12 + 5 + 16 = 33 bytes.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  if (RAND_bytes(U(out.data()), kNonceSize) != 1) {
    return Error::New("protect machine data: random source failed");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update step is skipped for an empty plaintext, so len stays 0 and the final step writes at
  // offset 12. The tag is stored right after the ciphertext.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U((*key)->bytes.data()),
                         U(out.data())) != 1 ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), U(out.data() + kNonceSize), &len,
                                           U(plain.data()), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), U(out.data() + kNonceSize + len), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + kNonceSize + plain.size()) != 1) {
    return Error::New("protect machine data: encryption failed");
  }
  return out;
}

Result<std::string> UnprotectMachineData(std::string_view protected_bytes) {
  // Data shorter than 28 bytes cannot hold a nonce and a tag, and this is checked before any key
  // is loaded.
  if (protected_bytes.size() < kNonceSize + kTagSize) {
    return Error::New("unprotect machine data: protected data is damaged");
  }
  // Without create, a missing key is an error and nothing is created.
  auto key = LoadKey(/*create=*/false);
  if (!key.ok()) return Wrap("unprotect machine data", key.error());
  const size_t n = protected_bytes.size() - kNonceSize - kTagSize;
  std::string tag(protected_bytes.substr(kNonceSize + n));
  SecretBuffer plain;
  plain.bytes.resize(n);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The final step fails when the tag does not match, which covers a different key as well as
  // altered bytes.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U((*key)->bytes.data()),
                               U(protected_bytes.data())) == 1 &&
            (n == 0 ||
             EVP_DecryptUpdate(ctx.get(), U(plain.bytes.data()), &len,
                               U(protected_bytes.data() + kNonceSize), static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), U(plain.bytes.data() + len), &len) == 1;
  if (!ok) {
    return Error::New("unprotect machine data: protected data is damaged or from another machine");
  }
  std::string out = std::move(plain.bytes);
  // Clearing the buffer leaves it certainly empty, so the SecretBuffer destructor skips it; the
  // returned string holds the plaintext.
  plain.bytes.clear();
  return out;
}

}  // namespace tavrune::platform
