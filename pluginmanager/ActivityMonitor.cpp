#include <ostrel/ActivityMonitor.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <ostrel/CmfFrame.h>
#include <ostrel/CmfMessages.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/EndpointNames.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/Platform.h>
#include <ostrel/StoreText.h>
#include <ostrel/ThreadAnnotations.h>
#include <ostrel/ZmqHelpers.h>

namespace {

constexpr char kLogSource[] = "ActivityMonitor";

namespace Cmf = Corvane::Ostrel::Cmf;
using Corvane::Ostrel::Common::DevKeyReader;
// Names reach the store widened byte by byte, each byte taken as a signed
// char, the same way the settings CLI widens the names an operator types.
using Corvane::Ostrel::Common::WidenBytes;

constexpr const char* kExcludedCapabilities[] = {
    "rogue/test",
    "chaos/mayhem",
    "loopback/echo",
    "loopback/reverse",
    "loopback/benchmark",
    "loopback/registration",
    "loopback/wait",
    "loopback/setthreadpoolsize",
    "loopback/rogueauthendpoint",
    "loopback/testrogueecho",
    "loopback/authalways",
    "loopback/dllversion",
    "thirdparty/echo",
    "loopbackclone/setthreadpoolsize",
    "loopbackclone/wait",
    "loopbackclone/echo",
    "auth/loopbackclone",
    "loopbackclone/register",
    "loopbackclone/unregister",
};

// What the listener needs from one Activity message.
struct ActivityNote {
  // As received: a kind the codec does not list keeps its value.
  uint16_t kind = Cmf::kActivityPlain;
  // The source for a registration change, the destination for every other kind.
  std::string endpoint;
  // Only read for a registration change: true when the endpoint registered.
  bool registered = false;
};

// Reads the fields the note's kind needs; throws the codec's text when the
// message is too short for them or the flag byte is not a boolean.
ActivityNote ReadNote(const uint8_t* data, size_t size) {
  ActivityNote note;
  note.kind = Cmf::ReadActivityKind(data, size);
  if (note.kind == Cmf::kActivityRegistrationChange) {
    note.endpoint = Cmf::ReadSource(data, size);
    note.registered = Cmf::ReadActivityFlag(data, size);
  } else {
    note.endpoint = Cmf::ReadDestination(data, size);
  }
  return note;
}

bool IsExcluded(const std::string& endpoint) {
  return std::find(std::begin(kExcludedCapabilities), std::end(kExcludedCapabilities), endpoint) !=
         std::end(kExcludedCapabilities);
}

using Corvane::Ostrel::Common::EndpointActivity;
using Corvane::Ostrel::Common::EndpointUsageWriter;
using Corvane::Ostrel::Common::NarrowBytes;
using Corvane::Ostrel::Common::TrackedEndpointUsage;
using SteadyClock = std::chrono::steady_clock;

// Messages taken off the socket before they are handled and written together.
constexpr size_t kMaxBatchMessages = 4096;
// Notes the socket queues while the listen thread writes; beyond that the
// agents' non-blocking sends drop theirs.
constexpr int kReceiveQueueLength = 65536;
// How long one write waits for another connection's lock. Short, because the
// socket is not read meanwhile; a busy store is tried again later.
constexpr std::chrono::milliseconds kWriteBusyTimeout{50};
// Back-off between attempts while the store cannot be written.
constexpr std::chrono::milliseconds kFirstRetryDelay{50};
constexpr std::chrono::milliseconds kMaxRetryDelay{1000};
// Changes held for a store that cannot be written; a batch holds one change
// per name and day between registration changes, so only a flood of new
// names or of registrations reaches it.
constexpr size_t kMaxHeldChanges = 100000;
// Changes listed one by one when they could not be written at shutdown.
constexpr size_t kMaxListedChanges = 20;
// How long uses of a name that is not tracked are kept for a registration
// note that may still come (see EarlyUses), and for how many names at most.
constexpr std::chrono::milliseconds kEarlyUseWindow{2000};
constexpr size_t kMaxEarlyNames = 1024;

// Uses of a name that was not tracked when they arrived. A servicer agent
// notes a registration on one thread once the dispatcher's reply is back and
// the uses of the name on another, and the name takes requests before that
// reply, so the first uses of a newly registered name can arrive before its
// registration note. They count when the name becomes tracked within
// kEarlyUseWindow of the first of them, and are dropped otherwise (the name
// was never registered as a capability, say).
struct EarlyUses {
  SteadyClock::time_point first;
  std::vector<std::pair<std::string, std::int64_t>> byDay;  // UTC day, uses
};

// The tracked endpoints and their counts as the monitor knows them, in the
// store's order (oldest first).
class UsageView {
 public:
  void Reset(std::vector<TrackedEndpointUsage> endpoints) {
    entries_ = std::move(endpoints);
    Reindex();
  }
  bool Contains(const std::wstring& name) const { return index_.count(name) != 0; }

