// Whether a Windows test runs under Wine, for the cases that need a verdict
// Wine does not give: they skip there with their reason, and run on Windows.
#pragma once

#include <windows.h>

namespace ostrel_test {

// True under Wine (its ntdll exports wine_get_version).
inline bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace ostrel_test
