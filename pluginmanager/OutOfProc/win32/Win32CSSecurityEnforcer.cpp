// The servicer pipe's client validation (Win32CSSecurityEnforcer.h).
#include "pluginmanager/OutOfProc/win32/Win32CSSecurityEnforcer.h"

#include <sddl.h>

#include <mutex>
#include <vector>

#include <ostrel/FileVerification.h>
#include <ostrel/OstrelLog.h>

namespace Corvane::Ostrel::PGM {
namespace {

constexpr char kLogSource[] = "OutOfProc\\Win32CSSecurityEnforcer";
constexpr DWORD kImagePathCapacity = 1000;

std::mutex& SeamMutex() {
  static std::mutex mutex;
  return mutex;
}
Win32CSSecurityEnforcer::SessionQuery& Seam() {
  static Win32CSSecurityEnforcer::SessionQuery query;
  return query;
}

bool QuerySession(DWORD pid, DWORD* session) {
  Win32CSSecurityEnforcer::SessionQuery query;
  {
    std::lock_guard<std::mutex> guard(SeamMutex());
    query = Seam();
  }
  if (query) return query(pid, session);
  return ::ProcessIdToSessionId(pid, session) != 0;
}

std::string Utf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size : 0, '\0');
  if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

std::string TokenUserSid(HANDLE token) {
  std::vector<unsigned char> buffer(256);
  DWORD needed = 0;
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                             &needed)) {
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed > 64 * 1024) return {};
    buffer.resize(needed);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                               &needed)) {
      return {};
    }
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return {};
  }
  std::string sid = Utf8(text, static_cast<int>(wcslen(text)));
  ::LocalFree(text);
  return sid;
}

}  // namespace

Win32CSSecurityEnforcer::Win32CSSecurityEnforcer(HANDLE pipe,
                                                 Common::TrustedCertificates* trustedCertificates,
                                                 AccountCheck permittedAccount,
                                                 std::uint64_t acceptedAt)
    : pipe_(pipe),
      trustedCertificates_(trustedCertificates),
      permittedAccount_(std::move(permittedAccount)),
      acceptedAt_(acceptedAt) {}

Win32CSSecurityEnforcer::~Win32CSSecurityEnforcer() { trustedCertificates_ = nullptr; }

void Win32CSSecurityEnforcer::SetSessionQueryForTesting(SessionQuery query) {
  std::lock_guard<std::mutex> guard(SeamMutex());
  Seam() = std::move(query);
}

std::uint64_t Win32CSSecurityEnforcer::FileTimeNow() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

std::string Win32CSSecurityEnforcer::ClientUserSid(HANDLE pipe, DWORD pid) {
  std::string sid;
  if (::ImpersonateNamedPipeClient(pipe)) {
    HANDLE token = nullptr;
    if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
      sid = TokenUserSid(token);
      ::CloseHandle(token);
    }
    // Failing to revert would leave this thread running as the client.
    if (!::RevertToSelf()) std::terminate();
  }
  if (!sid.empty()) return sid;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  HANDLE token = nullptr;
  if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    sid = TokenUserSid(token);
    ::CloseHandle(token);
  }
  ::CloseHandle(process);
  return sid;
}

void Win32CSSecurityEnforcer::Refuse(const std::string& reason) {
  if (refusal_.empty()) refusal_ = reason;
  OSTREL_LOG(ERROR) << reason;
}

bool Win32CSSecurityEnforcer::ValidateCS() {
  if (!CheckClientSession()) {
    OSTREL_LOG(ERROR) << "Capability is not running as a service.";
    return false;
  }
  if (!CheckClientImage()) {
    OSTREL_LOG(ERROR) << "Capability binary was not trusted or found in the whitelist.";
    return false;
  }
  return true;
}

bool Win32CSSecurityEnforcer::CheckClientSession() {
  ULONG pid = 0xFFFFFFFF;
  DWORD session = 0xFFFFFFFF;
  if (!::GetNamedPipeClientProcessId(pipe_, &pid) || !QuerySession(pid, &session)) {
    Refuse("Process connected to the Pipe is not running as a service.");
    return false;
  }
  peer_.pid = pid;
  if (session != 0) {
    if (!admitLoginSessions_) {
      Refuse("Process connected to the Pipe returned with an invalid session ID.");
      return false;
    }
    OSTREL_LOG(WARNING) << "Admitting process " << pid << " of session " << session
                        << ": login sessions are admitted (development setting)";
  }
  // An account that cannot be read is left to the pipe's DACL, which the
  // system checked when the client opened the pipe (Windows lets a server
  // impersonate a client only once it has read from the pipe, and a
  // service's process token is not readable by every account).
  peer_.sid = ClientUserSid(pipe_, pid);
  if (permittedAccount_ && !peer_.sid.empty() && !permittedAccount_(peer_.sid)) {
    Refuse("Process connected to the Pipe runs under an account that is not registered: " +
           peer_.sid + ".");
    return false;
  }
  return true;
}

bool Win32CSSecurityEnforcer::CheckClientImage() {
  ULONG pid = 0xFFFFFFFF;
  if (!::GetNamedPipeClientProcessId(pipe_, &pid)) {
    Refuse("Unable to get ProcessId from Named Pipe.  Error: " + std::to_string(::GetLastError()));
    return false;
  }
  peer_.pid = pid;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr || process == INVALID_HANDLE_VALUE) {
    Refuse("Process handle is invalid.");
    return false;
  }
  // From here the id cannot be reused: the open handle holds it. A process
  // that started after the connection cannot be the client.
  FILETIME created{}, exited{}, kernel{}, user{};
  if (acceptedAt_ != 0) {
    const bool timed = ::GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
    const std::uint64_t start =
        (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    if (!timed || start > acceptedAt_ || !running) {
      ::CloseHandle(process);
      Refuse("Process handle is invalid.");
      return false;
    }
  }
  wchar_t path[kImagePathCapacity] = {};
  DWORD size = kImagePathCapacity;
  if (!::QueryFullProcessImageNameW(process, 0, path, &size)) {
    Refuse("Unable to find process file name.");
    ::CloseHandle(process);
    return false;
  }
  peer_.executable = Utf8(path, static_cast<int>(size));
  FileVerification::Verdict verdict = FileVerification::Verdict::kLibraryNotTrusted;
  try {
    verdict = FileVerification::CheckLibraryAndCertificate(peer_.executable, trustedCertificates_);
  } catch (const std::exception& e) {
    OSTREL_LOG(ERROR) << "Checking " << peer_.executable << " failed: " << e.what();
    verdict = FileVerification::Verdict::kCertificateNotTrusted;
  }
  ::CloseHandle(process);
  if (verdict == FileVerification::Verdict::kLibraryNotTrusted) {
    Refuse("File certificate is not signed by a trusted root.");
    return false;
  }
  if (verdict == FileVerification::Verdict::kCertificateNotTrusted) {
    Refuse("File certificate is not trusted.");
    return false;
  }
  OSTREL_LOG(INFO) << "Verification of Library and certificates was successful";
  return true;
}

}  // namespace Corvane::Ostrel::PGM
