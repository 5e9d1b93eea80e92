// One running process opened by its id, so that what it is can be checked
// and the process ended through the same handle: once it is open, a process
// id that is reused by a new process never makes the handle act on that one.
//
// Windows: OpenProcess with PROCESS_QUERY_LIMITED_INFORMATION and
// PROCESS_TERMINATE; the image path from QueryFullProcessImageNameW.
// Linux: a pidfd; the image path from /proc/<pid>/exe, trusted only while the
// pidfd still names a live process, and the end through pidfd_send_signal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace tavrune::platform {

class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // Full path of the process's executable image (Win32 form on Windows).
  virtual Result<std::string> ImagePath() = 0;
  // Ends the process at once (Windows: with exit code `exit_code`; Linux:
  // SIGKILL). A process that has already ended is no error.
  virtual Error Terminate(uint32_t exit_code) = 0;
};

// Opens the process with this id; an error when there is none or it may not
// be queried and ended by this process.
Result<std::unique_ptr<ProcessHandle>> OpenProcessHandle(int32_t pid);

}  // namespace tavrune::platform
