// SuitableDacl: who may open the servicer pipe, as the security descriptor
// every instance of the pipe is created with, built once from the settings
// store.
//
// The descriptor's owner is the host service's SID; its DACL, made by
// SetEntriesInAclW, holds
//  - read and write, without the right to create pipe instances, for each
//    registered servicer SID that maps to an account of the "NT SERVICE"
//    domain (at most 100, in registration order, duplicates kept);
//  - read and write with instance creation for the host service's SID;
//  - all access denied to interactive logons and to network logons.
// Every registered entry that is no SID, no valid SID, maps to no account
// or to one outside "NT SERVICE" is skipped with its ERROR line. IsValid()
// is false when the host SID or any step of building the descriptor fails;
// the listener then refuses to exist. Construction never throws.
//
// The descriptor points at the SIDs and the ACL this object owns, and the
// pipe builder keeps a pointer to the attributes: not copyable, not
// movable, and it outlives every pipe created with it.
//
// Threads: built on one thread; afterwards the accessors are read-only and
// may be called from any thread. Log source "OutOfProc\SuitableDacl".
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::PGM {

class OSTREL_EXPORT SuitableDacl {
 public:
  struct Settings {
    // The string form of the host service's SID (for a service its
    // per-service SID, S-1-5-80-...). Empty: the user SID of this process's
    // token.
    std::string hostServiceSid;
  };

  static constexpr size_t kMaxServicerAccounts = 100;
  // The rights of a servicer: FILE_GENERIC_READ | FILE_GENERIC_WRITE
  // without FILE_CREATE_PIPE_INSTANCE; of the host: with it.
  static constexpr DWORD kServicerAccess = 0x12019B;
  static constexpr DWORD kHostAccess = 0x12019F;

  explicit SuitableDacl(const Settings& settings = {});
  ~SuitableDacl();
  SuitableDacl(const SuitableDacl&) = delete;
  SuitableDacl& operator=(const SuitableDacl&) = delete;

  bool IsValid() const { return valid_; }
  // The attributes for CreateNamedPipeW; REQUIRES: IsValid().
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }
  PSECURITY_DESCRIPTOR Descriptor() const { return descriptor_; }
  // The host SID and the accepted servicer SIDs, as strings.
  const std::string& HostSid() const { return hostSid_; }
  const std::vector<std::string>& ServicerSids() const { return servicerSids_; }
  // Whether a peer whose token user is `sid` (string form) may be served:
  // the host service or an accepted servicer.
  bool IsPermittedPeer(const std::string& sid) const;

 private:
  PACL BuildPluginAcl(PSID hostSid);
  // True when `sid` names an account of the "NT SERVICE" domain.
  bool IsServiceAccountSid(PSID sid);

  std::vector<PSID> sids_;  // every SID allocated here, released with LocalFree
  PACL acl_ = nullptr;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
  std::string hostSid_;
  std::vector<std::string> servicerSids_;
  bool valid_ = false;
};

// How the listener would take one entry an operator means to register: a
// SID string, or an account name ("NT SERVICE\Name") looked up with
// LookupAccountNameW. For tools that check an entry before it is stored.
struct ServicerAccountVerdict {
  unsigned long lookupError = 0;  // the failed conversion's or lookup's error; 0 when found
  bool found = false;             // the entry names an account
  std::string sid;                // the SID string to register
  std::string domain;
  std::string name;
  std::string refusal;  // why the listener skips it; empty when it is accepted
};
OSTREL_EXPORT ServicerAccountVerdict JudgeServicerAccount(const std::string& registered);

// The user SID of this process's token as a string; empty when unreadable.
OSTREL_EXPORT std::string CurrentUserSid();

}  // namespace Corvane::Ostrel::PGM
