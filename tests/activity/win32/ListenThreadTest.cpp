// The listen thread seen through Windows' own means: its description among
// the process's threads (a thread snapshot, GetThreadDescription).
#include <windows.h>

#include <tlhelp32.h>

#include <string>
#include <vector>

#include "tests/activity/ActivityMonitorFixture.h"

namespace activity_test {
namespace {

// Missing from the cross compiler's headers; present from Windows 10 1607.
using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE thread, PWSTR* description);

GetThreadDescriptionFunction FindGetThreadDescription() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  return kernel == nullptr ? nullptr
                           : reinterpret_cast<GetThreadDescriptionFunction>(reinterpret_cast<void*>(
                                 ::GetProcAddress(kernel, "GetThreadDescription")));
}

// The descriptions of this process's threads (those that have one).
std::vector<std::wstring> ThreadDescriptions(GetThreadDescriptionFunction get) {
  std::vector<std::wstring> descriptions;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return descriptions;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
    HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    PWSTR description = nullptr;
    // A success may be a positive code (Wine's is 0x10000000), not only S_OK.
    if (SUCCEEDED(get(thread, &description)) && description != nullptr) {
      if (*description != L'\0') descriptions.emplace_back(description);
      ::LocalFree(description);
    }
    ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
  return descriptions;
}

// Windows keeps the whole name the thread gave itself, where Linux keeps
// its last 15 bytes ("ActivityMonitor").
TEST_F(ActivityMonitorTest, ListenThreadIsNamed) {
  const GetThreadDescriptionFunction get = FindGetThreadDescription();
  if (get == nullptr) {
    GTEST_SKIP() << "this system has no thread descriptions (before Windows 10 1607)";
  }
  Sync();  // the thread names itself before its first receive
  size_t named = 0;
  for (const std::wstring& description : ThreadDescriptions(get)) {
    if (description == L"ActivityMonitor::VekActivityListenLoop") ++named;
  }
  EXPECT_EQ(named, 1u) << "no single thread described as ActivityMonitor::VekActivityListenLoop";
}

}  // namespace
}  // namespace activity_test
