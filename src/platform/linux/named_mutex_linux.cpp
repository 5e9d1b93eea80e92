/*
 * Emulates a named mutex with flock on two files per name in a folder under /tmp. Every open
 * handle holds a shared lock on the ".lock" file, so Create can tell whether other handles exist.
 * The current owner holds an exclusive lock on the ".owner" file. Create comes first; Acquire then
 * polls for ownership until its deadline and Release gives it up. Closing the descriptors, in
 * Impl's destructor or at process exit, drops both locks.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/linux/posix_util.h"
#include "platform/named_mutex.h"

namespace tavrune::platform {
namespace {

// Acquire can overshoot its timeout by up to this interval.
constexpr std::chrono::milliseconds kPoll{20};

// The folder of the lock files: machine-wide for "Global\", per user for
// everything else. Refuses a folder that is a link or belongs to another user.
Result<std::string> LockDir(bool global) {
  // A "Global\" name uses one shared folder with the sticky bit (01777), so any user can add lock
  // files but cannot delete other users' files. Any other name uses a folder of 0700 per user id.
  std::string dir = global ? "/tmp/tavrune-locks" : "/tmp/tavrune-" + std::to_string(::getuid());
  mode_t mode = global ? 01777 : 0700;
  if (::mkdir(dir.c_str(), mode) == 0) {
    // The umask can strip bits from the mode given to mkdir, so the mode is set again explicitly.
    if (::chmod(dir.c_str(), mode) != 0) return posix::PathError("chmod", dir, errno);
  } else if (errno != EEXIST) {
    return posix::PathError("create", dir, errno);
  }
  struct stat st {};
  // lstat does not follow a link, so a link at this path fails the folder test.
  if (::lstat(dir.c_str(), &st) != 0) return posix::PathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New("lock folder " + dir + " is not a folder");
  // A folder made earlier by another user, or one open to group or others, is refused for per-user
  // locks.
  if (!global && (st.st_uid != ::getuid() || (st.st_mode & 077) != 0)) {
    return Error::New("lock folder " + dir + " is not private to this user");
  }
  return dir;
}

Result<int> OpenLockFile(const std::string& path) {
  // O_NOFOLLOW refuses a link at the file's path, and mode 0666, less the umask, lets other users
  // open global lock files.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return posix::PathError("open", path, errno);
  return fd;
}

}  // namespace

struct NamedMutex::Impl {
  int handle_fd = -1;  // shared lock: a handle is held
  int owner_fd = -1;   // exclusive lock while owned
  bool owned = false;
  ~Impl() {
    if (owner_fd >= 0) ::close(owner_fd);
    if (handle_fd >= 0) ::close(handle_fd);
  }
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::~NamedMutex() = default;

Result<std::unique_ptr<NamedMutex>> NamedMutex::Create(std::string_view name,
                                                       bool* already_exists) {
  bool global = name.starts_with("Global\\");
  // Takes the text after the first backslash: "Global\foo" and "foo" both give "foo", and
  // "Local\x" gives "x" with a per-user folder.
  std::string base(
      name.substr(name.find('\\') == std::string_view::npos ? 0 : name.find('\\') + 1));
  // Keeps the file directly inside the lock folder and rejects names such as "..".
  if (base.empty() || base.find_first_of("/\\") != std::string::npos || base[0] == '.') {
    return Error::New("create mutex " + std::string(name) + ": invalid name");
  }
  auto dir = LockDir(global);
  if (!dir.ok()) return Error::WithCause("create mutex " + std::string(name), dir.error());
  auto impl = std::make_unique<Impl>();
  auto handle = OpenLockFile(dir.value() + "/" + base + ".lock");
  if (!handle.ok()) return Error::WithCause("create mutex " + std::string(name), handle.error());
  impl->handle_fd = handle.value();
  auto owner = OpenLockFile(dir.value() + "/" + base + ".owner");
  if (!owner.ok()) return Error::WithCause("create mutex " + std::string(name), owner.error());
  impl->owner_fd = owner.value();
  // Nobody else holds the mutex when the exclusive lock is free.
  bool exists = ::flock(impl->handle_fd, LOCK_EX | LOCK_NB) != 0;
  // EWOULDBLOCK means another handle holds its shared lock; any other errno is a real failure.
  if (exists && errno != EWOULDBLOCK) {
    return posix::ErrnoError("create mutex " + std::string(name), errno);
  }
  // Converts the exclusive lock just taken, or joins the other handles' shared locks, so later
  // Create calls see this handle.
  if (::flock(impl->handle_fd, LOCK_SH) != 0) {
    return posix::ErrnoError("create mutex " + std::string(name), errno);
  }
  // On every earlier error return, Impl's destructor closes whichever descriptors were opened.
  if (already_exists != nullptr) *already_exists = exists;
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(impl)));
}

Result<NamedMutex::WaitResult> NamedMutex::Acquire(std::chrono::milliseconds timeout) {
  // Ownership does not nest: a second Acquire succeeds at once, and a single Release frees the
  // mutex.
  if (impl_->owned) return WaitResult::kAcquired;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // flock locks belong to the open file description, so two handles in one process also exclude
    // each other.
    if (::flock(impl_->owner_fd, LOCK_EX | LOCK_NB) == 0) {
      impl_->owned = true;
      // A lock file's lock ends with its holder: an owner that died cannot be
      // told from one that released.
      return WaitResult::kAcquired;
    }
    // EINTR is treated like a busy lock and retried.
    if (errno != EWOULDBLOCK && errno != EINTR) return posix::ErrnoError("wait for mutex", errno);
    // A zero timeout makes exactly one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return WaitResult::kTimeout;
    std::this_thread::sleep_for(kPoll);
  }
}

void NamedMutex::Release() {
  if (!impl_->owned) return;
  ::flock(impl_->owner_fd, LOCK_UN);
  impl_->owned = false;
}

}  // namespace tavrune::platform
