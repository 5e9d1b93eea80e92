// The operating-system side of platform/fs.h: the few primitives that
// fs_linux.cpp and fs_windows.cpp implement, over which fs.cpp builds the
// temporary-file, atomic-replace and append steps once for both systems.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace tavrune::platform::internal {

// An open file: a descriptor on Linux, a HANDLE on Windows.
using OsFile = intptr_t;
inline constexpr OsFile kNoFile = -1;

// `name` inside the folder `dir` ("" = the current folder).
std::string JoinDir(const std::string& dir, std::string_view name);
// The folder that holds `path` ("." when it has none).
std::string DirOf(const std::string& path);

// Creates `path` for writing, exclusively, with `mode`. When the name is
// already taken, sets *taken and returns an error (the caller tries another).
Result<OsFile> CreateNewFile(const std::string& path, uint32_t mode, bool* taken);
// Writes all of `data` unless an error stops it; *written (when not null)
// receives the bytes written either way.
Error WriteAll(OsFile file, std::string_view data, const std::string& path, size_t* written);
// Flushes the open file to stable storage.
Error SyncOpenFile(OsFile file, const std::string& path);
Error CloseFile(OsFile file, const std::string& path);
// Creates the folder `path` with `mode`, exclusively. When the name is
// already taken, sets *taken and returns an error (the caller tries another).
Error CreateNewDirectory(const std::string& path, uint32_t mode, bool* taken);
// Removes a file left over by a failed step, ignoring errors.
void DiscardFile(const std::string& path);
// Makes the entries of the folder `dir` (a rename into it, a new name)
// survive a power cut. Linux: fsync of the folder. Windows: nothing, since
// every rename there is made with MOVEFILE_WRITE_THROUGH.
Error SyncFolder(const std::string& dir);
// Puts the file `from` at `to` only when nothing is there yet, never
// replacing what is. When `to` exists, sets *taken and returns an error;
// `from` then stays. Linux: a hard link, then `from` is removed.
Error InstallNewFile(const std::string& from, const std::string& to, bool* taken);

// RemoveTree with `before_open` called with each entry's path (the top path
// included) just before the entry is opened; tests swap an entry for a link
// there. RemoveTree itself passes none.
using RemoveTreeHook = std::function<void(const std::string& path)>;
Error RemoveTreeWith(const std::string& path, const RemoveTreeHook& before_open);

// RemoveFileInFolder with `before_remove` called with the entry's path after
// the folder was opened and checked, just before the entry is removed; tests
// swap the folder for a link there.
Error RemoveFileInFolderWith(const std::string& dir, std::string_view name, ThenFolder then,
                             const RemoveTreeHook& before_remove);

}  // namespace tavrune::platform::internal
