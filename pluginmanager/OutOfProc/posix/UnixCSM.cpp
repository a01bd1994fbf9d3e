// UnixCSM: the connection manager's listener on Linux.
//
// One Unix stream socket at <runtime dir>/{GUID}, bound only when nothing
// exists at that path (an existing path, socket or not, is left alone and
// Initialize fails), given the host account as owner and the SuitableDacl
// list before anyone learns its name, then published through DevKeyReader
// and in <runtime dir>/servicer-socket.path for servicers, which cannot read
// the store. One listener per store: before binding, the socket the store
// or the path file names is probed; one that answers refuses the start, one
// that does not has its names withdrawn (and its socket file removed when it
// is this account's and nobody listens).
//
// The connection thread polls the listening socket, an exit eventfd and a
// "connection closed" eventfd. Each accepted connection first takes a slot
// of its account (SO_PEERCRED uid; past the per-account limit it is closed
// at once), then waits for the validation pool, whose threads check it with
// UnixCSSecurityEnforcer and either hand it to CreateCSAgent inside a
// communicator or close it. The pool bounds each validation in time, so a
// slow peer holds neither the accepting thread nor the others' validations.
// Refusals are counted by reason, with the uid and executable of the last
// refused peer, and logged once per reason and executable.
//
// Connections are counted from accept until their communicator is
// destroyed; the waiting listener counts as one more, as an instance would.
// At the limit the thread stops accepting (new peers wait in the backlog)
// and resumes when a connection closes, so filling the socket with
// connections cannot shut servicers out until the host restarts.
//
// The communicator handed to each agent is wrapped: the wrapper notes the
// registrations the dispatcher confirmed (for the host's status page) and,
// when it is destroyed, removes its connection from the count and wakes the
// connection thread. A reload of the servicer accounts sets the rebuilt
// list on the socket in place and shuts down the listed connections of
// accounts no longer registered.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "BoundedRead.h"
#include "CmfFrame.h"
#include "CmfMessages.h"
#include "DevKeyReader.h"
#include "EndpointNames.h"
#include "ErrorAnswer.h"
#include "FileVerification.h"
#include "GenericScopedHandle.h"
#include "OstrelLog.h"
#include "Platform.h"
#include "ServicerListener.h"
#include "SocketCommunicator.h"
#include "StoreText.h"
#include "SuitableDacl.h"
#include "TrustedCertManager.h"
#include "TrustedCertificates.h"
#include "UnixCSSecurityEnforcer.h"
#include "ZmqHelpers.h"

namespace {
constexpr char kLogSource[] = "OutOfProc\\UnixCSM";
constexpr char kHandlerName[] = "UnixCSM::CsConnectionRequestHandler";
// How long the connection thread waits before trying accept(2) again after
// the process or the system ran out of descriptors or memory.
constexpr int kAcceptRetryMs = 100;
// Requests followed per connection so that a vanished servicer's requesters
// get an answer; beyond this many unanswered ones, the rest are left to the
// requesters' own time-outs.
constexpr size_t kMaxTrackedRequests = 4096;
}  // namespace

namespace Corvane::Ostrel {

namespace {

using Common::ScopedDescriptor;

void SignalEvent(int eventFd) {
  const uint64_t one = 1;
  // An eventfd counter cannot overflow from these few writes; a failed
  // write leaves it readable anyway.
  (void)!::write(eventFd, &one, sizeof one);
}

void DrainEvent(int eventFd) {
  uint64_t value = 0;
  (void)!::read(eventFd, &value, sizeof value);
}

// The connections and the refusals, shared by the listener, its validation
// threads and the wrappers its agents own (which may outlive neither, but
// are destroyed on other threads).
//
// A connection holds a slot from accept until it closes; slots are counted
// per account (SO_PEERCRED uid) and in total. Validated connections are
// also listed with their descriptor, so that a reload of the accounts can
// end those of accounts that are no longer registered: the descriptor is
// only shut down, under the mutex, while its owner has not detached it.
class ConnectionTable {
 public:
  ConnectionTable() : closed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!closed_) throw std::runtime_error("eventfd: " + std::string(std::strerror(errno)));
  }

  int ClosedEvent() const { return closed_.Get(); }