  void Track(const std::wstring& name) {
    if (Contains(name)) return;
    index_[name] = entries_.size();
    entries_.push_back({name, {}, 0, 0});
  }
  void Untrack(const std::wstring& name) {
    const auto it = index_.find(name);
    if (it == index_.end()) return;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
    Reindex();
  }
  void Count(const std::wstring& name, const std::string& day, std::int64_t uses) {
    const auto it = index_.find(name);
    if (it == index_.end()) return;
    TrackedEndpointUsage& entry = entries_[it->second];
    entry.total += uses;
    if (entry.day == day) {
      entry.today += uses;
    } else if (entry.day < day) {  // "YYYY-MM-DD" sorts by date
      entry.day = day;
      entry.today = uses;
    }
  }
  // The changes as the store will apply them.
  void Apply(const EndpointActivity& batch) {
    for (const EndpointActivity::Change& change : batch.Changes()) {
      switch (change.kind) {
        case EndpointActivity::Kind::kTrack:
          Track(change.name);
          break;
        case EndpointActivity::Kind::kUntrack:
          Untrack(change.name);
          break;
        case EndpointActivity::Kind::kRetrack:
          Untrack(change.name);
          Track(change.name);
          break;
        case EndpointActivity::Kind::kCount:
          Count(change.name, change.day, change.uses);
          break;
      }
    }
  }
  const std::vector<TrackedEndpointUsage>& Entries() const { return entries_; }

 private:
  void Reindex() {
    index_.clear();
    for (size_t i = 0; i < entries_.size(); ++i) index_[entries_[i].name] = i;
  }

  std::vector<TrackedEndpointUsage> entries_;
  std::unordered_map<std::wstring, size_t> index_;
};

std::string Describe(const EndpointActivity::Change& change) {
  std::string name = NarrowBytes(change.name);
  switch (change.kind) {
    case EndpointActivity::Kind::kTrack:
      return "track " + name;
    case EndpointActivity::Kind::kUntrack:
      return "stop tracking " + name;
    case EndpointActivity::Kind::kRetrack:
      return "track " + name + " afresh";
    case EndpointActivity::Kind::kCount:
      return std::to_string(change.uses) + " uses of " + name + " on " + change.day;
  }
  return name;
}

// 16 random bytes after a 0 byte (no message type), for Drain().
std::string MakeDrainToken() {
  std::random_device random;
  std::string token(17, '\0');
  for (size_t i = 1; i < token.size(); ++i) {
    token[i] = static_cast<char>(random() & 0xFF);
  }
  return token;
}

}  // namespace

// Members not guarded by `lock` are used by the listen thread only (and by
// the destructor once that thread has ended).
struct ActivityMonitor::Tracking {
  // Guards the time and the figures shared with readers; never held while
  // the store is used.
  Ostrel::Mutex lock;
  Ostrel::CondVar written;  // signalled when held changes are written

  std::chrono::system_clock::time_point lastActiveTime OSTREL_GUARDED_BY(lock){};

  EndpointUsageWriter writer{kWriteBusyTimeout};
  // Whether the last read of the switch succeeded, and what it said.
  bool stateRead = false;
  bool analyticsDisabled = false;
  // The UTC day of the batch being handled.
  std::string day;
  // Whether this batch already logged that the switch could not be read.
  bool switchFailureLogged = false;
  bool behind = false;  // a write failed and nothing was written since
  // Uses of names not tracked when they arrived, at most kMaxEarlyNames.
  std::unordered_map<std::wstring, EarlyUses> early;
  bool overflowLogged = false;
  std::chrono::milliseconds retryDelay = kFirstRetryDelay;
  SteadyClock::time_point retryAt{};

