// The servicer pipe's security descriptor (SuitableDacl.h).
#include "pluginmanager/OutOfProc/win32/SuitableDacl.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

#include <ostrel/DevKeyReader.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/StoreText.h>

namespace Corvane::Ostrel::PGM {
namespace {

constexpr char kLogSource[] = "OutOfProc\\SuitableDacl";
constexpr wchar_t kServiceDomain[] = L"NT SERVICE";
constexpr DWORD kNameCapacity = 260;

std::string Narrow(const std::wstring& wide) { return Common::NarrowBytes(wide); }

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  std::string narrow = Narrow(text);
  ::LocalFree(text);
  return narrow;
}

EXPLICIT_ACCESS_W Entry(PSID sid, TRUSTEE_TYPE type, ACCESS_MODE mode, DWORD access) {
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = access;
  entry.grfAccessMode = mode;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.pMultipleTrustee = nullptr;
  entry.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = type;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  return entry;
}

}  // namespace

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::vector<unsigned char> buffer(256);
  DWORD needed = 0;
  std::string sid;
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                             &needed) &&
      ::GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed <= 64 * 1024) {
    buffer.resize(needed);
  }
  if (::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                            &needed)) {
    sid = SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  }
  ::CloseHandle(token);
  return sid;
}

SuitableDacl::SuitableDacl(const Settings& settings) {
  OSTREL_LOG(INFO) << "Setup DACL using SIDs listed in registry";
  const std::string hostText =
      settings.hostServiceSid.empty() ? CurrentUserSid() : settings.hostServiceSid;
  PSID hostSid = nullptr;
  if (!::ConvertStringSidToSidW(Common::WidenBytes(hostText).c_str(), &hostSid)) {
    OSTREL_LOG(ERROR) << "Unable to convert service SID string: " << hostText
                      << " to actual SID. Failure: " << ::GetLastError();
    return;
  }
  sids_.push_back(hostSid);
  hostSid_ = SidText(hostSid);

  acl_ = BuildPluginAcl(hostSid);
  if (acl_ == nullptr) return;

  descriptor_ = ::LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
  if (descriptor_ == nullptr ||
      !::InitializeSecurityDescriptor(descriptor_, SECURITY_DESCRIPTOR_REVISION)) {
    OSTREL_LOG(ERROR) << "Unable to initialize security descriptor. Failure: " << ::GetLastError();
    return;
  }
  if (!::SetSecurityDescriptorOwner(descriptor_, hostSid, FALSE)) {
    OSTREL_LOG(ERROR) << "Failed to set our service as the security descriptor owner";
    return;
  }
  if (!::SetSecurityDescriptorDacl(descriptor_, TRUE, acl_, FALSE)) {
    OSTREL_LOG(ERROR) << "Cannot set DACL in security descriptor. Failure: " << ::GetLastError();
    return;
  }
  if (!::IsValidSecurityDescriptor(descriptor_)) {
    OSTREL_LOG(ERROR) << "The security descriptor that we setup is not valid";
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
  valid_ = true;
}

SuitableDacl::~SuitableDacl() {
  for (PSID sid : sids_) ::LocalFree(sid);
  sids_.clear();
  if (acl_ != nullptr) ::LocalFree(acl_);
  if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

bool SuitableDacl::IsPermittedPeer(const std::string& sid) const {
  if (sid.empty()) return false;
  return sid == hostSid_ ||
         std::find(servicerSids_.begin(), servicerSids_.end(), sid) != servicerSids_.end();
}

PACL SuitableDacl::BuildPluginAcl(PSID hostSid) {
  std::vector<std::wstring> registered = Common::DevKeyReader::GetPluginSids();
  if (registered.size() > kMaxServicerAccounts) {
    OSTREL_LOG(ERROR) << "Number of registered plugins exceeds limit! CS list truncated.";
    registered.resize(kMaxServicerAccounts);
  }
  std::vector<EXPLICIT_ACCESS_W> entries;
  entries.reserve(registered.size() + 3);
  for (const std::wstring& text : registered) {
    OSTREL_LOG(INFO) << "Setting ACE for plugin sid: " << Narrow(text);
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(text.c_str(), &sid)) {
      OSTREL_LOG(ERROR) << "Error getting SID structure from sid string: " << Narrow(text)
                        << " got error: " << ::GetLastError();
      continue;
    }
    if (!IsServiceAccountSid(sid)) {
      ::LocalFree(sid);
      OSTREL_LOG(ERROR) << "Skipping invalid plugin SID that was registered as: " << Narrow(text);
      continue;
    }
    sids_.push_back(sid);
    servicerSids_.push_back(SidText(sid));
    entries.push_back(Entry(sid, TRUSTEE_IS_ALIAS, SET_ACCESS, kServicerAccess));
  }
  entries.push_back(Entry(hostSid, TRUSTEE_IS_WELL_KNOWN_GROUP, SET_ACCESS, kHostAccess));

  struct WellKnown {
    WELL_KNOWN_SID_TYPE type;
    const char* line;
    const char* failure;
  };
  const WellKnown denied[] = {
      {WinInteractiveSid, "Add Deny ACE for Interactive Logins",
       "Failed to get well known sid 'WinInteractiveSid' LastErr: "},
      {WinNetworkSid, "Add Deny ACE for NETWORK",
       "Failed to get well known sid 'WinNetworkSid' LastErr: "},
  };
  for (const WellKnown& item : denied) {
    OSTREL_LOG(INFO) << item.line;
    DWORD size = SECURITY_MAX_SID_SIZE;
    PSID sid = ::LocalAlloc(LMEM_FIXED, size);
    if (sid == nullptr) {
      OSTREL_LOG(ERROR) << item.failure << ::GetLastError();
      return nullptr;
    }
    sids_.push_back(sid);
    if (!::CreateWellKnownSid(item.type, nullptr, sid, &size)) {
      OSTREL_LOG(ERROR) << item.failure << ::GetLastError();
      return nullptr;
    }
    entries.push_back(Entry(sid, TRUSTEE_IS_WELL_KNOWN_GROUP, DENY_ACCESS, GENERIC_ALL));
  }

  // The denied entries go first: an access check stops at the first entry
  // that decides, so a deny placed after the allows would never apply to a
  // host or servicer account at an interactive or network logon. Windows'
  // SetEntriesInAclW orders them so itself; Wine keeps the order it is
  // given.
  std::rotate(entries.begin(), entries.end() - 2, entries.end());
  PACL acl = nullptr;
  const DWORD result =
      ::SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl);
  if (result != ERROR_SUCCESS) {
    OSTREL_LOG(ERROR) << "Failed to create a new ACL using the specified ACE's. Verify plugin "
                         "SIDs. Returned: "
                      << result << " and LastErr: " << ::GetLastError();
    return nullptr;
  }
  return acl;
}