  // Takes a slot for a connection of `uid`; false when the account holds
  // `perAccount` already.
  bool Reserve(uid_t uid, size_t perAccount) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t& held = slots_[uid];
    if (held >= perAccount) {
      if (held == 0) slots_.erase(uid);
      return false;
    }
    ++held;
    ++slotCount_;
    return true;
  }

  void Release(uid_t uid) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = slots_.find(uid);
      if (it != slots_.end() && --it->second == 0) slots_.erase(it);
      --slotCount_;
    }
    SignalEvent(closed_.Get());
  }

  size_t SlotCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slotCount_;
  }

  // Lists a validated connection whose socket is `fd`, unless `permitted`
  // no longer admits its account (a reload ran during its validation):
  // then -1. The check and the listing happen under the mutex a reload's
  // CloseUnpermitted takes, so no connection slips between them.
  int Add(ConnectedServicer servicer, int fd, const std::function<bool(uid_t)>& permitted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!permitted(static_cast<uid_t>(servicer.uid))) return -1;
    const int id = nextId_++;
    open_.emplace(id, Open{std::move(servicer), fd});
    return id;
  }

  // The owner is about to close the descriptor: it must not be shut down
  // any more.
  void Detach(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(id);
    if (it != open_.end()) it->second.fd = -1;
  }

  void Remove(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(id);
  }

  // Shuts down every listed connection whose account `permitted` refuses;
  // returns those connections. Their agents end through the usual
  // disconnect path.
  std::vector<ConnectedServicer> CloseUnpermitted(const std::function<bool(uid_t)>& permitted) {
    std::vector<ConnectedServicer> closed;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : open_) {
      Open& open = entry.second;
      if (open.fd < 0 || permitted(static_cast<uid_t>(open.servicer.uid))) continue;
      (void)::shutdown(open.fd, SHUT_RDWR);
      open.fd = -1;
      closed.push_back(open.servicer);
    }
    return closed;
  }

  void Registered(int id, const std::string& name, bool registered) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    auto& names = it->second.servicer.capabilities;
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    if (registered) names.push_back(name);
  }

  // Counts one refused peer by its reason, noting its uid and executable.
  // A reason can name a uid, so the distinct reasons are bounded; past the
  // bound they share one entry. True when this reason has not been seen
  // with this executable before: only then is the refusal worth a line.
  bool Refused(const std::string& reason, std::int64_t uid, const std::string& executable) {
    static constexpr size_t kMaxReasons = 64;
    static constexpr size_t kMaxLogged = 256;
    static const std::string kOther = "other reasons";
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string& key = refusals_.size() < kMaxReasons ? reason : kOther;
    ServicerRefusal* entry = nullptr;
    for (ServicerRefusal& refusal : refusals_) {
      if (refusal.reason == reason || refusal.reason == key) entry = &refusal;
      if (entry != nullptr) break;
    }
    if (entry == nullptr) {
      refusals_.push_back({key, 0, -1, {}});
      entry = &refusals_.back();
    }
    ++entry->count;
    entry->uid = uid;
    entry->executable = executable;
    if (logged_.size() >= kMaxLogged) return false;  // counted only from here on
    return logged_.emplace(reason, executable).second;
  }

  // A connection of `uid` closed at the per-account limit. Returns whether
  // to log it now (at most once a second per account) and, in *unlogged,
  // how many closed since the last line.
  bool AccountFull(uid_t uid, std::uint64_t* unlogged) {
    static constexpr size_t kMaxAccounts = 4096;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (fullNotes_.size() >= kMaxAccounts && fullNotes_.count(uid) == 0) fullNotes_.clear();
    FullNote& note = fullNotes_[uid];
    if (note.logged && now - note.lastLine < std::chrono::seconds(1)) {
      ++note.unlogged;
      return false;
    }
    *unlogged = note.unlogged;
    note = {true, now, 0};
    return true;
  }

  std::vector<ConnectedServicer> OpenList() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ConnectedServicer> list;
    for (const auto& entry : open_) list.push_back(entry.second.servicer);
    return list;
  }

  std::vector<ServicerRefusal> Refusals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusals_;
  }

 private:
  struct Open {
    ConnectedServicer servicer;
    int fd;  // -1 once detached or shut down
  };
  struct FullNote {
    bool logged = false;
    std::chrono::steady_clock::time_point lastLine;
    std::uint64_t unlogged = 0;
  };

  ScopedDescriptor closed_;
  mutable std::mutex mutex_;
  int nextId_ = 0;                                          // guarded by mutex_
  std::map<int, Open> open_;                                // guarded by mutex_
  std::map<uid_t, size_t> slots_;                           // guarded by mutex_
  size_t slotCount_ = 0;                                    // guarded by mutex_
  std::vector<ServicerRefusal> refusals_;                   // guarded by mutex_
  std::set<std::pair<std::string, std::string>> logged_;    // guarded by mutex_
  std::map<uid_t, FullNote> fullNotes_;                     // guarded by mutex_
};

// One connection's slot in the table, released when the holder goes.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(std::shared_ptr<ConnectionTable> table, uid_t uid)
      : table_(std::move(table)), uid_(uid) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : table_(std::move(other.table_)), uid_(other.uid_) {}
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
      Release();
      table_ = std::move(other.table_);
      uid_ = other.uid_;
    }
    return *this;
  }
  ~ConnectionSlot() { Release(); }

  void Release() {
    if (table_) table_->Release(uid_);
    table_.reset();
  }

 private:
  std::shared_ptr<ConnectionTable> table_;
  uid_t uid_ = 0;
};

// An accepted connection waiting for, or under, validation.
struct PendingPeer {
  ScopedDescriptor socket;
  ConnectionSlot slot;
  uid_t uid = 0;  // SO_PEERCRED at accept
  pid_t pid = -1;
  std::chrono::nanoseconds acceptedAt{};
};

