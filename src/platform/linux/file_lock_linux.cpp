/*
 * Takes an exclusive advisory flock on a file, creating it with mode 0600 when absent, and holds
 * the lock for the life of the returned FileLock. Acquire polls without blocking every kPoll. It
 * calls on_wait once, before the first wait, and gives up with the context's error when the
 * context ends.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>

#include "platform/file_lock.h"
#include "platform/linux/posix_util.h"

namespace tavrune::platform {
namespace {
constexpr std::chrono::milliseconds kPoll{20};
}  // namespace

struct FileLock::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);  // closing the last descriptor releases the lock
  }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::~FileLock() = default;

Result<std::unique_ptr<FileLock>> FileLock::Acquire(const Context& ctx, const std::string& path,
                                                    const std::function<void()>& on_wait) {
  auto impl = std::make_unique<Impl>();
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl->fd < 0) return posix::PathError("open", path, errno);
  bool waited = false;
  while (true) {
    if (::flock(impl->fd, LOCK_EX | LOCK_NB) == 0) {
      return std::unique_ptr<FileLock>(new FileLock(std::move(impl)));
    }
    if (errno == EINTR) continue;
    // EWOULDBLOCK means another holder has the lock; any other error is final.
    if (errno != EWOULDBLOCK) return posix::PathError("lock", path, errno);
    if (!waited && on_wait) on_wait();
    waited = true;
    // A true result from WaitFor ends the wait with the context's error.
    if (ctx.WaitFor(kPoll)) {
      return Wrap("wait for the lock " + path + ": another process holds it", ctx.Err());
    }
  }
}

}  // namespace tavrune::platform
