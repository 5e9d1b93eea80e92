/*
 * Converts between SDDL protection policies and the portable ObjectSecurity form, creates folders
 * and exclusive files with a policy's descriptor, and reads or applies owner and DACL through open
 * handles. Descriptors made from SDDL, or returned by GetSecurityInfo, are held in LocalDescriptor
 * so that LocalFree runs on every return path. Describe turns a descriptor into owner SID text,
 * the protected flag and a list of entries. SecuredObject::Open opens a path without following
 * reparse points and classifies it. ReadSecurity, Apply and ReadAll then work through that one
 * handle, so each acts on the object that was opened.
 */
#include <windows.h>
// After windows.h:
#include <accctrl.h>
#include <aclapi.h>
#include <sddl.h>

#include <utility>

#include "platform/object_security.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_handle.h"

namespace tavrune::platform {
namespace {

// A descriptor allocated by the system, freed with LocalFree.
struct LocalDescriptor {
  // Deleting copies means each descriptor is freed exactly once.
  PSECURITY_DESCRIPTOR sd = nullptr;
  LocalDescriptor() = default;
  LocalDescriptor(const LocalDescriptor&) = delete;
  LocalDescriptor& operator=(const LocalDescriptor&) = delete;
  ~LocalDescriptor() {
    if (sd != nullptr) LocalFree(sd);
  }
};

// ConvertSidToStringSidW allocates the text, which is freed once it has been narrowed to UTF-8.
Result<std::string> SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return WinError("convert SID", GetLastError());
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

Error ConvertSddl(const std::string& sddl, LocalDescriptor* out) {
  std::wstring w = Wide(sddl);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(w.c_str(), SDDL_REVISION_1, &out->sd,
                                                            nullptr)) {
    return WinError("convert security descriptor", GetLastError());
  }
  return {};
}

// The owner, control and access list of a descriptor in portable form.
Result<ObjectSecurity> Describe(PSECURITY_DESCRIPTOR sd) {
  ObjectSecurity s;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted)) {
    return WinError("read owner", GetLastError());
  }
  // A descriptor can lack an owner; s.owner then stays at its default.
  if (owner != nullptr) {
    auto text = SidText(owner);
    if (!text.ok()) return Wrap("read owner", text.error());
    s.owner = std::move(text).value();
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision)) {
    return WinError("read security descriptor control", GetLastError());
  }
  s.dacl_protected = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return WinError("read DACL", GetLastError());
  }
  // A present but null DACL counts as absent here, and the entry list stays empty.
  s.dacl_present = present && dacl != nullptr;
  if (!s.dacl_present) return s;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) {
      return Wrap("read DACL entry " + std::to_string(i), WinError("GetAce", GetLastError()));
    }
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    AccessEntry entry;
    entry.type = header->AceType;
    entry.flags = header->AceFlags;
    // Other entry types are kept with their type and flags only; their mask and SID stay at their
    // defaults.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Allowed and denied entries share one layout.
      auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      entry.mask = ace->Mask;
      // SidStart is where the SID is stored inline in the entry.
      auto text = SidText(reinterpret_cast<PSID>(&ace->SidStart));
      if (!text.ok()) return Wrap("read DACL entry " + std::to_string(i), text.error());
      entry.sid = std::move(text).value();
    }
    s.dacl.push_back(std::move(entry));
  }
  return s;
}

}  // namespace

// The policy's SDDL must carry a DACL; otherwise ERROR_OBJECT_NOT_FOUND is returned.
Result<ObjectSecurity> ExpectedSecurity(const ProtectionPolicy& policy, bool directory) {
  (void)directory;  // one descriptor serves folders and files
  LocalDescriptor sd;
  if (Error err = ConvertSddl(policy.sddl, &sd)) return err;
  auto s = Describe(sd.sd);
  if (!s.ok()) return s;
  if (!s->dacl_present) return WinError("read DACL", ERROR_OBJECT_NOT_FOUND);
  return s;
}

// The first GetTokenInformation call fails by design and only reports the needed size. The buffer
// gets at least 1 byte so that data() is writable. The TOKEN_USER SID points into buf, so it is
// converted before buf goes out of scope.
Result<std::string> ProcessUserSID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return WinError("open process token", GetLastError());
  }
  // The guard closes the token on every return below.
  OwnedHandle guard(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size == 0 ? 1 : size, '\0');
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    return WinError("read process token", GetLastError());
  }
  return SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

namespace {

// Creates the folder with the policy's access list (or the one its parent
// gives when the policy has none); *code receives the system's answer.
Error CreateDirectoryWithPolicy(const std::string& path, const ProtectionPolicy& policy,
                                DWORD* code) {
  // An empty sddl leaves sd null, so no attributes are passed and the folder inherits its security
  // from its parent. The returned Error covers only SDDL conversion; the system's result goes to
  // *code so that each caller chooses which codes to accept.
  LocalDescriptor sd;
  if (!policy.sddl.empty()) {
    if (Error err = ConvertSddl(policy.sddl, &sd)) return err;
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd.sd;
  sa.bInheritHandle = FALSE;
  *code = CreateDirectoryW(Wide(path).c_str(), sd.sd != nullptr ? &sa : nullptr) ? ERROR_SUCCESS
                                                                                 : GetLastError();
  return {};
}

}  // namespace

// On this platform every path is reported as having no other owner.
Result<std::optional<OtherOwner>> OwnerOtherThanProcess(const std::string&) {
  return std::optional<OtherOwner>();
}

Error CreateProtectedDirectory(const std::string& path, const ProtectionPolicy& policy) {
  DWORD code = ERROR_SUCCESS;
  if (Error err = CreateDirectoryWithPolicy(path, policy, &code)) return err;
  // An existing folder is accepted as it is; its security is not changed here.
  if (code == ERROR_SUCCESS || code == ERROR_ALREADY_EXISTS) return {};
  return WinPathError("mkdir", path, code);
}

Error CreateNewProtectedDirectory(const std::string& path, const ProtectionPolicy& policy) {
  DWORD code = ERROR_SUCCESS;
  if (Error err = CreateDirectoryWithPolicy(path, policy, &code)) return err;
  if (code == ERROR_SUCCESS) return {};
  // Both codes map to the portable ErrFileExists cause, so callers can test for it on any
  // platform.
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
    return Error::WithCause("mkdir " + path + ": file exists", ErrFileExists());
  }
  return WinPathError("mkdir", path, code);
}