  // Changed only by the listen thread, under `lock`; read by it without
  // (HeldByListener).
  EndpointActivity held OSTREL_GUARDED_BY(lock);  // changes received, not yet written
  // The store's state as last read, with `held` applied.
  UsageView view OSTREL_GUARDED_BY(lock);
  ActivityMonitor::RegisteredQuery registeredNow OSTREL_GUARDED_BY(lock);

  std::uint64_t handled OSTREL_GUARDED_BY(lock) = 0;  // messages taken off the socket
  // Of those, the ones whose changes are written.
  std::uint64_t settled OSTREL_GUARDED_BY(lock) = 0;
  bool ended OSTREL_GUARDED_BY(lock) = false;  // the listen thread has ended
  // Drain()'s wake-up: bytes of this monitor's own that no sender knows
  // (random, and not an Activity message), so that no other message is
  // taken for one.
  const std::string drainToken = MakeDrainToken();
  // Drain(): the requests made, and the last one the listen thread has met
  // (every note sent before it handled and written).
  std::uint64_t drainsAsked OSTREL_GUARDED_BY(lock) = 0;
  std::uint64_t drainsDone OSTREL_GUARDED_BY(lock) = 0;

  // Only the listen thread changes `held`, so its own reads need no lock.
  const EndpointActivity& HeldByListener() const OSTREL_NO_THREAD_SAFETY_ANALYSIS { return held; }
};

std::shared_ptr<ActivityMonitor> ActivityMonitor::instance_;

void ActivityMonitor::Initialize(const std::shared_ptr<zmq::context_t>& context) {
  if (instance_) return;
  if (!context) throw std::invalid_argument("ActivityMonitor::Initialize needs a ZeroMQ context");
  instance_ = std::shared_ptr<ActivityMonitor>(new ActivityMonitor(context));
}

void ActivityMonitor::Shutdown() {
  // Moved out first so GetInstance is already empty while the destructor joins.
  std::shared_ptr<ActivityMonitor> last = std::move(instance_);
}

std::shared_ptr<ActivityMonitor> ActivityMonitor::GetInstance() { return instance_; }

std::chrono::system_clock::time_point ActivityMonitor::GetLastActiveTime() {
  Tracking& t = *tracking_;
  Ostrel::MutexLock guard(t.lock);
  return t.lastActiveTime;
}

std::vector<std::string> ActivityMonitor::GetExcludedCapabilities() {
  return {std::begin(kExcludedCapabilities), std::end(kExcludedCapabilities)};
}

std::string ActivityMonitor::ExtractBaseAddress(const std::string& address) {
  const size_t firstSlash = address.find('/');
  if (firstSlash == 0) return address;
  const size_t start = firstSlash == std::string::npos ? 0 : firstSlash + 1;
  const size_t cut =
      std::min({address.find('/', start), address.find('&', start), address.find('?', start)});
  return cut == std::string::npos ? address : address.substr(0, cut);
}

std::vector<ActivityMonitor::EndpointCount> ActivityMonitor::GetEndpointCounts() {
  const std::string today = DevKeyReader::CurrentUtcDay();
  std::vector<EndpointCount> counts;
  Tracking& t = *tracking_;
  Ostrel::MutexLock guard(t.lock);
  counts.reserve(t.view.Entries().size());
  for (const TrackedEndpointUsage& entry : t.view.Entries()) {
    counts.push_back({NarrowBytes(entry.name), entry.day == today ? entry.today : 0, entry.total});
  }
  return counts;
}

void ActivityMonitor::SetRegisteredQuery(RegisteredQuery query) {
  Tracking& t = *tracking_;
  Ostrel::MutexLock guard(t.lock);
  t.registeredNow = std::move(query);
}

std::int64_t ActivityMonitor::GetPendingNotes() {
  Tracking& t = *tracking_;
  Ostrel::MutexLock guard(t.lock);
  return t.held.Uses() + t.held.Registrations();
}

bool ActivityMonitor::WaitUntilWritten(std::chrono::milliseconds timeout) {
  Tracking& t = *tracking_;
  Ostrel::MutexLock lock(t.lock);
  const std::uint64_t target = t.handled;
  t.written.WaitFor(lock, timeout,
                    [&]() OSTREL_REQUIRES(t.lock) { return t.settled >= target || t.ended; });
  return t.settled >= target;
}

