// The host's pipe on Windows: \\.\pipe\{GUID}, byte mode, its name given or
// published by the host in the settings store (read again before every
// attempt, so a restarted host with a new name is found).
//
// Connecting: CreateFileW, overlapped (the communicator bounds every read
// and write in time), with an identification-only quality of service so the
// host may learn who connects but never act as this servicer. While every
// instance is taken (the host at its connection limit) WaitNamedPipeW waits
// in slices until the bound, so a stop is noticed. The handle is put in byte
// read mode (SetNamedPipeHandleState).
//
// Who listens: only the host can have made the pipe; the check is its
// owner, which the host sets to its own account and nobody without the
// privilege to restore files can set to another account's. The owner must
// be the configured host account (a name or a SID string), or, without one,
// a service account (NT SERVICE\..., LocalSystem, LocalService,
// NetworkService), which no interactive user is. A pipe that fails is
// closed without a byte read or written.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <ostrel/DevKeyReader.h>
#include <ostrel/GenericScopedHandle.h>
#include <ostrel/NamedPipeCommunicator.h>
#include <ostrel/StoreText.h>
#include "servicer/HostChannel.h"

namespace Corvane::Ostrel::Servicer::Detail {

namespace {

using Clock = std::chrono::steady_clock;
using Common::ScopedHandle;

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
// A pipe name has at most 256 characters, the prefix included.
constexpr size_t kMaxPipeName = 256;
// How long one WaitNamedPipeW waits for a free instance, so that a stop
// asked for meanwhile is noticed.
constexpr DWORD kBusyWaitSliceMs = 100;
constexpr DWORD kOpenFlags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

std::string ErrorText(DWORD error) {
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  for (DWORD i = 0; i < length && message != nullptr; ++i) {
    const wchar_t c = message[i];
    if (c == L'\r' || c == L'\n') continue;
    text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  ::LocalFree(message);
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  return "error " + std::to_string(error) + (text.empty() ? "" : " (" + text + ")");
}

// "\\.\pipe\" and 1 or more characters, none a separator or a control
// character: a pipe of this machine, never a path to another one.
bool ValidPipeName(const std::string& name) {
  const size_t prefix = sizeof kPipePrefix - 1;
  if (name.size() <= prefix || name.size() > kMaxPipeName) return false;
  if (name.compare(0, prefix, kPipePrefix) != 0) return false;
  for (size_t i = prefix; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == '\\' || c == '/') return false;
  }
  return true;
}

Verdict FindPipeName(const ChannelOptions& options, std::string* name, std::string* reason) {
  if (!options.socketPath.empty()) {
    *name = options.socketPath;
  } else {
    std::wstring published;
    const int status = Common::DevKeyReader::GetOutOfProcNamedPipeName(&published);
    if (status != Common::DevKeyReader::kStatusDone || published.empty()) {
      *reason =
          status == Common::DevKeyReader::kStatusFailed
              ? "the settings store " + Common::DevKeyReader::DatabasePath() + " cannot be read"
              : "no servicer pipe is published in " + Common::DevKeyReader::DatabasePath();
      return Verdict::kUnavailable;
    }
    if (published.size() > kMaxPipeName) {
      *reason = "the pipe name published in " + Common::DevKeyReader::DatabasePath() +
                " is longer than " + std::to_string(kMaxPipeName) + " characters";
      return Verdict::kRefused;
    }
    *name = Common::NarrowBytes(published);
  }
  if (!ValidPipeName(*name)) {
    *reason = "\"" + *name + "\" is no local pipe name (\\\\.\\pipe\\NAME)";
    return Verdict::kRefused;
  }
  return Verdict::kDone;
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unreadable SID";
  const std::string narrow = Common::NarrowBytes(text);
  ::LocalFree(text);
  return narrow;
}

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

// The SID the pipe's owner must be: the host account's (a name in UTF-8 or
// a SID string). False with *reason when the account names nobody.
bool HostAccountSid(const std::string& account, std::vector<unsigned char>* sid,
                    std::string* reason) {
  const std::wstring wide = FromUtf8(account);
  if (wide.empty()) {
    *reason = "the host account " + account + " is no UTF-8 text";
    return false;
  }
  if (account.rfind("S-", 0) == 0) {
    PSID converted = nullptr;
    if (!::ConvertStringSidToSidW(wide.c_str(), &converted)) {
      *reason = "the host account " + account + " is no valid SID";
      return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(converted);
    sid->assign(bytes, bytes + ::GetLengthSid(converted));
    ::LocalFree(converted);
    return true;
  }
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use;
  ::LookupAccountNameW(nullptr, wide.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0 || sidSize > SECURITY_MAX_SID_SIZE) {
    *reason = "the host account " + account + " does not exist";
    return false;
  }
  sid->resize(sidSize);
  std::vector<wchar_t> domain(domainSize + 1);
  if (!::LookupAccountNameW(nullptr, wide.c_str(), sid->data(), &sidSize, domain.data(),
                            &domainSize, &use)) {
    *reason = "the host account " + account + " does not exist";
    return false;
  }
  return true;
}

// NT SERVICE\... (S-1-5-80-...), LocalSystem (S-1-5-18), LocalService
// (S-1-5-19), NetworkService (S-1-5-20).
bool IsServiceAccount(PSID sid) {
  const SID_IDENTIFIER_AUTHORITY* authority = ::GetSidIdentifierAuthority(sid);
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (authority == nullptr ||
      !std::equal(std::begin(nt.Value), std::end(nt.Value), std::begin(authority->Value))) {
    return false;
  }
  const UCHAR count = *::GetSidSubAuthorityCount(sid);
  if (count == 0) return false;
  const DWORD first = *::GetSidSubAuthority(sid, 0);
  if (first == SECURITY_SERVICE_ID_BASE_RID) return count == 6;
  return count == 1 && (first == SECURITY_LOCAL_SYSTEM_RID || first == SECURITY_LOCAL_SERVICE_RID ||
                        first == SECURITY_NETWORK_SERVICE_RID);
}

bool CheckOwner(HANDLE pipe, const std::string& name, const std::string& account,
                std::string* reason) {
  std::vector<unsigned char> expected;
  if (!account.empty() && !HostAccountSid(account, &expected, reason)) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &descriptor);
  if (read != ERROR_SUCCESS || owner == nullptr) {
    *reason = "cannot read the owner of the pipe " + name + ": " + ErrorText(read);
    if (descriptor != nullptr) ::LocalFree(descriptor);
    return false;
  }
  const bool accepted =
      account.empty() ? IsServiceAccount(owner) : ::EqualSid(owner, expected.data()) != FALSE;
  if (!accepted) {
    *reason = "the pipe " + name + " is owned by " + SidText(owner) + ", not by " +
              (account.empty() ? std::string("a service account") : "the host account " + account);
  }
  ::LocalFree(descriptor);
  return accepted;
}

// The open pipe, or an empty holder with *reason and *verdict.
ScopedHandle Connect(const std::string& name, std::chrono::milliseconds timeout,
                     const std::function<bool()>& stopping, Verdict* verdict, std::string* reason) {
  const std::wstring wide = Common::WidenBytes(name);
  const auto deadline = Clock::now() + timeout;
  *verdict = Verdict::kUnavailable;
  for (;;) {
    if (stopping()) {
      *reason = name + ": stopping";
      return ScopedHandle();
    }
    ScopedHandle pipe(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, kOpenFlags, nullptr));
    if (pipe) return pipe;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      *reason = name + ": no such pipe (is the host running?)";
      return ScopedHandle();
    }
    if (error != ERROR_PIPE_BUSY) {
      *reason = name + ": " + ErrorText(error);
      return ScopedHandle();
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      *reason = name + ": every instance of the pipe stayed busy for " +
                std::to_string(timeout.count()) + " ms";
      return ScopedHandle();
    }
    // Returns once an instance is free (or the slice is over); another
    // client may take it first, and the loop tries again.
    (void)::WaitNamedPipeW(wide.c_str(),
                           static_cast<DWORD>(std::min<long long>(left.count(), kBusyWaitSliceMs)));
  }
}

}  // namespace

