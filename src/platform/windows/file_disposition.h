// How the Windows file layer deletes an entry it holds open, and the seam
// that its tests use to watch and refuse that step.
#pragma once

#include <windows.h>

#include <functional>

namespace tavrune::platform::internal {

// FileDispositionInfoEx and its flags; the headers name them only for newer
// targets than the one the programs are built for.
inline constexpr FILE_INFO_BY_HANDLE_CLASS kFileDispositionInfoEx =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
inline constexpr DWORD kDispositionDelete = 0x1;
inline constexpr DWORD kDispositionPosixSemantics = 0x2;
inline constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
struct FileDispositionInfoEx {
  DWORD Flags;
};

// Stands for SetFileInformationByHandle in the deletion step of RemoveTree
// and RemoveFileInFolder (tests record calls there and refuse some); an empty
// function restores the system's.
using SetFileInfoFunc = std::function<BOOL(HANDLE, FILE_INFO_BY_HANDLE_CLASS, void*, DWORD)>;
void SetFileInformationForTesting(SetFileInfoFunc func);

}  // namespace tavrune::platform::internal
