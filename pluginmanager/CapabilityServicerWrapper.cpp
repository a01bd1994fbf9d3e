#include "pluginmanager/CapabilityServicerWrapper.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <ostrel/CmfFrame.h>
#include <ostrel/CmfMessages.h>
#include <ostrel/EndpointNames.h>
#include <ostrel/ErrorAnswer.h>
#include <ostrel/ErrorResponse.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/Platform.h>
#include <ostrel/RatManager.h>
#include <ostrel/Uri.h>
#include <ostrel/ZmqHelpers.h>

namespace Corvane::Ostrel::PGM {

namespace {
constexpr char kLogSource[] = "CapabilityServicerWrapper";

// ---------------------------------------------------------------------------
// The process-wide callback registry: callbackKey -> the member callbacks of
// one wrapper. One mutex, held only to look up or change an entry, never
// while a target runs.

struct MemberCallbacks {
  // The wrapper the callbacks are bound to: only it may remove the entry.
  const void* owner = nullptr;
  std::function<bool(const char*)> registerCapability;
  std::function<bool(const char*)> unregisterCapability;
  std::function<unsigned(unsigned)> setThreadPoolSize;
  std::function<bool(const char*)> revokeRat;
  std::function<bool(const char*, const char*)> registerAuthenticationPath;
  std::function<bool(uint64_t, unsigned, const void*)> sendWampMessage;
  std::function<bool(uint64_t, const char*, const char*)> closeWampSession;
};

struct CallbackRegistry {
  Ostrel::Mutex mutex;
  std::map<uint64_t, MemberCallbacks> entries OSTREL_GUARDED_BY(mutex);
};

// Never destroyed: a wrapper that outlives static destruction (one owned by a
// global) must still find it.
CallbackRegistry& Registry() {
  static CallbackRegistry* registry = new CallbackRegistry;
  return *registry;
}

// A text the library handed to a callback; null is refused.
std::string Text(const char* text) {
  if (text == nullptr) throw std::invalid_argument("null text pointer");
  return std::string(text);
}

// Looks `handle` up and calls its entry with `args`. The library is not
// prepared for exceptions: whatever the target throws becomes an ERROR line
// and the default result (false, 0).
template <typename R, typename... Params, typename... Args>
R Route(uint64_t handle, std::function<R(Params...)> MemberCallbacks::*entry, const char* name,
        Args... args) {
  std::function<R(Params...)> target;
  {
    CallbackRegistry& registry = Registry();
    Ostrel::MutexLock lock(registry.mutex);
    auto found = registry.entries.find(handle);
    if (found != registry.entries.end()) target = found->second.*entry;
  }
  if (!target) {
    OSTREL_LOG(INFO) << name << " called, but unable to map to member callback";
    return R{};
  }
  try {
    return target(args...);
  } catch (const std::exception& e) {
    OSTREL_LOG(ERROR) << name << " failed: " << e.what();
  } catch (const char* text) {
    OSTREL_LOG(ERROR) << name << " failed: " << (text ? text : "codec error");
  } catch (...) {
    OSTREL_LOG(ERROR) << name << " failed with an unknown exception";
  }
  return R{};
}

extern "C" {

static bool GlobalRegisterCapabilityCallback(uint64_t handle, const char* capability) {
  return Route(handle, &MemberCallbacks::registerCapability, "Global Register Capability Callback",
               capability);
}

static bool GlobalUnregisterCapabilityCallback(uint64_t handle, const char* capability) {
  return Route(handle, &MemberCallbacks::unregisterCapability,
               "Global Unregister Capability Callback", capability);
}

static unsigned GlobalSetThreadPoolSizeCallback(uint64_t handle, unsigned threads) {
  return Route(handle, &MemberCallbacks::setThreadPoolSize, "Global SetThreadPoolSize Callback",
               threads);
}

static bool GlobalRevokeRatCallback(uint64_t handle, const char* token) {
  return Route(handle, &MemberCallbacks::revokeRat, "Global RevokeRat Callback", token);
}

static bool GlobalRegisterAuthenticationPathCallback(uint64_t handle, const char* capability,
                                                     const char* authenticationAddress) {
  return Route(handle, &MemberCallbacks::registerAuthenticationPath,
               "Global Register Authentication Path Callback", capability, authenticationAddress);
}

static bool GlobalSendWampMessageCall(uint64_t handle, uint64_t sessionId, unsigned length,
                                      const void* data) {
  return Route(handle, &MemberCallbacks::sendWampMessage, "GlobalSendWampMessageCall Callback",
               sessionId, length, data);
}

static bool GlobalCloseWampSessionCall(uint64_t handle, uint64_t sessionId, const char* text1,
                                       const char* text2) {
  return Route(handle, &MemberCallbacks::closeWampSession, "GlobalCloseWampSessionCall Callback",
               sessionId, text1, text2);
}

}  // extern "C"

// The same seven pointers for every wrapper.
const CapabilityCallbacks kGlobalCallbacks = {
    GlobalRegisterCapabilityCallback,
    GlobalUnregisterCapabilityCallback,
    GlobalSetThreadPoolSizeCallback,
    GlobalRevokeRatCallback,
    GlobalRegisterAuthenticationPathCallback,
    GlobalSendWampMessageCall,
    GlobalCloseWampSessionCall,
};

// ---------------------------------------------------------------------------
// Request handling helpers.

// The five outputs of ProcessRequest / AuthenticateToken. The blocks go back
// to the library's FreeMem when this is destroyed, body first, whatever
// happened after the call.
class LibraryAnswer {
 public:
  explicit LibraryAnswer(CapabilityFreeMemFn freeMem) : freeMem(freeMem) {}
  ~LibraryAnswer() {
    if (body != nullptr) freeMem(body);
    if (headers != nullptr) freeMem(headers);
  }
  LibraryAnswer(const LibraryAnswer&) = delete;
  LibraryAnswer& operator=(const LibraryAnswer&) = delete;

