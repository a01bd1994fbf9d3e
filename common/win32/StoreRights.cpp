/*
 * Reports the first foreign account that could change an object, worded for a message. The owner
 * is judged before the access list and entries are taken in list order, so one finding is returned
 * even when several exist. The SID helpers turn it into text, falling back from account name to
 * SID string, so an account that cannot be looked up is still reported.
 */
#include "common/win32/StoreRights.h"

#include <sddl.h>

#include <memory>

#include "common/win32/WideText.h"

namespace Corvane::Ostrel::Common::win32 {
namespace {

// Rights that let their holder change an object, what a folder holds, or
// who may.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                     FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | DELETE | WRITE_DAC |
                                     WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != 0; }

// Only the SID of the administrators group itself matches; an account that is merely a member of
// it counts as foreign unless it is `self`.
bool IsOwnAccount(PSID sid, PSID self) {
  return ::EqualSid(sid, self) || IsWellKnown(sid, WinLocalSystemSid) ||
         IsWellKnown(sid, WinBuiltinAdministratorsSid);
}

}  // namespace

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unreadable SID";
  std::string narrow = Narrow(text);
  ::LocalFree(text);
  return narrow;
}

std::string AccountName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLength = 256;
  DWORD domainLength = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) {
    return SidText(sid);
  }
  const std::string account = Narrow(name);
  // An account without a domain, such as Everyone, gets no leading backslash.
  return domainLength == 0 ? account : Narrow(domain) + "\\" + account;
}

std::string ForeignWriter(PSECURITY_DESCRIPTOR descriptor, PSID self, bool folder) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner != nullptr &&
      !IsOwnAccount(owner, self)) {
    return AccountName(owner) + " (its owner)";
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    return "an unknown account (its rights cannot be read)";
  }
  // Windows grants everyone full access when there is no list, whereas a list with zero entries
  // grants nobody and falls past the loop to the empty result.
  if (!present || dacl == nullptr) return "Everyone (it has no access control list)";
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    if (!::GetAce(dacl, index, &entry)) continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    // A conditional (callback) entry has the plain entry's layout up to its
    // SID and may allow as much.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      continue;
    }
    // An entry that is both inherit-only and object-inherit has no effect on a folder but reaches
    // its files, so it is kept; on a file the same flags skip it.
    const bool ownRight = (header->AceFlags & INHERIT_ONLY_ACE) == 0;
    const bool filesInherit = folder && (header->AceFlags & OBJECT_INHERIT_ACE) != 0;
    if (!ownRight && !filesInherit) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kWriteRights) == 0) continue;
    // The SID lies inside the entry, so this points into the descriptor and is not freed.
    PSID sid = &allowed->SidStart;
    if (IsOwnAccount(sid, self)) continue;
    if (!ownRight && IsWellKnown(sid, WinCreatorOwnerSid)) continue;
    return AccountName(sid) + (ownRight
                                   ? " (an access entry allowing writes)"
                                   : " (an access entry allowing writes to the files it holds)");
  }
  return "";
}

}  // namespace Corvane::Ostrel::Common::win32
