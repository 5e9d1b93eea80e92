/*
 * Removes a folder tree by retrying a whole-tree removal with a pause after each failed try, then
 * falls back to registering what is left for deletion at the next restart. Every file-system step
 * goes through the RemovalOps callbacks, so tests can replace any of them. Walk lists the tree
 * depth first without entering links. DeferredDeleteOrder turns that list deepest first.
 * ScheduleDeleteOnReboot moves the tree, or failing that each file in it, to a fresh name beside
 * it before registering the paths. RemoveAllWithRetryKeeping recurses only along the route to the
 * kept path and hands every side entry to RemoveAllWithRetry.
 */
#include "setup/removal.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "base/strings.h"
#include "platform/nativepath.h"
#include "setup/layout.h"

namespace tavrune::setup {
namespace {

constexpr std::string_view kRemovedPrefix = ".tavrune-removed-";

// Uses the injected sleep when one is set, so tests can record pauses instead of waiting.
void Pause(const RemovalOps& ops, std::chrono::milliseconds d) {
  if (ops.sleep) {
    ops.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Counts separators of both kinds, e.g. "a/b\\c" gives 2; only the comparison between paths of one
// tree matters, since they all share the same root prefix.
size_t Depth(const std::string& path) {
  return static_cast<size_t>(
      std::count_if(path.begin(), path.end(), [](char c) { return c == '/' || c == '\\'; }));
}

// Trailing separators are ignored first: "C:/x/y/" gives "C:/x", "/x" gives "/", a bare "x" gives
// ".", and a path made only of separators comes back unchanged.
std::string ParentOf(const std::string& path) {
  size_t end = path.find_last_not_of("/\\");
  if (end == std::string::npos) return path;
  size_t sep = path.find_last_of("/\\", end);
  if (sep == std::string::npos) return ".";
  if (sep == 0) return path.substr(0, 1);
  return path.substr(0, sep);
}

// Pre-order: a path is appended before its children, so a folder always precedes its contents. A
// path that does not exist adds nothing and is not an error. Files and links are leaves. Names are
// sorted so the order does not depend on how the listing returns them. The first stat or listing
// error stops the whole walk.
Error Walk(const std::string& path, const RemovalOps& ops, std::vector<std::string>* out) {
  Result<platform::FileInfo> info = ops.stat(path);
  if (!info.ok()) return info.error();
  if (!info->exists) return {};
  out->push_back(path);
  if (!info->is_directory || info->is_symlink) return {};
  Result<std::vector<platform::DirEntry>> entries = ops.list(path);
  if (!entries.ok()) return entries.error();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (Error err = Walk(nativepath::Join(path, name), ops, out)) return err;
  }
  return {};
}

// Renames `path` to a unique name in the same folder; the new path.
Result<std::string> RenameAside(const std::string& path, const RemovalOps& ops) {
  Error last;
  // Up to three tries, each with a newly drawn name, so one clash with an existing name does not
  // end it; after three failures the last rename error is returned.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string target =
        nativepath::Join(ParentOf(path), std::string(kRemovedPrefix) + RandomHexName());
    last = ops.rename(path, target);
    if (!last) return target;
  }
  return last;
}

// The quoted path is put in front of the error, so each line of a joined failure says which path
// it belongs to.
Error ScheduleOne(const std::string& path, const RemovalOps& ops) {
  if (Error err = ops.delete_at_restart(path)) {
    return Wrap("schedule deletion of " + Quote(path), err);
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> DeferredDeleteOrder(const std::string& path,
                                                     const RemovalOps& ops) {
  std::vector<std::string> paths;
  if (Error err = Walk(path, ops, &paths)) return Wrap("enumerate deferred-delete paths", err);
  // A stable sort keeps the walk's order among paths of equal depth, so siblings stay in lexical
  // order. Children are always deeper than their folder, so a folder is registered after
  // everything in it.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
  return paths;
}

Error ScheduleDeleteOnReboot(const std::string& path, const RemovalOps& ops) {
  Result<std::string> aside = RenameAside(path, ops);
  // With the tree moved, every path is taken from the new name. Each one is attempted even after
  // an earlier one fails, and all failures are gathered.
  if (aside.ok()) {
    Result<std::vector<std::string>> paths = DeferredDeleteOrder(*aside, ops);
    if (!paths.ok()) return paths.error();
    std::vector<Error> failures;
    for (const auto& p : *paths) failures.push_back(ScheduleOne(p, ops));
    return Join(failures);
  }
  // The tree stays where it is (a file in it is held open without delete
  // sharing): each file goes under a name of its own.
  Result<std::vector<std::string>> paths = DeferredDeleteOrder(path, ops);
  if (!paths.ok()) return paths.error();
  std::vector<Error> failures;
  for (const auto& p : *paths) {
    Result<platform::FileInfo> info = ops.stat(p);
    if (!info.ok()) {
      failures.push_back(Wrap("schedule deletion of " + Quote(p), info.error()));
      continue;
    }
    // Folders are registered under their own names.
    if (info->is_directory && !info->is_symlink) {
      failures.push_back(ScheduleOne(p, ops));
      continue;
    }
    // A file is registered only under its new name; a file whose rename fails gets a failure line
    // instead of a registration.
    Result<std::string> moved = RenameAside(p, ops);
    if (!moved.ok()) {
      failures.push_back(Wrap("schedule deletion of " + Quote(p), moved.error()));
      continue;
    }
    failures.push_back(ScheduleOne(*moved, ops));
  }
  return Join(failures);
}

Error RemoveAllWithRetry(const std::string& path, int attempts, std::chrono::milliseconds pause,
                         const RemovalOps& ops) {
  if (path.empty()) return {};
  Error last;
  for (int i = 0; i < attempts; ++i) {
    // The returned error is kept only for the final report. Success is decided by the stat alone:
    // only a successful stat saying "does not exist" ends the loop, and a failed stat counts as
    // still present.
    last = ops.remove_tree(path);
    Result<platform::FileInfo> info = ops.stat(path);
    if (info.ok() && !info->exists) return {};
    // The pause also follows the last attempt, so three failed attempts give three pauses.
    Pause(ops, pause);
  }
  Error scheduled = ScheduleDeleteOnReboot(path, ops);
  // A successful registration makes the whole call succeed, even though every removal failed.
  if (!scheduled) return {};
  return Join({last, scheduled});
}

Error RemoveAllWithRetryKeeping(const std::string& path, const std::string& keep, int attempts,
                                std::chrono::milliseconds pause, const RemovalOps& ops) {
  if (path.empty()) return {};
  // `keep` is not inside `path`, so nothing here needs keeping.
  if (!PathWithin(path, keep)) return RemoveAllWithRetry(path, attempts, pause, ops);
  // `path` lies inside `keep` (or is it), so all of it stays.
  if (PathWithin(keep, path)) return {};
  // Nothing to keep: the tree goes whole, and what is held in it is moved
  // aside beside it as RemoveAllWithRetry does.
  Result<platform::FileInfo> kept = ops.stat(keep);
  // Only a successful stat saying `keep` is absent takes this branch; a failed stat goes on with
  // the selective removal.
  if (kept.ok() && !kept->exists) return RemoveAllWithRetry(path, attempts, pause, ops);
  Result<platform::FileInfo> info = ops.stat(path);
  if (!info.ok()) return info.error();
  if (!info->exists) return {};
  // A link or file on the way holds nothing to keep.
  if (!info->is_directory || info->is_symlink) {
    return RemoveAllWithRetry(path, attempts, pause, ops);
  }
  Result<std::vector<platform::DirEntry>> entries = ops.list(path);
  if (!entries.ok()) return entries.error();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  std::vector<Error> failures;
  // Each child recurses: children off the route to `keep` go whole through the check above, and
  // the one on the route recurses further. Failures are collected rather than stopping the loop.
  for (const auto& name : names) {
    failures.push_back(
        RemoveAllWithRetryKeeping(nativepath::Join(path, name), keep, attempts, pause, ops));
  }
  // A folder on the way that kept nothing goes too.
  Result<std::vector<platform::DirEntry>> left = ops.list(path);
  // The folder goes only when the listing succeeds and shows it empty; a folder that still holds
  // `keep`, or that cannot be listed, stays.
  if (left.ok() && left->empty()) {
    failures.push_back(RemoveAllWithRetry(path, attempts, pause, ops));
  }
  return Join(failures);
}

}  // namespace tavrune::setup
