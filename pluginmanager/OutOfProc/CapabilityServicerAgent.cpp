#include "pluginmanager/OutOfProc/CapabilityServicerAgent.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include <ostrel/ActivityMonitor.h>
#include <ostrel/CmfFrame.h>
#include <ostrel/CmfMessages.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/EndpointNames.h>
#include <ostrel/ErrorAnswer.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/Platform.h>
#include <ostrel/RatManager.h>
#include <ostrel/StoreText.h>
#include <ostrel/ZmqHelpers.h>

namespace Corvane::Ostrel {
namespace {

constexpr char kLogSource[] = "OutOfProc\\CapabilityServicerAgent";
constexpr const char* kListenFunction =
    "Corvane::Ostrel::CapabilityServicerAgent::ZmqListenFunction";
constexpr auto kReadyTimeout = std::chrono::seconds(5);
constexpr const char* kFailedToSend = "Failed to send data on the named pipe";
// The listening thread wakes at least this often for its periodic checks,
// so refusal counts are written within about a second.
constexpr auto kLongestTick = std::chrono::milliseconds(1000);
constexpr auto kShortestTick = std::chrono::milliseconds(5);
// Frames towards the servicer taken and written together at most: so many,
// or about so many bytes.
constexpr size_t kBatchFrames = 32;
constexpr size_t kBatchBytes = size_t{1} << 20;
using Message = Common::IOutOfProcCommunicator::Message;
constexpr const char* kNotAdmitted =
    "the process no longer runs the executable it was admitted with; disconnecting";

using Refusal = ServicerFramePolicy::Refusal;

// Activity notes are off exactly when both switches are set; the first is
// asked first and the second only when the first is set.
bool ActivityReportingOff() {
  return Common::DevKeyReader::IsDisableSamUpdateSet() &&
         Common::DevKeyReader::IsDisableAnalyticsSet();
}

// A thread name of at most 15 bytes that tells agents apart: a prefix and
// the first eight digits of the identity ("{0F8FAD5B-...").
std::string ThreadName(const char* prefix, const std::string& identity) {
  return std::string(prefix) + identity.substr(1, 8);
}

void SetLingerZero(zmq::socket_t& socket) { socket.set(zmq::sockopt::linger, 0); }

// How long a use note waits for others to go with it: the monitor wakes, and
// writes the settings store, once a batch.
constexpr std::chrono::milliseconds kNoteDelay{5};

}  // namespace

CapabilityServicerAgent::CapabilityServicerAgent()
    : identity_(PLATFORM::MakeGuid()),
      policy_(std::make_unique<ServicerFramePolicy>()),
      framePool_(FrameBufferPool::Make()),
      inboundAddress_(InprocAddress(identity_)),
      shutdownAddress_(inboundAddress_ + "Shutdown") {}

// A teardown that cannot end its threads ends the process, as it must.
// NOLINTNEXTLINE(bugprone-exception-escape)
CapabilityServicerAgent::~CapabilityServicerAgent() {
  try {
    Finalize();
  } catch (const zmq::error_t& error) {
    OSTREL_LOG_ZMQ_ERROR(error);
  }
  // An agent whose Initialize gave up (or failed after attaching) was never
  // initialized, so Finalize did nothing for it: detach, end the listening
  // thread and withdraw what the servicer registered here.
  DisconnectCommunicationToCs();
  StopListeningThread();
  StopWriterThread();
  UnregisterRelayedEndpoints();
  StopNotes();
  std::shared_ptr<Common::IOutOfProcCommunicator> closing;
  {
    ::Ostrel::MutexLock guard(stateLock_);
    closing = std::move(communicator_);
  }
  closing.reset();  // closes the connection; outside the lock, as it waits for its thread
}

void CapabilityServicerAgent::SetLimits(const ServicerAgentLimits& limits) {
  limits_ = limits;
  policy_ = std::make_unique<ServicerFramePolicy>(limits.tables);
}

std::string CapabilityServicerAgent::Who() const {
  return "Servicer " + identity_ + " (account " +
         (peer_.account.empty() ? std::string("unknown") : Printable(peer_.account)) + ")";
}

std::shared_ptr<Common::IOutOfProcCommunicator> CapabilityServicerAgent::Communicator() {
  ::Ostrel::MutexLock guard(stateLock_);
  return communicator_;
}

Common::IOutOfProcCommunicator* CapabilityServicerAgent::CallbackCommunicator() {
  return communicator_.get();
}

void CapabilityServicerAgent::Initialize(
    std::shared_ptr<zmq::context_t> context,
    std::unique_ptr<Common::IOutOfProcCommunicator> communicator,
    std::function<void()> onDisconnected) {
  {
    ::Ostrel::MutexLock guard(activityLock_);
    if (initialized_) {
      OSTREL_LOG(ERROR) << "Agent already initialized";
      return;
    }
  }
  // A listening thread left by an Initialize that gave up ends before a new
  // one starts.
  StopListeningThread();
  StopWriterThread();

  dispatcherContext_ = std::move(context);
  onDisconnected_ = std::move(onDisconnected);
  refusals_ = std::make_unique<RefusalLog>(identity_, peer_.account);

  dispatcherSocket_ = std::make_unique<zmq::socket_t>(*dispatcherContext_, zmq::socket_type::push);
  SetLingerZero(*dispatcherSocket_);
  dispatcherSocket_->connect(InprocAddress(kDispatcherEndpoint));

  // The notes' socket exists before either thread that reports runs: the
  // servicer may register the moment its connection is attached, and the
  // listening thread relays as soon as it is ready. A note it could not send
  // would leave a registered name untracked, and every use of it uncounted.
  if (!ActivityReportingOff()) {
    auto socket = std::make_shared<zmq::socket_t>(*dispatcherContext_, zmq::socket_type::push);
    // A note sent just before the close still gets a moment to leave.
    socket->set(zmq::sockopt::linger, 1);
    socket->connect(InprocAddress(kActivityMonitorEndpoint));
    auto notes = std::make_shared<NoteBatch>(
        kNoteDelay,
        [this](std::vector<zmq::message_t>& batch) {
          ::Ostrel::MutexLock guard(activityLock_);
          for (zmq::message_t& note : batch) {
            if (!activitySocket_) return;
            try {
              // A monitor that falls behind loses notes rather than stalling
              // the relay.
              (void)activitySocket_->send(note, zmq::send_flags::dontwait);
            } catch (const zmq::error_t& error) {
              if (!IsContextTerminated(error)) OSTREL_LOG_ZMQ_ERROR(error);
              return;
            }
          }
        },
        ThreadName("CSA-an ", identity_));
    ::Ostrel::MutexLock guard(activityLock_);
    activitySocket_ = std::move(socket);
    notes_ = std::move(notes);
  }

  {
    ::Ostrel::MutexLock guard(stateLock_);
    readyFlag_ = false;
  }
  {
    ::Ostrel::MutexLock guard(queueLock_);
    writerStop_ = false;
  }
  writerThread_ = std::thread(&CapabilityServicerAgent::WriterLoop, this);
  listeningThread_ = std::thread(&CapabilityServicerAgent::ZmqListenFunction, this);

  {
    ::Ostrel::MutexLock lock(stateLock_);
    if (!readySignal_.WaitFor(lock, kReadyTimeout,
                              [this]() OSTREL_REQUIRES(stateLock_) { return readyFlag_; })) {
      OSTREL_LOG(ERROR) << "Failed to initialize";
      return;  // the communicator is destroyed unattached
    }
  }
  {
    ::Ostrel::MutexLock guard(stateLock_);
    if (disconnected_) {
      OSTREL_LOG(INFO) << "communication disconnected by other thread already. Abort any further "
                          "attempt to connect";
      return;
    }
    communicator_ = std::move(communicator);
    communicator_->SetMessageCallback(this);
    communicator_->SetDisconnectCallback(this);
  }

  SendCmfVersion();

  {
    ::Ostrel::MutexLock guard(activityLock_);
    initialized_ = true;
  }
  OSTREL_LOG(INFO) << "OOP Capability Servicer Agent is Initialized";
}

void CapabilityServicerAgent::Finalize() {
  {
    ::Ostrel::MutexLock guard(activityLock_);
    if (!initialized_) {
      OSTREL_LOG(INFO) << "Agent not initialized";
      return;
    }
  }
  DisconnectCommunicationToCs();
  UnregisterRelayedEndpoints();
  if (listeningThread_.joinable()) {
    WakeListeningThread();
    listeningThread_.join();
  }
  StopWriterThread();
  // Detached and with the listening thread gone, the dispatcher socket is
  // this thread's: what the servicer will never answer is answered here.
  try {
    AnswerPending(*dispatcherSocket_);
  } catch (const zmq::error_t& error) {
    if (!IsContextTerminated(error)) OSTREL_LOG_ZMQ_ERROR(error);
  }
  StopNotes();
  ::Ostrel::MutexLock guard(activityLock_);
  initialized_ = false;
}

void CapabilityServicerAgent::StopNotes() {
  std::shared_ptr<NoteBatch> notes;
  {
    ::Ostrel::MutexLock guard(activityLock_);
    notes = std::move(notes_);
  }
  // Sends what it still holds, through the socket, before the socket goes.
  if (notes) notes->Stop();
  ::Ostrel::MutexLock guard(activityLock_);
  activitySocket_.reset();
}

void CapabilityServicerAgent::DisconnectCommunicationToCs() {
  ::Ostrel::MutexLock guard(stateLock_);
  disconnected_ = true;
  if (communicator_) {
    communicator_->SetMessageCallback(nullptr);
    communicator_->SetDisconnectCallback(nullptr);
  }
}

void CapabilityServicerAgent::WakeListeningThread() {
  zmq::socket_t wake(*dispatcherContext_, zmq::socket_type::pair);
  SetLingerZero(wake);
  wake.connect(shutdownAddress_);
  const uint8_t byte = 1;
  // The listening thread has its shutdown socket bound, so the byte cannot
  // wait for room; a thread that has ended already needs no wake.
  (void)wake.send(zmq::const_buffer(&byte, 1), zmq::send_flags::dontwait);
}

void CapabilityServicerAgent::StopListeningThread() {
  if (!listeningThread_.joinable()) return;
  try {
    WakeListeningThread();
  } catch (const zmq::error_t& error) {
    // A terminated context ends the thread's waits by itself.
    if (!IsContextTerminated(error)) OSTREL_LOG_ZMQ_ERROR(error);
  }
  listeningThread_.join();
}

void CapabilityServicerAgent::StopWriterThread() {
  if (!writerThread_.joinable()) return;
  {
    ::Ostrel::MutexLock guard(queueLock_);
    writerStop_ = true;
  }
  queueSignal_.NotifyAll();
  writerThread_.join();
}

// ---- Ending a connection ----------------------------------------------------

void CapabilityServicerAgent::EndConnection(zmq::socket_t& via, bool fromCallback,
                                            const std::string& why) {
  if (ended_.exchange(true)) return;
  if (!why.empty()) OSTREL_LOG(ERROR) << Who() << ": " << why;
  // A callback must not take stateLock_: another thread may hold it while
  // detaching, waiting for this very callback. The connection the callback
  // reports ended is gone already.
  std::shared_ptr<Common::IOutOfProcCommunicator> closing;
  if (!fromCallback) {
    DisconnectCommunicationToCs();
    ::Ostrel::MutexLock guard(stateLock_);
    closing = std::move(communicator_);
  }
  {
    ::Ostrel::MutexLock guard(queueLock_);
    for (const zmq::message_t& frame : queue_) queuedBytes_ -= frame.size();
    queue_.clear();
  }
  try {
    AnswerPending(via);
  } catch (const zmq::error_t& error) {
    OSTREL_LOG_ZMQ_ERROR(error);
  }
  UnregisterRelayedEndpoints();
  // The last holder closes the connection (the writer may still hold it for
  // the send it is in).
  closing.reset();
  if (onDisconnected_) onDisconnected_();
}

void CapabilityServicerAgent::AnswerPending(zmq::socket_t& via) {
  for (const auto& request : policy_->TakeOutstanding()) {
    zmq::message_t answer =
        Cmf::MakeErrorAnswer(request.type, request.capability, request.requester,
                             static_cast<uint32_t>(request.id), 503, ErrorResponse::kUnavailable);
    (void)via.send(answer, zmq::send_flags::dontwait);
  }
  for (const auto& session : policy_->TakeSessions()) {
    zmq::message_t close = Cmf::MakeWampSessionClose(session.capability, session.requester,
                                                     session.id, Cmf::kCloseReasonServer);
    (void)via.send(close, zmq::send_flags::dontwait);
  }
}

// ---- Listening thread ---------------------------------------------------------

void CapabilityServicerAgent::ZmqListenFunction() {
  const std::string name = std::string(kListenFunction) + " " + identity_;
  PLATFORM::SetThreadName(ThreadName("CSA ", identity_).c_str());
  OSTREL_LOG(INFO) << "Starting thread: " << name;
  bool registered = false;
  try {
    // Bound before anything can block, so the owner can always wake the
    // thread, also while it waits for the registration reply.
    zmq::socket_t shutdownSocket(*dispatcherContext_, zmq::socket_type::pair);
    SetLingerZero(shutdownSocket);
    shutdownSocket.bind(shutdownAddress_);
    ListenLoop(shutdownSocket, &registered);
  } catch (const zmq::error_t& error) {
    OSTREL_LOG_ZMQ_ERROR(error);
    // The endpoint must not outlive the thread that served it; a terminated
    // context has no dispatcher left to tell.
    if (registered && !IsContextTerminated(error)) {
      try {
        RegisterWithDispatcher(false, identity_, kDispatcherEndpoint, true);
      } catch (const zmq::error_t& again) {
        OSTREL_LOG_ZMQ_ERROR(again);
      }
    }
  }
  OSTREL_LOG(INFO) << "Exiting: " << name;
}

void CapabilityServicerAgent::ListenLoop(zmq::socket_t& shutdownSocket, bool* registered) {
  bool aborted = false;
  RegisterWithDispatcher(true, identity_, kDispatcherEndpoint, false, &shutdownSocket, &aborted);
  if (aborted) {
    OSTREL_LOG(INFO) << "Thread " << kListenFunction << " told to shutdown";
    return;
  }
  *registered = true;

  zmq::socket_t inbound(*dispatcherContext_, zmq::socket_type::pull);
  SetLingerZero(inbound);
  try {
    inbound.connect(inboundAddress_);
  } catch (const zmq::error_t& error) {
    OSTREL_LOG(INFO) << "ZMQ: Agent could not connect. Reason: " << error.what()
                     << ". Exiting thread function";
    *registered = false;  // the own endpoint stays registered, as the owner expects
    return;
  }
  // This thread's own way to the dispatcher, for the answers it gives in
  // the servicer's place.
  zmq::socket_t answers(*dispatcherContext_, zmq::socket_type::push);
  SetLingerZero(answers);
  answers.connect(InprocAddress(kDispatcherEndpoint));

  {
    ::Ostrel::MutexLock guard(stateLock_);
    readyFlag_ = true;
  }
  readySignal_.NotifyAll();

  const auto tick = std::clamp<std::chrono::milliseconds>(
      std::min({kLongestTick, limits_.recheckPeriod, limits_.unansweredBound / 4}), kShortestTick,
      kLongestTick);
  Clock::time_point nextCheck = Clock::now() + tick;
  Clock::time_point nextRecheck = Clock::now() + limits_.recheckPeriod;
  zmq::pollitem_t items[] = {{inbound.handle(), 0, ZMQ_POLLIN, 0},
                             {shutdownSocket.handle(), 0, ZMQ_POLLIN, 0}};
  std::vector<zmq::message_t> batch;
  batch.reserve(kBatchFrames);
  for (;;) {
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - Clock::now());
    zmq::poll(items, 2, std::max(wait, std::chrono::milliseconds(0)));
    if (items[0].revents & ZMQ_POLLIN) {
      // What has arrived, up to a batch, is taken in this one wake-up and
      // written to the connection together.
      zmq::message_t message;
      if (!inbound.recv(message, zmq::recv_flags::none)) {
        OSTREL_LOG(ERROR) << "Failed to receive message from socket: " << inboundAddress_;
        break;
      }
      size_t batchBytes = 0;
      for (;;) {
        if (RelayToServicer(message, answers, batchBytes)) {
          batchBytes += message.size();
          batch.push_back(std::move(message));
        }
        if (batch.size() >= kBatchFrames || batchBytes >= kBatchBytes) break;
        message = zmq::message_t();
        if (!inbound.recv(message, zmq::recv_flags::dontwait)) break;
      }
      WriteToServicer(batch);
    }
    if (items[1].revents & ZMQ_POLLIN) {
      zmq::message_t signal;
      (void)shutdownSocket.recv(signal, zmq::recv_flags::none);
      OSTREL_LOG(INFO) << "Thread " << kListenFunction << " told to shutdown";
      break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= nextCheck) {
      nextCheck = now + tick;
      PeriodicChecks(now, answers, &nextRecheck);
    }
  }
  refusals_->Flush(Clock::now() + RefusalLog::kInterval);
  RegisterWithDispatcher(false, identity_, kDispatcherEndpoint, true);
  *registered = false;
}

