// UnixCSSecurityEnforcer: validates the process behind one accepted
// connection on the servicer socket.
//
// A peer passes when
//  1. it runs as a service: it is in no login session (the session query
//     below), and it runs as the host account or an accepted servicer
//     account (the same uids the socket's ACL names);
//  2. its executable passes both code-trust checks (signature to a trust
//     anchor, signer in the trusted list), and is at most the size bound;
//  3. every other file it has mapped executable is a library that only
//     root can have put there and changed, or passes both checks itself;
//     it has no anonymous executable memory (see CheckMappedCode).
// The peer is the process that called connect(2): its credentials come from
// SO_PEERCRED and a pidfd from SO_PEERPIDFD (or, on kernels without it,
// pidfd_open plus a check that the process started before the connection
// was accepted), so a peer that exits and has its pid reused is refused
// rather than mistaken for the new owner of the pid. Everything about the
// peer is read through one open /proc/PID directory that is confirmed,
// through the pidfd, to belong to that very process, and the executable is
// opened through /proc/PID/exe and verified through that descriptor, so
// neither a renamed nor a replaced file changes what is checked.
//
// Privileges: the host runs under its own account with CAP_SYS_PTRACE as
// its only capability, and servicers under other accounts. Every check
// works with that and no more: liveness is a poll of the pidfd (readable
// once the process ended; a signal 0 would need CAP_KILL), stat, sessionid
// and cgroup are readable by every account, and exe (like maps) needs
// ptrace read access, which CAP_SYS_PTRACE grants. The executable itself
// must be readable by the host account.
//
// Threads: one object per connection, used by one thread at a time (the
// validation's); no locks. The identity check it makes runs on any thread.
// The session-query seam is process-wide and must be set while no
// validation runs. Log source "OutOfProc\UnixCSSecurityEnforcer".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <ostrel/FileVerification.h>
#include <ostrel/GenericScopedHandle.h>
#include <ostrel/OstrelExport.h>
#include "pluginmanager/OutOfProc/ICSSecurityEnforcer.h"

namespace Corvane::Ostrel::Common {
class TrustedCertificates;
}

namespace Corvane::Ostrel::PGM {

class OSTREL_EXPORT UnixCSSecurityEnforcer : public ICSSecurityEnforcer {
 public:
  enum class Session {
    kNone,     // in no login session: runs as a service
    kLogin,    // inside a login session
    kUnknown,  // the query failed
  };
  // Answers for the process whose /proc directory `procDirFd` holds open.
  using SessionQuery = std::function<Session(int procDirFd)>;
  // Whether a peer uid may be served.
  using AccountCheck = std::function<bool(uid_t)>;

  // What was learnt about a peer that passed.
  struct Peer {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    std::string executable;  // the path /proc/PID/exe named when it was checked
  };

  // `socketFd`: the accepted connection (not owned, not closed here).
  // `trustedCertificates`: the loaded list (not owned, not null).
  // `acceptedAt`: CLOCK_BOOTTIME when the connection was accepted; only the
  // fallback without SO_PEERPIDFD uses it.
  UnixCSSecurityEnforcer(int socketFd, Common::TrustedCertificates* trustedCertificates,
                         AccountCheck permittedAccount,
                         std::chrono::nanoseconds acceptedAt = std::chrono::nanoseconds::max());
  ~UnixCSSecurityEnforcer() override;