// The validation threads. Each takes the oldest waiting peer whose account
// has fewer than `perAccount` validations running (so one account's slow
// peers hold at most that many threads), runs `validate` and hands the
// result to `conclude`.
//
// A validation that runs past `timeout` is refused: the watchdog thread
// shuts the peer's socket down (the peer sees its connection end at once),
// reports it through `overran`, and starts a thread in its place, so the
// pool keeps its width. A running check cannot be interrupted from outside,
// so the overrunning thread finishes its validation, drops its result,
// closes the connection and ends (the watchdog joins it). At most `width`
// threads overrun at once; past that, timed-out ones are refused just the
// same but not replaced until one returns. The enforcer's own bounds (the
// executable's size, the bounded /proc reads) keep an overrun short.
//
// Stop (the connection thread, before it returns) closes the waiting peers
// and joins every thread, overrunning ones included.
template <typename Verdict>
class ValidationPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Validate = std::function<std::unique_ptr<Verdict>(PendingPeer&)>;
  using Conclude = std::function<void(PendingPeer, std::unique_ptr<Verdict>)>;
  using Overran = std::function<void(uid_t, pid_t)>;

  ValidationPool(size_t width, size_t perAccount, std::chrono::milliseconds timeout,
                 Validate validate, Conclude conclude, Overran overran)
      : width_(std::max<size_t>(width, 1)),
        perAccount_(std::max<size_t>(perAccount, 1)),
        timeout_(timeout),
        validate_(std::move(validate)),
        conclude_(std::move(conclude)),
        overran_(std::move(overran)) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < width_; ++i) StartWorker();
    watchdog_ = std::thread(&ValidationPool::Watchdog, this);
  }

  ~ValidationPool() { Stop(); }

  void Submit(PendingPeer peer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;  // `peer` closes here
      waiting_.push_back(std::move(peer));
    }
    work_.notify_all();
  }

  void Stop() {
    std::deque<PendingPeer> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_ && !watchdog_.joinable()) return;
      stop_ = true;
      dropped.swap(waiting_);
    }
    work_.notify_all();
    watch_.notify_all();
    dropped.clear();
    if (watchdog_.joinable()) watchdog_.join();
    // The watchdog, the only one that starts threads, has ended.
    std::list<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
  }

 private:
  struct Running {
    uid_t uid;
    pid_t pid;
    int fd;
    Clock::time_point deadline;
    bool overran = false;
    bool replaced = false;  // another thread took this one's place
  };

  // REQUIRES: mutex_ held.
  void ReleaseAccountPlace(uid_t uid) {
    auto it = runningPerAccount_.find(uid);
    if (it != runningPerAccount_.end() && --it->second == 0) runningPerAccount_.erase(it);
  }

  // REQUIRES: mutex_ held.
  void StartWorker() {
    const unsigned number = nextThread_++;
    threads_.emplace_back(&ValidationPool::Worker, this, number);
  }

  // The oldest waiting peer that may start now; waiting_.end() if none.
  // REQUIRES: mutex_ held.
  typename std::deque<PendingPeer>::iterator NextPickable() {
    return std::find_if(waiting_.begin(), waiting_.end(), [this](const PendingPeer& peer) {
      auto it = runningPerAccount_.find(peer.uid);
      return it == runningPerAccount_.end() || it->second < perAccount_;
    });
  }

  void Worker(unsigned number) {
    const std::string name = "csm-validate-" + std::to_string(number % 100);
    PLATFORM::SetThreadName(name.c_str());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stop_ || NextPickable() != waiting_.end(); });
      if (stop_) return;
      auto next = NextPickable();
      PendingPeer peer = std::move(*next);
      waiting_.erase(next);
      Running running{peer.uid, peer.pid, peer.socket.Get(), Clock::now() + timeout_};
      running_.push_back(&running);
      ++runningPerAccount_[peer.uid];
      watch_.notify_all();
      lock.unlock();

      std::unique_ptr<Verdict> verdict;
      try {
        verdict = validate_(peer);
      } catch (const std::exception& e) {
        OSTREL_LOG(ERROR) << "Validating process " << peer.pid << " failed: " << e.what();
      }

      lock.lock();
      running_.remove(&running);
      if (!running.overran) {
        ReleaseAccountPlace(peer.uid);
        work_.notify_all();  // a peer of this account may start now
      }
      const bool conclude = !running.overran && !stop_ && verdict != nullptr;
      lock.unlock();
      if (conclude) {
        try {
          conclude_(std::move(peer), std::move(verdict));
        } catch (const std::exception& e) {
          OSTREL_LOG(ERROR) << "Serving process " << running.pid << " failed: " << e.what();
        }
      } else {
        verdict.reset();
        peer = PendingPeer();  // closes the connection, frees its slot
      }
      lock.lock();
      if (running.replaced) {
        --overrunning_;
        finished_.push_back(std::this_thread::get_id());
        watch_.notify_all();
        return;
      }
    }
  }

  void Watchdog() {
    PLATFORM::SetThreadName("csm-watchdog");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      ReapFinished(lock);
      // ReapFinished let go of the mutex: a Stop may have come meanwhile,
      // and its notification with it.
      if (stop_) break;
      std::optional<Clock::time_point> next;
      for (const Running* running : running_) {
        if (!running->overran && (!next || running->deadline < *next)) next = running->deadline;
      }
      if (next) {
        watch_.wait_until(lock, *next);
      } else {
        watch_.wait(lock);
      }
      if (stop_) break;
      std::vector<std::pair<uid_t, pid_t>> overran;
      const auto now = Clock::now();
      for (Running* running : running_) {
        if (running->overran || running->deadline > now) continue;
        running->overran = true;
        // The worker closes the descriptor only after it has taken the
        // mutex and seen this flag: it is still open here.
        (void)::shutdown(running->fd, SHUT_RDWR);
        // Refused now: the account's place goes to its next peer (the
        // overrunning threads have a bound of their own).
        ReleaseAccountPlace(running->uid);
        work_.notify_all();
        overran.emplace_back(running->uid, running->pid);
        if (overrunning_ < width_) {
          running->replaced = true;
          ++overrunning_;
          StartWorker();
        }
      }
      if (overran.empty()) continue;
      lock.unlock();
      for (const auto& [uid, pid] : overran) overran_(uid, pid);
      lock.lock();
    }
  }

  // Joins the threads that ended after being replaced.
  void ReapFinished(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> done;
    for (const std::thread::id id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      if (it == threads_.end()) continue;
      done.push_back(std::move(*it));
      threads_.erase(it);
    }
    finished_.clear();
    if (done.empty()) return;
    lock.unlock();
    for (std::thread& thread : done) thread.join();
    lock.lock();
  }

  const size_t width_;
  const size_t perAccount_;
  const std::chrono::milliseconds timeout_;
  const Validate validate_;
  const Conclude conclude_;
  const Overran overran_;
  std::mutex mutex_;
  std::condition_variable work_;   // a peer is waiting or an account's validation ended
  std::condition_variable watch_;  // a validation started, a thread ended, or stop
  bool stop_ = false;                            // guarded by mutex_
  std::deque<PendingPeer> waiting_;              // guarded by mutex_
  std::list<Running*> running_;                  // guarded by mutex_
  std::map<uid_t, size_t> runningPerAccount_;    // guarded by mutex_
  std::list<std::thread> threads_;               // guarded by mutex_
  std::vector<std::thread::id> finished_;        // guarded by mutex_
  size_t overrunning_ = 0;                       // guarded by mutex_
  unsigned nextThread_ = 0;                      // guarded by mutex_
  std::thread watchdog_;
};

