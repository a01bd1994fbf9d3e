// SetThreadName on Windows: the thread description that debuggers and tools
// show holds the whole name.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <ostrel/Platform.h>

namespace PLATFORM = Corvane::Ostrel::PLATFORM;

namespace {

// Missing from the cross compiler's headers; present from Windows 10 1607.
using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE thread, PWSTR* description);

GetThreadDescriptionFunction FindGetThreadDescription() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  return kernel == nullptr ? nullptr
                           : reinterpret_cast<GetThreadDescriptionFunction>(reinterpret_cast<void*>(
                                 ::GetProcAddress(kernel, "GetThreadDescription")));
}

// The calling thread's description; false when the system gives none.
bool CurrentThreadDescription(std::string* text) {
  static const GetThreadDescriptionFunction get = FindGetThreadDescription();
  PWSTR description = nullptr;
  // A success may be a positive code (Wine's is 0x10000000), not only S_OK.
  if (get == nullptr || !SUCCEEDED(get(::GetCurrentThread(), &description))) return false;
  text->clear();
  for (PCWSTR unit = description; unit != nullptr && *unit != L'\0'; ++unit) {
    text->push_back(static_cast<char>(*unit & 0xFF));
  }
  ::LocalFree(description);
  return true;
}

TEST(SetThreadName, NamesTheCallingThreadInFull) {
  if (FindGetThreadDescription() == nullptr) {
    GTEST_SKIP() << "this system has no thread descriptions (before Windows 10 1607)";
  }
  for (const char* name : {"short", "Corvane::Ostrel::CapabilityServicerAgent::ListenLoop"}) {
    bool read = false;
    std::string seen;
    std::thread t([&] {
      PLATFORM::SetThreadName(name);
      PLATFORM::SetThreadName(name);  // a second call is harmless
      read = CurrentThreadDescription(&seen);
    });
    t.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(seen, name);
  }
}

TEST(SetThreadName, NullIsIgnored) {
  bool read = false;
  std::string seen;
  std::thread t([&] {
    PLATFORM::SetThreadName("before");
    PLATFORM::SetThreadName(nullptr);
    read = CurrentThreadDescription(&seen);
  });
  t.join();
  if (FindGetThreadDescription() == nullptr) GTEST_SKIP() << "no thread descriptions here";
  ASSERT_TRUE(read);
  EXPECT_EQ(seen, "before");
}

}  // namespace
