#include "pluginmanager/OutOfProc/ServicerFramePolicy.h"

#include <algorithm>
#include <utility>

#include <ostrel/CmfMessages.h>
#include <ostrel/EndpointNames.h>
#include <ostrel/OstrelLog.h>

namespace Corvane::Ostrel {
namespace {

// Refusals are the agent's lines: an operator looks for them there.
constexpr char kLogSource[] = "OutOfProc\\CapabilityServicerAgent";

using Cmf::MessageType;

// The request type an answer type answers.
MessageType RequestTypeOf(MessageType answerType) {
  return answerType == MessageType::TokenAuthResponse ? MessageType::TokenAuthRequest
                                                      : MessageType::HttpRequest;
}

}  // namespace

bool NameGranted(const std::vector<std::string>& patterns, const std::string& name) {
  for (const std::string& pattern : patterns) {
    if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, "/*") == 0) {
      const size_t prefix = pattern.size() - 2;
      if (prefix == 0) continue;  // "/*" names no prefix
      if (name.compare(0, std::string::npos, pattern, 0, prefix) == 0) return true;
      if (name.size() > prefix && name.compare(0, prefix + 1, pattern, 0, prefix + 1) == 0) {
        return true;
      }
    } else if (pattern == name) {
      return true;
    }
  }
  return false;
}

std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: as a negative char, a byte from 0x80 up would make c >> 4 a
  // negative index into kHex. A line feed, 0x0A, comes out as \x0A.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

const char* ServicerFramePolicy::RefusalText(Refusal refusal) {
  switch (refusal) {
    case Refusal::kType:
      return "a type a servicer may not send";
    case Refusal::kMalformed:
      return "a frame too short for its fields";
    case Refusal::kAnswer:
      return "an answer to no request outstanding at this servicer";
    case Refusal::kSession:
      return "a WAMP frame of no session open with this servicer";
    case Refusal::kAuthPath:
      return "an authentication path for a capability the servicer does not hold";
    case Refusal::kRegistration:
      return "a malformed registration";
    case Refusal::kNameNotGranted:
      return "a name not granted to the servicer's account";
    case Refusal::kNameLimit:
      return "more registrations than a servicer may hold";
    case Refusal::kCount:
      break;
  }
  return "unknown";
}

ServicerFramePolicy::ServicerFramePolicy(Limits limits) : limits_(limits) {}

// ---- Names --------------------------------------------------------------------

bool ServicerFramePolicy::Holds(const std::string& name) const {
  Ostrel::MutexLock guard(namesMutex_);
  return heldCount_.count(name) > 0;
}

size_t ServicerFramePolicy::HeldCount() const {
  Ostrel::MutexLock guard(namesMutex_);
  return held_.size();
}

void ServicerFramePolicy::NoteRegistered(const std::string& name) {
  Ostrel::MutexLock guard(namesMutex_);
  held_.push_back(name);
  ++heldCount_[name];
}

bool ServicerFramePolicy::NoteUnregistered(const std::string& name) {
  Ostrel::MutexLock guard(namesMutex_);
  if (heldCount_.erase(name) == 0) return false;
  held_.erase(std::remove(held_.begin(), held_.end(), name), held_.end());
  return true;
}

std::vector<std::string> ServicerFramePolicy::TakeHeld() {
  Ostrel::MutexLock guard(namesMutex_);
  std::vector<std::string> names;
  names.swap(held_);
  heldCount_.clear();
  return names;
}

// ---- Tables -------------------------------------------------------------------

std::string ServicerFramePolicy::Key(const std::string& capability, const std::string& requester,
                                     uint64_t id) {
  // Capability length first, so no two triples give one key.
  std::string key;
  // Two length bytes and eight id bytes, low byte first, surround the names. Capability "ab" with
  // requester "c" starts 02 00, "a" with "bc" starts 01 00, so their keys differ although the
  // joined names are equal.
  key.reserve(2 + capability.size() + requester.size() + 8);
  key += static_cast<char>(capability.size() & 0xFF);
  key += static_cast<char>(capability.size() >> 8);
  key += capability;
  key += requester;
  for (int i = 0; i < 8; ++i) key += static_cast<char>((id >> (8 * i)) & 0xFF);
  return key;
}