bool CapabilityServicerAgent::RelayToServicer(zmq::message_t& message, zmq::socket_t& answers,
                                              size_t pendingBytes) {
  const auto* bytes = static_cast<const uint8_t*>(message.data());
  const size_t size = message.size();
  const Cmf::MessageType type = size > 0 ? Cmf::ReadType(bytes, size) : Cmf::MessageType{};
  const bool opening = Cmf::IsRequest(type) || type == Cmf::MessageType::WampSessionOpen;
  bool fits;
  {
    ::Ostrel::MutexLock guard(queueLock_);
    // After the connection's end nothing more is queued for it.
    fits = !ended_ && queuedBytes_ + pendingBytes + size <= limits_.maxQueuedBytes;
    if (!fits && !opening && droppedForQueue_++ % 1024 == 0) {
      OSTREL_LOG(WARNING) << Who() << ": more than " << limits_.maxQueuedBytes
                          << " bytes wait for the servicer; " << droppedForQueue_
                          << " frame(s) dropped so far";
    }
  }
  // What the servicer cannot take now, or what the tables cannot hold, is
  // answered at once in its place.
  const bool recorded = fits && policy_->NoteToServicer(bytes, size, Clock::now()) ==
                                    ServicerFramePolicy::Inbound::kRelay;
  if (!recorded) {
    if (!opening) return false;
    try {
      zmq::message_t answer =
          Cmf::IsRequest(type) ? Cmf::MakeErrorAnswerTo(message, 503, ErrorResponse::kUnavailable)
                               : Cmf::MakeWampSessionClose(
                                     Cmf::ReadDestination(message), Cmf::ReadSource(message),
                                     Cmf::ReadWampOpenSessionId(message), Cmf::kCloseReasonServer);
      (void)answers.send(answer, zmq::send_flags::dontwait);
    } catch (const char*) {
      // Too short to answer: dropped.
    }
    return false;
  }
  try {
    ReportActivity(bytes, size);
  } catch (const char* text) {
    // A frame the note cannot be read from is still relayed unchanged.
    OSTREL_LOG(WARNING) << "No activity note for a message of " << size << " bytes: " << text;
  }
  return true;
}

