// What the agent suites share: an agent connected to a test servicer over a
// socketpair, serving an account whose granted names the test chooses, and
// the round trips that tell a test when the agent has handled what the
// servicer sent before.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/CmfMessages.h>
#include <ostrel/DevKeyReader.h>
#include "host/dispatcher/DispatcherClient.h"
#include "pluginmanager/OutOfProc/CapabilityServicerAgent.h"
#include "tests/outofproc/OutOfProcFixture.h"

namespace ostrel_test {

constexpr char kAgentSource[] = "OutOfProc\\CapabilityServicerAgent";
// The account the test servicers run under, and what it is granted unless a
// test grants otherwise.
constexpr char kServicerAccount[] = "svc-test";

inline Bytes Registration(const std::string& name, bool reg,
                          const std::string& destination = "svc-dest", uint8_t flag = 0) {
  return ToBytes(Cmf::MakeEndpointRegistration(name, destination, reg, "{SERVICER-OWN}", flag));
}

class AgentFixture : public OutOfProcTest {
 protected:
  using Agent = Corvane::Ostrel::CapabilityServicerAgent;
  using Client = Corvane::Ostrel::Host::DispatcherClient;

  void SetUp() override {
    OutOfProcTest::SetUp();
    ASSERT_EQ(Corvane::Ostrel::Common::DevKeyReader::GrantServicerNames(
                  L"svc-test", {"loopback/*", "other/*", "oop/*", "svc/*", "twice", "many",
                                "bad/stream", "slow/cap"}),
              Corvane::Ostrel::Common::DevKeyReader::kStatusDone);
  }

  // An agent connected to a new servicer of `account`; the servicer has read
  // the agent's version message.
  std::unique_ptr<Agent> Connect(
      std::optional<PeerSocket>* peer, Signal* disconnected,
      const Corvane::Ostrel::Common::SocketCommunicatorSettings& settings = {},
      const Corvane::Ostrel::ServicerAgentLimits& limits = {},
      Corvane::Ostrel::AdmittedPeer admitted = TestPeer()) {
    auto agent = std::make_unique<Agent>();
    agent->SetAdmittedPeer(std::move(admitted));
    agent->SetLimits(limits);
    agent->Initialize(context_, NewConnection(peer, settings), disconnected->Callback());
    auto version = (*peer)->ReadFrame();
    EXPECT_TRUE(version.has_value());
    if (version) {
      EXPECT_EQ(*version, ToBytes(Cmf::MakeCmfVersion()));
    }
    return agent;
  }

  static Corvane::Ostrel::AdmittedPeer TestPeer() {
    Corvane::Ostrel::AdmittedPeer admitted;
    admitted.account = kServicerAccount;
    return admitted;
  }

  // Sends a registration frame through the servicer and returns the reply.
  Bytes Exchange(PeerSocket& peer, const Bytes& registration) {
    EXPECT_TRUE(peer.WriteFrame(registration));
    auto reply = peer.ReadFrame();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(Bytes{});
  }
  Bytes Register(PeerSocket& peer, const std::string& name, bool reg = true) {
    return Exchange(peer, Registration(name, reg));
  }
  static uint32_t Status(const Bytes& reply) {
    return Cmf::ReadRegistrationStatus(reply.data(), reply.size());
  }

  // Once the reply is back, the agent has handled everything the servicer
  // sent before (one thread handles the servicer's frames in order).
  void Sync(PeerSocket& peer) {
    const Bytes reply = Register(peer, "sync/never-held", false);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(Status(reply), Cmf::kRegistrationStatusUnregistered);
  }

  bool Registered(const std::string& name) {
    for (const auto& r : dispatcher_->Registrations()) {
      if (r.name == name) return true;
    }
    return false;
  }

  // `client` opens WAMP session `id` with `capability`; the servicer has
  // read the opening.
  void OpenSession(PeerSocket& peer, Client& client, const std::string& capability, uint64_t id) {
    zmq::message_t open = Cmf::MakeWampSessionOpen(client.Name(), capability, id, 0, 0);
    client.SendFrame(open);
    auto got = peer.ReadFrame();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ((*got)[0], Cmf::TypeByte(Cmf::MessageType::WampSessionOpen));
  }

  // A WAMP message of an open session from the servicer: once the client
  // has it as its next frame, nothing the servicer sent before reached the
  // client as a frame.
  void Marker(PeerSocket& peer, Client& client, const std::string& capability, uint64_t id,
              const std::string& text) {
    const Bytes marker = ToBytes(Cmf::MakeWampMessage(capability, client.Name(), id, text));
    ASSERT_TRUE(peer.WriteFrame(marker));
    zmq::message_t got;
    ASSERT_EQ(client.ReceiveFrame(Client::Clock::now() + kWait, &got),
              Corvane::Ostrel::Host::WaitOutcome::kReceived);
    EXPECT_EQ(ToBytes(got), marker);
  }
};

}  // namespace ostrel_test
