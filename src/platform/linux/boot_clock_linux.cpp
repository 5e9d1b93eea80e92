#include "platform/boot_clock.h"

#include <time.h>

#include <chrono>

#include "base/strings.h"
#include "platform/fs.h"

namespace tavrune::platform {

MonoTime BootClockNow() {
  timespec ts{};
  // CLOCK_BOOTTIME exists since Linux 2.6.39; it cannot fail with a valid
  // clock id and pointer.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

Result<std::string> BootId() {
  constexpr const char* kPath = "/proc/sys/kernel/random/boot_id";
  uint64_t size = 0;
  Result<std::string> text = ReadRegularFile(kPath, 128, &size);
  if (!text.ok()) return Wrap("read boot id", text.error());
  std::string id(TrimSpace(*text));
  if (id.empty()) return Error::New(std::string("read boot id: ") + kPath + " is empty");
  return id;
}

}  // namespace tavrune::platform
