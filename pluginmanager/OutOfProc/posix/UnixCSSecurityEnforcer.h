// UnixCSSecurityEnforcer: validates the process behind one accepted
// connection on the servicer socket.
//
// A peer passes when
//  1. it runs as a service: it is in no login session (the session query
//     below), and it runs as the host account or an accepted servicer
//     account (the same uids the socket's ACL names);
//  2. its executable passes both code-trust checks (signature to a trust
//     anchor, signer in the trusted list).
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
// Threads: one object per connection, used by the listener's connection
// thread only; no locks. The session-query seam is process-wide and must be
// set while no validation runs. Log source
// "OutOfProc\UnixCSSecurityEnforcer".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "GenericScopedHandle.h"
#include "ICSSecurityEnforcer.h"
#include "OstrelExport.h"

namespace Corvane::Ostrel::Common {
class TrustedCertificates;
}

namespace Corvane::Ostrel::PGM {

class OSTREL_EXPORT UnixCSSecurityEnforcer : public ICSSecurityEnforcer {
 public:
  enum class Session {
    kNone,       // in no login session: runs as a service
    kLogin,      // inside a login session
    kUnknown,    // the query failed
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
  static bool ShouldVerifyCsAsService() { return true; }
  // Development switch: a peer inside a login session passes the session
  // check (with a WARNING line). Off unless set.
  void SetAdmitLoginSessions(bool admit) { admitLoginSessions_ = admit; }
  // Quiet: a refusal writes no ERROR line here (RefusalReason still holds
  // it); for a caller that logs each distinct refusal once itself.
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  // After ValidateCS returned true: a check that the admitted process still
  // runs the executable it was admitted with (for AdmittedPeer). Empty when
  // there is nothing to re-check.
  std::function<bool()> MakeIdentityCheck() const;

  // The real query: the audit session id is unset (4294967295) and no
  // cgroup of the process is a logind session scope ("session-N.scope").
  static Session QueryLoginSession(int procDirFd);
  // Test seam: replaces the session query for every enforcer (no test
  // machine can put a peer into a login session on demand); an empty
  // function restores QueryLoginSession.
  static void SetSessionQueryForTesting(SessionQuery query);

  // CLOCK_BOOTTIME now, the clock `acceptedAt` is measured on.
  static std::chrono::nanoseconds BootTimeNow();

 private:
  bool CheckClientSession();
  bool CheckClientImage();
  // SO_PEERCRED, the pidfd and the /proc directory of the peer.
  bool IdentifyPeer();
  bool PeerStillAlive() const;
  void Refuse(const std::string& reason);

  int socket_;
  Common::TrustedCertificates* trustedCertificates_;
  AccountCheck permittedAccount_;
  std::chrono::nanoseconds acceptedAt_;
  Peer peer_;
  std::string refusal_;
  bool admitLoginSessions_ = false;
  bool quiet_ = false;
  Common::ScopedDescriptor pidfd_;
  Common::ScopedDescriptor procDir_;
};

}  // namespace Corvane::Ostrel::PGM
