#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/linux/posix_util.h"
#include "platform/linux/proc_parse.h"
#include "platform/process_table.h"

namespace tavrune::platform {

namespace {

struct Clock {
  double ticks_per_second = 100;
  uint64_t boot_seconds = 0;  // 0 when /proc/stat has no btime
  uint64_t page_size = 4096;
};

Clock ReadClock() {
  Clock c;
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks > 0) c.ticks_per_second = static_cast<double>(ticks);
  long page = sysconf(_SC_PAGESIZE);
  if (page > 0) c.page_size = static_cast<uint64_t>(page);
  auto stat = ReadWholeFile("/proc/stat");
  if (stat.ok()) c.boot_seconds = proc::ParseBootTime(*stat).value_or(0);
  return c;
}

std::string ProcPath(int32_t pid, const char* file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

int64_t StartMs(const proc::ProcessStat& st, const Clock& c) {
  if (c.boot_seconds == 0) return 0;
  double since_boot_ms = static_cast<double>(st.starttime_ticks) / c.ticks_per_second * 1000;
  return static_cast<int64_t>(c.boot_seconds) * 1000 + static_cast<int64_t>(since_boot_ms);
}

// The number of open descriptors; 0 when they cannot be listed (another
// user's process).
int32_t CountDescriptors(int32_t pid) {
  std::string path = ProcPath(pid, "fd");
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return 0;
  int32_t n = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    if (ent->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

class ProcLiveProcess final : public LiveProcess {
 public:
  explicit ProcLiveProcess(int32_t pid) : pid_(pid) {}

  Result<int64_t> CreatedMs() override {
    auto st = proc::ReadProcessStat(pid_);
    if (!st.ok()) return st.error();
    int64_t ms = StartMs(*st, ReadClock());
    if (ms <= 0) return Error::New("process start time is unknown");
    return ms;
  }

  Result<std::string> AccountId() override {
    auto text = ReadWholeFile(ProcPath(pid_, "status"));
    if (!text.ok()) return text.error();
    auto uid = proc::ParseStatusUid(*text);
    if (!uid) return Error::New("no user id in the process status");
    return std::to_string(*uid);
  }

  Result<std::vector<std::string>> Arguments() override {
    auto text = ReadWholeFile(ProcPath(pid_, "cmdline"));
    if (!text.ok()) return text.error();
    auto args = proc::ParseCmdline(*text);
    if (args.empty()) return Error::New("the process has no command line");
    return args;
  }

 private:
  int32_t pid_;
};

}  // namespace

Result<std::vector<ProcessEntry>> ReadProcessTable(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  const Clock clock = ReadClock();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return posix::ErrnoError("open /proc", errno);
  std::vector<int32_t> pids;
  while (struct dirent* ent = ::readdir(dir)) {
    int32_t pid = 0;
    const char* end = ent->d_name + std::strlen(ent->d_name);
    auto [p, ec] = std::from_chars(ent->d_name, end, pid);
    if (ec == std::errc() && p == end && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);

  std::vector<ProcessEntry> out;
  out.reserve(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i % 256 == 255) {
      if (Error err = ctx.Err()) return err;
    }
    auto st = proc::ReadProcessStat(pids[i]);
    if (!st.ok()) continue;  // ended since the listing
    ProcessEntry e;
    e.pid = pids[i];
    e.name = st->comm;
    if (e.name.size() == 15) {
      auto cmdline = ReadWholeFile(ProcPath(e.pid, "cmdline"));
      if (cmdline.ok()) {
        auto args = proc::ParseCmdline(*cmdline);
        if (!args.empty()) e.name = proc::CompleteComm(e.name, args[0]);
      }
    }
    e.threads = static_cast<int32_t>(st->num_threads);
    e.handles = CountDescriptors(e.pid);
    e.rss = st->rss_pages > 0 ? static_cast<uint64_t>(st->rss_pages) * clock.page_size : 0;
    e.cpu_seconds = static_cast<double>(st->utime_ticks + st->stime_ticks) / clock.ticks_per_second;
    e.created_ms = StartMs(*st, clock);
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::unique_ptr<LiveProcess>> OpenLiveProcess(int32_t pid) {
  if (pid <= 0) return Error::New("no process with id " + std::to_string(pid));
  std::string path = "/proc/" + std::to_string(pid);
  if (::access(path.c_str(), F_OK) != 0) return posix::PathError("open", path, errno);
  return std::unique_ptr<LiveProcess>(std::make_unique<ProcLiveProcess>(pid));
}

Result<std::string> ResolveAccountName(const std::string& account_id) {
  uid_t uid = 0;
  const char* end = account_id.data() + account_id.size();
  auto [ptr, ec] = std::from_chars(account_id.data(), end, uid);
  if (ec != std::errc() || ptr != end || account_id.empty()) {
    return Error::New("not a user id: " + account_id);
  }
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return std::string(found->pw_name);
  }
  return account_id;
}

}  // namespace tavrune::platform
