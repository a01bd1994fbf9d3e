#include <ostrel/CommonPlatform.h>

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>

#include "common/win32/WideText.h"

// <windows.h> maps these names to their A/W forms; the library's functions
// keep theirs.
#undef SetEnvironmentVariable

namespace Corvane::Ostrel::Common::Platform {

bool EnsureDirectory(const std::string& path, std::string* error) {
  const std::wstring wide = win32::Widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return true;
  // The folder inherits its rights from its parent: there, its creator may
  // change it and the parent's readers may read it.
  if (::CreateDirectoryW(wide.c_str(), nullptr)) return true;
  const DWORD failure = ::GetLastError();
  if (failure == ERROR_ALREADY_EXISTS) return true;
  *error = path + ": " + win32::ErrorText(failure);
  return false;
}

ProcessId CurrentProcessId() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  // The shell's split and the C runtime's agree on every command line a
  // program is normally given; where they do not, argv is what main() saw.
  if (count == argc) {
    arguments.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(win32::Narrow(wide[i]));
  } else {
    arguments.assign(argv, argv + argc);
  }
  ::LocalFree(wide);
  return arguments;
}

bool UtcCalendarTime(std::time_t seconds, std::tm* calendar) {
  return ::gmtime_s(calendar, &seconds) == 0;
}

bool SetEnvironmentVariable(const std::string& name, const std::string& value) {
  // _putenv_s sets the C runtime's copy of the environment, which
  // std::getenv reads, and the process's own. The runtime cannot hold a
  // variable set to nothing (it removes it instead), so an empty value is
  // refused rather than turned into an absent variable.
  if (value.empty()) return false;
  return ::_putenv_s(name.c_str(), value.c_str()) == 0;
}

bool UnsetEnvironmentVariable(const std::string& name) {
  // An empty value is the runtime's way to remove a variable.
  return ::_putenv_s(name.c_str(), "") == 0;
}

namespace {

// SetThreadDescription exists from Windows 10 1607 on and is missing from
// the cross compiler's headers: it is looked up once, at run time.
using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE thread, PCWSTR description);

SetThreadDescriptionFunction FindSetThreadDescription() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<SetThreadDescriptionFunction>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
}

}  // namespace

void SetThreadName(const char* name) {
  if (name == nullptr) return;
  static const SetThreadDescriptionFunction setDescription = FindSetThreadDescription();
  if (setDescription == nullptr) return;
  // Thread names are ASCII; each byte becomes one unit.
  std::wstring wide;
  for (const char* c = name; *c != '\0'; ++c) {
    wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
  }
  // A name is cosmetic: its result is not examined (a success may also be
  // a positive code, not only S_OK).
  (void)setDescription(::GetCurrentThread(), wide.c_str());
}

}  // namespace Corvane::Ostrel::Common::Platform
