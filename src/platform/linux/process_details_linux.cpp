/*
 * Reads per-process details from the /proc/<pid> entries: the exe and cwd links, the command line,
 * the parent id, the mapped files and the environment. Each public function rejects ids of 0 or
 * less before touching /proc, and failures to read are returned as the function's error. The
 * command line reuses proc::ParseCmdline, while the parent id and the mapping list are picked out
 * of the text by hand.
 */
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/linux/posix_util.h"
#include "platform/linux/proc_parse.h"
#include "platform/process_details.h"

namespace tavrune::platform {

namespace {

std::string ProcPath(int32_t pid, const char* file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

// readlink does not end the target with a NUL and gives at most the buffer size, so a result that
// fills the buffer may be cut short and is retried with double the room: 4096, 8192, 16384 and
// 32768 bytes, then an error.
Result<std::string> ReadLink(const std::string& path) {
  std::vector<char> buf(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return posix::PathError("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
  return Error::New("readlink " + path + ": target too long");
}

Result<std::string> ReadProcFile(int32_t pid, const char* file) {
  if (pid <= 0) return Error::New("no process with id " + std::to_string(pid));
  return ReadWholeFile(ProcPath(pid, file));
}

}  // namespace

Result<std::string> ProcessExecutablePath(int32_t pid) {
  if (pid <= 0) return Error::New("no process with id " + std::to_string(pid));
  Result<std::string> target = ReadLink(ProcPath(pid, "exe"));
  if (!target.ok()) return target.error();
  // An executable replaced on disk reads "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  std::string path = std::move(target).value();
  // The size test keeps a target that is nothing but " (deleted)".
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

Result<std::string> ProcessCommandLine(int32_t pid) {
  Result<std::string> text = ReadProcFile(pid, "cmdline");
  if (!text.ok()) return text.error();
  std::string line;
  // Arguments are joined with single spaces and not quoted, so an argument holding a space can't
  // be told apart from two.
  for (const std::string& arg : proc::ParseCmdline(*text)) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

Result<int32_t> ProcessParentId(int32_t pid) {
  Result<std::string> text = ReadProcFile(pid, "stat");
  if (!text.ok()) return text.error();
  // The fields after the command name, which may hold blanks and ")".
  const size_t close = text->rfind(')');
  if (close == std::string::npos)
    return Error::New("parse " + ProcPath(pid, "stat") + ": malformed");
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // " S ppid ..."
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < rest.size() && rest[i] == ' ') ++i;
  };
  skip_blanks();
  while (i < rest.size() && rest[i] != ' ') ++i;  // state
  skip_blanks();
  int64_t ppid = 0;
  bool digits = false;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
    ppid = ppid * 10 + (rest[i] - '0');
    digits = true;
    // Stopping once past INT32_MAX keeps the running value from overflowing; such an id is then
    // rejected as malformed.
    if (ppid > INT32_MAX) break;
    ++i;
  }
  if (!digits || ppid > INT32_MAX) {
    return Error::New("parse " + ProcPath(pid, "stat") + ": malformed");
  }
  return static_cast<int32_t>(ppid);
}

Result<std::string> ProcessWorkingDirectory(int32_t pid) {
  if (pid <= 0) return Error::New("no process with id " + std::to_string(pid));
  // Unlike ProcessExecutablePath, a " (deleted)" suffix is left on the target.
  return ReadLink(ProcPath(pid, "cwd"));
}

Result<std::vector<ProcessModule>> ProcessModules(int32_t pid) {
  Result<std::string> text = ReadProcFile(pid, "maps");
  if (!text.ok()) return text.error();
  std::vector<ProcessModule> modules;
  std::set<std::string> seen;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line = std::string_view(*text).substr(start, end - start);
    start = end + 1;
    // address perms offset dev inode path: the path is the first field that
    // begins with "/", and runs to the end of the line.
    const size_t slash = line.find(" /");
    // Anonymous and bracketed mappings such as "[heap]" have no " /" and are skipped; a file
    // mapped several times is listed once, in the order of its first mapping.
    if (slash == std::string_view::npos) continue;
    std::string path(line.substr(slash + 1));
    // 10 is the length of " (deleted)", so a deleted file is listed under its former path and
    // merged with any mapping of that path.
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    if (!seen.insert(path).second) continue;
    // The path begins with "/", so a slash is always found and the name is what follows the last
    // one.
    const size_t base = path.rfind('/');
    modules.push_back(ProcessModule{path.substr(base + 1), path});
  }
  return modules;
}

Result<std::vector<std::string>> ProcessEnvironment(int32_t pid) {
  Result<std::string> text = ReadProcFile(pid, "environ");
  if (!text.ok()) return text.error();
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    // Empty entries, from NULs in a row or a trailing NUL, are dropped, unlike the empty arguments
    // of ProcessCommandLine.
    if (end > start) entries.emplace_back(*text, start, end - start);
    start = end + 1;
  }
  return entries;
}

}  // namespace tavrune::platform