void CapabilityServicerAgent::WriteToServicer(std::vector<zmq::message_t>& batch) {
  if (batch.empty()) return;
  // With nothing queued (and the writer idle: the frames it writes count
  // until they are written) the batch goes straight to the connection when
  // the connection can take all of it at once. Only this thread queues, so
  // the queue stays empty until it does, and order is kept.
  bool idle;
  {
    ::Ostrel::MutexLock guard(queueLock_);
    idle = queuedBytes_ == 0 && queue_.empty();
  }
  if (idle) {
    const std::shared_ptr<Common::IOutOfProcCommunicator> communicator = Communicator();
    Message parts[kBatchFrames];
    for (size_t i = 0; i < batch.size(); ++i) parts[i] = {batch[i].data(), batch[i].size()};
    if (communicator && (batch.size() == 1 ? communicator->TrySendData(parts[0].data, parts[0].size)
                                           : communicator->TrySendBatch(parts, batch.size()))) {
      batch.clear();
      return;
    }
  }
  {
    ::Ostrel::MutexLock guard(queueLock_);
    for (zmq::message_t& frame : batch) {
      queuedBytes_ += frame.size();
      queue_.push_back(std::move(frame));
    }
  }
  batch.clear();
  queueSignal_.NotifyOne();
}

void CapabilityServicerAgent::PeriodicChecks(Clock::time_point now, zmq::socket_t& answers,
                                             Clock::time_point* nextRecheck) {
  refusals_->Flush(now);
  if (ended_) return;
  bool admitted = !notAdmitted_;
  if (admitted && peer_.stillAdmitted && now >= *nextRecheck) {
    *nextRecheck = now + limits_.recheckPeriod;
    admitted = peer_.stillAdmitted();
  }
  if (!admitted) {
    EndConnection(answers, false, kNotAdmitted);
    return;
  }
  if (policy_->Stalled(now, limits_.unansweredBound)) {
    EndConnection(answers, false,
                  std::to_string(policy_->OutstandingCount()) +
                      " request(s) outstanding, none answered for " +
                      std::to_string(limits_.unansweredBound.count()) +
                      " ms; disconnecting and answering them 503");
  }
}

