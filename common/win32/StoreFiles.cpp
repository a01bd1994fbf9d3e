// The settings store's files on Windows (contract in common/StoreFiles.h).
//
// Why it is built this way:
//  - Files SQLite creates inherit the folder's rights, so the folder's
//    rights are the store's. ProgramData lets every user create files and
//    folders in the folders below it (and makes the creator their owner),
//    so a folder that merely inherited from it would let any user plant a
//    database, -wal or -shm for the host to open. The store's folder is
//    made with a protected DACL instead, and an existing folder is checked
//    at every opening: the checks follow the folder, not the path's name.
//  - A name is examined without following it (FILE_FLAG_OPEN_REPARSE_POINT):
//    a symbolic link, junction or mount point in place of a store file
//    could point the host's writes anywhere.
#include "common/StoreFiles.h"

#include <windows.h>
// Must follow <windows.h>.
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <vector>

#include <ostrel/GenericScopedHandle.h>
#include "common/SettingsStore.h"
#include "common/win32/StoreRights.h"
#include "common/win32/WideText.h"

namespace Corvane::Ostrel::Common::store {
namespace {

constexpr const char* kCompanions[] = {"", "-wal", "-shm"};

struct LocalFreeDeleter {
  void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

// The folder part of `path`, either separator; "." for a bare name.
std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  // "C:\x" and "\x": the folder is the root itself, separator kept.
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

// The user SID of this process's token.
std::vector<unsigned char> ProcessUser() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    throw Error("cannot read this process's account: " + win32::ErrorText(::GetLastError()));
  }
  ScopedHandle token(raw);
  DWORD size = 0;
  (void)::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) {
    throw Error("cannot read this process's account: " + win32::ErrorText(::GetLastError()));
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const DWORD length = ::GetLengthSid(sid);
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + length);
}

// The first account besides the store's own that may change `file` (a
// folder when `folder`), as win32::ForeignWriter gives it.
std::string ForeignWriter(const std::string& file, PSID self, bool folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status =
      ::GetNamedSecurityInfoW(win32::Widen(file).c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    throw Error("cannot read the rights of " + file + ": " + win32::ErrorText(status));
  }
  LocalMemory owned(descriptor);
  return win32::ForeignWriter(descriptor, self, folder);
}

// The DACL of a new store folder, in SDDL: protected (nothing inherited),
// full control for SYSTEM, the administrators and `self`, read and traverse
// for the machine's users; each entry inherited by what the folder holds.
std::wstring FolderSddl(PSID self) {
  return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + win32::Widen(win32::SidText(self)) +
         L")(A;OICI;FRFX;;;BU)";
}

// `file` examined without following it. False when it does not exist.
bool Examine(const std::string& file, BY_HANDLE_FILE_INFORMATION* info) {
  // No access wanted beyond the attributes; every sharing mode, so that a
  // database open elsewhere does not fail the check.
  ScopedHandle handle(
      ::CreateFileW(win32::Widen(file).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    throw Error("cannot examine " + file + ": " + win32::ErrorText(error));
  }
  if (::GetFileType(handle.Get()) != FILE_TYPE_DISK) {
    throw Error(file + " is no regular file; the store is not opened through it");
  }
  if (!::GetFileInformationByHandle(handle.Get(), info)) {
    throw Error("cannot examine " + file + ": " + win32::ErrorText(::GetLastError()));
  }
  // The attributes read by the name as well (which follows no link either):
  // a reparse point shown by either view is refused.
  const DWORD attributes = ::GetFileAttributesW(win32::Widen(file).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) info->dwFileAttributes |= attributes;
  return true;
}

// Whether this process may write `file` (a folder: add files to it).
// *error: the refusal. A file that does not exist is no obstacle.
bool Writable(const std::string& file, bool folder, DWORD* error) {
  const DWORD access = folder ? FILE_ADD_FILE : GENERIC_WRITE;
  ScopedHandle handle(::CreateFileW(
      win32::Widen(file).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (handle) return true;
  *error = ::GetLastError();
  return *error == ERROR_FILE_NOT_FOUND || *error == ERROR_PATH_NOT_FOUND ||
         *error == ERROR_SHARING_VIOLATION;
}

}  // namespace

std::string DefaultPath() {
  wchar_t* folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder);
  std::string path;
  if (SUCCEEDED(result) && folder != nullptr)
    path = win32::Narrow(folder) + "\\Ostrel\\registry.db";
  ::CoTaskMemFree(folder);
  return path;
}

void EnsureFolder(const std::string& path) {
  const std::string folder = FolderOf(path);
  const std::wstring wide = win32::Widen(folder);
  if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  const std::vector<unsigned char> self = ProcessUser();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          FolderSddl(const_cast<unsigned char*>(self.data())).c_str(), SDDL_REVISION_1, &descriptor,
          nullptr)) {
    throw Error("cannot create the directory " + folder + ": " +
                win32::ErrorText(::GetLastError()));
  }
  LocalMemory owned(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  if (::CreateDirectoryW(wide.c_str(), &attributes)) return;
  const DWORD error = ::GetLastError();
  // Made by another process meanwhile: the checks of CheckStoreFiles decide.
  if (error == ERROR_ALREADY_EXISTS) return;
  throw Error("cannot create the directory " + folder + ": " + win32::ErrorText(error));
}

void CheckStoreFiles(const std::string& path, bool /*create*/) {
  const std::string folder = FolderOf(path);
  std::vector<unsigned char> self = ProcessUser();
  const auto refuse = [&](const std::string& file, const std::string& writer) {
    throw Error(file + " can be changed by " + writer + "; the store is not opened " +
                (file == folder ? "in a folder" : "through a file") +
                " that accounts other than SYSTEM, the administrators and " +
                win32::AccountName(self.data()) + " may change");
  };
  if (const std::string writer = ForeignWriter(folder, self.data(), true); !writer.empty()) {
    refuse(folder, writer);
  }
  for (const char* suffix : kCompanions) {
    const std::string file = path + suffix;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!Examine(file, &info)) continue;
    const char* what = nullptr;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      what = "a link or another reparse point";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      what = "no regular file";
    } else if (info.nNumberOfLinks != 1) {
      what = "a file with more than one name";
    }
    if (what != nullptr) {
      throw Error(file + " is " + what + "; the store is not opened through it");
    }
    if (const std::string writer = ForeignWriter(file, self.data(), false); !writer.empty()) {
      refuse(file, writer);
    }
  }
}

std::string WriteObstacle(const std::string& path) {
  const std::string folder = FolderOf(path);
  std::vector<std::string> files = {folder};
  for (const char* suffix : kCompanions) files.push_back(path + suffix);
  std::string account = "this account";
  try {
    std::vector<unsigned char> self = ProcessUser();
    account = win32::AccountName(self.data());
  } catch (const Error&) {
  }
  for (const std::string& file : files) {
    DWORD error = 0;
    if (Writable(file, file == folder, &error)) continue;
    const std::string grant = file == folder ? ":(OI)(CI)M" : ":M";
    return file + " is not writable by " + account + " (" + win32::ErrorText(error) +
           "); fix: icacls \"" + file + "\" /grant \"" + account + grant + "\"";
  }
  return "";
}

}  // namespace Corvane::Ostrel::Common::store
