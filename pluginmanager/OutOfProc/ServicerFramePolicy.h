// ServicerFramePolicy: what one admitted out-of-process servicer may send
// through its agent. The dispatcher takes a frame's source name as proof of
// its sender, so the agent lets through only frames that a servicer in the
// servicer's place may send:
//  - answers (HttpResponse, TokenAuthResponse) to a request that the agent
//    relayed to this servicer and that is still outstanding, addressed to
//    the request's requester from the capability it was sent to;
//  - WAMP frames (WampMessage, WampSessionClose) of a session that a
//    requester opened with this servicer and that is still open, to that
//    requester from that capability;
//  - authentication-path changes for "resourceaccesstoken" from, and
//    naming, capabilities this servicer holds.
// Every other type (requests, session openings, registration replies,
// activity notes, unknown types) is refused: a servicer calls no other
// capability. The agent handles registrations, version messages and token
// revocations itself.
//
// The policy also keeps the names the servicer holds (registrations the
// dispatcher confirmed, in order, repeats kept) and decides which names an
// account's grants allow (NameGranted).
//
// Tables are bounded (Limits): a request or session opening past the bound
// is not relayed (the agent answers it at once). The oldest unanswered
// request and the time of the last answer tell the agent when a servicer has
// stopped answering (Stalled).
//
// Threads: any thread; the names, the request and session tables each have
// a lock of their own, held only inside one call and never together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <ostrel/CmfFrame.h>
#include <ostrel/LineBudget.h>
#include <ostrel/OstrelExport.h>
#include <ostrel/ThreadAnnotations.h>

namespace Corvane::Ostrel {

// True when `name` is granted by one of `patterns`: a pattern is an exact
// name, or "prefix/*", which grants the prefix itself and every name below
// it ("prefix/" followed by anything); "/*" names no prefix and grants
// nothing.
OSTREL_EXPORT bool NameGranted(const std::vector<std::string>& patterns, const std::string& name);

// A servicer's bytes as they may go into a log line: printable ASCII as it
// is, every other byte as \xNN, so a peer can neither break a line nor hide
// text in it.
OSTREL_EXPORT std::string Printable(const std::string& text);

class OSTREL_EXPORT ServicerFramePolicy {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t maxOutstandingRequests = 65536;
    size_t maxOpenSessions = 65536;
  };

  // Why a frame from the servicer was refused; also indexes RefusalLog.
  enum class Refusal {
    kType,            // a type a servicer may not send
    kMalformed,       // too short for the fields the policy reads
    kAnswer,          // an answer to no request outstanding here
    kSession,         // a WAMP frame of no session open here
    kAuthPath,        // an authentication path outside what it holds
    kRegistration,    // a registration that is not well formed
    kNameNotGranted,  // a name its account's grants do not allow
    kNameLimit,       // more names than one servicer may hold
    kCount,
  };
  static const char* RefusalText(Refusal refusal);

  // What a frame from the dispatcher means for the tables.
  enum class Inbound {
    kRelay,      // relay it to the servicer
    kTableFull,  // a request or session opening past the bound: answer it instead
  };

  // A request that was relayed and not answered, or a session still open.
  struct Pending {
    Cmf::MessageType type{};  // the request's type, or WampSessionOpen
    std::string requester;    // the request's source
    std::string capability;   // the request's destination
    uint64_t id = 0;          // request id or session id
  };

  ServicerFramePolicy() : ServicerFramePolicy(Limits{}) {}
  explicit ServicerFramePolicy(Limits limits);

  // --- Names ----------------------------------------------------------------
  bool Holds(const std::string& name) const;
  // Registrations held, repeats counted.
  size_t HeldCount() const;
  void NoteRegistered(const std::string& name);
  // Forgets every registration of `name`; false when it held none.
  bool NoteUnregistered(const std::string& name);
  // Every name still held, in registration order with repeats; empties the
  // list.
  std::vector<std::string> TakeHeld();

  // --- Dispatcher to servicer ----------------------------------------------
  // Records requests and session openings, ends sessions their requester
  // closes. A frame the policy cannot read is relayed unrecorded (an answer
  // to it cannot pass). Never throws.
  Inbound NoteToServicer(const uint8_t* data, size_t size, Clock::time_point now);

  // --- Servicer to dispatcher ----------------------------------------------
  // Nothing when the frame may be forwarded (an answer erases its request,
  // a close its session); otherwise why not. Never throws.
  std::optional<Refusal> CheckFromServicer(const uint8_t* data, size_t size, Clock::time_point now);

  // --- Liveness ---------------------------------------------------------------
  // True when a request has been outstanding for at least `bound` and no
  // answer came within the last `bound` either.
  bool Stalled(Clock::time_point now, Clock::duration bound);
  size_t OutstandingCount() const;

  // Every outstanding request and every open session; empties both tables.
  std::vector<Pending> TakeOutstanding();
  std::vector<Pending> TakeSessions();

 private:
  struct Entry {
    Pending pending;
    size_t count = 0;     // the same request relayed again before its answer
    uint64_t serial = 0;  // ties the entry to its place in order_
  };
  struct Placed {
    uint64_t serial;
    std::string key;
    Clock::time_point since;
  };

  static std::string Key(const std::string& capability, const std::string& requester, uint64_t id);

  const Limits limits_;

  mutable Ostrel::Mutex namesMutex_;
  std::vector<std::string> held_ OSTREL_GUARDED_BY(namesMutex_);
  std::unordered_map<std::string, size_t> heldCount_ OSTREL_GUARDED_BY(namesMutex_);

  mutable Ostrel::Mutex requestsMutex_;
  std::unordered_map<std::string, Entry> requests_ OSTREL_GUARDED_BY(requestsMutex_);
  std::deque<Placed> order_ OSTREL_GUARDED_BY(requestsMutex_);  // oldest first
  uint64_t nextSerial_ OSTREL_GUARDED_BY(requestsMutex_) = 0;
  std::optional<Clock::time_point> lastAnswer_ OSTREL_GUARDED_BY(requestsMutex_);

  mutable Ostrel::Mutex sessionsMutex_;
  std::unordered_map<std::string, Pending> sessions_ OSTREL_GUARDED_BY(sessionsMutex_);
};

// Counts refusals per kind and writes at most one ERROR line per kind and
// second, with the count since that kind's last line and the latest
// refusal's detail:
//   "Servicer <identity> (account <account>): <n> frame(s) refused since the
//    last line: <kind text>; latest: <detail>"
// Counts left over when refusals stop are written by Flush.
// Threads: any; one lock, held while a line is written.
class OSTREL_EXPORT RefusalLog {
 public:
  using Clock = ServicerFramePolicy::Clock;
  using Refusal = ServicerFramePolicy::Refusal;
  static constexpr std::chrono::seconds kInterval{1};

  RefusalLog(std::string identity, std::string account);
  void Note(Refusal refusal, const std::string& detail, Clock::time_point now);
  // Writes the lines due for kinds whose counts have not been written.
  void Flush(Clock::time_point now);
  // Refusals of `refusal` counted so far, written or not.
  uint64_t Total(Refusal refusal) const;

 private:
  struct Kind {
    LineBudget lines{kInterval};
    uint64_t total = 0;
    std::string latest;
  };
  void WriteLine(Refusal refusal, Kind& kind, Clock::time_point now) OSTREL_REQUIRES(mutex_);

  const std::string identity_;
  const std::string account_;
  mutable Ostrel::Mutex mutex_;
  Kind kinds_[static_cast<size_t>(Refusal::kCount)] OSTREL_GUARDED_BY(mutex_);
};

}  // namespace Corvane::Ostrel