  void Call(CapabilityRequestFn function, const char* method, const char* uri,
            const char* requestHeaders, uint32_t requestBodyLength, const void* requestBody) {
    function(method, uri, requestHeaders, requestBodyLength, requestBody, &status, &headersLength,
             &headers, &bodyLength, &body);
  }
  // The blocks where they lie, valid while this object lives; a null block
  // is an empty text.
  std::string_view Headers() const { return View(headers, headersLength); }
  std::string_view Body() const { return View(body, bodyLength); }

  uint16_t status = 0;

 private:
  static std::string_view View(const char* block, uint32_t length) {
    return block == nullptr ? std::string_view() : std::string_view(block, length);
  }

  CapabilityFreeMemFn freeMem;
  uint32_t headersLength = 0;
  char* headers = nullptr;
  uint32_t bodyLength = 0;
  char* body = nullptr;
};

// The largest headers text an answer's 16-bit length field can carry.
constexpr size_t kMaxAnswerHeaders = 0xFFFF;

// An error answer: a failure after the request was read, told to the
// requester instead of leaving it waiting.
struct AnswerError {
  uint16_t status;
  int reasonCode;
  std::string what;
};

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text ? text : "codec error";
  } catch (...) {
    return "unknown exception";
  }
}

// Gives `built` to `out` (an initialized message), releasing what `out` held.
void MoveInto(zmq_msg_t* out, zmq::message_t&& built) {
  if (zmq_msg_move(out, built.handle()) != 0) throw zmq::error_t();
}

// The request fields both handlers read before calling the library.
struct RequestFields {
  std::string destination;
  std::string source;
  uint32_t requestId;
  std::string headers;
};

RequestFields ReadRequestFields(const uint8_t* data, size_t size) {
  return RequestFields{Cmf::ReadDestination(data, size), Cmf::ReadSource(data, size),
                       Cmf::ReadRequestId(data, size), Cmf::ReadRequestHeaders(data, size)};
}

// The body of a request, checked to lie inside the message.
std::pair<uint32_t, const void*> RequestBody(const uint8_t* data, size_t size) {
  const size_t offset = Cmf::RequestBodyOffset(data, size);
  return {Cmf::ReadRequestBodyLength(data, size), data + offset};
}