// Windows publishes no file: the name is in the settings store.
const char* DefaultRuntimeDirectory() { return ""; }

Verdict OpenHostChannel(const ChannelOptions& options, const std::function<bool()>& stopping,
                        std::shared_ptr<Common::IOutOfProcCommunicator>* communicator,
                        std::string* where, std::string* reason) {
  std::string name;
  const Verdict found = FindPipeName(options, &name, reason);
  if (found != Verdict::kDone) return found;
  Verdict verdict = Verdict::kUnavailable;
  ScopedHandle pipe = Connect(name, options.connectTimeout, stopping, &verdict, reason);
  if (!pipe) return verdict;
  if (::GetFileType(pipe.Get()) != FILE_TYPE_PIPE) {
    *reason = name + " is no pipe";
    return Verdict::kRefused;
  }
  if (!CheckOwner(pipe.Get(), name, options.hostAccount, reason)) return Verdict::kRefused;
  DWORD mode = PIPE_READMODE_BYTE;
  if (!::SetNamedPipeHandleState(pipe.Get(), &mode, nullptr, nullptr)) {
    *reason = name + ": cannot read the pipe as a byte stream: " + ErrorText(::GetLastError());
    return Verdict::kUnavailable;
  }
  ULONG serverPid = 0;
  const bool knowPid = ::GetNamedPipeServerProcessId(pipe.Get(), &serverPid) != FALSE;
  Common::SocketCommunicatorSettings settings;
  settings.maxFrameSize = options.maxFrameSize;
  try {
    *communicator = Common::MakeNamedPipeCommunicator(pipe, settings);
  } catch (const std::exception& error) {
    *reason = std::string("cannot start the connection: ") + error.what();
    return Verdict::kUnavailable;
  }
  *where = knowPid ? name + " (host process " + std::to_string(serverPid) + ")" : name;
  return Verdict::kDone;
}

}  // namespace Corvane::Ostrel::Servicer::Detail