void CapabilityServicerAgent::WriterLoop() {
  PLATFORM::SetThreadName(ThreadName("CSA-tx ", identity_).c_str());
  std::vector<zmq::message_t> frames;
  frames.reserve(kBatchFrames);
  for (;;) {
    size_t bytes = 0;
    {
      ::Ostrel::MutexLock lock(queueLock_);
      queueSignal_.Wait(
          lock, [this]() OSTREL_REQUIRES(queueLock_) { return writerStop_ || !queue_.empty(); });
      if (writerStop_) {
        queue_.clear();
        queuedBytes_ = 0;
        return;
      }
      // What waits, up to a batch, goes in one write.
      while (!queue_.empty() && frames.size() < kBatchFrames && bytes < kBatchBytes) {
        bytes += queue_.front().size();
        frames.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    Message parts[kBatchFrames];
    for (size_t i = 0; i < frames.size(); ++i) parts[i] = {frames[i].data(), frames[i].size()};
    const std::shared_ptr<Common::IOutOfProcCommunicator> communicator = Communicator();
    if (!communicator || !communicator->SendBatch(parts, frames.size())) {
      OSTREL_LOG(ERROR) << kFailedToSend;
    }
    frames.clear();
    ::Ostrel::MutexLock guard(queueLock_);
    queuedBytes_ -= bytes;
  }
}

// ---- Servicer to dispatcher ---------------------------------------------------

void CapabilityServicerAgent::onMessageReceived(Common::IOutOfProcCommunicator*, const void* data,
                                                size_t size) {
  if (size == 0) throw Cmf::kBufferTooSmall;
  if (notAdmitted_) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  switch (static_cast<Cmf::MessageType>(bytes[0])) {
    case Cmf::MessageType::EndpointRegistration:
      RelayEndpointRegistration(bytes, size);
      return;
    case Cmf::MessageType::RevokeRat:
      ReportActivity(bytes, size);
      OSTREL_LOG(INFO) << "RevokeRat message received";
      HandleRevokeRat(bytes, size);
      return;
    case Cmf::MessageType::CmfVersion:
      CheckCmfVersion(bytes, size);
      return;
    default:
      break;
  }
  const Clock::time_point now = Clock::now();
  if (const auto refusal = policy_->CheckFromServicer(bytes, size, now)) {
    std::string detail = "type " + std::to_string(bytes[0]);
    try {
      detail += " from " + Printable(Cmf::ReadSource(bytes, size)) + " to " +
                Printable(Cmf::ReadDestination(bytes, size));
    } catch (const char*) {
      // The type is all there is to tell.
    }
    refusals_->Note(*refusal, detail, now);
    return;
  }
  ReportActivity(bytes, size);
  zmq::message_t message = framePool_->Copy(data, size);
  (void)dispatcherSocket_->send(message, zmq::send_flags::none);
}

void CapabilityServicerAgent::onPipeDisconnected(Common::IOutOfProcCommunicator*) {
  OSTREL_LOG(INFO) << "Pipe disconnected";
  // This thread owns the dispatcher socket; the connection is gone already.
  EndConnection(*dispatcherSocket_, true, std::string());
}

// ---- Handshake and control messages -------------------------------------------

void CapabilityServicerAgent::BuildCmfVersion(uint8_t* buffer, size_t size) {
  Cmf::BuildCmfVersion(buffer, size);
}

void CapabilityServicerAgent::SendCmfVersion() {
  try {
    uint8_t buffer[Cmf::kCmfVersionLength];
    BuildCmfVersion(buffer, sizeof buffer);
    if (auto communicator = Communicator()) (void)communicator->SendData(buffer, sizeof buffer);
  } catch (...) {
    // A servicer that misses the version still gets its relay.
  }
}

void CapabilityServicerAgent::CheckCmfVersion(const uint8_t* data, size_t size) {
  try {
    const Cmf::CmfVersionComparison versions = Cmf::CompareCmfVersions(data, size);
    const std::string ownPrimeText = Cmf::CmfPrimeVersionText(versions.ownPrime);
    const std::string theirPrimeText = Printable(Cmf::CmfPrimeVersionText(versions.theirPrime));
    const std::string ownSecondaryText = Printable(versions.ownSecondary);
    const std::string theirSecondaryText = Printable(versions.theirSecondary);
    OSTREL_LOG(INFO) << "version messages: ours: " << ownPrimeText << "/" << ownSecondaryText
                     << "theirs: " << theirPrimeText << "/" << theirSecondaryText;
    if (!versions.PrimeMatches()) {
      OSTREL_LOG(ERROR) << "Prime CMF versions do not match. Own: " << ownPrimeText
                        << ", Other: " << theirPrimeText;
    }
    if (!versions.SecondaryMatches()) {
      OSTREL_LOG(ERROR) << "Secondary CMF versions do not match. Own: " << ownSecondaryText
                        << ", Other: " << theirSecondaryText;
    }
  } catch (const char*) {
    // Too short to compare: ignored, as a version message changes nothing.
  }
}

zmq::message_t CapabilityServicerAgent::RegisterWithDispatcher(
    bool doRegister, const std::string& source, const std::string& destination, bool capabilityFlag,
    zmq::socket_t* abort, bool* aborted) {
  const char* what = doRegister ? "Register" : "Unregister";
  OSTREL_LOG(INFO) << what << " source: " << Printable(source)
                   << " destination: " << Printable(destination);
  zmq::message_t request = Cmf::MakeEndpointRegistration(source, destination, doRegister, identity_,
                                                         capabilityFlag ? 1 : 0);
  zmq::socket_t socket(*dispatcherContext_, zmq::socket_type::req);
  SetLingerZero(socket);
  socket.connect(InprocAddress(kDispatcherRegisterEndpoint));
  (void)socket.send(request, zmq::send_flags::none);

  zmq::message_t reply;
  if (abort != nullptr) {
    zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0},
                               {abort->handle(), 0, ZMQ_POLLIN, 0}};
    zmq::poll(items, 2, std::chrono::milliseconds(-1));
    if (!(items[0].revents & ZMQ_POLLIN)) {
      zmq::message_t signal;
      (void)abort->recv(signal, zmq::recv_flags::dontwait);
      *aborted = true;
      return reply;
    }
  }
  (void)socket.recv(reply, zmq::recv_flags::none);
  OSTREL_LOG(INFO) << what << " source: " << Printable(source) << " complete";
  return reply;
}