// Calls ProcessRequest or AuthenticateToken with the request and hands the
// answer to `use` as (status, headers, body), read in the library's blocks,
// which are freed when `use` returns: a large body is copied once, into the
// answer. Headers too long for the answer's 16-bit length field are refused
// rather than cut.
template <typename Use>
void CallLibrary(CapabilityRequestFn function, CapabilityFreeMemFn freeMem, const char* method,
                 const std::string& uri, const RequestFields& fields, uint32_t bodyLength,
                 const void* body, Use&& use) {
  LibraryAnswer result(freeMem);
  result.Call(function, method, uri.c_str(), fields.headers.c_str(), bodyLength, body);
  const std::string_view headers = result.Headers();
  if (headers.size() > kMaxAnswerHeaders) {
    throw std::length_error("the library's answer headers are too long (" +
                            std::to_string(headers.size()) + " bytes)");
  }
  use(result.status, headers, result.Body());
}

}  // namespace

// ---------------------------------------------------------------------------
// Factory, construction, lifecycle.

std::unique_ptr<Capabilities::ICapabilityService>
CapabilityServicerWrapper::GetCapabilityServicerWrapper(HMODULE const& library) {
  try {
    auto required = [&](const char* name) {
      void* address = SharedLibraryHelper::GetExportedSymbol(library, name);
      if (address == nullptr) throw std::runtime_error("Could not find exported function");
      return address;
    };
    EntryPoints e;
    e.initialize = reinterpret_cast<CapabilityInitializeFn>(required("Initialize"));
    e.finalize = reinterpret_cast<CapabilityFinalizeFn>(required("Finalize"));
    e.processRequest = reinterpret_cast<CapabilityRequestFn>(required("ProcessRequest"));
    e.freeMem = reinterpret_cast<CapabilityFreeMemFn>(required("FreeMem"));

    unsigned level = kNoTokensNoWamp;
    e.authenticateToken = reinterpret_cast<CapabilityRequestFn>(
        SharedLibraryHelper::GetExportedSymbol(library, "AuthenticateToken"));
    if (e.authenticateToken != nullptr) {
      // The look-up stops at the first missing WAMP export.
      level = kTokensOnly;
      e.wampMessageReceive = reinterpret_cast<CapabilityWampMessageReceiveFn>(
          SharedLibraryHelper::GetExportedSymbol(library, "WampMessageReceive"));
      if (e.wampMessageReceive != nullptr) {
        e.wampConnectionInitialize = reinterpret_cast<CapabilityWampConnectionInitializeFn>(
            SharedLibraryHelper::GetExportedSymbol(library, "WampConnectionInitialize"));
      }
      if (e.wampConnectionInitialize != nullptr) {
        e.wampConnectionFinalize = reinterpret_cast<CapabilityWampConnectionFinalizeFn>(
            SharedLibraryHelper::GetExportedSymbol(library, "WampConnectionFinalize"));
      }
      if (e.wampConnectionFinalize != nullptr) level = kTokensAndWamp;
    }
    return std::unique_ptr<Capabilities::ICapabilityService>(
        new CapabilityServicerWrapper(e, level));
  } catch (const std::exception&) {
    OSTREL_LOG(INFO) << "Unable to get a CapabilityServicerWrapper instance because the necessary "
                        "functions were not present in the shared library.";
    return nullptr;
  }
}

CapabilityServicerWrapper::CapabilityServicerWrapper(const EntryPoints& entryPoints,
                                                     unsigned supportLevel)
    : supportLevel(supportLevel),
      guid(PLATFORM::MakeGuid()),
      callbackKey(reinterpret_cast<uint64_t>(entryPoints.initialize)),
      entry(entryPoints) {
  MemberCallbacks callbacks{
      this,
      [this](const char* c) { return RegisterCapability(c); },
      [this](const char* c) { return UnregisterCapability(c); },
      [this](unsigned n) { return SetThreadPoolSize(n); },
      [this](const char* t) { return RevokeRat(t); },
      [this](const char* c, const char* a) {
        return RegisterAuthenticationPath(Text(c), Text(a), true);
      },
      [this](uint64_t s, unsigned l, const void* d) { return SendWampMessage(s, l, d); },
      [this](uint64_t s, const char* a, const char* b) { return CloseWampSession(s, a, b); },
  };
  CallbackRegistry& registry = Registry();
  Ostrel::MutexLock lock(registry.mutex);
  // A second wrapper over the same library takes the entry over.
  registry.entries[callbackKey] = std::move(callbacks);
}

