// What the agent and manager suites share: a real ZeroMQ context with the
// reference dispatcher, a settings store of its own, servicer connections
// over socketpairs, a stand-in registration endpoint for the cases the
// reference dispatcher cannot produce (a held or odd reply), and a sink in
// place of the activity monitor that shows each note.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include <ostrel/CmfMessages.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/EndpointNames.h>
#include <ostrel/SocketCommunicator.h>
#include "host/dispatcher/ReferenceDispatcher.h"
#include "tests/outofproc/PeerSocket.h"
#include "tests/support/TempDir.h"

namespace ostrel_test {

namespace Cmf = Corvane::Ostrel::Cmf;
// What the fixtures wait for something that must happen: wide, as it only
// keeps a broken test from hanging (sanitizer builds on a loaded two-core
// machine take seconds per step).
constexpr auto kWait = std::chrono::seconds(60);

// A frame of any type with a payload of its own.
inline Bytes Frame(uint8_t type, const std::string& destination, const std::string& source,
                   const std::string& payload) {
  Bytes bytes(Cmf::FrameLength(source, destination, payload.size()));
  Cmf::WriteFrameHeader(bytes.data(), bytes.size(), source, destination,
                        static_cast<uint32_t>(payload.size()), type);
  std::copy(payload.begin(), payload.end(), bytes.end() - payload.size());
  return bytes;
}

// Counts the calls of a disconnect callback.
class Signal {
 public:
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard<std::mutex> guard(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return count_ > 0; });
  }
  int Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Stands in for the dispatcher's registration endpoint in a context of its
// own: answers every EndpointRegistration (after binding the PUSH socket at
// its socket address, as the dispatcher does), with `reply` when set, else a
// RegistrationReply. HoldFirst() keeps the first reply back until Release().
class FakeRegistrar {
 public:
  explicit FakeRegistrar(std::shared_ptr<zmq::context_t> context) : context_(std::move(context)) {
    socket_ = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::rep);
    socket_->set(zmq::sockopt::linger, 0);
    socket_->bind(Corvane::Ostrel::InprocAddress(Corvane::Ostrel::kDispatcherRegisterEndpoint));
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeRegistrar() {
    stop_ = true;
    Release();
    thread_.join();
  }

  void HoldFirst() { held_ = true; }
  void NeverAnswer() { never_ = true; }
  void Release() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void SetReply(Bytes reply) {
    std::lock_guard<std::mutex> guard(mutex_);
    reply_ = std::move(reply);
  }
  // Waits until `count` registrations have arrived.
  bool WaitRequests(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return requests_.size() >= count; });
  }
  std::vector<Bytes> Requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      zmq::pollitem_t item{socket_->handle(), 0, ZMQ_POLLIN, 0};
      zmq::poll(&item, 1, std::chrono::milliseconds(20));
      if (!(item.revents & ZMQ_POLLIN)) continue;
      zmq::message_t request;
      (void)socket_->recv(request, zmq::recv_flags::none);
      Bytes bytes = ToBytes(request);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool first = requests_.empty();
        requests_.push_back(bytes);
        changed_.notify_all();
        if (never_) return;
        if (first && held_) changed_.wait(lock, [&] { return released_ || stop_.load(); });
      }
      const bool reg = Cmf::ReadRegistrationRegister(bytes.data(), bytes.size());
      const std::string address = Cmf::ReadRegistrationSocketAddress(bytes.data(), bytes.size());
      if (reg && pushes_.count(address) == 0) {
        auto push = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::push);
        push->set(zmq::sockopt::linger, 0);
        push->bind(Corvane::Ostrel::InprocAddress(address));
        pushes_[address] = std::move(push);
      }
      std::optional<Bytes> reply;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        reply = reply_;
      }
      zmq::message_t answer = reply ? zmq::message_t(reply->data(), reply->size())
                                    : Cmf::MakeRegistrationReply(
                                          "dispatcher", Cmf::ReadSource(bytes.data(), bytes.size()),
                                          reg ? Cmf::kRegistrationStatusRegistered
                                              : Cmf::kRegistrationStatusUnregistered);
      (void)socket_->send(answer, zmq::send_flags::none);
    }
  }

  std::shared_ptr<zmq::context_t> context_;
  std::unique_ptr<zmq::socket_t> socket_;
  std::map<std::string, std::unique_ptr<zmq::socket_t>> pushes_;  // Run's thread only
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> never_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::optional<Bytes> reply_;
  std::vector<Bytes> requests_;
};

// A fresh store and context per test; the reference dispatcher unless a test
// needs the stand-in registrar.
class OutOfProcTest : public testing::Test {
 protected:
  void SetUp() override {
    Corvane::Ostrel::Common::DevKeyReader::SetDatabasePath(dir_.File("registry.db"));
    context_ = std::make_shared<zmq::context_t>();
  }
  void TearDown() override {
    if (dispatcher_) dispatcher_->Stop();
    dispatcher_.reset();
    activitySink_.reset();
    context_->shutdown();
    context_->close();
    Corvane::Ostrel::Common::DevKeyReader::SetDatabasePath("");
  }

  void StartDispatcher() {
    dispatcher_ = std::make_unique<Corvane::Ostrel::Host::ReferenceDispatcher>(context_);
  }
  // Binds a PULL socket where the activity monitor would be.
  void BindActivitySink() {
    activitySink_ = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::pull);
    activitySink_->set(zmq::sockopt::linger, 0);
    activitySink_->bind(Corvane::Ostrel::InprocAddress(Corvane::Ostrel::kActivityMonitorEndpoint));
  }
  // The next note, or nothing within `timeout`.
  std::optional<Bytes> NextNote(std::chrono::milliseconds timeout = kWait) {
    activitySink_->set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
    zmq::message_t note;
    if (!activitySink_->recv(note, zmq::recv_flags::none)) return std::nullopt;
    return ToBytes(note);
  }

  // One connection: the communicator's end for the agent, the peer for the
  // test's servicer.
  std::unique_ptr<Corvane::Ostrel::Common::IOutOfProcCommunicator> NewConnection(
      std::optional<PeerSocket>* peer,
      const Corvane::Ostrel::Common::SocketCommunicatorSettings& settings = {}) {
    auto [mine, theirs] = StreamPair();
    peer->emplace(std::move(theirs));
    return Corvane::Ostrel::Common::MakeSocketCommunicator(std::move(mine), settings);
  }

  TempDir dir_;
  std::shared_ptr<zmq::context_t> context_;
  std::unique_ptr<Corvane::Ostrel::Host::ReferenceDispatcher> dispatcher_;
  std::unique_ptr<zmq::socket_t> activitySink_;
};

}  // namespace ostrel_test
