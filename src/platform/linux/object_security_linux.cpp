// Stand-in for Windows access lists: POSIX modes and owners, read and
// applied on a descriptor opened with O_NOFOLLOW.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/linux/posix_util.h"
#include "platform/object_security.h"
#include "platform/process_table.h"

namespace tavrune::platform {
namespace {

using posix::PathError;

// The rights granted for each permission bit of a mode triplet, in the access-mask form of
// ObjectSecurity; Rights combines them per triplet.
constexpr uint32_t kRead = 0x120089;
constexpr uint32_t kWrite = 0x120116;
constexpr uint32_t kExecute = 0x1200A0;
constexpr uint32_t kDeleteChild = 0x40;
constexpr uint32_t kOwnerRights = 0x10000 | 0x40000 | 0x80000;  // delete, write DAC, write owner

// Maps one rwx triplet (4 read, 2 write, 1 execute) to a mask; on a directory, write also grants
// kDeleteChild. Example: 6 on a file gives kRead | kWrite, and 0 gives 0.
uint32_t Rights(uint32_t bits, bool directory) {
  uint32_t mask = 0;
  if (bits & 4) mask |= kRead;
  if (bits & 2) mask |= kWrite | (directory ? kDeleteChild : 0);
  if (bits & 1) mask |= kExecute;
  return mask;
}

// Owner and group are named by their numeric ids, so uid 1000 reads "S-1-22-1-1000" and gid 5
// reads "S-1-22-2-5".
std::string UserSID(uid_t uid) {
  return "S-1-22-1-" + std::to_string(uid);
}
std::string GroupSID(gid_t gid) {
  return "S-1-22-2-" + std::to_string(gid);
}

// Builds a protected access list from a mode: the owner entry is always present and always carries
// kOwnerRights, while the group and others entries are added only when their triplet grants
// something. Example: a directory with mode 0750 gets an owner entry with every right, a group
// entry with read and execute, and no entry for others.
ObjectSecurity Describe(uid_t uid, gid_t gid, uint32_t mode, bool directory) {
  ObjectSecurity s;
  s.owner = UserSID(uid);
  s.dacl_present = true;
  s.dacl_protected = true;
  s.dacl.push_back(
      {kAccessAllowedAceType, 0, Rights((mode >> 6) & 7, directory) | kOwnerRights, UserSID(uid)});
  if (uint32_t g = Rights((mode >> 3) & 7, directory); g != 0) {
    s.dacl.push_back({kAccessAllowedAceType, 0, g, GroupSID(gid)});
  }
  if (uint32_t o = Rights(mode & 7, directory); o != 0) {
    s.dacl.push_back({kAccessAllowedAceType, 0, o, "S-1-1-0"});
  }
  return s;
}

// Root's files belong to root; anyone else's to their own user and group.
uid_t PolicyOwner() {
  return ::geteuid() == 0 ? 0 : ::geteuid();
}
gid_t PolicyGroup() {
  return ::geteuid() == 0 ? 0 : ::getegid();
}

// Only the permission bits are kept; set-id and sticky bits of the policy are dropped here, unlike
// in CreateNewProtectedDirectory.
uint32_t PolicyMode(const ProtectionPolicy& policy, bool directory) {
  return (directory ? policy.directory_mode : policy.file_mode) & 0777;
}

}  // namespace

// Built by the same Describe as ReadSecurity, so the two results can be compared entry by entry to
// see whether an object matches the policy.
Result<ObjectSecurity> ExpectedSecurity(const ProtectionPolicy& policy, bool directory) {
  return Describe(PolicyOwner(), PolicyGroup(), PolicyMode(policy, directory), directory);
}

Result<std::string> ProcessUserSID() {
  return UserSID(::geteuid());
}

namespace {

// Falls back to "uid <n>" when the name can't be resolved, comes back empty, or comes back as the
// bare number.
std::string AccountName(uid_t uid) {
  const std::string id = std::to_string(uid);
  Result<std::string> name = ResolveAccountName(id);
  if (name.ok() && !name->empty() && *name != id) return std::move(name).value();
  return "uid " + id;
}

}  // namespace

// Unlike SecuredObject::Open, stat follows symbolic links, so the owner is that of the target. A
// path that does not exist (ENOENT, or ENOTDIR for a non-directory along the way) is not an error
// and yields an empty optional, as does a path the effective user owns.
Result<std::optional<OtherOwner>> OwnerOtherThanProcess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<OtherOwner>();
    return PathError("inspect", path, errno);
  }
  const uid_t self = ::geteuid();
  if (st.st_uid == self) return std::optional<OtherOwner>();
  return std::optional<OtherOwner>(OtherOwner{AccountName(st.st_uid), AccountName(self)});
}

Error CreateProtectedDirectory(const std::string& path, const ProtectionPolicy& policy) {
  // An existing path of any kind is accepted as it is: its mode and owner are not changed here,
  // and the mode given to mkdir is further reduced by the umask.
  if (::mkdir(path.c_str(), static_cast<mode_t>(policy.directory_mode & 0777)) != 0 &&
      errno != EEXIST) {
    return PathError("mkdir", path, errno);
  }
  return {};
}