// READ_CONTROL is always requested so that ReadSecurity works. kRead adds data access for ReadAll,
// and kChange adds the rights Apply needs. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself
// instead of its target, and FILE_FLAG_BACKUP_SEMANTICS is required to open folders.
Result<SecuredObject> SecuredObject::Open(const std::string& path, Access access) {
  DWORD rights = READ_CONTROL | FILE_READ_ATTRIBUTES;
  if (access == Access::kRead) rights |= FILE_READ_DATA;
  if (access == Access::kChange) rights |= WRITE_DAC | WRITE_OWNER;
  HANDLE h = CreateFileW(
      Wide(path).c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinPathError("open", path, GetLastError());
  SecuredObject obj;
  obj.handle_ = reinterpret_cast<intptr_t>(h);
  obj.path_ = path;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return WinPathError("stat", path, GetLastError());
  // Reparse points are checked first because a junction also carries the directory attribute; it
  // is classified as kReparsePoint.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    obj.kind_ = ObjectKind::kReparsePoint;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    obj.kind_ = ObjectKind::kDirectory;
  } else if (GetFileType(h) == FILE_TYPE_DISK) {
    obj.kind_ = ObjectKind::kFile;
  } else {
    obj.kind_ = ObjectKind::kOther;
  }
  return obj;
}

Result<ObjectSecurity> SecuredObject::ReadSecurity() const {
  PSECURITY_DESCRIPTOR raw = nullptr;
  // GetSecurityInfo allocates raw; LocalDescriptor frees it after Describe has copied what it
  // needs.
  DWORD rc = GetSecurityInfo(reinterpret_cast<HANDLE>(handle_), SE_FILE_OBJECT,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, nullptr, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return WinError("read security descriptor", rc);
  LocalDescriptor sd;
  sd.sd = raw;
  return Describe(sd.sd);
}

// PROTECTED_DACL_SECURITY_INFORMATION stops the parent's entries from being inherited. The owner
// is set only when the SDDL names one, and the group and SACL are left untouched. The handle needs
// Access::kChange.
Error SecuredObject::Apply(const ProtectionPolicy& policy) const {
  LocalDescriptor sd;
  if (Error err = ConvertSddl(policy.sddl, &sd)) return err;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd.sd, &owner, &defaulted)) {
    return WinError("read owner", GetLastError());
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd.sd, &present, &dacl, &defaulted)) {
    return WinError("read DACL", GetLastError());
  }
  // The same rule as ExpectedSecurity applies: a policy without a DACL is rejected before anything
  // is changed.
  if (!present || dacl == nullptr) return WinError("read DACL", ERROR_OBJECT_NOT_FOUND);
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (owner != nullptr) what |= OWNER_SECURITY_INFORMATION;
  DWORD rc = SetSecurityInfo(reinterpret_cast<HANDLE>(handle_), SE_FILE_OBJECT, what, owner,
                             nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return WinError("set security descriptor", rc);
  return {};
}

// Reads from explicit offsets. Because the handle was not opened for overlapped I/O, each ReadFile
// completes synchronously and the OVERLAPPED only supplies the position. The loop ends at a
// zero-byte read or ERROR_HANDLE_EOF. The handle must have been opened with Access::kRead.
Result<std::string> SecuredObject::ReadAll() const {
  if (kind_ != ObjectKind::kFile) return Error::New("read " + path_ + ": not a regular file");
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  std::string out;
  char buf[65536];
  OVERLAPPED ov{};
  uint64_t offset = 0;
  for (;;) {
    // The offset is split into its low and high 32 bits; for example, 0x100000010 gives Offset
    // 0x10 and OffsetHigh 1.
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, &ov)) {
      DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return WinPathError("read", path_, code);
    }
    if (n == 0) break;
    out.append(buf, n);
    offset += n;
  }
  return out;
}

// Share mode 0 keeps every other open out while this handle is held, and CREATE_NEW fails when the
// path exists; that failure maps to ErrFileExists. An empty sddl uses the default security the
// folder gives.
Result<ExclusiveFile> ExclusiveFile::Create(const std::string& path,
                                            const ProtectionPolicy& policy) {
  LocalDescriptor sd;
  if (!policy.sddl.empty()) {
    if (Error err = ConvertSddl(policy.sddl, &sd)) return err;
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd.sd;
  sa.bInheritHandle = FALSE;
  HANDLE h =
      CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                  sd.sd != nullptr ? &sa : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      return Error::WithCause("create " + path + ": file exists", ErrFileExists());
    }
    return WinPathError("create", path, code);
  }
  ExclusiveFile f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  f.path_ = path;
  return f;
}

}  // namespace tavrune::platform