void CapabilityServicerAgent::ReplyToServicer(const std::string& name, uint32_t status) {
  zmq::message_t reply = Cmf::MakeRegistrationReply(kDispatcherEndpoint, name, status);
  SendFromCallback(reply);
}

void CapabilityServicerAgent::SendFromCallback(const zmq::message_t& frame) {
  Common::IOutOfProcCommunicator* communicator = CallbackCommunicator();
  if (!communicator || !communicator->SendData(frame.data(), frame.size())) {
    OSTREL_LOG(ERROR) << kFailedToSend;
  }
}

std::string CapabilityServicerAgent::GrantRefusal(const std::string& name) {
  // Grants are read at every registration, so a change applies to the next
  // one without a restart. An account may be entered by name or by number.
  std::vector<std::wstring> accounts;
  if (!peer_.account.empty()) accounts.push_back(Common::WidenBytes(peer_.account));
  if (peer_.uid >= 0) accounts.push_back(Common::WidenBytes(std::to_string(peer_.uid)));
  std::vector<std::string> patterns;
  if (!accounts.empty() && Common::DevKeyReader::ReadServicerNames(accounts, &patterns) &&
      NameGranted(patterns, name)) {
    return std::string();
  }
  const std::string account =
      peer_.account.empty() ? std::string("<account>") : Printable(peer_.account);
  return "the name " + Printable(name) + " is not granted to account " + account +
         "; grant it with: ostrel-registry servicers grant " + account + " --names '" +
         Printable(name) + "'";
}