// The communicator an agent gets: forwards everything to the socket
// communicator and reports itself to the table. Callbacks are relayed with
// this object as their communicator, so the agent only ever sees the
// object it owns. It also follows the requests handed to the servicer: when
// the connection ends (or the communicator goes) with some unanswered, each
// requester gets a 503 "unavailable" answer through the dispatcher instead
// of waiting for an answer that cannot come.
class CountedCommunicator : public Common::IOutOfProcCommunicator,
                            private Common::IOutOfProcCommCallback {
 public:
  CountedCommunicator(std::unique_ptr<Common::IOutOfProcCommunicator> inner,
                      std::shared_ptr<ConnectionTable> table, int id, ConnectionSlot slot,
                      std::shared_ptr<zmq::context_t> context)
      : inner_(std::move(inner)),
        table_(std::move(table)),
        id_(id),
        slot_(std::move(slot)),
        context_(std::move(context)) {}

  ~CountedCommunicator() override {
    table_->Detach(id_);  // the descriptor is about to close
    inner_.reset();       // closes the connection and ends its reader thread
    AnswerOutstanding();
    table_->Remove(id_);
    slot_.Release();  // wakes the connection thread
  }

  bool SendData(const void* data, size_t size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    NoteRegistrationReply(bytes, size);
    const bool request = NoteRequest(bytes, size);
    const bool sent = inner_->SendData(data, size);
    if (request && !sent) AnswerOutstanding();  // the connection just ended
    return sent;
  }

  // A request is noted before it goes (its answer may come back before the
  // send returns) and forgotten again when nothing of it went: the caller
  // then sends it with SendData, which notes it anew. A refusal here does not
  // end the connection.
  bool TrySendData(const void* data, size_t size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const bool request = NoteRequest(bytes, size);
    if (!inner_->TrySendData(data, size)) {
      if (request) ForgetRequest(bytes, size);
      return false;
    }
    NoteRegistrationReply(bytes, size);
    return true;
  }

  // Attach: remember the target before the inner communicator can deliver.
  // Detach: the inner detach returns only once no delivery runs, so the
  // target can be forgotten afterwards.
  void SetMessageCallback(Common::IOutOfProcCommCallback* callback) override {
    if (callback != nullptr) message_.store(callback);
    inner_->SetMessageCallback(callback != nullptr ? this : nullptr);
    if (callback == nullptr) message_.store(nullptr);
  }

  void SetDisconnectCallback(Common::IOutOfProcCommCallback* callback) override {
    if (callback != nullptr) disconnect_.store(callback);
    inner_->SetDisconnectCallback(callback != nullptr ? this : nullptr);
    if (callback == nullptr) disconnect_.store(nullptr);
  }

 private:
  void onMessageReceived(Common::IOutOfProcCommunicator*, const void* data, size_t size) override {
    NoteAnswer(static_cast<const uint8_t*>(data), size);
    if (auto* target = message_.load()) target->onMessageReceived(this, data, size);
  }

  void onPipeDisconnected(Common::IOutOfProcCommunicator*) override {
    AnswerOutstanding();
    if (auto* target = disconnect_.load()) target->onPipeDisconnected(this);
  }

  using RequestKey = std::pair<std::string, uint32_t>;  // requester, request id
  struct Request {
    Cmf::MessageType type;
    std::string capability;
  };

  // A request on its way to the servicer; true when it is one.
  bool NoteRequest(const uint8_t* data, size_t size) {
    try {
      const Cmf::MessageType type = Cmf::ReadType(data, size);
      if (type != Cmf::MessageType::HttpRequest &&
          type != Cmf::MessageType::TokenAuthRequest)
        return false;
      RequestKey key{Cmf::ReadSource(data, size), Cmf::ReadRequestId(data, size)};
      std::lock_guard<std::mutex> lock(requestsMutex_);
      if (requests_.size() < kMaxTrackedRequests)
        requests_[std::move(key)] = Request{type, Cmf::ReadDestination(data, size)};
      return true;
    } catch (const char*) {
      return false;
    }
  }

  // A noted request that did not go after all.
  void ForgetRequest(const uint8_t* data, size_t size) {
    try {
      RequestKey key{Cmf::ReadSource(data, size), Cmf::ReadRequestId(data, size)};
      std::lock_guard<std::mutex> lock(requestsMutex_);
      requests_.erase(key);
    } catch (const char*) {
      // NoteRequest read it, so this does not happen.
    }
  }

  // The servicer's answer, from the servicer: addressed to the requester.
  void NoteAnswer(const uint8_t* data, size_t size) {
    try {
      const Cmf::MessageType type = Cmf::ReadType(data, size);
      if (type != Cmf::MessageType::HttpResponse &&
          type != Cmf::MessageType::TokenAuthResponse)
        return;
      RequestKey key{Cmf::ReadDestination(data, size), Cmf::ReadRequestId(data, size)};
      std::lock_guard<std::mutex> lock(requestsMutex_);
      requests_.erase(key);
    } catch (const char*) {
      // Not a readable answer: it answers nothing here.
    }
  }

  void AnswerOutstanding() {
    std::map<RequestKey, Request> unanswered;
    {
      std::lock_guard<std::mutex> lock(requestsMutex_);
      unanswered.swap(requests_);
    }
    for (const auto& [key, request] : unanswered) {
      try {
        zmq::message_t answer =
            Cmf::MakeErrorAnswer(request.type, request.capability, key.first, key.second, 503,
                                 ErrorResponse::kUnavailable);
        (void)SendOnce(*context_, InprocAddress(kDispatcherEndpoint), answer);
      } catch (const zmq::error_t& e) {
        OSTREL_LOG_ZMQ_ERROR(e);
        return;  // the context is going: nobody is left to answer
      } catch (const char* text) {
        OSTREL_LOG(ERROR) << "Unable to answer a request of a closed servicer: " << text;
      }
    }
  }

  // The agent passes the dispatcher's answer to each registration back
  // unchanged: status 3 for a registered name, 4 for a withdrawn one.
  void NoteRegistrationReply(const uint8_t* data, size_t size) {
    // Anything but a well-formed reply is not noted; the frame goes on as it is.
    const std::optional<uint32_t> status = Cmf::RegistrationReplyStatus(data, size);
    if (status != Cmf::kRegistrationStatusRegistered &&
        status != Cmf::kRegistrationStatusUnregistered) {
      return;
    }
    table_->Registered(id_, Cmf::ReadDestination(data, size),
                       status == Cmf::kRegistrationStatusRegistered);
  }

  std::unique_ptr<Common::IOutOfProcCommunicator> inner_;
  std::shared_ptr<ConnectionTable> table_;
  const int id_;
  ConnectionSlot slot_;
  std::shared_ptr<zmq::context_t> context_;  // the dispatcher's
  std::mutex requestsMutex_;
  std::map<RequestKey, Request> requests_;  // guarded by requestsMutex_
  std::atomic<Common::IOutOfProcCommCallback*> message_{nullptr};
  std::atomic<Common::IOutOfProcCommCallback*> disconnect_{nullptr};
};

constexpr char kPathFileName[] = "servicer-socket.path";
// A path file holds one socket path; a socket path is shorter than this.
constexpr size_t kMaxPathFile = 4096;

