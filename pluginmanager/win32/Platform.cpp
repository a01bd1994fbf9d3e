// Platform utilities on Windows: GUIDs from the system's generator; thread
// names are the common library's (the thread description).
// <windows.h> first: the other Windows headers need its definitions.
#include <windows.h>

#include <objbase.h>

#include <ostrel/CommonPlatform.h>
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

// The common library names threads for every layer that reaches it.
void SetThreadName(const char* name) { Common::Platform::SetThreadName(name); }

}  // namespace Corvane::Ostrel::PLATFORM