void CapabilityServicerAgent::RelayEndpointRegistration(const uint8_t* data, size_t size) {
  const Clock::time_point now = Clock::now();
  std::string source;
  std::string destination;
  bool doRegister = false;
  // Validated whole before the dispatcher sees any of it.
  try {
    source = Cmf::ReadSource(data, size);
    destination = Cmf::ReadDestination(data, size);
    doRegister = Cmf::ReadRegistrationRegister(data, size);
    (void)Cmf::ReadRegistrationSocketAddress(data, size);
    (void)Cmf::ReadRegistrationCapabilityFlagIfSent(data, size);
  } catch (const char* text) {
    refusals_->Note(Refusal::kRegistration, "registration of " + Printable(source) + ": " + text,
                    now);
    ReplyToServicer(source, Cmf::kRegistrationStatusUnregistered);
    return;
  }
  try {
    if (peer_.stillAdmitted && !peer_.stillAdmitted()) {
      // The listening thread ends the connection at its next check (this
      // callback may not); nothing more from the servicer is taken meanwhile.
      notAdmitted_ = true;
      ReplyToServicer(source, Cmf::kRegistrationStatusUnregistered);
      return;
    }
    if (!doRegister) {
      // Only a name this connection holds is withdrawn: the dispatcher takes
      // the agent's address as the registrant's, whoever asks.
      if (!policy_->Holds(source)) {
        ReplyToServicer(source, Cmf::kRegistrationStatusUnregistered);
        return;
      }
      zmq::message_t reply = RegisterWithDispatcher(false, source, destination, true);
      ReportActivity(data, size);
      policy_->NoteUnregistered(source);
      SendFromCallback(reply);
      return;
    }
    // Each registration is kept until the connection ends, so a servicer
    // must not be able to grow the list without bound.
    if (policy_->HeldCount() >= kMaxRelayedEndpoints) {
      refusals_->Note(Refusal::kNameLimit,
                      "registration of " + Printable(source) + ": the servicer holds " +
                          std::to_string(kMaxRelayedEndpoints) + " registrations already",
                      now);
      ReplyToServicer(source, Cmf::kRegistrationStatusUnregistered);
      return;
    }
    const std::string refusal = GrantRefusal(source);
    if (!refusal.empty()) {
      refusals_->Note(Refusal::kNameNotGranted, refusal, now);
      ReplyToServicer(source, Cmf::kRegistrationStatusUnregistered);
      return;
    }
    zmq::message_t reply = RegisterWithDispatcher(true, source, destination, true);
    // Only what the dispatcher took is noted and remembered: a registration
    // it refused must not make the activity monitor track a capability that
    // another endpoint serves.
    if (Cmf::RegistrationReplyStatus(static_cast<const uint8_t*>(reply.data()), reply.size()) ==
        Cmf::kRegistrationStatusRegistered) {
      ReportActivity(data, size);
      policy_->NoteRegistered(source);
    }
    SendFromCallback(reply);
  } catch (const zmq::error_t& error) {
    OSTREL_LOG_ZMQ_ERROR(error);
  }
}