bool ActivityMonitor::IsDrainToken(const zmq::message_t& message) const {
  const std::string& token = tracking_->drainToken;
  return message.size() == token.size() &&
         std::memcmp(message.data(), token.data(), token.size()) == 0;
}

bool ActivityMonitor::Drain(zmq::context_t& context, std::chrono::milliseconds timeout) {
  Tracking& t = *tracking_;
  std::uint64_t ticket = 0;
  {
    Ostrel::MutexLock lock(t.lock);
    if (t.ended) return false;
    ticket = ++t.drainsAsked;
  }
  try {
    // The token wakes the listen thread, which then takes whatever waits on
    // its socket, from every sender, before it answers.
    zmq::socket_t wake(context, zmq::socket_type::push);
    wake.set(zmq::sockopt::linger, static_cast<int>(timeout.count()));
    wake.connect(Corvane::Ostrel::InprocAddress(Corvane::Ostrel::kActivityMonitorEndpoint));
    zmq::message_t token(t.drainToken.data(), t.drainToken.size());
    if (!wake.send(token, zmq::send_flags::dontwait)) return false;
  } catch (const zmq::error_t& e) {
    if (!Corvane::Ostrel::IsContextTerminated(e)) OSTREL_LOG_ZMQ_ERROR(e);
    return false;
  }
  Ostrel::MutexLock lock(t.lock);
  t.written.WaitFor(lock, timeout,
                    [&]() OSTREL_REQUIRES(t.lock) { return t.drainsDone >= ticket || t.ended; });
  return t.drainsDone >= ticket;
}

ActivityMonitor::ActivityMonitor(const std::shared_ptr<zmq::context_t>& context)
    : tracking_(std::make_unique<Tracking>()) {
  auto socket = std::make_shared<zmq::socket_t>(*context, zmq::socket_type::pull);
  socket->set(zmq::sockopt::linger, 0);
  socket->set(zmq::sockopt::rcvhwm, kReceiveQueueLength);
  socket->bind(Corvane::Ostrel::InprocAddress(Corvane::Ostrel::kActivityMonitorEndpoint));
  listenThread_ = std::thread(&ActivityMonitor::VekActivityListenLoop, this, std::move(socket));
}

ActivityMonitor::~ActivityMonitor() {
  if (listenThread_.joinable()) listenThread_.join();
  Tracking& t = *tracking_;
  if (t.held.Empty()) return;
  // One last attempt whose busy wait is the whole bound: SQLite takes the
  // lock as soon as its holder lets go.
  const std::int64_t notes = t.held.Uses() + t.held.Registrations();
  EndpointUsageWriter last(kShutdownWriteBound);
  std::string error;
  bool busy = false;
  if (last.Apply(t.held, &error, &busy)) {
    OSTREL_LOG(INFO) << "Usage tracking caught up: " << notes
                     << " notes written to the settings store";
    return;
  }
  OSTREL_LOG(ERROR) << "Usage tracking stopped with " << notes
                    << " notes not written to the settings store: " << error;
  const auto& changes = t.held.Changes();
  for (size_t i = 0; i < changes.size() && i < kMaxListedChanges; ++i) {
    OSTREL_LOG(ERROR) << "Not written: " << Describe(changes[i]);
  }
  if (changes.size() > kMaxListedChanges) {
    OSTREL_LOG(ERROR) << "Not written: " << changes.size() - kMaxListedChanges << " more changes";
  }
}

void ActivityMonitor::Touch() {
  Tracking& t = *tracking_;
  Ostrel::MutexLock guard(t.lock);
  t.lastActiveTime = std::chrono::system_clock::now();
}

void ActivityMonitor::RefreshIfChanged() {
  Tracking& t = *tracking_;
  if (t.stateRead && !t.writer.Changed()) return;
  bool disabled = false;
  std::vector<TrackedEndpointUsage> endpoints;
  std::string error;
  t.stateRead = t.writer.ReadState(&disabled, &endpoints, &error);
  if (!t.stateRead) {
    OSTREL_LOG_AS("common\\DevKeyReader", ERROR)
        << "Settings store " << DevKeyReader::DatabasePath()
        << ": cannot read the switch DisableAnalytics and the tracked endpoints: " << error;
    return;
  }
  t.analyticsDisabled = disabled;
  Ostrel::MutexLock guard(t.lock);
  t.view.Reset(std::move(endpoints));
  t.view.Apply(t.held);
}

