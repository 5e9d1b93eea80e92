/*
 * Reports the host name, OS name, version, kernel release, architecture and boot time on Linux.
 * The data comes from uname(), the os-release file and the btime line of /proc/stat.
 */
#include <sys/utsname.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/host_info.h"

namespace tavrune::platform {
namespace {

// A failure carries errno and its strerror text.
Result<struct utsname> Uname() {
  struct utsname u;
  if (::uname(&u) != 0) {
    int e = errno;
    return Error::Os("uname", e, std::strerror(e));
  }
  return u;
}

// The value of KEY= in an os-release file, without its quotes.
std::string OsReleaseValue(std::string_view text, std::string_view key) {
  // Returns the first line whose key matches exactly: the '=' check rejects a longer key that
  // starts with `key`. One pair of matching quotes is removed, so VERSION_ID="12" gives 12. A
  // missing key gives an empty string.
  for (const std::string& raw : Split(text, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.size() <= key.size() || !StartsWith(line, key) || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
  }
  return "";
}

}  // namespace

Result<std::string> HostName() {
  Result<struct utsname> u = Uname();
  if (!u.ok()) return Wrap("host name", u.error());
  return std::string(u->nodename);
}

Result<OsInfo> ReadOsInfo() {
  Result<struct utsname> u = Uname();
  if (!u.ok()) return Wrap("operating system", u.error());
  OsInfo info;
  info.kernel_or_build = u->release;
  info.architecture = u->machine;
  Result<std::string> text = ReadWholeFile("/etc/os-release");
  // /etc/os-release is tried first; /usr/lib/os-release is the fallback.
  if (!text.ok()) text = ReadWholeFile("/usr/lib/os-release");
  if (text.ok()) {
    info.name = OsReleaseValue(*text, "NAME");
    info.version = OsReleaseValue(*text, "VERSION_ID");
  }
  // Without an os-release name, uname's system name is used instead, so `name` is never left
  // empty.
  if (info.name.empty()) info.name = u->sysname;
  return info;
}

Result<Time> BootTime() {
  Result<std::string> text = ReadWholeFile("/proc/stat");
  if (!text.ok()) return Wrap("boot time", text.error());
  for (const std::string& line : Split(*text, '\n')) {
    // Lines are matched by prefix. The digits after the prefix are parsed by hand, and any other
    // character makes the line an error rather than being skipped.
    if (!StartsWith(line, "btime ")) continue;
    std::string_view v = TrimSpace(std::string_view(line).substr(6));
    long long secs = 0;
    bool any = false;
    for (char c : v) {
      if (c < '0' || c > '9') return Error::New("boot time: bad btime line in /proc/stat");
      secs = secs * 10 + (c - '0');
      any = true;
    }
    // An empty btime value is treated as no btime line at all.
    if (!any) break;
    return Time(std::chrono::seconds(secs));
  }
  return Error::New("boot time: no btime line in /proc/stat");
}

std::string_view PlatformName() {
  return "linux";
}

}  // namespace tavrune::platform