void CapabilityServicerAgent::UnregisterRelayedEndpoints() {
  const std::vector<std::string> names = policy_->TakeHeld();
  try {
    for (const std::string& name : names) {
      (void)RegisterWithDispatcher(false, name, kDispatcherEndpoint, true);
    }
  } catch (const zmq::error_t& error) {
    // Without a context (terminated) or a reachable dispatcher the rest
    // would fail the same way.
    OSTREL_LOG_ZMQ_ERROR(error);
  }
}

void CapabilityServicerAgent::HandleRevokeRat(const uint8_t* data, size_t size) {
  try {
    const std::string token = Cmf::ReadRevokeRatToken(data, size);
    if (token.size() < 10 || token.size() > 4096) {
      OSTREL_LOG(WARNING) << "Request to revoke rat contained suspect payload (RAT value too short "
                             "or exceeds 4kb)!";
    } else {
      OSTREL_LOG(INFO) << "Processing revoke rat message received on zmq socket";
    }
    std::shared_ptr<Common::RatManager> manager = Common::RatManager::GetInstance();
    if (!manager) return;
    if (manager->DeleteRat(std::string(token))) {
      OSTREL_LOG(INFO) << "Successfully revoked rat [" << token.size() << "]";
    } else {
      OSTREL_LOG(ERROR) << "Failed to revoke rat [" << token.size() << "]";
    }
  } catch (const zmq::error_t& error) {
    OSTREL_LOG_ZMQ_ERROR(error);
  }
}

