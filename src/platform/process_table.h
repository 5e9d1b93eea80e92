// The host's process table and facts about one live process.
//
// Windows reads the whole table with one NtQuerySystemInformation call
// (SystemProcessInformation) and asks a single process for its creation
// time, account (its SID) and command line, split by the rules of
// CommandLineToArgvW. Linux reads /proc/[pid]: stat (name, threads, resident
// set, CPU time, start time), the open descriptors (as the handle count),
// status (the real user id, as its account) and cmdline (NUL-separated
// arguments). An account's name is a separate lookup (ResolveAccountName),
// which may have to ask a directory service. (Not LookupAccountName: that is
// a macro of windows.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrune::platform {

// One process of the table.
struct ProcessEntry {
  int32_t pid = 0;
  // The image name ("w3wp.exe"); on Linux the command name, completed from
  // the command line when the kernel cut it at 15 bytes.
  std::string name;
  int32_t threads = 0;
  int32_t handles = 0;
  uint64_t rss = 0;        // working set / resident set, bytes
  double cpu_seconds = 0;  // user plus kernel time since the process started
  int64_t created_ms = 0;  // milliseconds since 1970-01-01 UTC; 0 when unknown
};

// Every process of the host except the idle process (id 0). Tests the
// context between tries (Windows) or between processes (Linux).
Result<std::vector<ProcessEntry>> ReadProcessTable(const Context& ctx);

// Reads the records of one buffer filled by NtQuerySystemInformation with
// SystemProcessInformation (the 64-bit layout), `size` bytes at `data`. The
// image-name pointers of the records point into the buffer itself. Every
// record must lie whole inside the buffer, every next-entry offset inside
// it, and every image name inside it; a buffer that breaks any of these is an
// error, never read outside its bounds. Portable: tested on every build.
Result<std::vector<ProcessEntry>> ParseProcessSnapshot(const unsigned char* data, size_t size);

// The size of one SYSTEM_PROCESS_INFORMATION record without its threads.
inline constexpr size_t kProcessRecordSize = 256;

// A process that was found live by its id.
class LiveProcess {
 public:
  virtual ~LiveProcess() = default;
  // Milliseconds since 1970-01-01 UTC at which the process was created.
  virtual Result<int64_t> CreatedMs() = 0;
  // The account running the process as the system identifies it: the SID
  // text ("S-1-5-21-...") on Windows, the real user id in decimal on Linux.
  // Asks no directory service.
  virtual Result<std::string> AccountId() = 0;
  // The command line split into arguments, the program first. An error when
  // the process has none (kernel threads) or it cannot be read.
  virtual Result<std::vector<std::string>> Arguments() = 0;
};

// The live process with this id; an error when there is none or it cannot be
// opened.
Result<std::unique_ptr<LiveProcess>> OpenLiveProcess(int32_t pid);

// The name of the account with this id (LiveProcess::AccountId): DOMAIN\user
// on Windows (an error when the SID maps to no account), the user name on
// Linux (the id itself when it has none). It may ask a directory service (a
// domain controller, LDAP behind the name service switch) and then takes as
// long as that does, without limit: callers bound the wait.
Result<std::string> ResolveAccountName(const std::string& account_id);

}  // namespace tavrune::platform
