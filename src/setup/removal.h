// Removing a folder tree in several attempts, and deleting what is left of it
// when Windows next starts. The walk never follows a symbolic link or
// junction: a link is removed (or scheduled) itself, never what it points to.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace tavrune::setup {

// The file-system steps of a removal; tests replace some of them.
struct RemovalOps {
  std::function<Error(const std::string&)> remove_tree = platform::RemoveTree;
  std::function<Result<platform::FileInfo>(const std::string&)> stat = platform::StatNoFollow;
  std::function<Result<std::vector<platform::DirEntry>>(const std::string&)> list =
      platform::ListDirectory;
  std::function<Error(const std::string& from, const std::string& to)> rename =
      platform::RenamePath;
  std::function<Error(const std::string&)> delete_at_restart = platform::DeleteAtRestart;
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
};

// Removes `path` with everything below it, up to `attempts` times with
// `pause` after each attempt that leaves it in place (also after the last).
// Only "does not exist" counts as gone. What is left after the last attempt
// is scheduled with ScheduleDeleteOnReboot; success then too. When that fails
// as well, the last removal error and the scheduling failures, one a line.
// An empty path is success at once.
Error RemoveAllWithRetry(const std::string& path, int attempts, std::chrono::milliseconds pause,
                         const RemovalOps& ops = {});

// RemoveAllWithRetry of everything in the tree at `path` except `keep`, a
// file or folder below it, and the folders that lead to it (which keep only
// that; when `keep` does not exist they go too). Every other entry on the
// way goes by RemoveAllWithRetry with the same attempts and pause; their
// failures are joined, one a line. A `keep` that is not below `path` keeps
// nothing.
Error RemoveAllWithRetryKeeping(const std::string& path, const std::string& keep, int attempts,
                                std::chrono::milliseconds pause, const RemovalOps& ops = {});

// Registers the tree at `path` for deletion at the next restart, every file
// and folder deepest first and `path` last. A scheduled name must never be
// one that a later install could use again before the restart: the tree is
// first renamed to a unique name beside it (".tavrune-removed-<random>"), and
// when the tree cannot be renamed, each file in it is (folders keep their
// names: one that holds new files at the restart is not deleted). A file
// that cannot be renamed is not scheduled. Failures are joined, one a line:
// "enumerate deferred-delete paths: ..." or "schedule deletion of "<path>":
// ...".
Error ScheduleDeleteOnReboot(const std::string& path, const RemovalOps& ops = {});

// The paths of the tree at `path` in the order they are scheduled: the path
// and, below a folder (never below a link), its entries in lexical order,
// depth first; then sorted by depth, deepest first, keeping that order among
// equals.
Result<std::vector<std::string>> DeferredDeleteOrder(const std::string& path,
                                                     const RemovalOps& ops = {});

}  // namespace tavrune::setup
