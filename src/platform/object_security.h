// Owners and access lists of folders and files, read and applied through an
// open handle that never follows a final reparse point (junction, symbolic
// link, mount point).
//
// Windows: descriptors in SDDL form, converted by the system
// (ConvertStringSecurityDescriptorToSecurityDescriptorW), read with
// GetSecurityInfo and applied with SetSecurityInfo on a handle opened with
// FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS.
//
// Linux stand-in: a policy's POSIX modes and owner (root when the process
// runs as root, else the process's own user and group), checked and applied
// on a descriptor opened with O_NOFOLLOW. The POSIX state is described in the
// same form as a Windows descriptor so that one comparison serves both: the
// owner is "S-1-22-1-<uid>", and the access list holds one allow entry for
// the owner ("S-1-22-1-<uid>"), the group ("S-1-22-2-<gid>") and everyone
// else ("S-1-1-0") whose rights are the file rights of the mode's bits
// (read 0x120089, write 0x120116, execute 0x1200A0; a folder's write adds
// delete-child 0x40; the owner also holds delete, write-DAC and write-owner).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

// Entry types and flags as Windows numbers them.
inline constexpr uint8_t kAccessAllowedAceType = 0;
inline constexpr uint8_t kAccessDeniedAceType = 1;
inline constexpr uint8_t kObjectInheritAce = 0x01;
inline constexpr uint8_t kContainerInheritAce = 0x02;
inline constexpr uint8_t kNoPropagateInheritAce = 0x04;
inline constexpr uint8_t kInheritOnlyAce = 0x08;
inline constexpr uint8_t kInheritedAce = 0x10;

// One entry of an access list. `sid` is empty for entry types that carry no
// plain SID.
struct AccessEntry {
  uint8_t type = kAccessAllowedAceType;
  uint8_t flags = 0;
  uint32_t mask = 0;
  std::string sid;
  bool operator==(const AccessEntry&) const = default;
};

// The parts of a security descriptor that the machine policies speak of.
struct ObjectSecurity {
  std::string owner;            // SID text; empty when the descriptor has none
  bool dacl_present = false;    // false: no access list at all
  bool dacl_protected = false;  // the access list does not inherit from the parent
  std::vector<AccessEntry> dacl;
  bool operator==(const ObjectSecurity&) const = default;
};

// What one protection policy asks of folders and files.
struct ProtectionPolicy {
  std::string sddl;             // Windows: owner and protected access list; "" inherits
  uint32_t directory_mode = 0;  // Linux: mode of a folder
  uint32_t file_mode = 0;       // Linux: mode of a file
};

// The descriptor that `policy` gives a folder (`directory`) or a file.
// Windows: the system's conversion of the SDDL text; a descriptor without an
// access list fails with the object-not-found error. Linux: the policy's mode
// and owner in the form described above.
Result<ObjectSecurity> ExpectedSecurity(const ProtectionPolicy& policy, bool directory);

// The SID of the account this process runs as (Linux: "S-1-22-1-<euid>").
Result<std::string> ProcessUserSID();

// A path that belongs to another account than the one this process runs as.
struct OtherOwner {
  std::string owner;    // the owner's account name, else "uid <n>"
  std::string process;  // this process's account name, else "uid <n>"
};

// Linux: set when `path` (a link followed: the folder files go into) exists
// and its owner is not the effective user of this process; what this
// process would write below it would then be its own, and the owner could
// not replace it. A path that is missing, or below a file, is not set.
// Windows: never set; a folder there belongs to a group (Administrators,
// SYSTEM) and its access list says who may use it.
Result<std::optional<OtherOwner>> OwnerOtherThanProcess(const std::string& path);

enum class ObjectKind { kFile, kDirectory, kReparsePoint, kOther };

// Creates the folder `path` carrying `policy` from the start (Windows: in
// its security attributes). An existing folder is no error and is left as it
// is; its parent must exist.
Error CreateProtectedDirectory(const std::string& path, const ProtectionPolicy& policy);

// The same, exclusively: an existing path is an error whose cause is
// ErrFileExists(). Linux: the folder gets the policy's folder mode and owner.
Error CreateNewProtectedDirectory(const std::string& path, const ProtectionPolicy& policy);

// A folder or file opened without following a final reparse point or link.
// Moving only; closes on destruction.
class SecuredObject {
 public:
  enum class Access {
    kInspect,  // kind and security only
    kRead,     // also the contents of a file
    kChange,   // also owner and access list
  };

  SecuredObject() = default;
  ~SecuredObject();
  SecuredObject(SecuredObject&& other) noexcept;
  SecuredObject& operator=(SecuredObject&& other) noexcept;
  SecuredObject(const SecuredObject&) = delete;
  SecuredObject& operator=(const SecuredObject&) = delete;

  // Opens `path` itself (a link or reparse point is opened as such, with kind
  // kReparsePoint). A missing path gives an error of kind kNotExist.
  static Result<SecuredObject> Open(const std::string& path, Access access);

  ObjectKind kind() const { return kind_; }
  const std::string& path() const { return path_; }

  // Owner and access list of the open object.
  Result<ObjectSecurity> ReadSecurity() const;
  // Sets the policy's owner and its access list, protected from inheritance
  // (Linux: mode, owner and group), on the open object. Needs kChange.
  Error Apply(const ProtectionPolicy& policy) const;
  // The whole contents of an open file. Needs kRead.
  Result<std::string> ReadAll() const;

 private:
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle_ = kNoHandle;  // file descriptor or HANDLE
  ObjectKind kind_ = ObjectKind::kOther;
  std::string path_;
};

// The error that ExclusiveFile::Create wraps when the path exists already.
// Compare with Is().
const Error& ErrFileExists();

// A new file created exclusively (never an existing one) for reading and
// writing, shared with nobody while it is open, and carrying `policy` from
// its creation. Moving only; closes on destruction.
class ExclusiveFile {
 public:
  ExclusiveFile() = default;
  ~ExclusiveFile();
  ExclusiveFile(ExclusiveFile&& other) noexcept;
  ExclusiveFile& operator=(ExclusiveFile&& other) noexcept;
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;

  // An existing path gives an error whose cause is ErrFileExists().
  static Result<ExclusiveFile> Create(const std::string& path, const ProtectionPolicy& policy);

  bool is_open() const { return handle_ != kNoHandle; }
  Error Write(std::string_view data);
  // Flushes the contents to stable storage.
  Error Sync();
  Error Close();

 private:
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle_ = kNoHandle;
  std::string path_;
};

}  // namespace tavrune::platform
