// Win32CSSecurityEnforcer: validates the process at the client end of one
// connected instance of the servicer pipe.
//
// A client passes when
//  1. it runs as a service: the session of its process
//     (GetNamedPipeClientProcessId, ProcessIdToSessionId) is session 0, and
//     its token's user, where it can be read, is the host service or an
//     accepted servicer account (the same SIDs the pipe's DACL names, so the
//     listener's check and the system's agree even where the DACL is not
//     enforced; an account that cannot be read is left to the DACL);
//  2. its process started before the connection was accepted (a client that
//     exited and had its process id reused is refused, not mistaken for the
//     new owner of the id), and is opened with
//     PROCESS_QUERY_LIMITED_INFORMATION for as long as it is checked, so the
//     id cannot be reused meanwhile;
//  3. its image (QueryFullProcessImageNameW, 1000 characters at most)
//     passes both code-trust checks on one reading: a signature chaining to
//     a trusted root, and a signer in the trusted certificate list.
// Each refusal logs its specific ERROR line and then the summary line of
// its check. The session query is the one seam tests replace (no test
// machine, and no Wine prefix, puts a client into session 0 on demand).
//
// Threads: one object per connection, used by the listener's connection
// thread only; no locks. The seam is process-wide and set while no
// validation runs. Log source "OutOfProc\Win32CSSecurityEnforcer".
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include <ostrel/OstrelExport.h>
#include "pluginmanager/OutOfProc/ICSSecurityEnforcer.h"

namespace Corvane::Ostrel::Common {
class TrustedCertificates;
}

namespace Corvane::Ostrel::PGM {

class OSTREL_EXPORT Win32CSSecurityEnforcer : public ICSSecurityEnforcer {
 public:
  // The session of process `pid` into *session; false when unknown.
  using SessionQuery = std::function<bool(DWORD pid, DWORD* session)>;
  // Whether a client whose token user is the SID string may be served; an
  // empty function admits every account.
  using AccountCheck = std::function<bool(const std::string& sid)>;

  struct Peer {
    std::int64_t pid = -1;
    std::string sid;         // the client token's user; empty when unreadable
    std::string executable;  // the image path, UTF-8, once read
  };

  // `pipe`: the server end of the connected instance (not owned, never
  // closed here). `trustedCertificates`: the loaded list (not owned).
  // `acceptedAt`: GetSystemTimeAsFileTime when the client was seen
  // connected; 0 skips the start-time check.
  Win32CSSecurityEnforcer(HANDLE pipe, Common::TrustedCertificates* trustedCertificates,
                          AccountCheck permittedAccount = {}, std::uint64_t acceptedAt = 0);
  ~Win32CSSecurityEnforcer() override;

  bool ValidateCS() override;
  Common::TrustedCertificates* GetTrustedCertificates() const { return trustedCertificates_; }
  static bool ShouldVerifyCsAsService() { return true; }
  const Peer& GetPeer() const { return peer_; }
  // The specific reason of a refusal (its first ERROR line); empty unless
  // ValidateCS returned false.
  const std::string& RefusalReason() const { return refusal_; }
  // Development switch: a client outside session 0 passes the session check
  // with a WARNING line. Off unless set.
  void SetAdmitLoginSessions(bool admit) { admitLoginSessions_ = admit; }

  // The client's token user as a SID string, read by impersonating the
  // client (identification level suffices) or, failing that, from its
  // process token; empty when neither can be read.
  static std::string ClientUserSid(HANDLE pipe, DWORD pid);
  // GetSystemTimeAsFileTime now, the clock `acceptedAt` is on.
  static std::uint64_t FileTimeNow();
  // Test seam: replaces ProcessIdToSessionId for every enforcer; an empty
  // function restores it.
  static void SetSessionQueryForTesting(SessionQuery query);

 private:
  bool CheckClientSession();
  bool CheckClientImage();
  void Refuse(const std::string& reason);

  HANDLE pipe_;
  Common::TrustedCertificates* trustedCertificates_;
  AccountCheck permittedAccount_;
  std::uint64_t acceptedAt_;
  bool admitLoginSessions_ = false;
  Peer peer_;
  std::string refusal_;
};

}  // namespace Corvane::Ostrel::PGM