CapabilityServicerWrapper::~CapabilityServicerWrapper() {
  {
    // Only the entry this wrapper stored is removed. When a newer wrapper
    // over the same loaded library took the entry over (the key is the
    // same), the older wrapper's end must not cut the newer one off.
    CallbackRegistry& registry = Registry();
    Ostrel::MutexLock lock(registry.mutex);
    auto found = registry.entries.find(callbackKey);
    if (found != registry.entries.end() && found->second.owner == this) {
      registry.entries.erase(found);
    }
  }
  // The listeners run this object's handlers: they must be stopped and
  // joined while the sessions and the entry points still exist, not later in
  // the endpoint's destructor.
  try {
    StopListeners();
  } catch (const std::system_error&) {
    // Destroyed from one of its own listeners, which cannot join itself; it
    // was detached and ends after the current handler.
  }
}

int CapabilityServicerWrapper::Initialize(const std::shared_ptr<zmq::context_t>& context) {
  Base::Initialize(context);
  libraryStarted = true;
  // The library keeps its own copy of the pointers; this one lives only for
  // the call.
  CapabilityCallbacks callbacks = kGlobalCallbacks;
  return entry.initialize(callbackKey, &callbacks) ? 0 : -1;
}

int CapabilityServicerWrapper::Finalize() {
  // The registry also finalizes servicers that it added after initializing
  // the others; a library whose Initialize never ran is not told to stop.
  if (libraryStarted) entry.finalize();
  libraryStarted = false;
  Base::Finalize();
  return 0;
}

// ---------------------------------------------------------------------------
// Callback targets.

bool CapabilityServicerWrapper::RegisterCapability(const char* capability) {
  return RegisterEndpoint(true, Text(capability), guid, 1);
}

bool CapabilityServicerWrapper::UnregisterCapability(const char* capability) {
  return RegisterEndpoint(false, Text(capability), guid, 1);
}

bool CapabilityServicerWrapper::RevokeRat(const char* token) {
  try {
    const std::string text = Text(token);
    zmq::message_t message = Cmf::MakeRevokeRat(text, guid);
    // Recorded here as well, in this process, before the library answers
    // the request that revoked: the message below reaches the dispatcher on
    // a connection of its own and may be handled after that answer, so the
    // client's next request could otherwise still pass. Recording twice is
    // harmless.
    const auto rats = Common::RatManager::GetInstance();
    if (rats) rats->DeleteRat(text);
    OSTREL_LOG(INFO)
        << "CS wrapper is sending zmq message instructing servicer agent to revoke rat";
    std::shared_ptr<zmq::context_t> context = Context();
    if (!context) throw std::logic_error("the wrapper is not initialized");
    const bool sent = SendOnce(*context, InprocAddress(kDispatcherEndpoint), message);
    if (sent) {
      OSTREL_LOG(INFO) << "CS wrapper successfully sent message to revoke rat";
    } else {
      OSTREL_LOG(ERROR) << "CS wrapper could not send message to revoke rat";
    }
    return sent;
  } catch (...) {
    OSTREL_LOG(ERROR)
        << "CS wrapper caught exception during attempt to invoke RevokeRat message for";
    return false;
  }
}

bool CapabilityServicerWrapper::SendWampMessage(uint64_t sessionId, unsigned length,
                                                const void* data) {
  Session session;
  {
    Ostrel::MutexLock lock(sessionMutex);
    auto found = sessions.find(sessionId);
    if (found == sessions.end()) return false;
    session = found->second;
  }
  if (data == nullptr && length != 0) throw std::invalid_argument("null data pointer");
  std::string text(static_cast<const char*>(data), length);
  zmq::message_t message;
  BuildWampMessage(message.handle(), session.ownAddress, session.peerAddress, text, sessionId);
  return SendToDispatcher(message);
}

