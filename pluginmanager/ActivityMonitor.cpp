#include "ActivityMonitor.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "CmfFrame.h"
#include "CmfMessages.h"
#include "DevKeyReader.h"
#include "EndpointNames.h"
#include "OstrelLog.h"
#include "Platform.h"
#include "StoreText.h"
#include "ZmqHelpers.h"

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

enum ActivityKind : uint16_t {
  kPlainActivity = 0,
  kRegistrationChange = 1,
  kRequestRelayed = 2,
  kWampSessionOpened = 3,
};

// What the listener needs from one Activity message.
struct ActivityNote {
  uint16_t kind = kPlainActivity;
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
  if (note.kind == kRegistrationChange) {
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

void LogStoreFailure(const char* call, const std::string& endpoint) {
  OSTREL_LOG(ERROR) << "Settings store call " << call << " failed for endpoint " << endpoint;
}

// Whether the store tracks `name` (the widened `endpoint`); false after
// logging when the store cannot be read.
bool ReadIsTracked(const std::string& endpoint, const std::wstring& name, bool* isTracked) {
  std::vector<std::wstring> tracked;
  if (!DevKeyReader::ReadTrackedEndpoints(&tracked)) {
    LogStoreFailure("ReadTrackedEndpoints", endpoint);
    return false;
  }
  *isTracked = std::find(tracked.begin(), tracked.end(), name) != tracked.end();
  return true;
}

// Registration change of a capability that is not excluded: start tracking it
// when it registers, stop when it unregisters.
void TrackRegistration(const ActivityNote& note) {
  const std::wstring name = WidenBytes(note.endpoint);
  bool isTracked = false;
  if (!ReadIsTracked(note.endpoint, name, &isTracked)) return;
  if (note.registered && !isTracked) {
    if (DevKeyReader::AddTrackedEndpoint(name) == DevKeyReader::kStatusFailed) {
      LogStoreFailure("AddTrackedEndpoint", note.endpoint);
    }
  } else if (!note.registered && isTracked) {
    if (DevKeyReader::RemoveTrackedEndpoint(name) == DevKeyReader::kStatusFailed) {
      LogStoreFailure("RemoveTrackedEndpoint", note.endpoint);
    }
  }
}

// A request or WAMP session opening for a capability that is not excluded:
// one more use today and in total, if it is tracked.
void CountUse(const ActivityNote& note) {
  const std::wstring name = WidenBytes(note.endpoint);
  bool isTracked = false;
  if (!ReadIsTracked(note.endpoint, name, &isTracked) || !isTracked) return;
  if (DevKeyReader::IncreaseDailyEndpointUsage(name) == DevKeyReader::kStatusFailed) {
    LogStoreFailure("IncreaseDailyEndpointUsage", note.endpoint);
  }
  if (DevKeyReader::IncreaseTotalEndpointUsage(name) == DevKeyReader::kStatusFailed) {
    LogStoreFailure("IncreaseTotalEndpointUsage", note.endpoint);
  }
}

}  // namespace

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
  std::lock_guard<std::mutex> guard(lock_);
  return lastActiveTime_;
}

std::vector<std::string> ActivityMonitor::GetExcludedCapabilities() {
  return {std::begin(kExcludedCapabilities), std::end(kExcludedCapabilities)};
}

std::string ActivityMonitor::ExtractBaseAddress(const std::string& address) {
  const size_t firstSlash = address.find('/');
  if (firstSlash == 0) return address;
  const size_t start = firstSlash == std::string::npos ? 0 : firstSlash + 1;
  const size_t cut = std::min({address.find('/', start), address.find('&', start),
                               address.find('?', start)});
  return cut == std::string::npos ? address : address.substr(0, cut);
}

ActivityMonitor::ActivityMonitor(const std::shared_ptr<zmq::context_t>& context) {
  auto socket = std::make_shared<zmq::socket_t>(*context, zmq::socket_type::pull);
  socket->set(zmq::sockopt::linger, 0);
  socket->bind(Corvane::Ostrel::InprocAddress(Corvane::Ostrel::kActivityMonitorEndpoint));
  listenThread_ = std::thread(&ActivityMonitor::VekActivityListenLoop, this, std::move(socket));
}

ActivityMonitor::~ActivityMonitor() {
  if (listenThread_.joinable()) listenThread_.join();
}

void ActivityMonitor::Touch() {
  std::lock_guard<std::mutex> guard(lock_);
  lastActiveTime_ = std::chrono::system_clock::now();
}

void ActivityMonitor::HandleMessage(const uint8_t* data, size_t size) {
  ActivityNote note;
  try {
    if (Cmf::ReadType(data, size) != static_cast<uint8_t>(Cmf::MessageType::Activity)) {
      OSTREL_LOG(ERROR) << "Received invalid data for activity";
      return;
    }
    note = ReadNote(data, size);
  } catch (const char* text) {
    OSTREL_LOG(ERROR) << "Dropped malformed activity message of " << size << " bytes: " << text;
    return;
  }

  bool analyticsDisabled = false;
  if (!DevKeyReader::ReadDisableAnalytics(&analyticsDisabled)) {
    // Without the switch nothing may be tracked; the activity itself still counts.
    LogStoreFailure("ReadDisableAnalytics", note.endpoint);
    analyticsDisabled = true;
  }
  if (analyticsDisabled) {
    Touch();
    return;
  }

  if (note.kind != kRegistrationChange) Touch();
  if (IsExcluded(note.endpoint)) return;

  switch (note.kind) {
    case kRegistrationChange:
      TrackRegistration(note);
      break;
    case kRequestRelayed:
    case kWampSessionOpened:
      CountUse(note);
      break;
    default:
      break;
  }
}

void ActivityMonitor::VekActivityListenLoop(std::shared_ptr<zmq::socket_t> socket) {
  Corvane::Ostrel::PLATFORM::SetThreadName("ActivityMonitor::VekActivityListenLoop");
  try {
    for (;;) {
      zmq::message_t message;
      try {
        if (!socket->recv(message)) continue;  // EAGAIN
      } catch (const zmq::error_t& e) {
        // A signal delivered to this thread interrupts the blocking receive;
        // that is no reason to stop listening.
        if (e.num() == EINTR) continue;
        throw;
      }
      HandleMessage(static_cast<const uint8_t*>(message.data()), message.size());
    }
  } catch (const zmq::error_t& e) {
    OSTREL_LOG_ZMQ_ERROR(e);
  }
  // Closing here, not when the last reference goes, lets the host's
  // termination of the context complete while this object still exists.
  socket->close();
}
