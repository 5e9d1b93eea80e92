#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/linux/posix_util.h"
#include "platform/process_handle.h"

namespace tavrune::platform {
namespace {

int PidfdOpen(int32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSignal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

class LinuxProcessHandle : public ProcessHandle {
 public:
  LinuxProcessHandle(int fd, int32_t pid) : fd_(fd), pid_(pid) {}
  ~LinuxProcessHandle() override { ::close(fd_); }
  LinuxProcessHandle(const LinuxProcessHandle&) = delete;
  LinuxProcessHandle& operator=(const LinuxProcessHandle&) = delete;

  Result<std::string> ImagePath() override {
    std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0) return posix::PathError("readlink", link, errno);
    // The id named the opened process only while that process still lives.
    if (PidfdSignal(fd_, 0) != 0)
      return posix::ErrnoError("query process " + std::to_string(pid_), errno);
    return std::string(buf, static_cast<size_t>(n));
  }

  Error Terminate(uint32_t exit_code) override {
    (void)exit_code;  // a killed process ends by its signal
    if (PidfdSignal(fd_, SIGKILL) == 0 || errno == ESRCH) return {};
    return posix::ErrnoError("end process " + std::to_string(pid_), errno);
  }

 private:
  int fd_;
  int32_t pid_;
};

}  // namespace

Result<std::unique_ptr<ProcessHandle>> OpenProcessHandle(int32_t pid) {
  if (pid <= 0) return Error::New("invalid process id " + std::to_string(pid));
  int fd = PidfdOpen(pid);
  if (fd < 0) return posix::ErrnoError("open process " + std::to_string(pid), errno);
  return std::unique_ptr<ProcessHandle>(new LinuxProcessHandle(fd, pid));
}

}  // namespace tavrune::platform