bool SuitableDacl::IsServiceAccountSid(PSID sid) {
  if (sid == nullptr || !::IsValidSid(sid)) {
    OSTREL_LOG(ERROR) << "Encountered registered plugin SID that was null or invalid!";
    return false;
  }
  wchar_t name[kNameCapacity] = {};
  wchar_t domain[kNameCapacity] = {};
  DWORD nameSize = kNameCapacity;
  DWORD domainSize = kNameCapacity;
  SID_NAME_USE use = SidTypeUnknown;
  if (!::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_NONE_MAPPED) {
      OSTREL_LOG(ERROR) << "No account mapped to specified plugin SID.";
    } else {
      OSTREL_LOG(ERROR) << "Error in LookupAccountSid = " << error;
    }
    return false;
  }
  if (std::wstring(domain) == kServiceDomain) {
    OSTREL_LOG(INFO) << "Valid service associated with registered plugin SID = " << Narrow(name);
    return true;
  }
  OSTREL_LOG(ERROR) << "Encountered registered plugin SID associated with invalid domain! Domain = "
                    << Narrow(domain);
  return false;
}

ServicerAccountVerdict JudgeServicerAccount(const std::string& registered) {
  ServicerAccountVerdict verdict;
  const std::wstring wide = Common::WidenBytes(registered);
  PSID sid = nullptr;
  std::vector<unsigned char> looked;
  if (::ConvertStringSidToSidW(wide.c_str(), &sid)) {
    looked.assign(static_cast<unsigned char*>(sid),
                  static_cast<unsigned char*>(sid) + ::GetLengthSid(sid));
    ::LocalFree(sid);
  } else {
    DWORD sidSize = 0;
    DWORD domainSize = 0;
    SID_NAME_USE use = SidTypeUnknown;
    (void)::LookupAccountNameW(nullptr, wide.c_str(), nullptr, &sidSize, nullptr, &domainSize,
                               &use);
    if (sidSize == 0 || sidSize > SECURITY_MAX_SID_SIZE) {
      verdict.lookupError = ::GetLastError();
      return verdict;
    }
    looked.resize(sidSize);
    std::wstring domain(domainSize + 1, L'\0');
    if (!::LookupAccountNameW(nullptr, wide.c_str(), looked.data(), &sidSize, domain.data(),
                              &domainSize, &use)) {
      verdict.lookupError = ::GetLastError();
      return verdict;
    }
  }
  verdict.sid = SidText(looked.data());
  wchar_t name[kNameCapacity] = {};
  wchar_t domain[kNameCapacity] = {};
  DWORD nameSize = kNameCapacity;
  DWORD domainSize = kNameCapacity;
  SID_NAME_USE use = SidTypeUnknown;
  if (!::LookupAccountSidW(nullptr, looked.data(), name, &nameSize, domain, &domainSize, &use)) {
    verdict.lookupError = ::GetLastError();
    verdict.refusal = "no account is mapped to it";
    return verdict;
  }
  verdict.found = true;
  verdict.name = Narrow(name);
  verdict.domain = Narrow(domain);
  if (std::wstring(domain) != kServiceDomain) {
    verdict.refusal = "its domain is " + verdict.domain + ", not NT SERVICE";
  }
  return verdict;
}

}  // namespace Corvane::Ostrel::PGM