bool CapabilityServicerWrapper::CloseWampSession(uint64_t sessionId, const char* /*text1*/,
                                                 const char* /*text2*/) {
  Ostrel::MutexLock lock(sessionMutex);
  if (sessions.erase(sessionId) != 1) return false;
  NoteEnded(sessionId);
  return true;
}

bool CapabilityServicerWrapper::Deliverable(uint64_t sessionId) const {
  return (sessions.count(sessionId) == 1 || endedSessions.count(sessionId) == 1) &&
         pending.count(sessionId) == 0;
}

void CapabilityServicerWrapper::Keep(uint64_t sessionId, PendingFrame frame) {
  const size_t size = frame.data.size();
  auto found = pending.find(sessionId);
  if (found == pending.end()) {
    if (pending.size() >= kPendingSessions || pendingBytes + size > kPendingTotalBytes) {
      ++refusedFrames;
      const auto now = std::chrono::steady_clock::now();
      if (refusedFrames == 1 || now - refusedLogged >= std::chrono::seconds(1)) {
        refusedLogged = now;
        OSTREL_LOG(WARNING) << "Dropped a frame of WAMP session " << sessionId << ": "
                            << pending.size() << " sessions hold " << pendingBytes
                            << " bytes of frames waiting for their opening, the most kept ("
                            << refusedFrames << " frames dropped so far)";
      }
      return;
    }
    found = pending.emplace(sessionId, PendingSession{}).first;
    found->second.deadline = std::chrono::steady_clock::now() + kPendingWait;
  }
  PendingSession& kept = found->second;
  // A close is kept past the frame count (one at a time): dropping it would
  // leave the session open for ever once it opens.
  const bool full = frame.close ? !kept.frames.empty() && kept.frames.back().close
                                : kept.frames.size() >= kPendingFrames;
  if (full || kept.bytes + size > kPendingBytes || pendingBytes + size > kPendingTotalBytes) {
    ++kept.dropped;
    return;
  }
  kept.frames.push_back(std::move(frame));
  kept.bytes += size;
  pendingBytes += size;
}

void CapabilityServicerWrapper::DropExpired(std::chrono::steady_clock::time_point now) {
  for (auto it = pending.begin(); it != pending.end();) {
    PendingSession& kept = it->second;
    if (kept.draining || kept.deadline > now) {
      ++it;
      continue;
    }
    OSTREL_LOG(WARNING) << "Dropped " << kept.frames.size() + kept.dropped
                        << " frames of WAMP session " << it->first << ": it did not open within "
                        << kPendingWait.count() << " ms";
    pendingBytes -= kept.bytes;
    it = pending.erase(it);
  }
}

void CapabilityServicerWrapper::Drain(uint64_t sessionId) {
  for (;;) {
    PendingFrame frame;
    {
      Ostrel::MutexLock lock(sessionMutex);
      auto found = pending.find(sessionId);
      if (found == pending.end()) return;
      PendingSession& kept = found->second;
      if (kept.frames.empty()) {
        if (kept.dropped != 0) {
          OSTREL_LOG(WARNING) << "Dropped " << kept.dropped << " frames of WAMP session "
                              << sessionId << " that arrived before its opening: more than "
                              << kPendingFrames << " frames or " << kPendingBytes << " bytes";
        }
        pending.erase(found);
        return;
      }
      frame = std::move(kept.frames.front());
      kept.frames.pop_front();
      kept.bytes -= frame.data.size();
      pendingBytes -= frame.data.size();
      if (frame.close) {
        CloseSession(sessionId, frame.reason);
        continue;
      }
    }
    // As a message handled at once: without the lock.
    entry.wampMessageReceive(sessionId, static_cast<uint32_t>(frame.data.size()),
                             frame.data.data());
  }
}

void CapabilityServicerWrapper::CloseSession(uint64_t sessionId, uint8_t reason) {
  if (sessions.erase(sessionId) == 1) {
    entry.wampConnectionFinalize(sessionId, "", Cmf::CloseReasonText(reason));
  }
  NoteEnded(sessionId);
}