  bool ValidateCS() override;
  Common::TrustedCertificates* GetTrustedCertificates() const { return trustedCertificates_; }
  // The peer, filled as far as the checks got; complete after ValidateCS
  // returned true.
  const Peer& GetPeer() const { return peer_; }
  // The specific reason of a refusal (its first ERROR line); empty unless
  // ValidateCS returned false.
  const std::string& RefusalReason() const { return refusal_; }
  // What was actually found, as one sentence (logged on a line of its own
  // after the reason): the error of the call that failed, the session id
  // or cgroup read, the file named. Empty unless ValidateCS returned false,
  // and for the refusals whose reason already says everything.
  const std::string& RefusalFound() const { return found_; }
  static bool ShouldVerifyCsAsService() { return true; }
  // Development switch: a peer inside a login session passes the session
  // check (with a WARNING line). Off unless set.
  void SetAdmitLoginSessions(bool admit) { admitLoginSessions_ = admit; }
  // Files larger than this are refused before they are hashed: the peer's
  // executable and any library it maps that must pass the trust checks
  // itself. Set before ValidateCS.
  static constexpr std::uint64_t kDefaultMaxExecutableSize = 256ull * 1024 * 1024;
  void SetMaxExecutableSize(std::uint64_t bytes) { maxExecutableSize_ = bytes; }
  // Quiet: a refusal writes no ERROR line here (RefusalReason and
  // RefusalFound still hold it); for a caller that logs each distinct
  // refusal once itself.
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  // After ValidateCS returned true: a check (for AdmittedPeer) that the
  // admitted process is still alive, has run no exec since (the address
  // space it was admitted with is still its own) and that its /proc/PID/exe
  // is still the device and inode that were verified. It holds duplicates
  // of the descriptors it needs and outlives this object; any thread, any
  // number at once; never blocks on a file system, never throws. Empty when
  // ValidateCS did not return true.
  std::function<bool()> MakeIdentityCheck() const;

  // The real query: the audit session id is unset (4294967295) and no
  // cgroup of the process is a logind session scope ("session-N.scope").
  // Both files are readable by every account. Unless the answer is kNone,
  // *found (when given) says what was read, as one sentence.
  static Session QueryLoginSession(int procDirFd, std::string* found = nullptr);
  // Test seam: replaces the session query for every enforcer (no test
  // machine can put a peer into a login session on demand); an empty
  // function restores QueryLoginSession.
  static void SetSessionQueryForTesting(SessionQuery query);

  // CLOCK_BOOTTIME now, the clock `acceptedAt` is measured on.
  static std::chrono::nanoseconds BootTimeNow();

 private:
  bool CheckClientSession();
  bool CheckClientImage();
  // Both trust checks on one reading of `held`; `named` is the path the
  // log names. A throwing check counts as a failed one.
  FileVerification::Verdict CheckTrust(const std::string& held, const std::string& named) const;
  // What the peer has mapped executable, through the maps file of procDir_.
  bool CheckMappedCode(const struct stat& executable);
  // One mapped file, as maps names it (path, device, inode); counts in
  // *signedLibraries the files that only their signature admits.
  class FolderWalk;
  bool CheckMappedFile(const std::string& shownPath, dev_t device, unsigned long long inode,
                       FolderWalk* folders, size_t* signedLibraries);
  // SO_PEERCRED, the pidfd and the /proc directory of the peer.
  // On failure *found says what was found, as one sentence.
  bool IdentifyPeer(std::string* found);
  bool PeerStillAlive() const;
  // Logs and keeps the refusal: `reason`, then `found` (what was actually
  // found, when known) on an ERROR line of its own naming the peer.
  void Refuse(const std::string& reason, const std::string& found = std::string());

  int socket_;
  Common::TrustedCertificates* trustedCertificates_;
  AccountCheck permittedAccount_;
  std::chrono::nanoseconds acceptedAt_;
  Peer peer_;
  std::string refusal_;
  std::string found_;
  bool admitLoginSessions_ = false;
  std::uint64_t maxExecutableSize_ = kDefaultMaxExecutableSize;
  bool quiet_ = false;
  Common::ScopedDescriptor pidfd_;
  Common::ScopedDescriptor procDir_;
  Common::ScopedDescriptor maps_;  // opened on the admitted address space
  dev_t admittedDevice_ = 0;       // of the verified executable, once admitted
  ino_t admittedInode_ = 0;
};

}  // namespace Corvane::Ostrel::PGM
