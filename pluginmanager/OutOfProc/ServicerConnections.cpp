// The listener's connection rules (ServicerConnections.h). Everything here
// is the same for every transport; the platform's listener file supplies the
// accepting, the peer's identity and the cutting off.
#include "pluginmanager/OutOfProc/ServicerConnections.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include <ostrel/CmfFrame.h>
#include <ostrel/CmfMessages.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/EndpointNames.h>
#include <ostrel/ErrorAnswer.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/StoreText.h>
#include <ostrel/ZmqHelpers.h>

namespace Corvane::Ostrel {

namespace {

const char* const kLogSource = kServicerListenerLogSource;
// Requests followed per connection so that a vanished servicer's requesters
// get an answer; beyond this many unanswered ones, the rest are left to the
// requesters' own time-outs.
constexpr size_t kMaxTrackedRequests = 4096;

}  // namespace

bool ConnectionTable::Reserve(PeerAccount account, size_t perAccount) {
  ::Ostrel::MutexLock lock(mutex_);
  size_t& held = slots_[account];
  if (held >= perAccount) {
    if (held == 0) slots_.erase(account);
    return false;
  }
  ++held;
  ++slotCount_;
  return true;
}

void ConnectionTable::Release(PeerAccount account) {
  {
    ::Ostrel::MutexLock lock(mutex_);
    auto it = slots_.find(account);
    if (it != slots_.end() && --it->second == 0) slots_.erase(it);
    --slotCount_;
  }
  if (released_) released_();
}

size_t ConnectionTable::SlotCount() const {
  ::Ostrel::MutexLock lock(mutex_);
  return slotCount_;
}

int ConnectionTable::Add(ConnectedServicer servicer, std::function<void()> cut,
                         const std::function<bool(PeerAccount)>& permitted) {
  ::Ostrel::MutexLock lock(mutex_);
  if (!permitted(servicer.uid)) return -1;
  const int id = nextId_++;
  open_.emplace(id, Open{std::move(servicer), std::move(cut)});
  return id;
}

void ConnectionTable::Detach(int id) {
  ::Ostrel::MutexLock lock(mutex_);
  auto it = open_.find(id);
  if (it != open_.end()) it->second.cut = nullptr;
}

void ConnectionTable::Remove(int id) {
  ::Ostrel::MutexLock lock(mutex_);
  open_.erase(id);
}

std::vector<ConnectedServicer> ConnectionTable::CloseUnpermitted(
    const std::function<bool(PeerAccount)>& permitted) {
  std::vector<ConnectedServicer> closed;
  ::Ostrel::MutexLock lock(mutex_);
  for (auto& entry : open_) {
    Open& open = entry.second;
    if (!open.cut || permitted(open.servicer.uid)) continue;
    open.cut();
    open.cut = nullptr;
    closed.push_back(open.servicer);
  }
  return closed;
}

void ConnectionTable::Registered(int id, const std::string& name, bool registered) {
  ::Ostrel::MutexLock lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end()) return;
  auto& names = it->second.servicer.capabilities;
  names.erase(std::remove(names.begin(), names.end(), name), names.end());
  if (registered) names.push_back(name);
}