bool PublishPipeName(const std::string& path) {
  if (!Common::DevKeyReader::DeleteOutOfProcNamedPipeKey()) return false;
  if (Common::DevKeyReader::SetOutOfProcNamedPipeName(Common::WidenBytes(path)) !=
      Common::DevKeyReader::kStatusDone)
    return false;
  OSTREL_LOG(INFO) << "Published pipe name: " << path << " into registry";
  return true;
}

std::string StorePublishedPath() {
  std::wstring published;
  if (Common::DevKeyReader::GetOutOfProcNamedPipeName(&published) != Common::DevKeyReader::kStatusDone)
    return {};
  return Common::NarrowBytes(published);
}

// Withdraws the published path only while it is still this listener's: a
// second listener that failed must not hide the first one's socket.
void WithdrawPipeName(const std::string& path) {
  if (path.empty() || StorePublishedPath() != path) return;
  (void)Common::DevKeyReader::DeleteOutOfProcNamedPipeKey();
}

// The socket path the path file in `dirFd` names; empty when there is none
// or it is no such file.
std::string PathFileContent(int dirFd) {
  std::string text;
  if (PGM::posix::ReadBoundedAt(dirFd, kPathFileName, kMaxPathFile, &text, true) != 0) return {};
  if (text.empty() || text.back() != '\n') return {};
  text.pop_back();
  return text;
}

// Writes the path file for servicers, which may read but not write the
// store: a temporary file in the same folder, renamed over the old one, so
// a reader sees the old content or the new, never a part. 0644, owned by
// `owner`. Returns 0 or the errno of the step that failed.
int WritePathFile(int dirFd, const std::string& socketPath, uid_t owner) {
  const std::string temporary = std::string(".") + kPathFileName + "." + std::to_string(::getpid());
  (void)::unlinkat(dirFd, temporary.c_str(), 0);  // left by a process of this pid that died
  ScopedDescriptor file(::openat(dirFd, temporary.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return errno;
  const std::string content = socketPath + "\n";
  int error = 0;
  struct stat info {};
  if (::fchmod(file.Get(), 0644) != 0 || ::fstat(file.Get(), &info) != 0 ||
      (info.st_uid != owner && ::fchown(file.Get(), owner, static_cast<gid_t>(-1)) != 0) ||
      ::write(file.Get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
      ::fsync(file.Get()) != 0 || ::renameat(dirFd, temporary.c_str(), dirFd, kPathFileName) != 0) {
    error = errno != 0 ? errno : EIO;
    (void)::unlinkat(dirFd, temporary.c_str(), 0);
  }
  return error;
}

// What answers at a published socket path.
struct Probe {
  enum { kAnswers, kRefused, kNoSocket } state = kNoSocket;
  pid_t pid = -1;          // of the listening side, when it answered and said
  std::string executable;  // its /proc/PID/exe, when readable
  bool ownedByUs = false;  // a socket file of this process's account
};

Probe ProbeSocket(const std::string& path) {
  Probe probe;
  struct stat info {};
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path || ::lstat(path.c_str(), &info) != 0 ||
      !S_ISSOCK(info.st_mode))
    return probe;
  probe.ownedByUs = info.st_uid == ::geteuid();
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ScopedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return probe;
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    probe.state = Probe::kAnswers;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
        credentials.pid > 0) {
      probe.pid = credentials.pid;
      std::vector<char> name(PATH_MAX + 1);
      const std::string link = "/proc/" + std::to_string(credentials.pid) + "/exe";
      const ssize_t size = ::readlink(link.c_str(), name.data(), name.size());
      if (size > 0 && static_cast<size_t>(size) < name.size())
        probe.executable.assign(name.data(), static_cast<size_t>(size));
    }
  } else if (errno == EAGAIN) {
    probe.state = Probe::kAnswers;  // a listener whose backlog is full
  } else if (errno == ECONNREFUSED) {
    probe.state = Probe::kRefused;  // nobody listens: a name left behind
  }
  return probe;
}

