// On Windows --servicer-host-account names the pipe's owner: a SID string
// ("S-1-5-80-...") or an account name ("NT SERVICE\ostrel-host"), which is
// looked up here and handed on as its SID string. The socket folder has no
// meaning for a pipe.
#include <windows.h>

#include <sddl.h>

#include <vector>

#include "host/service/ListenerSettings.h"

namespace Corvane::Ostrel::Host {
namespace {

std::wstring FromUtf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
  return wide;
}

}  // namespace

bool ListenerPlatformSettings(const HostOptions& options,
                              PLATFORM::ServicerListenerPlatformSettings* settings,
                              std::string* error) {
  const std::string& account = options.servicerHostAccount;
  if (account.empty() || account.rfind("S-", 0) == 0) {
    settings->hostServiceSid = account;
    return true;
  }
  const std::wstring wide = FromUtf8(account);
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use;
  ::LookupAccountNameW(nullptr, wide.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  std::vector<unsigned char> sid(sidSize > 0 && sidSize <= SECURITY_MAX_SID_SIZE ? sidSize : 0);
  std::vector<wchar_t> domain(domainSize + 1);
  wchar_t* text = nullptr;
  if (wide.empty() || sid.empty() ||
      !::LookupAccountNameW(nullptr, wide.c_str(), sid.data(), &sidSize, domain.data(), &domainSize,
                            &use) ||
      !::ConvertSidToStringSidW(sid.data(), &text)) {
    *error = "--servicer-host-account " + account + ": no such account";
    return false;
  }
  std::string narrow;
  for (const wchar_t* c = text; *c != L'\0'; ++c) narrow.push_back(static_cast<char>(*c));
  ::LocalFree(text);
  settings->hostServiceSid = narrow;
  return true;
}

}  // namespace Corvane::Ostrel::Host
