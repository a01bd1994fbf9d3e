// ServicerConnections: what the out-of-process listener decides about its
// connections, whatever carries them (a Unix socket, a named pipe): the
// connection table with its per-account and total counts, the refusals
// counted by reason, the pause at the connection limit, the communicator
// each agent gets (it counts its connection and answers a vanished
// servicer's requesters with 503), and the socket name published in the
// settings store.
//
// The platform's listener supplies the mechanism: it accepts, reads the
// peer's account and process, and gives each listed connection a way to be
// cut off (`Cut`). The platform file also defines kServicerListenerLogSource,
// the source name the lines written here go under, so they read as the
// listener's own.
//
// Threads: every function here may be called from any thread; the table has
// one lock, held only inside one call (a `permitted` or `cut` function runs
// under it and must not call back into the table).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include <ostrel/IOutOfProcCommunicator.h>
#include <ostrel/LineBudget.h>
#include <ostrel/OstrelExport.h>
#include <ostrel/ServicerListener.h>
#include <ostrel/ThreadAnnotations.h>

namespace Corvane::Ostrel {

// The listener's log source; defined by the platform's listener file.
extern const char kServicerListenerLogSource[];

// An account as the listener counts it (a uid on Linux).
using PeerAccount = std::int64_t;

// The connections and the refusals, shared by the listener, its validation
// threads and the communicators its agents own (which may be destroyed on
// other threads, and after the listener).
//
// A connection holds a slot from accept until it closes; slots are counted
// per account and in total. Validated connections are also listed with the
// function that cuts them off, so that a reload of the accounts can end
// those of accounts that are no longer registered: a connection is only cut
// off, under the lock, while its owner has not detached it.
class OSTREL_EXPORT ConnectionTable {
 public:
  // `released` runs after each Release, outside the lock (the listener's
  // wake-up: a connection closed, the limit may allow another).
  explicit ConnectionTable(std::function<void()> released) : released_(std::move(released)) {}

  // Takes a slot for a connection of `account`; false when the account holds
  // `perAccount` already.
  bool Reserve(PeerAccount account, size_t perAccount);
  void Release(PeerAccount account);
  size_t SlotCount() const;

  // Lists a validated connection that `cut` ends, unless `permitted` no
  // longer admits its account (a reload ran during its validation): then -1.
  // The check and the listing happen under the lock a reload's
  // CloseUnpermitted takes, so no connection slips between them.
  int Add(ConnectedServicer servicer, std::function<void()> cut,
          const std::function<bool(PeerAccount)>& permitted);
  // The owner is about to close the connection: it must not be cut any more.
  void Detach(int id);
  void Remove(int id);
  // Cuts off every listed connection whose account `permitted` refuses;
  // returns those connections. Their agents end through the usual
  // disconnect path.
  std::vector<ConnectedServicer> CloseUnpermitted(
      const std::function<bool(PeerAccount)>& permitted);
  // A registration of `name` the dispatcher confirmed (`registered`) or
  // withdrew, for connection `id`.
  void Registered(int id, const std::string& name, bool registered);

  // Counts one refused peer by its reason, noting its account and
  // executable. A reason can name a uid, so the distinct reasons are
  // bounded; past the bound they share one entry. True when this reason has
  // not been seen with this executable before: only then is the refusal
  // worth a line.
  bool Refused(const std::string& reason, std::int64_t uid, const std::string& executable);
  // A connection of `account` closed at the per-account limit. Returns
  // whether to log it now (at most once a second per account) and, in
  // *unlogged, how many closed since the last line.
  bool AccountFull(PeerAccount account, std::uint64_t* unlogged);

  std::vector<ConnectedServicer> OpenList() const;
  std::vector<ServicerRefusal> Refusals() const;

 private:
  struct Open {
    ConnectedServicer servicer;
    std::function<void()> cut;  // empty once detached or cut
  };

  const std::function<void()> released_;
  mutable ::Ostrel::Mutex mutex_;
  int nextId_ OSTREL_GUARDED_BY(mutex_) = 0;
  std::map<int, Open> open_ OSTREL_GUARDED_BY(mutex_);
  std::map<PeerAccount, size_t> slots_ OSTREL_GUARDED_BY(mutex_);
  size_t slotCount_ OSTREL_GUARDED_BY(mutex_) = 0;
  std::vector<ServicerRefusal> refusals_ OSTREL_GUARDED_BY(mutex_);
  std::set<std::pair<std::string, std::string>> logged_ OSTREL_GUARDED_BY(mutex_);
  std::map<PeerAccount, LineBudget> fullNotes_ OSTREL_GUARDED_BY(mutex_);
};

// One connection's slot in the table, released when the holder goes.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(std::shared_ptr<ConnectionTable> table, PeerAccount account)
      : table_(std::move(table)), account_(account) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : table_(std::move(other.table_)), account_(other.account_) {}
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
      Release();
      table_ = std::move(other.table_);
      account_ = other.account_;
    }
    return *this;
  }
  ~ConnectionSlot() { Release(); }

  bool Held() const { return table_ != nullptr; }

  void Release() {
    if (table_) table_->Release(account_);
    table_.reset();
  }

 private:
  std::shared_ptr<ConnectionTable> table_;
  PeerAccount account_ = 0;
};