void CapabilityServicerWrapper::NoteEnded(uint64_t sessionId) {
  if (!endedSessions.insert(sessionId).second) return;
  endedOrder.push_back(sessionId);
  if (endedOrder.size() > kEndedKept) {
    endedSessions.erase(endedOrder.front());
    endedOrder.pop_front();
  }
}

// ---------------------------------------------------------------------------
// Requests and tokens.

uint16_t CapabilityServicerWrapper::MapRequestStatus(uint16_t status) {
  switch (status) {
    case 200:
    case 202:
    case 204:
    case 303:
    case 400:
    case 403:
    case 404:
    case 500:
    case 501:
      return status;
    default:
      return 400;
  }
}

zmq_msg_t* CapabilityServicerWrapper::HandleHttpRequest(zmq_msg_t* answer, zmq_msg_t* request) {
  const auto* data = static_cast<const uint8_t*>(zmq_msg_data(request));
  const size_t size = zmq_msg_size(request);
  // Reading: a codec error leaves the handler before the library is called.
  RequestFields fields = ReadRequestFields(data, size);
  const char* method = Cmf::MethodText(Cmf::ReadRequestMethod(data, size));
  std::string uriText = Cmf::ReadRequestUri(data, size);
  auto [bodyLength, body] = RequestBody(data, size);

  try {
    std::string uri;
    try {
      uri = CP::Uri(uriText).uri;
    } catch (...) {
      throw AnswerError{400, ErrorResponse::kBadRequest,
                        "the request URI does not parse: " + DescribeCurrentException()};
    }
    CallLibrary(entry.processRequest, entry.freeMem, method, uri, fields, bodyLength, body,
                [&](uint16_t status, std::string_view headers, std::string_view replyBody) {
                  const size_t length = Cmf::HttpResponseLength(fields.destination, fields.source,
                                                                headers, replyBody);
                  zmq::message_t built = answerPool->Allocate(length);
                  Cmf::BuildHttpResponse(static_cast<uint8_t*>(built.data()), length,
                                         fields.destination, fields.source, fields.requestId,
                                         MapRequestStatus(status), headers, replyBody);
                  if (zmq_msg_move(answer, built.handle()) != 0) throw zmq::error_t();
                });
    return answer;
  } catch (...) {
    AnswerError error{500, ErrorResponse::kInternalError, ""};
    try {
      throw;
    } catch (const AnswerError& e) {
      error = e;
    } catch (...) {
      error.what = DescribeCurrentException();
    }
    OSTREL_LOG(ERROR) << "Request " << fields.requestId << " from " << fields.source
                      << " could not be served, answering " << error.status << ": " << error.what;
    MoveInto(answer,
             Cmf::MakeErrorAnswer(Cmf::MessageType::HttpRequest, fields.destination, fields.source,
                                  fields.requestId, error.status, error.reasonCode));
    return answer;
  }
}

zmq_msg_t* CapabilityServicerWrapper::HandleTokenAuthRequest(zmq_msg_t* answer,
                                                             zmq_msg_t* request) {
  const auto* data = static_cast<const uint8_t*>(zmq_msg_data(request));
  const size_t size = zmq_msg_size(request);
  RequestFields fields = ReadRequestFields(data, size);

  if (supportLevel == kNoTokensNoWamp) {
    MoveInto(answer, Cmf::MakeErrorAnswer(Cmf::MessageType::TokenAuthRequest, fields.destination,
                                          fields.source, fields.requestId, 404,
                                          ErrorResponse::kNotFound, fields.headers));
    return answer;
  }

  auto [bodyLength, body] = RequestBody(data, size);
  std::string uri = Cmf::ReadRequestUri(data, size);
  const char* method = Cmf::MethodText(Cmf::ReadRequestMethod(data, size));

  try {
    CallLibrary(entry.authenticateToken, entry.freeMem, method, uri, fields, bodyLength, body,
                [&](uint16_t status, std::string_view headers, std::string_view replyBody) {
                  MoveInto(answer, Cmf::MakeTokenAuthResponse(
                                       fields.destination, fields.source, fields.requestId,
                                       status == 200 ? 200 : 403, std::string(headers),
                                       std::string(replyBody)));
                });
  } catch (...) {
    OSTREL_LOG(ERROR) << "Token request " << fields.requestId << " from " << fields.source
                      << " could not be served, answering 500: " << DescribeCurrentException();
    MoveInto(answer, Cmf::MakeErrorAnswer(Cmf::MessageType::TokenAuthRequest, fields.destination,
                                          fields.source, fields.requestId, 500,
                                          ErrorResponse::kInternalError));
  }
  return answer;
}