ServicerFramePolicy::Inbound ServicerFramePolicy::NoteToServicer(const uint8_t* data, size_t size,
                                                                 Clock::time_point now) {
  try {
    const Cmf::MessageType type = Cmf::ReadType(data, size);
    if (Cmf::IsRequest(type)) {
      Pending pending{type, Cmf::ReadSource(data, size), Cmf::ReadDestination(data, size),
                      Cmf::ReadRequestId(data, size)};
      std::string key = Key(pending.capability, pending.requester, pending.id);
      Ostrel::MutexLock guard(requestsMutex_);
      auto found = requests_.find(key);
      if (found != requests_.end()) {
        ++found->second.count;
        return Inbound::kRelay;
      }
      if (requests_.size() >= limits_.maxOutstandingRequests) return Inbound::kTableFull;
      const uint64_t serial = nextSerial_++;
      order_.push_back(Placed{serial, key, now});
      requests_.emplace(std::move(key), Entry{std::move(pending), 1, serial});
      return Inbound::kRelay;
    }
    if (type == MessageType::WampSessionOpen) {
      Pending pending{type, Cmf::ReadSource(data, size), Cmf::ReadDestination(data, size),
                      Cmf::ReadWampOpenSessionId(data, size)};
      std::string key = Key(pending.capability, pending.requester, pending.id);
      Ostrel::MutexLock guard(sessionsMutex_);
      if (sessions_.count(key) == 0 && sessions_.size() >= limits_.maxOpenSessions) {
        return Inbound::kTableFull;
      }
      sessions_[std::move(key)] = std::move(pending);
      return Inbound::kRelay;
    }
    if (type == MessageType::WampSessionClose) {
      const std::string key = Key(Cmf::ReadDestination(data, size), Cmf::ReadSource(data, size),
                                  Cmf::ReadWampCloseSessionId(data, size));
      Ostrel::MutexLock guard(sessionsMutex_);
      sessions_.erase(key);
    }
  } catch (const char*) {
    // Relayed unrecorded: nothing the servicer sends can answer it.
  }
  return Inbound::kRelay;
}

std::optional<ServicerFramePolicy::Refusal> ServicerFramePolicy::CheckFromServicer(
    const uint8_t* data, size_t size, Clock::time_point now) {
  try {
    const Cmf::MessageType type = Cmf::ReadType(data, size);
    if (Cmf::IsAnswer(type)) {
      const std::string key = Key(Cmf::ReadSource(data, size), Cmf::ReadDestination(data, size),
                                  Cmf::ReadResponseRequestId(data, size));
      Ostrel::MutexLock guard(requestsMutex_);
      auto found = requests_.find(key);
      if (found == requests_.end() || found->second.pending.type != RequestTypeOf(type)) {
        return Refusal::kAnswer;
      }
      if (--found->second.count == 0) requests_.erase(found);
      lastAnswer_ = now;
      return std::nullopt;
    }
    if (type == MessageType::WampMessage || type == MessageType::WampSessionClose) {
      const bool close = type == MessageType::WampSessionClose;
      const uint64_t id =
          close ? Cmf::ReadWampCloseSessionId(data, size) : Cmf::ReadWampSessionId(data, size);
      const std::string key =
          Key(Cmf::ReadSource(data, size), Cmf::ReadDestination(data, size), id);
      Ostrel::MutexLock guard(sessionsMutex_);
      auto found = sessions_.find(key);
      if (found == sessions_.end()) return Refusal::kSession;
      if (close) sessions_.erase(found);
      return std::nullopt;
    }
    if (type == MessageType::AuthPathRegister || type == MessageType::AuthPathUnregister) {
      if (Cmf::ReadDestination(data, size) != kResourceAccessTokenEndpoint ||
          !Holds(Cmf::ReadSource(data, size)) || !Holds(Cmf::ReadAuthPathCapability(data, size))) {
        return Refusal::kAuthPath;
      }
      (void)Cmf::ReadAuthPathAddress(data, size);  // whole, or refused as malformed
      return std::nullopt;
    }
    return Refusal::kType;
  } catch (const char*) {
    return Refusal::kMalformed;
  }
}

