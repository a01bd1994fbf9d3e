// The out-of-process listener as the host sees it: the factory of the
// platform's connection manager, its settings, and what the host may show
// about the connections it holds.
//
// MakeCapabilityServicerManager builds the platform's manager (on Linux a
// listener on a Unix stream socket at <runtime dir>/{GUID}, its path
// published in the settings store and, for servicers that cannot read the
// store, in the file <runtime dir>/servicer-socket.path: the absolute socket
// path and one '\n', mode 0644, owned by the host account, replaced
// atomically; on Windows the named pipe \\.\pipe\{GUID}, its name published in
// the settings store, docs/windows.md). One listener serves a store: Initialize fails with an ERROR
// naming the other process while the published socket answers, and
// withdraws a published name whose socket does not. The caller owns
// it, calls Initialize(context) once and Finalize() before destroying it.
// Construction throws std::runtime_error("Failed to setup the DACL") when
// the socket's access list cannot be built, and passes on the exceptions of
// the manager's base.
//
// The manager also implements IServicerConnectionStatus (reach it with
// dynamic_cast): a snapshot of the validated connections and of the refused
// peers, safe to take from any thread at any time while the manager lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ostrel/CapabilityServicerManager.h>
#include <ostrel/OstrelExport.h>
#include <ostrel/ServicerListenerPlatform.h>

namespace Corvane::Ostrel {

struct ServicerListenerSettings {
  // What only this platform's listener has (its socket's folder and owner,
  // ...): ServicerListenerPlatform.h of the platform's folder.
  PLATFORM::ServicerListenerPlatformSettings platform;
  // Name of the socket (inside the platform's folder); empty: a fresh GUID text. A fixed
  // name lets a second listener see that another holds it.
  std::string socketName;
  // Open connections at most, the waiting one included. At the limit the
  // listener pauses (connections wait in the socket's backlog) and resumes
  // as soon as one closes.
  size_t maxConnections = 100;
  // Open connections of one account (on Linux the SO_PEERCRED uid) at most, counted from
  // accept, so connections still being validated count too. A connection
  // past it is closed at once, counted among the refusals and logged at
  // most once a second per account.
  size_t maxConnectionsPerAccount = 8;
  // Threads that validate accepted peers, off the accepting thread; one
  // account's peers occupy at most half of them at once.
  size_t validationThreads = 4;
  // A validation still running after this long is refused: the peer's
  // connection is closed at once and another thread takes over the
  // validating thread's place until its check returns.
  std::chrono::milliseconds validationTimeout = std::chrono::seconds(10);
  // Development switch, off by default: a peer inside a login session is
  // admitted (with a WARNING line) instead of refused as no service.
  bool admitLoginSessions = false;
  // A peer's executable (and a library it maps that only its signature can
  // admit) larger than this is refused before it is hashed.
  std::uint64_t maxExecutableSize = 256ull * 1024 * 1024;
};

struct ConnectedServicer {
  std::int64_t pid = -1;
  std::int64_t uid = -1;                  // -1 on Windows, where a SID names the account
  std::string executable;                 // as the peer's /proc entry named it when checked
  std::vector<std::string> capabilities;  // names whose registration the dispatcher confirmed
};

struct ServicerRefusal {
  std::string reason;  // the specific refusal line of the peer validation
  std::uint64_t count = 0;
  std::int64_t uid = -1;   // of the last peer refused for this reason; -1 when unknown
  std::string executable;  // of the last peer refused for this reason; empty when unknown
};

class OSTREL_EXPORT IServicerConnectionStatus {
 public:
  virtual ~IServicerConnectionStatus() = default;
  // The published socket path; empty before Initialize succeeded.
  virtual std::string SocketPath() const = 0;
  // Connections that passed validation and are still open, oldest first.
  virtual std::vector<ConnectedServicer> ConnectedServicers() const = 0;
  // Refused peers by reason, in the order the reasons first occurred.
  virtual std::vector<ServicerRefusal> RefusedServicers() const = 0;
};

// What a host may ask of a running listener besides its status (reach it
// with dynamic_cast, as IServicerConnectionStatus). The Linux listener has
// it; on Windows the cast gives null: a changed account list takes effect
// at the next start there.
class OSTREL_EXPORT IServicerListenerControl {
 public:
  virtual ~IServicerListenerControl() = default;
  // Reads the registered servicer accounts again and rebuilds the socket's
  // access entries from them in place (new accounts can connect at once);
  // open connections of accounts that are no longer registered are closed,
  // with an INFO line each, also one whose validation is finishing. False
  // with *error (may be null) set, and an ERROR line, when the accounts
  // cannot be read or applied; the entries in force stay then. Host thread;
  // safe while connections are accepted and validated.
  virtual bool ReloadServicerAccounts(std::string* error) = 0;
};

namespace PLATFORM {

OSTREL_EXPORT std::unique_ptr<CapabilityServicerManager> MakeCapabilityServicerManager();
OSTREL_EXPORT std::unique_ptr<CapabilityServicerManager> MakeCapabilityServicerManager(
    const ServicerListenerSettings& settings);

}  // namespace PLATFORM

}  // namespace Corvane::Ostrel
