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
#include "common/win32/WideText.h"

namespace Corvane::Ostrel::Common::store {
namespace {

constexpr const char* kCompanions[] = {"", "-wal", "-shm"};

// Rights that let their holder change what the folder holds or who may.
constexpr ACCESS_MASK kFolderWriteRights =
    FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES |
    FILE_WRITE_EA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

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
  const SID* sid = static_cast<SID*>(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  const DWORD length = ::GetLengthSid(const_cast<SID*>(sid));
  const auto* bytes = reinterpret_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + length);
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unreadable SID";
  LocalMemory owned(text);
  return win32::Narrow(text);
}

// DOMAIN\name of `sid`, or its S-1-... text when it has no name.
std::string AccountName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLength = 256;
  DWORD domainLength = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) {
    return SidText(sid);
  }
  const std::string account = win32::Narrow(name);
  return domainLength == 0 ? account : win32::Narrow(domain) + "\\" + account;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != 0; }

// Accounts that may change the store's folder: the system, the
// administrators, and this process's own account.
bool MayWrite(PSID sid, PSID self) {
  return ::EqualSid(sid, self) || IsWellKnown(sid, WinLocalSystemSid) ||
         IsWellKnown(sid, WinBuiltinAdministratorsSid);
}

// The first account other than those of MayWrite that `folder` lets write,
// take ownership or change its rights, as "<account> (<what>)"; empty when
// there is none.
std::string ForeignWriter(const std::string& folder, PSID self) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status =
      ::GetNamedSecurityInfoW(win32::Widen(folder).c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    throw Error("cannot read the rights of " + folder + ": " + win32::ErrorText(status));
  }
  LocalMemory owned(descriptor);
  // The owner may always change the rights, whatever the DACL says.
  if (owner != nullptr && !MayWrite(owner, self)) return AccountName(owner) + " (its owner)";
  if (dacl == nullptr) return "everyone (no access control list)";
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    if (!::GetAce(dacl, index, &entry)) continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    // Entries only for what the folder will hold are not the folder's own.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kFolderWriteRights) == 0) continue;
    PSID sid = &allowed->SidStart;
    if (MayWrite(sid, self)) continue;
    return AccountName(sid) + " (an access entry allowing writes)";
  }
  return "";
}

// The DACL of a new store folder, in SDDL: protected (nothing inherited),
// full control for SYSTEM, the administrators and `self`, read and traverse
// for the machine's users; each entry inherited by what the folder holds.
std::wstring FolderSddl(PSID self) {
  return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + win32::Widen(SidText(self)) +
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
  // The attributes of the name as well: not every file system reports the
  // reparse point through a handle opened on it (Wine does not).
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
  const std::string writer = ForeignWriter(folder, self.data());
  if (!writer.empty()) {
    throw Error(folder + " can be changed by " + writer +
                "; the store is not opened in a folder that accounts other than SYSTEM, the "
                "administrators and " +
                AccountName(self.data()) + " may write");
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
  }
}

std::string WriteObstacle(const std::string& path) {
  const std::string folder = FolderOf(path);
  std::vector<std::string> files = {folder};
  for (const char* suffix : kCompanions) files.push_back(path + suffix);
  std::string account = "this account";
  try {
    std::vector<unsigned char> self = ProcessUser();
    account = AccountName(self.data());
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