// ---- Liveness -----------------------------------------------------------------

bool ServicerFramePolicy::Stalled(Clock::time_point now, Clock::duration bound) {
  Ostrel::MutexLock guard(requestsMutex_);
  // Places of answered requests are dropped here, oldest first.
  while (!order_.empty()) {
    auto found = requests_.find(order_.front().key);
    if (found != requests_.end() && found->second.serial == order_.front().serial) break;
    order_.pop_front();
  }
  if (order_.empty() || now - order_.front().since < bound) return false;
  return !lastAnswer_ || now - *lastAnswer_ >= bound;
}

size_t ServicerFramePolicy::OutstandingCount() const {
  Ostrel::MutexLock guard(requestsMutex_);
  return requests_.size();
}

std::vector<ServicerFramePolicy::Pending> ServicerFramePolicy::TakeOutstanding() {
  Ostrel::MutexLock guard(requestsMutex_);
  std::vector<Pending> pending;
  pending.reserve(requests_.size());
  // Oldest first, as their requesters have waited longest.
  for (const Placed& placed : order_) {
    auto found = requests_.find(placed.key);
    if (found == requests_.end() || found->second.serial != placed.serial) continue;
    for (size_t i = 0; i < found->second.count; ++i) pending.push_back(found->second.pending);
  }
  requests_.clear();
  order_.clear();
  return pending;
}

std::vector<ServicerFramePolicy::Pending> ServicerFramePolicy::TakeSessions() {
  Ostrel::MutexLock guard(sessionsMutex_);
  std::vector<Pending> open;
  open.reserve(sessions_.size());
  for (auto& entry : sessions_) open.push_back(std::move(entry.second));
  sessions_.clear();
  return open;
}

// ---- Refusal lines --------------------------------------------------------------

RefusalLog::RefusalLog(std::string identity, std::string account)
    : identity_(std::move(identity)), account_(std::move(account)) {}

void RefusalLog::Note(Refusal refusal, const std::string& detail, Clock::time_point now) {
  Ostrel::MutexLock guard(mutex_);
  Kind& kind = kinds_[static_cast<size_t>(refusal)];
  ++kind.total;
  kind.latest = detail;
  if (kind.lines.Count(now)) WriteLine(refusal, kind, now);
}

void RefusalLog::Flush(Clock::time_point now) {
  Ostrel::MutexLock guard(mutex_);
  for (size_t i = 0; i < static_cast<size_t>(Refusal::kCount); ++i) {
    Kind& kind = kinds_[i];
    const std::optional<Clock::time_point> due = kind.lines.Due();
    if (due && now >= *due) WriteLine(static_cast<Refusal>(i), kind, now);
  }
}

uint64_t RefusalLog::Total(Refusal refusal) const {
  Ostrel::MutexLock guard(mutex_);
  return kinds_[static_cast<size_t>(refusal)].total;
}

void RefusalLog::WriteLine(Refusal refusal, Kind& kind, Clock::time_point now) {
  OSTREL_LOG(ERROR) << "Servicer " << identity_ << " (account "
                    << (account_.empty() ? std::string("unknown") : Printable(account_))
                    << "): " << kind.lines.Written(now) << " frame(s) refused since the last line: "
                    << ServicerFramePolicy::RefusalText(refusal) << "; latest: " << kind.latest;
}

}  // namespace Corvane::Ostrel