class UnixCSM : public CapabilityServicerManager,
                public IServicerConnectionStatus,
                public IServicerListenerControl {
 public:
  explicit UnixCSM(const ServicerListenerSettings& settings)
      : settings_(settings),
        // The listener checks peers against the list the process uses: the
        // host's when it made one (joined under its own text, so no
        // differing-text WARNING), else the built-in one ("" selects it).
        trust_(nullptr, Common::CurrentTrustedCertificatesJson()),
        dacl_({settings.hostAccount, settings.loginDefsPath, settings.shellsPath}),
        table_(std::make_shared<ConnectionTable>()) {
    if (!dacl_.IsValid()) throw std::runtime_error("Failed to setup the DACL");
  }

  ~UnixCSM() override {
    // The connection thread uses this object's members: end it while they
    // exist (Finalize is idempotent).
    Finalize();
  }

  int Initialize(std::shared_ptr<zmq::context_t> context) override {
    if (initialized_) return -1;
    firstInstance_.Reset(EstablishFirstCsPipe());
    if (!firstInstance_) {
      OSTREL_LOG(ERROR) << "First Cs pipe is not valid";
      Finalize();
      return -1;
    }
    exitEvent_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!exitEvent_) {
      OSTREL_LOG(ERROR) << errno;
      OSTREL_LOG(ERROR) << "First Cs pipe is not valid";
      Finalize();
      return -1;
    }
    context_ = context;
    int result = -1;
    try {
      result = CommonInitialize(std::move(context));
    } catch (...) {
      RemoveSocket();
      throw;
    }
    if (result == 0) {
      initialized_ = true;
      return 0;
    }
    Finalize();
    OSTREL_LOG(ERROR) << "Failed CommonInitialize";
    return -1;
  }

  void Finalize() override {
    CapabilityServicerManager::Finalize();
    RemoveSocket();
    firstInstance_.Reset();
    context_.reset();
    initialized_ = false;
  }

  void CsConnectionRequestHandler() override {
    PLATFORM::SetThreadName("csm-accept");
    OSTREL_LOG(INFO) << "Starting: " << kHandlerName << " thread";
    ScopedDescriptor listener(firstInstance_.Release());
    // Peers are validated off this thread, so a slow one delays no other;
    // the pool is stopped (and its threads joined) before this returns, so
    // no agent is created once Finalize has joined this thread.
    using Pool = ValidationPool<Verdict>;
    Pool pool(
        settings_.validationThreads, std::max<size_t>(1, settings_.validationThreads / 2),
        settings_.validationTimeout, [this](PendingPeer& peer) { return ValidatePeer(peer); },
        [this](PendingPeer peer, std::unique_ptr<Verdict> verdict) {
          Conclude(std::move(peer), std::move(verdict));
        },
        [this](uid_t uid, pid_t pid) { ValidationOverran(uid, pid); });
    bool paused = false;     // at the connection limit
    bool backingOff = false; // accept ran out of descriptors or memory
    while (!IsStopRequested()) {
      // The limit counts the waiting listener like an instance: the
      // connection that takes the last one fills it.
      const bool full = table_->SlotCount() >= settings_.maxConnections;
      if (full && !paused) {
        OSTREL_LOG(ERROR) << EBUSY;
        OSTREL_LOG(ERROR) << "Unable to establish pipe for CS connections";
      } else if (!full && paused) {
        OSTREL_LOG(INFO) << "A CS connection closed; accepting CS connections again";
      }
      paused = full;
      OSTREL_LOG(INFO) << "Wait for either a pipe connection or for an exit request";
      pollfd fds[3] = {{exitEvent_.Get(), POLLIN, 0},
                       {table_->ClosedEvent(), POLLIN, 0},
                       {listener.Get(), POLLIN, 0}};
      const nfds_t count = paused || backingOff ? 2 : 3;
      const int ready = ::poll(fds, count, backingOff ? kAcceptRetryMs : -1);
      backingOff = false;
      if (ready < 0) {
        if (errno == EINTR) continue;
        OSTREL_LOG(ERROR) << "Failed to start waiting for a connection on the CS pipe.  Got error: "
                          << errno;
        break;
      }
      if (fds[0].revents != 0) {
        OSTREL_LOG(INFO) << "Exit request: " << kHandlerName << " thread told to shutdown";
        break;
      }
      if (fds[1].revents != 0) DrainEvent(table_->ClosedEvent());
      if (count < 3 || fds[2].revents == 0) continue;

      ScopedDescriptor client(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) {
        const int error = errno;
        if (error == EAGAIN || error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        OSTREL_LOG(ERROR) << "Failed to start waiting for a connection on the CS pipe.  Got error: "
                          << error;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          backingOff = true;  // transient: try again shortly
          continue;
        }
        break;
      }
      Accepted(std::move(client), pool);
    }
    pool.Stop();
    OSTREL_LOG(INFO) << kHandlerName << " exiting";
  }

  void RequestExit() override {
    if (exitEvent_) SignalEvent(exitEvent_.Get());
  }

  std::string SocketPath() const override {
    std::lock_guard<std::mutex> lock(pathMutex_);
    return path_;
  }
  std::vector<ConnectedServicer> ConnectedServicers() const override { return table_->OpenList(); }
  std::vector<ServicerRefusal> RefusedServicers() const override { return table_->Refusals(); }

  bool ReloadServicerAccounts(std::string* error) override {
    std::string why;
    const bool reloaded = ReloadAccounts(&why);
    if (!reloaded) {
      OSTREL_LOG(ERROR) << "The servicer accounts were not reloaded: " << why;
      if (error != nullptr) *error = why;
    }
    return reloaded;
  }

 private:
  // A finished validation: the enforcer (which holds the peer's identity)
  // and the list it checked against.
  struct Verdict {
    std::unique_ptr<Common::TrustedCertificates> certificates;
    std::unique_ptr<PGM::UnixCSSecurityEnforcer> enforcer;
    bool passed = false;
  };

  // Connection thread: the account's slot first, then the pool.
  template <typename Pool>
  void Accepted(ScopedDescriptor client, Pool& pool) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(client.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      OSTREL_LOG(ERROR) << "Unable to read the credentials of a CS connection: " << errno;
      return;
    }
    if (!table_->Reserve(credentials.uid, settings_.maxConnectionsPerAccount)) {
      client.Reset();  // closed at once
      const std::string reason = "The account already holds " +
                                 std::to_string(settings_.maxConnectionsPerAccount) +
                                 " connections, the most one account may hold.";
      (void)table_->Refused(reason, static_cast<std::int64_t>(credentials.uid), "");
      std::uint64_t unlogged = 0;
      if (table_->AccountFull(credentials.uid, &unlogged)) {
        OSTREL_LOG(WARNING) << "Closed a connection of uid " << credentials.uid << ": " << reason
                            << (unlogged == 0 ? std::string()
                                              : " " + std::to_string(unlogged) +
                                                    " more were closed since the last line.");
      }
      return;
    }
    PendingPeer peer;
    peer.acceptedAt = PGM::UnixCSSecurityEnforcer::BootTimeNow();
    peer.socket = std::move(client);
    peer.slot = ConnectionSlot(table_, credentials.uid);
    peer.uid = credentials.uid;
    peer.pid = credentials.pid;
    pool.Submit(std::move(peer));
  }

  // A validation thread.
  std::unique_ptr<Verdict> ValidatePeer(PendingPeer& peer) {
    OSTREL_LOG(INFO) << "Pipe connection on cs pipe.  Using pipe handle to create cs agent";
    auto verdict = std::make_unique<Verdict>();
    // Each validation parses the process's current list for itself: the
    // shared object's collections are rebuilt by every load, which would
    // race with another thread's check. A changed list applies to the next
    // peer.
    verdict->certificates =
        std::make_unique<Common::TrustedCertificates>(nullptr, Common::CurrentTrustedCertificatesJson());
    verdict->certificates->LoadTrustedCertificates();
    verdict->enforcer = std::make_unique<PGM::UnixCSSecurityEnforcer>(
        peer.socket.Get(), verdict->certificates.get(),
        [this](uid_t uid) { return dacl_.IsPermittedPeer(uid); }, peer.acceptedAt);
    verdict->enforcer->SetAdmitLoginSessions(settings_.admitLoginSessions);
    verdict->enforcer->SetMaxExecutableSize(settings_.maxExecutableSize);
    // Refusals are logged here, once per reason and executable: the checks'
    // own lines would repeat at every reconnection of a refused servicer.
    verdict->enforcer->SetQuiet(true);
    PGM::FileVerification::QuietScope quiet;
    verdict->passed = verdict->enforcer->ValidateCS();
    return verdict;
  }

  // `found` says what the checks found (logged, not part of the reason the
  // refusals are counted by).
  void Refused(const std::string& reason, std::int64_t uid, pid_t pid, const std::string& executable,
               const std::string& found = std::string()) {
    if (!table_->Refused(reason, uid, executable)) return;  // counted, said before
    OSTREL_LOG(ERROR) << "Refused the process " << pid << " (uid " << uid << ", "
                      << (executable.empty() ? std::string("executable unknown") : executable)
                      << "): " << reason
                      << " Further refusals for this reason and executable are only counted.";
    // What the checks found, on its own line as the checks write it, unless
    // it only names the executable the line above names.
    if (!found.empty() && found != "its executable is " + executable + ".") {
      OSTREL_LOG(ERROR) << "Peer pid " << pid << " uid " << uid << ": " << found;
    }
  }

  void ValidationOverran(uid_t uid, pid_t pid) {
    Refused("Validation took longer than " + std::to_string(settings_.validationTimeout.count()) +
                " ms.",
            static_cast<std::int64_t>(uid), pid, "");
  }

  // A validation thread, for a validation that ended in time.
  void Conclude(PendingPeer peer, std::unique_ptr<Verdict> verdict) {
    const auto& checked = verdict->enforcer->GetPeer();
    if (!verdict->passed) {
      // The enforcer fills the peer as far as its checks got; SO_PEERCRED
      // at accept names the account when it got nowhere.
      const std::int64_t uid = checked.uid != static_cast<uid_t>(-1)
                                   ? static_cast<std::int64_t>(checked.uid)
                                   : static_cast<std::int64_t>(peer.uid);
      Refused(verdict->enforcer->RefusalReason(), uid, peer.pid, checked.executable,
              verdict->enforcer->RefusalFound());
      return;  // closing the socket ends the refused peer's connection
    }
    const int fd = peer.socket.Get();
    std::unique_ptr<Common::IOutOfProcCommunicator> communicator;
    try {
      communicator = Common::MakeSocketCommunicator(std::move(peer.socket));
    } catch (const std::exception& e) {
      OSTREL_LOG(ERROR) << "Unable to create a CS agent for process " << checked.pid << ": "
                        << e.what();
      return;
    }
    // Listed while `communicator` holds the descriptor open; from here on a
    // reload may shut it down.
    const int id = table_->Add(
        {checked.pid, static_cast<std::int64_t>(checked.uid), checked.executable, {}}, fd,
        [this](uid_t uid) { return dacl_.IsPermittedPeer(uid); });
    if (id < 0) {
      OSTREL_LOG(INFO) << "Closed the connection of process " << checked.pid << " (uid "
                       << checked.uid << "): the account is no longer a registered servicer account";
      return;
    }
    try {
      AdmittedPeer admitted;
      admitted.pid = checked.pid;
      admitted.uid = static_cast<std::int64_t>(checked.uid);
      admitted.account = PGM::AccountNameOf(checked.uid);
      admitted.executable = checked.executable;
      admitted.stillAdmitted = verdict->enforcer->MakeIdentityCheck();
      // Once constructed, the wrapper takes the listing over and ends it
      // itself when it goes.
      CreateCSAgent(std::make_unique<CountedCommunicator>(std::move(communicator), table_, id,
                                                          std::move(peer.slot), context_),
                    std::move(admitted));
    } catch (const std::exception& e) {
      if (communicator) {
        table_->Detach(id);
        table_->Remove(id);
      }
      OSTREL_LOG(ERROR) << "Unable to create a CS agent for process " << checked.pid << ": "
                        << e.what();
    }
  }

  bool ReloadAccounts(std::string* why) {
    std::lock_guard<std::mutex> reload(reloadMutex_);
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    {
      std::lock_guard<std::mutex> lock(pathMutex_);
      if (path_.empty() || !runtimeDir_) {
        *why = "the listener is not running";
        return false;
      }
      name = path_.substr(path_.rfind('/') + 1);
      device = boundDevice_;
      inode = boundInode_;
    }
    if (!dacl_.Reload(runtimeDir_.Get(), name, device, inode, why)) return false;
    OSTREL_LOG(INFO) << "Reloaded the servicer accounts: " << dacl_.ServicerUids().size()
                     << " accepted";
    for (const ConnectedServicer& closed :
         table_->CloseUnpermitted([this](uid_t uid) { return dacl_.IsPermittedPeer(uid); })) {
      OSTREL_LOG(INFO) << "Closed the connection of process " << closed.pid << " (uid "
                       << closed.uid << "): the account is no longer a registered servicer account";
    }
    return true;
  }

  // Makes sure the runtime folder exists and may hold the socket: owned by
  // this account or root, writable by nobody else (otherwise another
  // account could swap the socket's name). Returns the folder's descriptor.
  ScopedDescriptor OpenRuntimeDirectory() {
    const std::string& dir = settings_.runtimeDirectory;
    if (::mkdir(dir.c_str(), 0711) == 0) {
      (void)::chmod(dir.c_str(), 0711);  // the umask may have taken bits away
    } else if (errno != EEXIST) {
      OSTREL_LOG(ERROR) << errno;
      OSTREL_LOG(ERROR) << "Unable to create the servicer socket folder " << dir;
      return ScopedDescriptor();
    }
    ScopedDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.Get(), &info) != 0) {
      OSTREL_LOG(ERROR) << errno;
      OSTREL_LOG(ERROR) << "Unable to open the servicer socket folder " << dir;
      return ScopedDescriptor();
    }
    if ((info.st_uid != ::geteuid() && info.st_uid != 0) || (info.st_mode & (S_IWGRP | S_IWOTH))) {
      OSTREL_LOG(ERROR) << EPERM;
      OSTREL_LOG(ERROR) << "The servicer socket folder " << dir
                        << " belongs to another account or is writable by others";
      return ScopedDescriptor();
    }
    return fd;
  }

  // One listener per store: refuses to start while the socket the store or
  // the path file names (or the one this listener would bind) answers;
  // withdraws names whose socket does not. False when another listener
  // answers.
  bool ClaimStore(int dirFd, const std::string& ownPath) {
    const std::string stored = StorePublishedPath();
    const std::string filed = PathFileContent(dirFd);
    std::vector<std::string> named;
    for (const std::string& path : {stored, filed, ownPath}) {
      if (!path.empty() && std::find(named.begin(), named.end(), path) == named.end())
        named.push_back(path);
    }
    for (const std::string& path : named) {
      const Probe probe = ProbeSocket(path);
      if (probe.state == Probe::kAnswers) {
        OSTREL_LOG(ERROR) << "Another listener serves this settings store at " << path
                          << ": process "
                          << (probe.pid > 0 ? std::to_string(probe.pid) : std::string("unknown"))
                          << (probe.executable.empty() ? std::string() : " (" + probe.executable + ")");
        return false;
      }
      // A socket nobody listens on, left by a listener of this account that
      // ended without removing it (a crash), goes with its name. Anything
      // else at the path is not ours to remove.
      const bool stale = probe.state == Probe::kRefused && probe.ownedByUs;
      if (path == ownPath) {
        if (stale) (void)::unlink(path.c_str());
        continue;
      }
      OSTREL_LOG(INFO) << "Withdrawing the stale servicer socket name " << path;
      if (path == stored) (void)Common::DevKeyReader::DeleteOutOfProcNamedPipeKey();
      if (path == filed) (void)::unlinkat(dirFd, kPathFileName, 0);
      if (stale) (void)::unlink(path.c_str());
    }
    return true;
  }

  int EstablishFirstCsPipe() {
    ScopedDescriptor dir = OpenRuntimeDirectory();
    if (!dir) return -1;
    const std::string name = settings_.socketName.empty() ? PLATFORM::MakeGuid() : settings_.socketName;
    const std::string path = settings_.runtimeDirectory + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.find('/') != std::string::npos || name == "." || name == ".." ||
        name == kPathFileName || path.size() >= sizeof address.sun_path) {
      OSTREL_LOG(ERROR) << ENAMETOOLONG;
      return -1;
    }
    if (!ClaimStore(dir.Get(), path)) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ScopedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The socket file takes its mode from the socket's inode at bind, so it
    // never exists with more than owner access, whatever the umask allows.
    if (!socket || ::fchmod(socket.Get(), 0600) != 0) {
      OSTREL_LOG(ERROR) << errno;
      return -1;
    }
    // bind(2) creates the name and fails with EADDRINUSE when anything
    // (a socket, a file, a dangling link) is there: the first-instance rule.
    if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      OSTREL_LOG(ERROR) << errno;
      return -1;
    }
    struct stat bound {};
    if (::fstatat(dir.Get(), name.c_str(), &bound, AT_SYMLINK_NOFOLLOW) != 0) {
      OSTREL_LOG(ERROR) << errno;
      return -1;
    }
    {
      std::lock_guard<std::mutex> lock(pathMutex_);
      boundDevice_ = bound.st_dev;
      boundInode_ = bound.st_ino;
      boundPath_ = path;
    }
    const int applied = dacl_.ApplyTo(dir.Get(), name);
    if (applied != 0 || ::listen(socket.Get(), SOMAXCONN) != 0) {
      OSTREL_LOG(ERROR) << (applied != 0 ? applied : errno);
      RemoveSocket();
      return -1;
    }
    OSTREL_LOG(INFO) << "Established CS Pipe: " << path;
    if (!PublishPipeName(path)) {
      RemoveSocket();
      return -1;
    }
    {
      std::lock_guard<std::mutex> lock(pathMutex_);
      runtimeDir_ = std::move(dir);
    }
    const int written = WritePathFile(runtimeDir_.Get(), path, dacl_.HostUid());
    if (written != 0) {
      OSTREL_LOG(ERROR) << written;
      OSTREL_LOG(ERROR) << "Unable to write " << settings_.runtimeDirectory << "/" << kPathFileName;
      RemoveSocket();
      return -1;
    }
    OSTREL_LOG(INFO) << "Published pipe name: " << path << " into " << settings_.runtimeDirectory
                     << "/" << kPathFileName;
    std::lock_guard<std::mutex> lock(pathMutex_);
    path_ = path;
    return socket.Release();
  }

  // Withdraws the published path (store record and path file) and removes
  // the socket file, as far as each still names the socket this listener
  // bound.
  void RemoveSocket() {
    std::string bound;
    ScopedDescriptor dir;
    {
      std::lock_guard<std::mutex> lock(pathMutex_);
      bound = std::move(boundPath_);
      boundPath_.clear();
      path_.clear();
      dir = std::move(runtimeDir_);
    }
    if (bound.empty()) return;
    WithdrawPipeName(bound);
    if (dir && PathFileContent(dir.Get()) == bound) (void)::unlinkat(dir.Get(), kPathFileName, 0);
    struct stat now {};
    if (::lstat(bound.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == boundDevice_ &&
        now.st_ino == boundInode_)
      (void)::unlink(bound.c_str());
  }

  const ServicerListenerSettings settings_;
  PGM::TrustedCertManager trust_;  // keeps the process's list alive
  PGM::SuitableDacl dacl_;
  std::shared_ptr<ConnectionTable> table_;
  ScopedDescriptor firstInstance_;  // handed to the connection thread when it starts
  ScopedDescriptor exitEvent_;
  // The dispatcher's context, for the answers to a vanished servicer's
  // requesters; set before the connection thread starts.
  std::shared_ptr<zmq::context_t> context_;
  bool initialized_ = false;        // host thread only
  std::mutex reloadMutex_;          // one reload at a time
  mutable std::mutex pathMutex_;
  std::string path_;                // published path; guarded by pathMutex_
  std::string boundPath_;           // the socket file to remove; guarded by pathMutex_
  ScopedDescriptor runtimeDir_;     // the socket's folder while published; guarded by pathMutex_
  dev_t boundDevice_ = 0;
  ino_t boundInode_ = 0;
};

}  // namespace

namespace PLATFORM {

std::unique_ptr<CapabilityServicerManager> MakeCapabilityServicerManager() {
  return MakeCapabilityServicerManager(ServicerListenerSettings());
}

std::unique_ptr<CapabilityServicerManager> MakeCapabilityServicerManager(
    const ServicerListenerSettings& settings) {
  return std::make_unique<UnixCSM>(settings);
}

}  // namespace PLATFORM

}  // namespace Corvane::Ostrel
