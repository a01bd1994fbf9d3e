// SuitableDacl: who may connect to the servicer socket, as a POSIX access
// control list built once from the settings store.
//
// The socket file is owned by the host account and carries mode 0600 plus
// one named-user entry (read and write) per accepted servicer account; the
// kernel checks that list at connect(2). Accounts come from
// DevKeyReader::GetPluginSids(), each an account name or a numeric uid, at
// most 100 of them, in registration order. An account is accepted only when
// it is a service account: a system uid (the SYS_UID_MIN..SYS_UID_MAX range
// of login.defs) whose shell is no login shell (not listed in the shells
// file, or a nologin/false program). Every refusal is logged and skipped;
// construction itself never throws. IsValid() is false when the host
// account cannot be resolved or the list cannot be built; the listener then
// refuses to exist.
//
// The same accepted uids decide, with the host account, which peers the
// peer validation lets in (UnixCSSecurityEnforcer), so the kernel's check
// and ours agree.
//
// Reload() reads the accounts again and, once the new list is set on the
// socket, makes it the one in force; until then the old one stays.
//
// Threads: built on one thread; afterwards every member may be called from
// any thread (the accounts and the list are guarded by one mutex; Reload
// calls are serialised by the caller). Not copyable (it owns the libacl
// list). Log source "OutOfProc\SuitableDacl".
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <ostrel/OstrelExport.h>
#include <ostrel/ThreadAnnotations.h>

namespace Corvane::Ostrel::PGM {

// The service-account rule, exposed for tests. `loginDefs` and `shells` are
// file contents.
struct OSTREL_EXPORT SystemUidRange {
  uid_t first = 100;
  uid_t last = 999;
  // SYS_UID_MIN (default 100) and SYS_UID_MAX (default UID_MIN - 1, UID_MIN
  // defaulting to 1000) of a login.defs text; values in C notation
  // (decimal, 0x hex, 0 octal) as the shadow tools read them.
  static SystemUidRange FromLoginDefs(const std::string& loginDefs);
};
// Whether `shell` is a login shell: listed in the shells text (empty means
// /bin/sh), unless its program is nologin or false.
OSTREL_EXPORT bool IsLoginShell(const std::string& shell, const std::string& shells);

// The account name of `uid`; empty when the lookup finds none or fails.
OSTREL_EXPORT std::string AccountNameOf(uid_t uid);

class OSTREL_EXPORT SuitableDacl {
 public:
  struct Settings {
    // The account that owns the socket file: a name or a numeric uid; empty
    // selects the account the process runs as (its effective uid).
    std::string hostAccount;
    // Where the system uid range and the login shells are read from.
    std::string loginDefsPath = "/etc/login.defs";
    std::string shellsPath = "/etc/shells";
  };

  // Most servicer accounts that take part; the rest are dropped with an
  // ERROR line.
  static constexpr size_t kMaxServicerAccounts = 100;

  explicit SuitableDacl(const Settings& settings);
  ~SuitableDacl();
  SuitableDacl(const SuitableDacl&) = delete;
  SuitableDacl& operator=(const SuitableDacl&) = delete;

  bool IsValid() const { return valid_; }
  uid_t HostUid() const { return hostUid_; }
  // The accepted servicer uids, in registration order, duplicates kept.
  std::vector<uid_t> ServicerUids() const;
  // Whether a peer running as `uid` may be served: the host account or an
  // accepted servicer account.
  bool IsPermittedPeer(uid_t uid) const;

  // Gives the file `name` inside the directory `dirFd` (a socket this
  // process has just bound) the host account as owner and the list as its
  // access ACL; the path is never followed if it is a symbolic link.
  // Returns 0, or the errno of the step that failed. REQUIRES: IsValid().
  int ApplyTo(int dirFd, const std::string& name) const;

  // Reads the registered accounts and the rule files again, builds their
  // list and sets it on the socket `name` in `dirFd`, which must still be
  // the inode `device`/`inode` (the one this process bound); then that list
  // and its uids are the ones in force. False with *error (not null) set
  // when the accounts cannot be read or the list cannot be built or set:
  // what was in force stays. One caller at a time. REQUIRES: IsValid().
  bool Reload(int dirFd, const std::string& name, dev_t device, ino_t inode, std::string* error);

 private:
  // Resolves `registered` into accepted uids and their libacl list (*built,
  // an acl_t the caller frees); logs every refusal.
  bool BuildPluginAcl(std::vector<std::wstring> registered, std::vector<uid_t>* uids,
                      void** built) const;
  // ApplyTo with a given list; `inode` 0 accepts whatever socket is there.
  int ApplyAcl(int dirFd, const std::string& name, void* acl, dev_t device, ino_t inode) const;
  // Resolves a registered entry to an accepted service-account uid; logs
  // the refusal reason otherwise.
  bool IsServiceAccountSid(uid_t uid, bool byName, const std::string& registered,
                           uid_t* resolved) const;

  Settings settings_;
  SystemUidRange range_;  // read by the constructor and by Reload
  std::string shells_;
  uid_t hostUid_ = static_cast<uid_t>(-1);
  mutable Ostrel::Mutex mutex_;
  std::vector<uid_t> servicerUids_ OSTREL_GUARDED_BY(mutex_);
  void* acl_ OSTREL_GUARDED_BY(mutex_) = nullptr;  // acl_t, released with acl_free
  bool valid_ = false;
};

// How the listener would take one registered entry (an account name or a
// numeric uid), for tools that check an entry before it is registered.
struct ServicerAccountVerdict {
  int lookupError = 0;  // EINVAL: neither a name nor a uid; else the lookup's errno
  bool found = false;   // the account exists
  uid_t uid = static_cast<uid_t>(-1);
  std::string name;
  std::string refusal;  // why the listener skips it; empty when it is accepted
};
OSTREL_EXPORT ServicerAccountVerdict
JudgeServicerAccount(const std::string& registered, const SuitableDacl::Settings& settings = {});

}  // namespace Corvane::Ostrel::PGM