void ActivityMonitor::HandleMessage(const uint8_t* data, size_t size) {
  ActivityNote note;
  try {
    if (Cmf::ReadType(data, size) != Cmf::MessageType::Activity) {
      OSTREL_LOG(ERROR) << "Received invalid data for activity";
      return;
    }
    note = ReadNote(data, size);
  } catch (const char* text) {
    OSTREL_LOG(ERROR) << "Dropped malformed activity message of " << size << " bytes: " << text;
    return;
  }

  Tracking& t = *tracking_;
  if (!t.stateRead) {
    // Without the switch nothing may be tracked; the activity itself still counts.
    if (!t.switchFailureLogged) {
      OSTREL_LOG(ERROR) << "Settings store call ReadDisableAnalytics failed for endpoint "
                        << note.endpoint;
      t.switchFailureLogged = true;
    }
    Touch();
    return;
  }
  if (t.analyticsDisabled) {
    Touch();
    return;
  }

  const bool registrationChange = note.kind == Cmf::kActivityRegistrationChange;
  if (!registrationChange) Touch();
  if (IsExcluded(note.endpoint)) return;
  if (!registrationChange && note.kind != Cmf::kActivityRequestRelayed &&
      note.kind != Cmf::kActivityWampSessionOpened) {
    return;
  }

  const std::wstring name = WidenBytes(note.endpoint);
  Ostrel::MutexLock guard(t.lock);
  const bool isTracked = t.view.Contains(name);
  const bool changes = registrationChange ? note.registered != isTracked : isTracked;
  if (!changes) {
    if (!registrationChange) KeepEarlyUse(name);
    return;
  }
  // A withdrawal overtaken by a newer registration of the name.
  if (registrationChange && !note.registered && t.registeredNow && t.registeredNow(note.endpoint)) {
    return;
  }
  if (t.held.Changes().size() >= kMaxHeldChanges) {
    if (!t.overflowLogged) {
      OSTREL_LOG(ERROR) << "Usage tracking dropped activity for endpoint " << note.endpoint << ": "
                        << t.held.Changes().size()
                        << " changes are waiting for the settings store already";
      t.overflowLogged = true;
    }
    return;
  }
  if (!registrationChange) {
    t.held.Count(name, t.day);
    t.view.Count(name, t.day, 1);
  } else if (note.registered) {
    t.held.Track(name);
    t.view.Track(name);
    const auto early = t.early.find(name);
    if (early != t.early.end()) {
      for (const auto& [day, uses] : early->second.byDay) {
        for (std::int64_t i = 0; i < uses; ++i) t.held.Count(name, day);
        t.view.Count(name, day, uses);
      }
      t.early.erase(early);
    }
  } else {
    t.held.Untrack(name);
    t.view.Untrack(name);
  }
}

void ActivityMonitor::KeepEarlyUse(const std::wstring& name) {
  Tracking& t = *tracking_;
  auto it = t.early.find(name);
  if (it == t.early.end()) {
    if (t.early.size() >= kMaxEarlyNames) return;
    it = t.early.emplace(name, EarlyUses{SteadyClock::now(), {}}).first;
  }
  auto& byDay = it->second.byDay;
  if (byDay.empty() || byDay.back().first != t.day) {
    byDay.emplace_back(t.day, 0);
  }
  ++byDay.back().second;
}

void ActivityMonitor::HandleBatch(std::vector<zmq::message_t>& messages) {
  Tracking& t = *tracking_;
  {
    Ostrel::MutexLock guard(t.lock);
    t.handled += messages.size();
  }
  const bool anyActivity = std::any_of(messages.begin(), messages.end(), [](const auto& m) {
    return m.size() > 0 && Cmf::ReadType(m) == Cmf::MessageType::Activity;
  });
  if (anyActivity) {
    RefreshIfChanged();
    t.day = DevKeyReader::CurrentUtcDay();
    t.switchFailureLogged = false;
    const SteadyClock::time_point now = SteadyClock::now();
    for (auto it = t.early.begin(); it != t.early.end();) {
      it = now - it->second.first > kEarlyUseWindow ? t.early.erase(it) : std::next(it);
    }
  }
  for (const zmq::message_t& message : messages) {
    // Drain()'s wake-up is not a note.
    if (IsDrainToken(message)) continue;
    HandleMessage(static_cast<const uint8_t*>(message.data()), message.size());
  }
  WriteHeld();
}

