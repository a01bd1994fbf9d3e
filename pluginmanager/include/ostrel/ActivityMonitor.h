// The process-wide activity monitor.
//
// Listens on "inproc://activityMonitor" for Activity messages (type 21) that
// the servicer agents send about the traffic they relay. From them it keeps
// the time of the last activity, which the host reads, and, unless analytics
// are switched off, maintains the tracked endpoints and their daily and total
// use counts in the settings store (DevKeyReader).
//
// Lifecycle: the host calls Initialize(context) once, before any servicer
// agent connects; Initialize, Shutdown and GetInstance use the class-wide
// pointer without a lock, so the host calls them from one thread and not
// while other threads call GetInstance. The listen thread ends only when its
// receive fails, which is how the host's termination of the shared context
// stops it; Shutdown (or the release of the last GetInstance copy) joins it,
// and so waits until the context is terminated.
//
// Usage figures: the listen thread takes every note waiting on its socket at
// once and writes what they change in one transaction through a connection
// of its own, so the store's cost is per batch, not per note. The analytics
// switch and the tracked endpoints are read again only when the database
// changed (another connection committed). When the store cannot be written
// (another process holds its lock, say) the changes stay in memory and are
// written later, all of them or none, with one WARNING when tracking falls
// behind and one INFO when it has caught up. The tracked endpoints and their
// counts, as written plus what is still to be written, are kept in memory
// for the host (GetEndpointCounts), which so never waits for the store.
// Uses of a name that is not tracked are kept for two seconds: when the
// name's registration note follows within them (an agent notes the two on
// different threads), they count.
//
// Threads: one listen thread ("ActivityMonitor::VekActivityListenLoop") owns
// the PULL socket and does all store updates; GetLastActiveTime,
// GetEndpointCounts, GetPendingNotes and WaitUntilWritten may be called from
// any other thread. One lock guards the time and the in-memory figures; it
// is never held while the store is used.
//
// Logs under the source name "ActivityMonitor".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include <ostrel/OstrelExport.h>

class OSTREL_EXPORT ActivityMonitor {
 public:
  // Creates the instance unless it exists (a second call keeps the first
  // instance, its socket and its thread, whatever context it is given).
  // Binds the PULL socket and starts the listen thread. Throws zmq::error_t
  // when the socket cannot be created, configured or bound (for instance,
  // the endpoint is already bound on this context) and std::system_error
  // when the thread cannot start; the instance then stays empty.
  static void Initialize(const std::shared_ptr<zmq::context_t>& context);

  // Empties the instance. When that was the last reference the monitor is
  // destroyed here, which joins the listen thread and then writes what it
  // still holds, waiting at most kShutdownWriteBound for the store; what
  // could not be written is logged at ERROR.
  static void Shutdown();

  // The instance; empty before Initialize and after Shutdown.
  static std::shared_ptr<ActivityMonitor> GetInstance();

  // The time of the last activity; the clock's epoch until the first one.
  std::chrono::system_clock::time_point GetLastActiveTime();

  // One tracked endpoint's counts.
  struct EndpointCount {
    std::string name;        // the name's bytes, as the notes carry it
    std::int64_t today = 0;  // uses on the current UTC day
    std::int64_t total = 0;
  };

  // The tracked endpoints, oldest first, with their counts as last read from
  // or written to the store plus the uses not yet written. From memory: it
  // never waits for the store. Empty until the listen thread's first read.
  std::vector<EndpointCount> GetEndpointCounts();

  // Whether a registration that would note `endpoint` (the name a
  // registration note carries) is in place now.
  using RegisteredQuery = std::function<bool(const std::string& endpoint)>;

  // Notes of different registrants come over different sockets, in no fixed
  // order between them: one servicer's withdrawal can arrive after the
  // registration of the servicer that took the name over. With a query set,
  // a withdrawal of a name that is registered when its note is handled
  // changes nothing. The query runs on the listen thread under the
  // monitor's lock, so it must not call back into the monitor; once this
  // returns, a query set before is no longer called. Empty: no query.
  void SetRegisteredQuery(RegisteredQuery query);

  // Uses and registration changes received but not yet written.
  std::int64_t GetPendingNotes();

  // Waits until every message the listen thread has taken off its socket so
  // far is handled and what it changed is written; false when `timeout`
  // passed first or the listen thread ended with changes unwritten.
  bool WaitUntilWritten(std::chrono::milliseconds timeout);

  // Takes every note sent to the monitor before this call (a send that
  // returned before it, from any sender) off its socket, handles it and
  // writes what it changed (as WaitUntilWritten: a busy store keeps the
  // changes in memory); `context` is the one given to Initialize. False
  // when `timeout` passed first or the listen thread has ended. The host
  // calls it as it stops, after the last senders have sent and before it
  // terminates the context. Any thread but the listen thread.
  bool Drain(zmq::context_t& context, std::chrono::milliseconds timeout);

  // How long the destructor waits for a busy store before it gives up on
  // the changes still held.
  static constexpr std::chrono::milliseconds kShutdownWriteBound{3000};

  // The test capabilities that are never tracked or counted, in a fixed
  // order; a new vector each call.
  static std::vector<std::string> GetExcludedCapabilities();

  // Cuts an address after its second path segment or at the first query
  // character ('?' or '&') after the first '/':
  //   "svc/cap/sub" -> "svc/cap", "svc/cap?x" -> "svc/cap", "abc?x=1" -> "abc".
  // An address that starts with '/' is returned unchanged.
  static std::string ExtractBaseAddress(const std::string& address);

  // Joins the listen thread (waits until its receive fails), then writes
  // what is still held (see Shutdown).
  ~ActivityMonitor();

  ActivityMonitor(const ActivityMonitor&) = delete;
  ActivityMonitor& operator=(const ActivityMonitor&) = delete;

 private:
  explicit ActivityMonitor(const std::shared_ptr<zmq::context_t>& context);

  // Body of the listen thread; the thread holds the only lasting reference to
  // the socket and closes it before it returns.
  void VekActivityListenLoop(const std::shared_ptr<zmq::socket_t>& socket);

  // Acts on one received message; never throws for bad input.
  void HandleMessage(const uint8_t* data, size_t size);
  // Keeps one use of `name`, not tracked now, in case its registration note
  // is still on its way (listen thread only).
  void KeepEarlyUse(const std::wstring& name);
  // Handles the messages taken off the socket together, then writes.
  void HandleBatch(std::vector<zmq::message_t>& messages);
  // Reads the switch and the tracked endpoints again when the store changed.
  void RefreshIfChanged();
  // Writes the held changes when there are any and a retry is due.
  void WriteHeld();
  // Sets the last active time to now.
  void Touch();
  // Whether `message` is Drain()'s wake-up.
  bool IsDrainToken(const zmq::message_t& message) const;

  struct Tracking;

  std::thread listenThread_;
  // The listen thread's store state, and the time and figures shared with
  // readers under the lock it holds (its members say which it guards).
  std::unique_ptr<Tracking> tracking_;

  static std::shared_ptr<ActivityMonitor> instance_;
};