// ---------------------------------------------------------------------------
// WAMP sessions.

zmq_msg_t* CapabilityServicerWrapper::HandleWamp(zmq_msg_t* answer, zmq_msg_t* message) {
  const auto* data = static_cast<const uint8_t*>(zmq_msg_data(message));
  const size_t size = zmq_msg_size(message);
  const auto type = Cmf::ReadType(data, size);

  if (supportLevel != kTokensAndWamp) {
    // WAMP is refused: every message is answered with a close of its session.
    // The session id is the first payload field of all three types.
    uint64_t sessionId = Cmf::ReadWampSessionId(data, size);
    MoveInto(answer, Cmf::MakeWampSessionClose(Cmf::ReadDestination(data, size),
                                               Cmf::ReadSource(data, size), sessionId));
    return answer;
  }

  switch (type) {
    case Cmf::MessageType::WampMessage: {
      // The library reads the data where it lies in the message.
      uint64_t sessionId = Cmf::ReadWampSessionId(data, size);
      uint32_t length = Cmf::ReadWampDataLength(data, size);
      size_t offset = Cmf::FieldOffset(data, size, 12, length);
      {
        Ostrel::MutexLock lock(sessionMutex);
        if (!pending.empty()) DropExpired(std::chrono::steady_clock::now());
        if (!Deliverable(sessionId)) {
          PendingFrame frame;
          frame.data.assign(reinterpret_cast<const char*>(data + offset), length);
          Keep(sessionId, std::move(frame));
          break;
        }
      }
      // Passed on whether the session is open or ended, and without the lock.
      entry.wampMessageReceive(sessionId, length, data + offset);
      break;
    }
    case Cmf::MessageType::WampSessionOpen: {
      uint64_t sessionId = Cmf::ReadWampOpenSessionId(data, size);
      int8_t mode = Cmf::ReadWampOpenMode(data, size);
      uint64_t openValue = Cmf::ReadWampOpenValue(data, size);
      Session session{sessionId, Cmf::ReadSource(data, size), Cmf::ReadDestination(data, size)};
      bool drain = false;
      {
        Ostrel::MutexLock lock(sessionMutex);
        if (!pending.empty()) DropExpired(std::chrono::steady_clock::now());
        sessions.emplace(sessionId, std::move(session));  // an existing entry stays
        if (endedSessions.erase(sessionId) == 1) {
          endedOrder.erase(std::find(endedOrder.begin(), endedOrder.end(), sessionId));
        }
        entry.wampConnectionInitialize(sessionId, mode != 1, openValue);
        // One listener drains a session's kept frames; a second opening
        // while it does leaves that to it.
        auto kept = pending.find(sessionId);
        if (kept != pending.end() && !kept->second.draining) {
          kept->second.draining = true;
          drain = true;
        }
      }
      if (drain) Drain(sessionId);
      break;
    }
    case Cmf::MessageType::WampSessionClose: {
      uint64_t sessionId = Cmf::ReadWampCloseSessionId(data, size);
      uint8_t reason = Cmf::ReadWampCloseReason(data, size);
      Ostrel::MutexLock lock(sessionMutex);
      if (!pending.empty()) DropExpired(std::chrono::steady_clock::now());
      // A close that overtook its opening would otherwise be ignored and
      // leave the session open for ever.
      if (!Deliverable(sessionId)) {
        PendingFrame frame;
        frame.close = true;
        frame.reason = reason;
        Keep(sessionId, std::move(frame));
        break;
      }
      CloseSession(sessionId, reason);
      break;
    }
    default:
      break;
  }
  return answer;
}

}  // namespace Corvane::Ostrel::PGM