void ActivityMonitor::WriteHeld() {
  Tracking& t = *tracking_;
  if (!t.HeldByListener().Empty()) {
    if (SteadyClock::now() < t.retryAt) return;
    std::string error;
    bool busy = false;
    if (!t.writer.Apply(t.HeldByListener(), &error, &busy)) {
      if (!t.behind) {
        OSTREL_LOG(WARNING) << "Usage tracking is behind: the settings store "
                            << DevKeyReader::DatabasePath() << " cannot be written (" << error
                            << "); keeping the activity in memory";
        t.behind = true;
      }
      t.retryAt = SteadyClock::now() + t.retryDelay;
      t.retryDelay = std::min(t.retryDelay * 2, kMaxRetryDelay);
      return;
    }
    const std::int64_t notes = t.HeldByListener().Uses() + t.HeldByListener().Registrations();
    {
      Ostrel::MutexLock guard(t.lock);
      t.held.Clear();
    }
    if (t.behind) {
      OSTREL_LOG(INFO) << "Usage tracking caught up: " << notes
                       << " notes written to the settings store";
      t.behind = false;
    }
    t.overflowLogged = false;
    t.retryDelay = kFirstRetryDelay;
    t.retryAt = {};
  }
  {
    Ostrel::MutexLock guard(t.lock);
    t.settled = t.handled;
  }
  t.written.NotifyAll();
}

void ActivityMonitor::VekActivityListenLoop(const std::shared_ptr<zmq::socket_t>& socket) {
  Corvane::Ostrel::PLATFORM::SetThreadName("ActivityMonitor::VekActivityListenLoop");
  Tracking& t = *tracking_;
  RefreshIfChanged();  // the figures the host shows before the first note
  std::vector<zmq::message_t> batch;
  int receiveTimeout = -1;
  try {
    for (;;) {
      // Held changes are retried when their time comes, notes or not.
      int wanted = -1;
      if (!t.HeldByListener().Empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(t.retryAt - SteadyClock::now());
        wanted = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      if (wanted != receiveTimeout) {
        socket->set(zmq::sockopt::rcvtimeo, wanted);
        receiveTimeout = wanted;
      }
      batch.clear();
      zmq::message_t message;
      try {
        if (!socket->recv(message)) {  // EAGAIN: time to retry
          WriteHeld();
          continue;
        }
      } catch (const zmq::error_t& e) {
        // A signal delivered to this thread interrupts the blocking receive;
        // that is no reason to stop listening.
        if (e.num() == EINTR) continue;
        throw;
      }
      bool drain = IsDrainToken(message);
      batch.push_back(std::move(message));
      // Whatever else is waiting joins this batch; for a drain, everything
      // that waits, a batch at a time, until the socket is found empty.
      bool asked = false;
      std::uint64_t drainsAsked = 0;
      for (;;) {
        bool empty = false;
        try {
          while (batch.size() < kMaxBatchMessages) {
            zmq::message_t more;
            if (!socket->recv(more, zmq::recv_flags::dontwait)) {
              empty = true;
              break;
            }
            drain = drain || IsDrainToken(more);
            batch.push_back(std::move(more));
          }
        } catch (const zmq::error_t& e) {
          if (e.num() != EINTR) throw;  // the batch is handled below
        }
        if (drain && !asked) {
          // The drains asked for by now are met once the socket is found
          // empty after this point: what their callers' senders sent before
          // is there to be taken by then.
          Ostrel::MutexLock guard(t.lock);
          drainsAsked = t.drainsAsked;
          asked = true;
          continue;
        }
        HandleBatch(batch);
        batch.clear();
        if (!drain || empty) break;
      }
      if (drain) {
        {
          Ostrel::MutexLock guard(t.lock);
          t.drainsDone = std::max(t.drainsDone, drainsAsked);
        }
        t.written.NotifyAll();
      }
    }
  } catch (const zmq::error_t& e) {
    OSTREL_LOG_ZMQ_ERROR(e);
  }
  // Notes already taken off the socket are handled before the thread ends.
  if (!batch.empty()) HandleBatch(batch);
  {
    Ostrel::MutexLock guard(t.lock);
    t.ended = true;
  }
  t.written.NotifyAll();
  // Closing here, not when the last reference goes, lets the host's
  // termination of the context complete while this object still exists.
  socket->close();
}