Error CreateNewProtectedDirectory(const std::string& path, const ProtectionPolicy& policy) {
  // The directory starts owner-only and is widened to the policy mode only after its owner is set;
  // if either step fails it is removed again. EEXIST becomes ErrFileExists so callers can tell it
  // from other failures.
  if (::mkdir(path.c_str(), 0700) != 0) {
    int e = errno;
    if (e == EEXIST) return Error::WithCause("mkdir " + path + ": file exists", ErrFileExists());
    return PathError("mkdir", path, e);
  }
  Error err;
  if (::geteuid() == 0 && ::lchown(path.c_str(), 0, 0) != 0) err = PathError("chown", path, errno);
  // 07777 keeps the policy's set-id and sticky bits, which the 0777 masks elsewhere drop.
  if (!err && ::chmod(path.c_str(), static_cast<mode_t>(policy.directory_mode & 07777)) != 0) {
    err = PathError("chmod", path, errno);
  }
  if (err) ::rmdir(path.c_str());
  return err;
}

Result<SecuredObject> SecuredObject::Open(const std::string& path, Access access) {
  (void)access;  // the owner may read and change what it opened read-only
  // O_NOFOLLOW makes a symbolic link at the last element fail with ELOOP instead of being
  // followed; O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ELOOP) {
    // The final element is a symbolic link: open the link itself.
    fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return PathError("open", path, errno);
  SecuredObject obj;
  obj.handle_ = fd;
  obj.path_ = path;
  struct stat st {};
  // The kind comes from the opened descriptor, not the path, so it describes the object that the
  // later calls act on even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (S_ISLNK(st.st_mode)) {
    obj.kind_ = ObjectKind::kReparsePoint;
  } else if (S_ISDIR(st.st_mode)) {
    obj.kind_ = ObjectKind::kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    obj.kind_ = ObjectKind::kFile;
  } else {
    obj.kind_ = ObjectKind::kOther;
  }
  return obj;
}

// Read afresh from the descriptor on each call; special mode bits are dropped, as in PolicyMode.
Result<ObjectSecurity> SecuredObject::ReadSecurity() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return PathError("stat", path_, errno);
  return Describe(st.st_uid, st.st_gid, static_cast<uint32_t>(st.st_mode & 0777),
                  kind_ == ObjectKind::kDirectory);
}

Error SecuredObject::Apply(const ProtectionPolicy& policy) const {
  // Symbolic links (opened with O_PATH) and other kinds are refused before any change is made.
  if (kind_ != ObjectKind::kDirectory && kind_ != ObjectKind::kFile) {
    return Error::New("set security of " + path_ + ": not a regular file or directory");
  }
  int fd = static_cast<int>(handle_);
  // Passing -1 to fchown leaves the owner as it is, so only root takes ownership (to root);
  // everyone sets the group, to root's or their own effective group. Ownership is set before the
  // mode.
  uid_t uid = ::geteuid() == 0 ? 0 : static_cast<uid_t>(-1);
  if (::fchown(fd, uid, PolicyGroup()) != 0) return PathError("chown", path_, errno);
  mode_t mode = static_cast<mode_t>(PolicyMode(policy, kind_ == ObjectKind::kDirectory));
  if (::fchmod(fd, mode) != 0) return PathError("chmod", path_, errno);
  return {};
}

Result<std::string> SecuredObject::ReadAll() const {
  if (kind_ != ObjectKind::kFile) return Error::New("read " + path_ + ": not a regular file");
  std::string out;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    // pread from an explicit offset reads the whole file whatever the descriptor's position,
    // retrying reads cut short by a signal; a zero-byte read marks the end.
    ssize_t n = ::pread(static_cast<int>(handle_), buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path_, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

Result<ExclusiveFile> ExclusiveFile::Create(const std::string& path,
                                            const ProtectionPolicy& policy) {
  mode_t mode = static_cast<mode_t>(policy.file_mode & 0777);
  // O_CREAT with O_EXCL fails with EEXIST on any existing name, a dangling link included, which is
  // reported as ErrFileExists.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    if (e == EEXIST) return Error::WithCause("create " + path + ": file exists", ErrFileExists());
    return PathError("create", path, e);
  }
  ExclusiveFile f;
  f.handle_ = fd;
  f.path_ = path;
  // The umask may have taken bits away, and root's files belong to root.
  Error err;
  if (::geteuid() == 0 && ::fchown(fd, 0, 0) != 0) err = PathError("chown", path, errno);
  if (!err && ::fchmod(fd, mode) != 0) err = PathError("chmod", path, errno);
  // On a failed chown or chmod the descriptor is closed and the new file unlinked, so no file with
  // the wrong owner or mode is left behind.
  if (err) {
    f.Close();
    ::unlink(path.c_str());
    return err;
  }
  return f;
}

}  // namespace tavrune::platform
