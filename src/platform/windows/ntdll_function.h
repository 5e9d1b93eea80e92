// A function of ntdll.dll looked up by name in the copy that every process
// has loaded: the native calls that no import library of the toolchain
// declares.
#pragma once

#include <windows.h>

namespace tavrune::platform {

// Null when this Windows lacks the function.
template <typename F>
F NtdllFunction(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, name)));
}

}  // namespace tavrune::platform