void CapabilityServicerAgent::ReportActivity(const uint8_t* data, size_t size) {
  if (ActivityReportingOff()) return;
  const Cmf::MessageType type = Cmf::ReadType(data, size);
  const std::string destination = Cmf::ReadDestination(data, size);
  const std::string base = ActivityMonitor::ExtractBaseAddress(Cmf::ReadSource(data, size));

  Cmf::ActivityKind kind = Cmf::kActivityPlain;
  bool flag = false;
  switch (type) {
    case Cmf::MessageType::HttpRequest:
      kind = Cmf::kActivityRequestRelayed;
      break;
    case Cmf::MessageType::WampSessionOpen:
      kind = Cmf::kActivityWampSessionOpened;
      break;
    case Cmf::MessageType::EndpointRegistration:
      // A registration that says it is not of a capability is plain activity.
      if (Cmf::ReadRegistrationCapabilityFlagIfSent(data, size).value_or(true)) {
        kind = Cmf::kActivityRegistrationChange;
        flag = Cmf::ReadRegistrationRegister(data, size);
      }
      break;
    default:
      break;
  }
  zmq::message_t note = Cmf::MakeActivity(base, destination, kind, flag);

  std::shared_ptr<NoteBatch> notes;
  {
    ::Ostrel::MutexLock guard(activityLock_);
    // Set from before the threads start until Finalize, whether or not the
    // initialization has completed.
    notes = notes_;
  }
  if (!notes) return;
  notes->Add(std::move(note));
  // A registration change goes at once, after the uses queued before it:
  // the host may ask for the name's counts as soon as it is registered.
  if (kind == Cmf::kActivityRegistrationChange) notes->Flush();
}

}  // namespace Corvane::Ostrel
