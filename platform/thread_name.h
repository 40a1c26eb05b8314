#pragma once

// Names a thread for debuggers and crash reports where Windows offers it (SetThreadDescription
// is looked up: older systems and Wine may lack it).

#include <windows.h>

#include <string>

namespace brinkmoor {

inline void name_thread(HANDLE thread, const std::wstring& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  const auto set =
      reinterpret_cast<SetDescription>(reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (set) set(thread, name.c_str());
}

}  // namespace brinkmoor
