// Platform utilities on Windows: GUIDs from the system's generator, thread
// names through the thread description that debuggers and tools show.
// <windows.h> first: the other Windows headers need its definitions.
#include <windows.h>

#include <objbase.h>

#include <ostrel/Platform.h>

#include <string>

namespace Corvane::Ostrel::PLATFORM {

std::string MakeGuid() {
  GUID guid{};
  // Its only failure leaves the GUID zero; the text stays well-formed.
  (void)::CoCreateGuid(&guid);
  // The registry form is 38 characters; StringFromGUID2 writes upper case
  // hexadecimal in braces and a terminator.
  wchar_t wide[41] = {};
  (void)::StringFromGUID2(guid, wide, 41);
  std::string text;
  text.reserve(38);
  for (const wchar_t* unit = wide; *unit != L'\0' && unit < wide + 41; ++unit) {
    text.push_back(static_cast<char>(*unit & 0xFF));
  }
  return text;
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

}  // namespace Corvane::Ostrel::PLATFORM