// The accepting side's rules, one listener's worth: the total limit with its
// pause and resumption, the per-account limit, and the refusal lines.
class ListenerAdmission {
 public:
  ListenerAdmission(std::shared_ptr<ConnectionTable> table,
                    const ServicerListenerSettings& settings)
      : table_(std::move(table)),
        maxConnections_(settings.maxConnections),
        maxPerAccount_(settings.maxConnectionsPerAccount),
        validationTimeout_(settings.validationTimeout) {}

  // Accepting thread, before each wait: false while the listener is at its
  // connection limit (new peers wait in the backlog then). The limit counts
  // the waiting listener like an instance: the connection that takes the
  // last one fills it. Logs the pause and the resumption once each.
  bool MayAccept();

  // Accepting thread, for a new connection of `account`: its slot, or an
  // empty one when the account holds the most it may. The caller then closes
  // the connection at once and calls AccountFull.
  ConnectionSlot Reserve(PeerAccount account);
  // Counts a connection closed at the per-account limit; logged at most once
  // a second per account.
  void AccountFull(PeerAccount account);

  // Counts a refused peer and logs it once per reason and executable.
  // `found` says what the checks found (logged, not part of the reason the
  // refusals are counted by).
  void Refused(const std::string& reason, std::int64_t uid, std::int64_t pid,
               const std::string& executable, const std::string& found = std::string());
  // A validation that ran past its time.
  void ValidationOverran(PeerAccount account, std::int64_t pid);

 private:
  const std::shared_ptr<ConnectionTable> table_;
  const size_t maxConnections_;
  const size_t maxPerAccount_;
  const std::chrono::milliseconds validationTimeout_;
  bool paused_ = false;  // accepting thread only
};

// The validation pool's shape for `settings`: its width, the most one
// account's peers may hold of it (half, at least one), the time limit.
struct ValidationBounds {
  size_t width;
  size_t perAccount;
  std::chrono::milliseconds timeout;
};
ValidationBounds ValidationBoundsFor(const ServicerListenerSettings& settings);

// The communicator an agent gets: forwards everything to `inner` and
// reports itself to the table under `id` (which it takes over: its
// destruction detaches and removes the listing and releases `slot`).
// Callbacks are relayed with this object as their communicator. It also
// follows the requests handed to the servicer: when the connection ends (or
// the communicator goes) with some unanswered, each requester gets a 503
// "unavailable" answer through the dispatcher on `context`.
std::unique_ptr<Common::IOutOfProcCommunicator> MakeCountedCommunicator(
    std::unique_ptr<Common::IOutOfProcCommunicator> inner, std::shared_ptr<ConnectionTable> table,
    int id, ConnectionSlot slot, std::shared_ptr<zmq::context_t> context);

// The socket name in the settings store, as servicers that can read the
// store find it.
// Replaces the published name with `path`; false when the store refused.
bool PublishPipeName(const std::string& path);
// The published name; empty when there is none.
std::string StorePublishedPath();
// Withdraws the published name only while it is still `path`: a second
// listener that failed must not hide the first one's socket.
void WithdrawPipeName(const std::string& path);
// Withdraws whatever name is published.
void DeletePublishedPipeName();

// What answers at a published socket name.
struct NameProbe {
  enum State { kAnswers, kRefused, kNoSocket } state = kNoSocket;
  std::int64_t pid = -1;   // of the listening side, when it answered and said
  std::string executable;  // its executable, when readable
  bool ownedByUs = false;  // a socket of this process's account
};

// The platform's part of claiming the store for one listener.
struct NameClaim {
  // The name a platform's own record holds beside the store (the path file
  // on Linux); empty when none.
  std::string platformName;
  std::function<NameProbe(const std::string&)> probe;
  // Withdraws the platform's own record of platformName.
  std::function<void()> withdrawPlatformName;
  // Removes a socket nobody listens on.
  std::function<void(const std::string&)> removeStale;
};

// One listener per store: refuses to start (ERROR naming the other process)
// while the socket the store or the platform's record names, or the one
// this listener would take (`ownPath`), answers; withdraws names whose
// socket does not. False when another listener answers.
bool ClaimStore(const std::string& ownPath, const NameClaim& claim);

}  // namespace Corvane::Ostrel