bool ConnectionTable::Refused(const std::string& reason, std::int64_t uid,
                              const std::string& executable) {
  static constexpr size_t kMaxReasons = 64;
  static constexpr size_t kMaxLogged = 256;
  static const std::string kOther = "other reasons";
  ::Ostrel::MutexLock lock(mutex_);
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

bool ConnectionTable::AccountFull(PeerAccount account, std::uint64_t* unlogged) {
  static constexpr size_t kMaxAccounts = 4096;
  const auto now = std::chrono::steady_clock::now();
  ::Ostrel::MutexLock lock(mutex_);
  if (fullNotes_.size() >= kMaxAccounts && fullNotes_.count(account) == 0) fullNotes_.clear();
  LineBudget& lines = fullNotes_.try_emplace(account, std::chrono::seconds(1)).first->second;
  if (!lines.Count(now)) return false;
  *unlogged = lines.Written(now) - 1;  // the closing that is logged now is not one of them
  return true;
}

std::vector<ConnectedServicer> ConnectionTable::OpenList() const {
  ::Ostrel::MutexLock lock(mutex_);
  std::vector<ConnectedServicer> list;
  for (const auto& entry : open_) list.push_back(entry.second.servicer);
  return list;
}

std::vector<ServicerRefusal> ConnectionTable::Refusals() const {
  ::Ostrel::MutexLock lock(mutex_);
  return refusals_;
}

bool ListenerAdmission::MayAccept() {
  const bool full = table_->SlotCount() >= maxConnections_;
  if (full && !paused_) {
    OSTREL_LOG(ERROR) << EBUSY;
    OSTREL_LOG(ERROR) << "Unable to establish pipe for CS connections";
  } else if (!full && paused_) {
    OSTREL_LOG(INFO) << "A CS connection closed; accepting CS connections again";
  }
  paused_ = full;
  return !full;
}

ConnectionSlot ListenerAdmission::Reserve(PeerAccount account) {
  if (!table_->Reserve(account, maxPerAccount_)) return ConnectionSlot();
  return ConnectionSlot(table_, account);
}

void ListenerAdmission::AccountFull(PeerAccount account) {
  const std::string reason = "The account already holds " + std::to_string(maxPerAccount_) +
                             " connections, the most one account may hold.";
  (void)table_->Refused(reason, account, "");
  std::uint64_t unlogged = 0;
  if (table_->AccountFull(account, &unlogged)) {
    OSTREL_LOG(WARNING) << "Closed a connection of uid " << account << ": " << reason
                        << (unlogged == 0 ? std::string()
                                          : " " + std::to_string(unlogged) +
                                                " more were closed since the last line.");
  }
}

void ListenerAdmission::Refused(const std::string& reason, std::int64_t uid, std::int64_t pid,
                                const std::string& executable, const std::string& found) {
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

void ListenerAdmission::ValidationOverran(PeerAccount account, std::int64_t pid) {
  Refused("Validation took longer than " + std::to_string(validationTimeout_.count()) + " ms.",
          account, pid, "");
}

ValidationBounds ValidationBoundsFor(const ServicerListenerSettings& settings) {
  return {settings.validationThreads, std::max<size_t>(1, settings.validationThreads / 2),
          settings.validationTimeout};
}

namespace {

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
    table_->Detach(id_);  // the connection is about to close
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
      if (!Cmf::IsRequest(type)) return false;
      RequestKey key{Cmf::ReadSource(data, size), Cmf::ReadRequestId(data, size)};
      ::Ostrel::MutexLock lock(requestsMutex_);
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
      ::Ostrel::MutexLock lock(requestsMutex_);
      requests_.erase(key);
    } catch (const char*) {
      // NoteRequest read it, so this does not happen.
    }
  }

  // The servicer's answer, from the servicer: addressed to the requester.
  void NoteAnswer(const uint8_t* data, size_t size) {
    try {
      if (!Cmf::IsAnswer(Cmf::ReadType(data, size))) return;
      RequestKey key{Cmf::ReadDestination(data, size), Cmf::ReadRequestId(data, size)};
      ::Ostrel::MutexLock lock(requestsMutex_);
      requests_.erase(key);
    } catch (const char*) {
      // Not a readable answer: it answers nothing here.
    }
  }

  void AnswerOutstanding() {
    std::map<RequestKey, Request> unanswered;
    {
      ::Ostrel::MutexLock lock(requestsMutex_);
      unanswered.swap(requests_);
    }
    for (const auto& [key, request] : unanswered) {
      try {
        zmq::message_t answer = Cmf::MakeErrorAnswer(request.type, request.capability, key.first,
                                                     key.second, 503, ErrorResponse::kUnavailable);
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
    // Two different statuses; the check misreads the optional's comparisons.
    // NOLINTNEXTLINE(misc-redundant-expression)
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
  ::Ostrel::Mutex requestsMutex_;
  std::map<RequestKey, Request> requests_ OSTREL_GUARDED_BY(requestsMutex_);
  std::atomic<Common::IOutOfProcCommCallback*> message_{nullptr};
  std::atomic<Common::IOutOfProcCommCallback*> disconnect_{nullptr};
};

}  // namespace

std::unique_ptr<Common::IOutOfProcCommunicator> MakeCountedCommunicator(
    std::unique_ptr<Common::IOutOfProcCommunicator> inner, std::shared_ptr<ConnectionTable> table,
    int id, ConnectionSlot slot, std::shared_ptr<zmq::context_t> context) {
  return std::make_unique<CountedCommunicator>(std::move(inner), std::move(table), id,
                                               std::move(slot), std::move(context));
}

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
  if (Common::DevKeyReader::GetOutOfProcNamedPipeName(&published) !=
      Common::DevKeyReader::kStatusDone)
    return {};
  return Common::NarrowBytes(published);
}

void WithdrawPipeName(const std::string& path) {
  if (path.empty() || StorePublishedPath() != path) return;
  DeletePublishedPipeName();
}

void DeletePublishedPipeName() { (void)Common::DevKeyReader::DeleteOutOfProcNamedPipeKey(); }

bool ClaimStore(const std::string& ownPath, const NameClaim& claim) {
  const std::string stored = StorePublishedPath();
  const std::string& filed = claim.platformName;
  std::vector<std::string> named;
  for (const std::string& path : {stored, filed, ownPath}) {
    if (!path.empty() && std::find(named.begin(), named.end(), path) == named.end())
      named.push_back(path);
  }
  for (const std::string& path : named) {
    const NameProbe probe = claim.probe(path);
    if (probe.state == NameProbe::kAnswers) {
      OSTREL_LOG(ERROR) << "Another listener serves this settings store at " << path << ": process "
                        << (probe.pid > 0 ? std::to_string(probe.pid) : std::string("unknown"))
                        << (probe.executable.empty() ? std::string()
                                                     : " (" + probe.executable + ")");
      return false;
    }
    // A socket nobody listens on, left by a listener of this account that
    // ended without removing it (a crash), goes with its name. Anything
    // else at the path is not ours to remove.
    const bool stale = probe.state == NameProbe::kRefused && probe.ownedByUs;
    if (path == ownPath) {
      if (stale) claim.removeStale(path);
      continue;
    }
    OSTREL_LOG(INFO) << "Withdrawing the stale servicer socket name " << path;
    if (path == stored) DeletePublishedPipeName();
    if (path == filed) claim.withdrawPlatformName();
    if (stale) claim.removeStale(path);
  }
  return true;
}

}  // namespace Corvane::Ostrel
