// The reference dispatcher and its client, against raw sockets of the same
// context: the registration contract, who may take or remove a name, the
// sockets of agents released when they go, routing, the answers for unknown
// and unreachable names, token revocation, matching by request id, stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <ostrel/DevKeyReader.h>
#include <ostrel/ErrorResponse.h>
#include <ostrel/RatManager.h>
#include "host/dispatcher/DispatcherClient.h"
#include "host/dispatcher/ReferenceDispatcher.h"
#include "host/service/ReferenceDispatcherLink.h"
#include "tests/endpoint/EndpointFixtures.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace endpoint_test {
namespace {

using Corvane::Ostrel::ErrorResponse;
using Corvane::Ostrel::Host::ClientResponse;
using Corvane::Ostrel::Host::DispatcherClient;
using Corvane::Ostrel::Host::ReferenceDispatcher;
using Corvane::Ostrel::Host::WaitOutcome;

class DispatcherTest : public ::testing::Test {
 protected:
  // One registration exchange on a REQ socket of the test; the reply's
  // status, or nullopt when none came within the bound.
  std::optional<uint32_t> Exchange(zmq::message_t request) {
    zmq::socket_t socket(*context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(kBound / 1ms));
    socket.connect(InprocAddress("dispatcher-register"));
    (void)socket.send(request, zmq::send_flags::none);
    zmq::message_t reply;
    if (!socket.recv(reply)) return std::nullopt;
    EXPECT_EQ(Cmf::ReadType(reply), Cmf::MessageType::RegistrationReply);
    return Cmf::ReadRegistrationStatus(reply);
  }
  std::optional<uint32_t> Register(const std::string& name, const std::string& address,
                                   bool doRegister = true, uint8_t flag = 1) {
    return Exchange(Cmf::MakeEndpointRegistration(name, "dispatcher", doRegister, address, flag));
  }
  // Sends a request for `name` and checks that `listener` receives it.
  static void ExpectReaches(DispatcherClient& client, zmq::socket_t& listener,
                            const std::string& name, uint32_t id, const std::string& uri) {
    client.SendRequest(id, name, 1, uri, "", "");
    zmq::message_t request;
    ASSERT_TRUE(listener.recv(request)) << name;
    EXPECT_EQ(Cmf::ReadRequestId(request), id);
    EXPECT_EQ(Cmf::ReadRequestUri(request), uri);
  }
  // The address a name is registered under now; empty when it is not.
  static std::string Holder(const ReferenceDispatcher& dispatcher, const std::string& name) {
    for (const auto& registration : dispatcher.Registrations()) {
      if (registration.name == name) return registration.socketAddress;
    }
    return std::string();
  }

  // A PULL socket standing for an endpoint's listener at `address`.
  zmq::socket_t Listener(const std::string& address) {
    zmq::socket_t socket(*context, zmq::socket_type::pull);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(kBound / 1ms));
    socket.connect(InprocAddress(address));
    return socket;
  }
  // A PUSH socket to "inproc://dispatcher", as endpoints and agents have.
  zmq::socket_t Front() {
    zmq::socket_t socket(*context, zmq::socket_type::push);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(InprocAddress("dispatcher"));
    return socket;
  }

  ostrel_test::LogCapture log;
  std::shared_ptr<zmq::context_t> context = std::make_shared<zmq::context_t>();
};

TEST_F(DispatcherTest, RegistrationBindsTheAddressBeforeItIsConfirmed) {
  ReferenceDispatcher dispatcher(context);
  std::vector<std::pair<std::string, bool>> observed;
  dispatcher.SetRegistrationObserver([&](const auto& registration, bool registered) {
    observed.emplace_back(registration.name, registered);
  });

  EXPECT_EQ(Register("reg/a", "{ADDR-1}"), 3u);
  // The address is bound already: nobody else can bind it.
  zmq::socket_t rival(*context, zmq::socket_type::push);
  rival.set(zmq::sockopt::linger, 0);
  try {
    rival.bind(InprocAddress("{ADDR-1}"));
    ADD_FAILURE() << "the address was not bound";
  } catch (const zmq::error_t& error) {
    EXPECT_EQ(error.num(), EADDRINUSE);
  }

  // Several names share one address; an unregistration forgets one name.
  EXPECT_EQ(Register("reg/b", "{ADDR-1}"), 3u);
  EXPECT_EQ(Register("reg/c", "{ADDR-2}"), 3u);
  EXPECT_EQ(Register("reg/a", "{ADDR-1}", false), 4u);
  const auto registrations = dispatcher.Registrations();
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[0].name, "reg/b");
  EXPECT_EQ(registrations[0].socketAddress, "{ADDR-1}");
  EXPECT_EQ(registrations[0].capabilityFlag, 1);
  EXPECT_EQ(registrations[1].name, "reg/c");
  EXPECT_EQ(registrations[1].socketAddress, "{ADDR-2}");

  // Requests for both remaining names reach the listener of their address.
  zmq::socket_t listener = Listener("{ADDR-1}");
  DispatcherClient client(context, "reg-client");
  client.SendRequest(1, "reg/b", 1, "/one", "", "");
  zmq::message_t request;
  ASSERT_TRUE(listener.recv(request));
  EXPECT_EQ(Cmf::ReadDestination(request), "reg/b");
  EXPECT_EQ(Cmf::ReadSource(request), "reg-client");
  EXPECT_EQ(Cmf::ReadRequestUri(request), "/one");

  // A malformed registration gets status 0 and changes nothing.
  EXPECT_EQ(Exchange(Cmf::MakeHttpResponse("x", "dispatcher", 1, 200, "", "")), 0u);
  EXPECT_EQ(Register("reg/d", ""), 0u);
  EXPECT_EQ(dispatcher.Registrations().size(), 2u);

  dispatcher.Stop();  // the observer ran on the dispatcher's thread; it has ended
  const std::vector<std::pair<std::string, bool>> expected = {
      {"reg/a", true}, {"reg/b", true}, {"reg/c", true}, {"reg/a", false}};
  EXPECT_EQ(observed, expected);
}

// The name space as one table, against registrations on real REQ sockets:
// what a registrant may take beside what others hold, what is reserved for
// everyone, which texts are names at all, and that a refused registration
// changes nothing. Agents ({EVIL}, {AGENT}) register their identity with
// capability flag 0 first, as every agent does.
TEST_F(DispatcherTest, TheNameSpaceHasOwners) {
  constexpr char kSource[] = "ReferenceDispatcher";
  ReferenceDispatcher::Policy policy;
  policy.reservedNames = {"host-own/req"};
  policy.reportInterval = 0ms;  // every refusal writes its line
  ReferenceDispatcher dispatcher(context, ReferenceDispatcher::kDeliveryTimeout,
                                 {"host-own/req/async", [](zmq::message_t&) {}, [] {}}, policy);
  ASSERT_EQ(Register("ip/cap", "{INPROC}"), 3u);
  ASSERT_EQ(Register("reload/cap", "{OLD}"), 3u);
  ASSERT_EQ(Register("{AGENT}", "{AGENT}", true, 0), 3u);
  ASSERT_EQ(Register("ag/cap", "{AGENT}"), 3u);
  ASSERT_EQ(Register("{EVIL}", "{EVIL}", true, 0), 3u);
  // A requester the dispatcher has seen.
  DispatcherClient requester(context, "seen-requester");
  ClientResponse response;
  ASSERT_EQ(requester.Request(1, "no/such", 1, "/x", "", "", kBound, &response),
            WaitOutcome::kReceived);

  // A registration frame whose bytes a caller may not build.
  const auto withRegisterByte = [](uint8_t value) {
    zmq::message_t frame = Cmf::MakeEndpointRegistration("raw/a", "dispatcher", true, "{EVIL}", 1);
    static_cast<uint8_t*>(frame.data())[Cmf::PayloadOffset(frame)] = value;
    return frame;
  };
  const auto withTrailingByte = [] {
    const zmq::message_t whole =
        Cmf::MakeEndpointRegistration("raw/b", "dispatcher", true, "{EVIL}", 1);
    zmq::message_t longer(whole.size() + 1);
    std::memcpy(longer.data(), whole.data(), whole.size());
    static_cast<uint8_t*>(longer.data())[whole.size()] = 0;
    return longer;
  };

  struct Case {
    const char* what;
    std::string name;
    const char* address;
    uint32_t status;
    const char* holder;  // of `name` afterwards; empty: nobody
    std::string line;    // the WARNING; empty: none of the dispatcher's
    std::function<zmq::message_t()> frame = nullptr;  // instead of Register(name, address)
    uint8_t flag = 1;
  };
  const std::string refused = "Refused registration from {EVIL} (1 since the last line): ";
  const std::string longName(257, 'n');
  const Case cases[] = {
      {"inside another's", "ip/cap/x", "{EVIL}", 4, "",
       refused + "ip/cap/x under {EVIL}: ip/cap is registered under {INPROC}"},
      {"above another's", "ag", "{EVIL}", 4, "",
       refused + "ag under {EVIL}: ag/cap is registered under {AGENT}"},
      {"equal to another's", "ip/cap", "{EVIL}", 4, "{INPROC}",
       refused + "ip/cap under {EVIL}: ip/cap is registered under {INPROC}"},
      {"an agent's, for an in-process endpoint", "ag/cap", "{INPROC}", 4, "{AGENT}",
       "Refused registration from {INPROC} (1 since the last line): ag/cap under {INPROC}: "
       "ag/cap is registered under {AGENT}"},
      {"an in-process endpoint inside an agent's", "ag/cap/sub", "{INPROC}", 4, "",
       "Refused registration from {INPROC} (1 since the last line): ag/cap/sub under {INPROC}: "
       "ag/cap is registered under {AGENT}"},
      {"beside another's", "ip/capx", "{EVIL}", 3, "{EVIL}", ""},
      {"beside another's, shorter", "ip/ca", "{EVIL}", 3, "{EVIL}", ""},
      {"nesting with its own names", "ip/capx/deeper", "{EVIL}", 3, "{EVIL}", ""},
      {"a deep name of its own", "own/x/y", "{EVIL}", 3, "{EVIL}", ""},
      {"above its own name", "own/x", "{EVIL}", 3, "{EVIL}", ""},
      {"a dot-dot segment", "own/x/../y", "{EVIL}", 4, "",
       refused + "own/x/../y under {EVIL}: the name has a \".\" or \"..\" segment"},
      {"in-process take-back", "reload/cap", "{NEW}", 3, "{NEW}",
       "The registration of reload/cap under {NEW} replaces the one under {OLD}"},
      {"in-process names nest", "ip/cap/sub", "{NEW}", 3, "{NEW}", ""},
      {"reserved: dispatcher", "dispatcher", "{EVIL}", 4, "",
       refused + "dispatcher under {EVIL}: the name is reserved (dispatcher)"},
      {"reserved: below cs_agent", "cs_agent/x", "{EVIL}", 4, "",
       refused + "cs_agent/x under {EVIL}: the name is reserved (cs_agent)"},
      {"reserved: resourceaccesstoken", "resourceaccesstoken", "{NEW}", 4, "",
       "Refused registration from {NEW} (1 since the last line): resourceaccesstoken under "
       "{NEW}: the name is reserved (resourceaccesstoken)"},
      {"reserved: activityMonitor", "activityMonitor", "{EVIL}", 4, "",
       refused + "activityMonitor under {EVIL}: the name is reserved (activityMonitor)"},
      {"reserved: the frame sink", "host-own/req/async", "{EVIL}", 4, "",
       refused + "host-own/req/async under {EVIL}: the name is reserved (host-own/req/async)"},
      {"reserved: below the owner's prefix", "host-own/req/7", "{EVIL}", 4, "",
       refused + "host-own/req/7 under {EVIL}: the name is reserved (host-own/req)"},
      {"reserved: above the owner's prefix", "host-own", "{EVIL}", 4, "",
       refused + "host-own under {EVIL}: the name is reserved (host-own/req)"},
      {"a requester's name", "seen-requester", "{EVIL}", 4, "",
       refused + "seen-requester under {EVIL}: the name is a requester's (seen-requester)"},
      {"another address's GUID", "{AGENT}", "{EVIL}", 4, "{AGENT}",
       refused + "{AGENT} under {EVIL}: the name is the socket address {AGENT}"},
      {"an in-process address", "{INPROC}", "{NEW}", 4, "",
       "Refused registration from {NEW} (1 since the last line): {INPROC} under {NEW}: the name "
       "is the socket address {INPROC}"},
      {"its own identity with flag 1", "{EVIL}", "{EVIL}", 4, "{EVIL}",
       refused + "{EVIL} under {EVIL}: an address's own text is registered with capability "
                 "flag 0 only"},
      {"empty", "", "{EVIL}", 4, "", refused + " under {EVIL}: the name is empty"},
      {"leading slash", "/lead", "{EVIL}", 4, "",
       refused + "/lead under {EVIL}: the name has an empty segment"},
      {"trailing slash", "trail/", "{EVIL}", 4, "",
       refused + "trail/ under {EVIL}: the name has an empty segment"},
      {"empty segment", "a//b", "{EVIL}", 4, "",
       refused + "a//b under {EVIL}: the name has an empty segment"},
      {"dot segment", "a/./b", "{EVIL}", 4, "",
       refused + "a/./b under {EVIL}: the name has a \".\" or \"..\" segment"},
      {"a space", "a b", "{EVIL}", 4, "",
       refused + "a b under {EVIL}: the name has a byte outside printable ASCII or a space"},
      {"a control byte", "tab\t", "{EVIL}", 4, "",
       refused + "tab\\x09 under {EVIL}: the name has a byte outside printable ASCII or a space"},
      {"too long", longName, "{EVIL}", 4, "",
       refused + std::string(256, 'n') + "... under {EVIL}: the name is longer than 256 bytes"},
      {"an address with a space", "addr/x", "{EV IL}", 4, "",
       "Refused registration from {EV IL} (1 since the last line): addr/x under {EV IL}: the "
       "socket address has a byte outside printable ASCII or a space"},
      {"flag byte 2", "fresh/name", "{EVIL}", 4, "",
       refused + "fresh/name under {EVIL}: the capability flag is 2", nullptr, 2},
      {"register byte 2", "raw/a", "{EVIL}", 4, "",
       refused + "raw/a under {EVIL}: the register byte is 2", [&] { return withRegisterByte(2); }},
      {"a byte past the flag", "raw/b", "{EVIL}", 4, "",
       refused + "raw/b under {EVIL}: the frame's length is not that of its fields",
       withTrailingByte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    const auto status = c.frame ? Exchange(c.frame()) : Register(c.name, c.address, true, c.flag);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Holder(dispatcher, c.name), c.holder);
    const auto lines = log.Texts(kSource, google::GLOG_WARNING);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
    // What others hold stays theirs.
    EXPECT_EQ(Holder(dispatcher, "ip/cap"), "{INPROC}");
    EXPECT_EQ(Holder(dispatcher, "ag/cap"), "{AGENT}");
  }
  // Nobody but the holder removes a name.
  log.Clear();
  EXPECT_EQ(Register("ag/cap", "{EVIL}", false), 4u);
  EXPECT_EQ(Holder(dispatcher, "ag/cap"), "{AGENT}");
  EXPECT_EQ(log.Texts(kSource, google::GLOG_WARNING),
            std::vector<std::string>{"Refused unregistration from {EVIL} (1 since the last "
                                     "line): ag/cap from {EVIL}: it is registered under {AGENT}"});
  // Refused registrations bound nothing: the sockets are those of {INPROC},
  // {OLD}, {AGENT}, {EVIL} and {NEW}.
  EXPECT_EQ(dispatcher.OutletCount(), 5u);
  // The holders' listeners still get their names' requests.
  zmq::socket_t inproc = Listener("{INPROC}");
  zmq::socket_t agent = Listener("{AGENT}");
  DispatcherClient client(context, "own-client", &dispatcher);
  ExpectReaches(client, inproc, "ip/cap", 2, "/still");
  ExpectReaches(client, agent, "ag/cap", 3, "/still");
}

// The host's link reserves the prefix of its requester names (its
// asynchronous calls, the WAMP bridge, any name under it): no servicer
// takes the answers meant for the gateway.
TEST_F(DispatcherTest, TheHostsLinkReservesItsRequesterNames) {
  Corvane::Ostrel::Host::ReferenceDispatcherLink link(context, "ostrel-host/gateway");
  ASSERT_EQ(Register("{EVIL}", "{EVIL}", true, 0), 3u);
  for (const char* name : {"ostrel-host/gateway/async", "ostrel-host/gateway/0",
                           "ostrel-host/gateway/wamp", "ostrel-host/gateway", "ostrel-host"}) {
    EXPECT_EQ(Register(name, "{EVIL}"), 4u) << name;
  }
  EXPECT_EQ(Register("ostrel-hostile/x", "{EVIL}"), 3u);
}

// An authentication path is set or removed only from a name of the address
// that holds the capability, and points only at a name of that address.
TEST_F(DispatcherTest, OnlyTheHolderSetsItsCapabilitysAuthenticationPath) {
  constexpr char kSource[] = "ReferenceDispatcher";
  ReferenceDispatcher::Policy policy;
  policy.reportInterval = 0ms;
  ReferenceDispatcher dispatcher(context, ReferenceDispatcher::kDeliveryTimeout, {}, policy);
  ASSERT_EQ(Register("v/secure", "{VICTIM}"), 3u);
  ASSERT_EQ(Register("v/auth", "{VICTIM}"), 3u);
  ASSERT_EQ(Register("v/spare", "{VICTIM}"), 3u);
  ASSERT_EQ(Register("{EVIL}", "{EVIL}", true, 0), 3u);
  ASSERT_EQ(Register("e/cap", "{EVIL}"), 3u);
  ASSERT_EQ(Register("e/auth", "{EVIL}"), 3u);
  zmq::socket_t front = Front();
  const auto send = [&](const std::string& source, const std::string& capability,
                        const std::string& address, bool doRegister) {
    zmq::message_t frame =
        Cmf::MakeAuthPath(source, "resourceaccesstoken", capability, address, doRegister);
    (void)front.send(frame, zmq::send_flags::none);
  };
  const uint64_t seen = dispatcher.StateVersion();
  send("v/secure", "v/secure", "v/auth", true);
  ASSERT_TRUE(dispatcher.WaitForStateChange(seen, kBound));
  ASSERT_EQ(dispatcher.AuthenticationAddress("v/secure"), "v/auth");

  struct Case {
    const char* what;
    const char* source;
    const char* capability;
    const char* address;
    bool doRegister;
    const char* endpoint;  // whom the refusal is counted for
    std::string line;
  };
  const Case refused[] = {
      {"removing another's", "e/cap", "v/secure", "v/auth", false, "{EVIL}",
       "AuthPathUnregister for v/secure of {VICTIM} from e/cap of {EVIL}"},
      {"pointing another's at its own", "e/cap", "v/secure", "e/auth", true, "{EVIL}",
       "AuthPathRegister for v/secure of {VICTIM} from e/cap of {EVIL} to e/auth of {EVIL}"},
      {"pointing its own at another's", "e/cap", "e/cap", "v/auth", true, "{EVIL}",
       "AuthPathRegister for e/cap of {EVIL} from e/cap of {EVIL} to v/auth of {VICTIM}"},
      {"its own at a name nobody holds", "e/cap", "e/cap", "e/none", true, "{EVIL}",
       "AuthPathRegister for e/cap of {EVIL} from e/cap of {EVIL} to e/none of nobody"},
      {"from a name nobody holds", "nobody/x", "v/secure", "v/auth", false, "nobody/x",
       "AuthPathUnregister for v/secure of {VICTIM} from nobody/x of nobody"},
      {"for a name nobody holds", "e/cap", "no/cap", "e/auth", true, "{EVIL}",
       "AuthPathRegister for no/cap of nobody from e/cap of {EVIL} to e/auth of {EVIL}"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    send(c.source, c.capability, c.address, c.doRegister);
    EXPECT_TRUE(log.WaitFor(google::GLOG_WARNING, kSource,
                            std::string("Refused authentication path from ") + c.endpoint +
                                " (1 since the last line): " + c.line));
    EXPECT_EQ(dispatcher.AuthenticationAddress("v/secure"), "v/auth");
    EXPECT_EQ(dispatcher.AuthenticationAddress("e/cap"), std::nullopt);
    EXPECT_EQ(dispatcher.AuthenticationAddress("no/cap"), std::nullopt);
  }
  const auto counts = dispatcher.RefusalCounts();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].endpoint, "nobody/x");
  EXPECT_EQ(counts[1].endpoint, "{EVIL}");
  EXPECT_EQ(counts[1].kind, Corvane::Ostrel::Host::RefusalKind::kAuthPath);
  EXPECT_EQ(counts[1].count, 5u);

  // An authentication address in use stays its holder's, also while
  // nobody holds the name.
  ASSERT_EQ(Register("v/auth", "{VICTIM}", false), 4u);
  EXPECT_EQ(Register("v/auth", "{EVIL}"), 4u);
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, kSource,
                           "Refused registration from {EVIL} (1 since the last line): v/auth "
                           "under {EVIL}: it is the authentication address of v/secure under "
                           "{VICTIM}"));

  // The holder moves its path to its other name and removes it; a name's
  // path goes with the name.
  uint64_t version = dispatcher.StateVersion();
  send("v/spare", "v/secure", "v/spare", true);
  ASSERT_TRUE(dispatcher.WaitForStateChange(version, kBound));
  EXPECT_EQ(dispatcher.AuthenticationAddress("v/secure"), "v/spare");
  version = dispatcher.StateVersion();
  send("e/cap", "e/cap", "e/auth", true);
  ASSERT_TRUE(dispatcher.WaitForStateChange(version, kBound));
  EXPECT_EQ(dispatcher.AuthenticationAddress("e/cap"), "e/auth");
  ASSERT_EQ(Register("e/cap", "{EVIL}", false), 4u);
  EXPECT_EQ(dispatcher.AuthenticationAddress("e/cap"), std::nullopt);
  version = dispatcher.StateVersion();
  send("v/secure", "v/secure", "", false);
  ASSERT_TRUE(dispatcher.WaitForStateChange(version, kBound));
  EXPECT_EQ(dispatcher.AuthenticationAddress("v/secure"), std::nullopt);
}

// An agent that unregisters its identity has ended, whatever it left
// registered: the dispatcher withdraws its names with their paths, answers
// what was held for it, frees its address and takes no more registrations
// under it. One address holds a bounded number of names.
TEST_F(DispatcherTest, AnAgentsEndWithdrawsItsNames) {
  ReferenceDispatcher::Policy policy;
  policy.maxNamesPerAddress = 4;
  policy.reportInterval = 0ms;
  ReferenceDispatcher dispatcher(context, 60s, {}, policy);
  ASSERT_EQ(Register("{GONE}", "{GONE}", true, 0), 3u);
  ASSERT_EQ(Register("g/a", "{GONE}"), 3u);
  ASSERT_EQ(Register("g/a/b", "{GONE}"), 3u);
  ASSERT_EQ(Register("ep/cap", "{ENDPOINT}"), 3u);
  zmq::socket_t front = Front();
  uint64_t version = dispatcher.StateVersion();
  zmq::message_t path = Cmf::MakeAuthPath("g/a", "resourceaccesstoken", "g/a", "g/a/b", true);
  (void)front.send(path, zmq::send_flags::none);
  ASSERT_TRUE(dispatcher.WaitForStateChange(version, kBound));
  ASSERT_EQ(dispatcher.AuthenticationAddress("g/a"), "g/a/b");

  // Past the bound: status 4, nothing bound or changed.
  ASSERT_EQ(Register("g/c", "{GONE}"), 3u);
  EXPECT_EQ(Register("g/d", "{GONE}"), 4u);
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "ReferenceDispatcher",
                           "Refused registration from {GONE} (1 since the last line): g/d under "
                           "{GONE}: {GONE} holds 4 names already"));
  EXPECT_EQ(Holder(dispatcher, "g/d"), "");
  // A name it holds may be registered again (its flag changes).
  EXPECT_EQ(Register("g/c", "{GONE}", true, 0), 3u);

  std::vector<std::pair<std::string, bool>> observed;
  dispatcher.SetRegistrationObserver([&](const auto& registration, bool registered) {
    observed.emplace_back(registration.name, registered);
  });
  // Nobody listens at the agent's address: the request is held (a later
  // 404 shows it), then answered when the agent ends.
  DispatcherClient client(context, "end-client", &dispatcher);
  client.SendRequest(1, "g/a", 1, "/held", "", "");
  ClientResponse response;
  ASSERT_EQ(client.Request(2, "no/such", 1, "/x", "", "", kBound, &response),
            WaitOutcome::kReceived);

  ASSERT_EQ(Register("{GONE}", "{GONE}", false, 1), 4u);
  for (const auto& registration : dispatcher.Registrations()) {
    EXPECT_NE(registration.socketAddress, "{GONE}") << registration.name;
  }
  EXPECT_EQ(dispatcher.AuthenticationAddress("g/a"), std::nullopt);
  EXPECT_EQ(dispatcher.OutletCount(), 1u);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"g/a", false}, {"g/a/b", false}, {"g/c", false}, {"{GONE}", false}};
  EXPECT_EQ(observed, expected);
  ASSERT_EQ(client.WaitResponse(1, DispatcherClient::Clock::now() + kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.status, 503);
  zmq::socket_t rebind(*context, zmq::socket_type::push);
  rebind.set(zmq::sockopt::linger, 0);
  EXPECT_NO_THROW(rebind.bind(InprocAddress("{GONE}")));
  rebind.close();

  // A registration relayed after the end binds nothing; its names are free
  // for the next agent.
  EXPECT_EQ(Register("g/late", "{GONE}"), 4u);
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "ReferenceDispatcher",
                           "Refused registration from {GONE} (1 since the last line): g/late "
                           "under {GONE}: {GONE} is the address of an agent that has ended"));
  EXPECT_EQ(dispatcher.OutletCount(), 1u);
  ASSERT_EQ(Register("{NEXT}", "{NEXT}", true, 0), 3u);
  EXPECT_EQ(Register("g/a", "{NEXT}"), 3u);
  // The names the ended agent still asks to remove are no longer there.
  EXPECT_EQ(Register("g/a/b", "{GONE}", false), 4u);
  EXPECT_EQ(Holder(dispatcher, "g/a"), "{NEXT}");
}

// A burst of undeliverable frames from one requester writes one WARNING
// with the count of the interval; what the interval left unwritten is
// written when the dispatcher ends. Kinds and endpoints are counted apart.
TEST_F(DispatcherTest, RefusalsAreCountedAndLoggedOncePerInterval) {
  constexpr char kSource[] = "ReferenceDispatcher";
  ReferenceDispatcher::Policy policy;
  policy.reportInterval = std::chrono::hours(1);  // only the first line comes before Stop()
  ReferenceDispatcher dispatcher(context, ReferenceDispatcher::kDeliveryTimeout, {}, policy);
  DispatcherClient client(context, "burst-client");
  constexpr uint32_t kBurst = 500;
  for (uint32_t id = 1; id <= kBurst; ++id) client.SendRequest(id, "no/such", 1, "/x", "", "");
  for (uint32_t id = 1; id <= kBurst; ++id) {
    ClientResponse response;
    ASSERT_EQ(client.WaitResponse(id, DispatcherClient::Clock::now() + kBound, &response),
              WaitOutcome::kReceived);
    ASSERT_EQ(response.status, 404);
  }
  // Two frames too short for their addresses, then one whose line shows
  // that both were handled (one socket's frames keep their order).
  zmq::socket_t front = Front();
  using namespace std::string_literals;
  for (const std::string& bytes : {"\x03"s, "\x03\x01\x00\x01\x00"s}) {
    zmq::message_t frame(bytes.data(), bytes.size());
    (void)front.send(frame, zmq::send_flags::none);
  }
  zmq::message_t marker = Cmf::MakeHttpResponse("marker/src", "no/requester", 1, 200, "", "");
  (void)front.send(marker, zmq::send_flags::none);
  const std::string first =
      "Undeliverable frame from burst-client (1 since the last line): no endpoint for no/such, "
      "type 2, answered 404";
  const std::string malformed =
      "Malformed frame from (unreadable) (1 since the last line): buffer too small";
  const std::string marked =
      "Undeliverable frame from marker/src (1 since the last line): no endpoint for "
      "no/requester, type 3, dropped";
  ASSERT_TRUE(log.WaitFor(google::GLOG_WARNING, kSource, marked));
  EXPECT_EQ(log.Texts(kSource, google::GLOG_WARNING),
            (std::vector<std::string>{first, malformed, marked}));

  const auto counts = dispatcher.RefusalCounts();
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0].endpoint, "(unreadable)");
  EXPECT_EQ(counts[0].kind, Corvane::Ostrel::Host::RefusalKind::kMalformed);
  EXPECT_EQ(counts[0].count, 2u);
  EXPECT_EQ(counts[1].endpoint, "burst-client");
  EXPECT_EQ(counts[1].kind, Corvane::Ostrel::Host::RefusalKind::kUndeliverable);
  EXPECT_EQ(counts[1].count, kBurst);

  // Written in the order of the counters: endpoint, then kind.
  dispatcher.Stop();
  EXPECT_EQ(log.Texts(kSource, google::GLOG_WARNING),
            (std::vector<std::string>{
                first, malformed, marked, malformed,
                "Undeliverable frame from burst-client (499 since the last line): no endpoint for "
                "no/such, type 2, answered 404"}));
}

// Counters are bounded: endpoints past the first 4096 share one.
TEST_F(DispatcherTest, RefusalCountersAreBounded) {
  ReferenceDispatcher::Policy policy;
  policy.reportInterval = 0ms;  // every refusal writes its line: the last one shows all arrived
  ReferenceDispatcher dispatcher(context, ReferenceDispatcher::kDeliveryTimeout, {}, policy);
  zmq::socket_t front = Front();
  constexpr int kCounters = 4096;
  constexpr int kFrames = kCounters + 3;
  for (int i = 0; i < kFrames; ++i) {
    zmq::message_t frame = Cmf::MakeHttpResponse(
        "src/" + std::to_string(i), i + 1 == kFrames ? "no/last" : "no/one", 1, 200, "", "");
    (void)front.send(frame, zmq::send_flags::none);
  }
  ASSERT_TRUE(log.WaitFor(google::GLOG_WARNING, "ReferenceDispatcher",
                          "Undeliverable frame from (others) (1 since the last line): no "
                          "endpoint for no/last, type 3, dropped"));
  const auto counts = dispatcher.RefusalCounts();
  ASSERT_EQ(counts.size(), static_cast<size_t>(kCounters) + 1);
  EXPECT_EQ(counts.front().endpoint, "(others)");
  EXPECT_EQ(counts.front().count, 3u);
  for (const auto& count : counts) {
    if (count.endpoint != "(others)") {
      EXPECT_EQ(count.count, 1u) << count.endpoint;
    }
  }
}

// The count a burst leaves unwritten follows once the interval has passed,
// with no further frame to prompt it (or at once, on a machine slow enough
// for the interval to pass between the two frames).
TEST_F(DispatcherTest, UnwrittenCountsFollowOnceTheIntervalHasPassed) {
  constexpr char kSource[] = "ReferenceDispatcher";
  ReferenceDispatcher::Policy policy;
  policy.reportInterval = 50ms;
  ReferenceDispatcher dispatcher(context, ReferenceDispatcher::kDeliveryTimeout, {}, policy);
  zmq::socket_t front = Front();
  std::vector<std::string> expected;
  for (const char* destination : {"no/one", "no/two"}) {
    zmq::message_t frame = Cmf::MakeHttpResponse("burst/src", destination, 1, 200, "", "");
    (void)front.send(frame, zmq::send_flags::none);
    expected.push_back(std::string("Undeliverable frame from burst/src (1 since the last line): ") +
                       "no endpoint for " + destination + ", type 3, dropped");
    ASSERT_TRUE(log.WaitFor(google::GLOG_WARNING, kSource, expected.back()));
  }
  EXPECT_EQ(log.Texts(kSource, google::GLOG_WARNING), expected);
}
// An agent (its own identity registered with capability flag 0) gives up
// its socket with its last name; frames held for it are answered. An
// in-process endpoint keeps its socket, so its connected listeners serve
// again when a name comes back.
TEST_F(DispatcherTest, AnAgentsSocketGoesWithItsLastNameAnEndpointsStays) {
  ReferenceDispatcher dispatcher(context, 60s);
  ASSERT_EQ(Register("{AGENT}", "{AGENT}", true, 0), 3u);
  ASSERT_EQ(Register("agent/cap", "{AGENT}"), 3u);
  ASSERT_EQ(Register("ep/cap", "{ENDPOINT}"), 3u);
  for (const auto& registration : dispatcher.Registrations()) {
    EXPECT_EQ(registration.servedByAgent, registration.socketAddress == "{AGENT}")
        << registration.name;
  }
  EXPECT_EQ(dispatcher.OutletCount(), 2u);

  // Nobody listens at the agent's address: the request is held (a later
  // 404 shows it), then answered when the agent goes, long before the
  // delivery time-out.
  DispatcherClient client(context, "release-client", &dispatcher);
  client.SendRequest(1, "agent/cap", 1, "/held", "", "");
  ClientResponse response;
  ASSERT_EQ(client.Request(2, "no/such", 1, "/x", "", "", kBound, &response),
            WaitOutcome::kReceived);
  ASSERT_EQ(Register("agent/cap", "{AGENT}", false), 4u);
  EXPECT_EQ(dispatcher.OutletCount(), 2u);  // its identity is still registered
  ASSERT_EQ(Register("{AGENT}", "{AGENT}", false, 1), 4u);
  EXPECT_EQ(dispatcher.OutletCount(), 1u);
  ASSERT_EQ(client.WaitResponse(1, DispatcherClient::Clock::now() + kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.status, 503);
  // The address is free again.
  zmq::socket_t rebind(*context, zmq::socket_type::push);
  rebind.set(zmq::sockopt::linger, 0);
  EXPECT_NO_THROW(rebind.bind(InprocAddress("{AGENT}")));

  zmq::socket_t listener = Listener("{ENDPOINT}");
  ASSERT_EQ(Register("ep/cap", "{ENDPOINT}", false), 4u);
  EXPECT_EQ(dispatcher.OutletCount(), 1u);
  ASSERT_EQ(Register("ep/cap", "{ENDPOINT}"), 3u);
  ExpectReaches(client, listener, "ep/cap", 3, "/back");
}

// Agents with fresh addresses come and go more often than a context has
// sockets, while another thread keeps sending to their names directly:
// every socket is released, and the dispatcher serves on.
TEST_F(DispatcherTest, AgentsComingAndGoingDoNotUseUpTheContextsSockets) {
  ReferenceDispatcher dispatcher(context);
  std::atomic<bool> done{false};
  std::thread requester([&] {
    const zmq::message_t request = Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, "hammer",
                                                        "cycle/cap", 1, 1, "", "/x", "");
    while (!done) {
      zmq::message_t frame(request.data(), request.size());
      (void)dispatcher.TrySendDirect("cycle/cap", frame);
    }
  });
  // Stops the requester however the test ends.
  struct Joiner {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Joiner() {
      done = true;
      thread.join();
    }
  } joiner{done, requester};
  constexpr int kCycles = 1100;  // more than the 1023 sockets of a context
  for (int i = 0; i < kCycles; ++i) {
    const std::string address = "{CYCLE-" + std::to_string(i) + "}";
    ASSERT_EQ(Register(address, address, true, 0), 3u) << i;
    ASSERT_EQ(Register("cycle/cap", address), 3u) << i;
    {
      zmq::socket_t listener = Listener(address);
      // Unregistered while direct sends reach the agent's socket: one has
      // arrived (a count of sends could stand still once the socket's queue
      // is full, before the count was first read).
      zmq::message_t arrived;
      ASSERT_TRUE(listener.recv(arrived)) << i;
      ASSERT_EQ(Register("cycle/cap", address, false), 4u) << i;
      ASSERT_EQ(Register(address, address, false, 1), 4u) << i;
    }
    ASSERT_EQ(dispatcher.OutletCount(), 0u) << i;
  }

  ASSERT_EQ(Register("after/cap", "{AFTER}"), 3u);
  zmq::socket_t listener = Listener("{AFTER}");
  DispatcherClient client(context, "after-client", &dispatcher);
  ExpectReaches(client, listener, "after/cap", 1, "/after");
}

TEST_F(DispatcherTest, UnknownNamesAreAnsweredAtOnce) {
  ReferenceDispatcher dispatcher(context);
  DispatcherClient client(context, "unknown-client");
  struct Case {
    Cmf::MessageType request;
    Cmf::MessageType answer;
  };
  for (const Case c :
       {Case{Cmf::MessageType::HttpRequest, Cmf::MessageType::HttpResponse},
        Case{Cmf::MessageType::TokenAuthRequest, Cmf::MessageType::TokenAuthResponse}}) {
    ClientResponse response;
    ASSERT_EQ(client.Request(static_cast<uint32_t>(c.request), "no/such", 1, "/x", "", "", kBound,
                             &response, c.request),
              WaitOutcome::kReceived);
    EXPECT_EQ(response.type, c.answer);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.source, "no/such");
    EXPECT_EQ(response.body,
              ErrorResponse(ErrorResponse::kNotFound, response.requestId).GetJsonBody());
  }

  // A WAMP session for an unknown name is closed by the server side.
  zmq::message_t open = Cmf::MakeWampSessionOpen(client.Name(), "no/such", 77, 0, 5);
  client.SendFrame(open);
  zmq::message_t close;
  ASSERT_EQ(client.ReceiveFrame(DispatcherClient::Clock::now() + kBound, &close),
            WaitOutcome::kReceived);
  EXPECT_EQ(Cmf::ReadType(close), Cmf::MessageType::WampSessionClose);
  EXPECT_EQ(Cmf::ReadWampCloseSessionId(close), 77u);
  EXPECT_EQ(Cmf::ReadWampCloseReason(close), Cmf::kCloseReasonServer);
  EXPECT_EQ(Cmf::ReadDestination(close), client.Name());
}

TEST_F(DispatcherTest, RequestsWaitForAListenerAndThenGet503) {
  ReferenceDispatcher dispatcher(context, 300ms);
  ASSERT_EQ(Register("late/cap", "{LATE}"), 3u);
  DispatcherClient client(context, "late-client");

  // Nobody listens: the request is held, then answered 503.
  ClientResponse response;
  ASSERT_EQ(client.Request(1, "late/cap", 1, "/x", "", "", kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body,
            ErrorResponse(ErrorResponse::kUnavailable, response.requestId).GetJsonBody());
}

// What one address's endpoint has not taken yet is bounded: past the bound
// a request is answered 503 at once, the held ones still reach a listener
// that connects later, in order.
TEST_F(DispatcherTest, HeldFramesAreBoundedPerAddress) {
  ReferenceDispatcher::Policy policy;
  policy.maxHeldBytesPerAddress = 1 << 20;
  ReferenceDispatcher dispatcher(context, 60s, {}, policy);
  ASSERT_EQ(Register("held/cap", "{HELD}"), 3u);
  DispatcherClient client(context, "held-client");
  constexpr uint32_t kRequests = 20;
  const std::string body(64 << 10, 'b');  // 16 of them fill the bound, with what holding costs
  for (uint32_t id = 1; id <= kRequests; ++id) {
    client.SendRequest(id, "held/cap", 1, "/held", "", body);
  }
  ClientResponse response;
  ASSERT_EQ(client.WaitResponse(kRequests, DispatcherClient::Clock::now() + kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, ErrorResponse(ErrorResponse::kUnavailable, kRequests).GetJsonBody());
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "ReferenceDispatcher",
                           "Undeliverable frame from held-client (1 since the last line): a frame "
                           "for held/cap past the 1048576 bytes held for its address, type 2, "
                           "answered 503"));

  // The answers to the refused requests came before the last one's: the
  // refused ones are the tail, and their answers are here already.
  uint32_t held = kRequests - 1;
  for (; held > 0; --held) {
    if (client.WaitResponse(held, DispatcherClient::Clock::now(), &response) !=
        WaitOutcome::kReceived) {
      break;
    }
    EXPECT_EQ(response.status, 503) << held;
  }
  EXPECT_GE(held, 10u);
  EXPECT_LT(held, 16u);
  // The held ones reach a listener that connects now, in order.
  zmq::socket_t listener = Listener("{HELD}");
  for (uint32_t id = 1; id <= held; ++id) {
    zmq::message_t request;
    ASSERT_TRUE(listener.recv(request)) << id;
    EXPECT_EQ(Cmf::ReadRequestId(request), id);
  }
}

TEST_F(DispatcherTest, AHeldRequestReachesAListenerThatConnectsLater) {
  // The default delivery time-out: a slow test machine must not turn the
  // held request into a 503 before the listener connects.
  ReferenceDispatcher dispatcher(context);
  ASSERT_EQ(Register("late/cap", "{LATE}"), 3u);
  DispatcherClient client(context, "late-client");
  const uint32_t id = 7;
  client.SendRequest(id, "late/cap", 1, "/held", "", "");
  // The dispatcher reads one requester's frames in order: once a later
  // request to an unknown name is answered, the first one is being held.
  ClientResponse unknown;
  ASSERT_EQ(client.Request(8, "no/such", 1, "/x", "", "", kBound, &unknown),
            WaitOutcome::kReceived);
  ASSERT_EQ(unknown.status, 404);
  zmq::socket_t listener = Listener("{LATE}");
  zmq::message_t request;
  ASSERT_TRUE(listener.recv(request));
  EXPECT_EQ(Cmf::ReadRequestId(request), id);
}

TEST_F(DispatcherTest, ClientMatchesAnswersByRequestId) {
  ReferenceDispatcher dispatcher(context);
  ASSERT_EQ(Register("match/cap", "{MATCH}"), 3u);
  zmq::socket_t listener = Listener("{MATCH}");
  zmq::socket_t front = Front();
  DispatcherClient client(context, "match-client");
  auto answer = [&](const zmq::message_t& request, const std::string& body) {
    zmq::message_t response = Cmf::MakeHttpResponse("match/cap", Cmf::ReadSource(request),
                                                    Cmf::ReadRequestId(request), 200, "", body);
    (void)front.send(response, zmq::send_flags::none);
  };

  // The deadline passes; the late answer is dropped, not taken for the next.
  ClientResponse response;
  const auto started = DispatcherClient::Clock::now();
  EXPECT_EQ(client.Request(1, "match/cap", 1, "/slow", "", "", 100ms, &response),
            WaitOutcome::kTimedOut);
  EXPECT_GE(DispatcherClient::Clock::now() - started, 100ms);
  zmq::message_t slow;
  ASSERT_TRUE(listener.recv(slow));
  answer(slow, "late");

  // Two outstanding requests answered in reverse order.
  const uint32_t first = 2;
  const uint32_t second = 3;
  client.SendRequest(first, "match/cap", 1, "/1", "", "");
  client.SendRequest(second, "match/cap", 1, "/2", "", "");
  // An id still outstanding on the client is refused: it would take the
  // other request's answer.
  EXPECT_THROW(client.SendRequest(first, "match/cap", 1, "/again", "", ""), std::invalid_argument);
  zmq::message_t r1, r2;
  ASSERT_TRUE(listener.recv(r1));
  ASSERT_TRUE(listener.recv(r2));
  answer(r2, "second");
  answer(r1, "first");
  ASSERT_EQ(client.WaitResponse(first, DispatcherClient::Clock::now() + kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.body, "first");
  ASSERT_EQ(client.WaitResponse(second, DispatcherClient::Clock::now() + kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.body, "second");
}

// A requester counts what it drops (answers to no outstanding request,
// malformed frames, frames past what it holds for ReceiveFrame) and writes
// one line for a burst, the rest when it goes.
TEST_F(DispatcherTest, AClientCountsTheFramesItDrops) {
  constexpr char kSource[] = "DispatcherClient";
  ReferenceDispatcher dispatcher(context);
  ASSERT_EQ(Register("drop/cap", "{DROP}"), 3u);
  zmq::socket_t listener = Listener("{DROP}");
  zmq::socket_t front = Front();
  // Sends `frames`, then the answer to `id`, and waits for that answer: the
  // client has handled every frame before it (one socket keeps the order).
  const auto deliver = [&](DispatcherClient& client, uint32_t id,
                           std::vector<zmq::message_t> frames) {
    client.SendRequest(id, "drop/cap", 1, "/x", "", "");
    zmq::message_t request;
    ASSERT_TRUE(listener.recv(request));
    for (zmq::message_t& frame : frames) (void)front.send(frame, zmq::send_flags::none);
    zmq::message_t answer = Cmf::MakeHttpResponse("drop/cap", client.Name(), id, 200, "", "ok");
    (void)front.send(answer, zmq::send_flags::none);
    ClientResponse response;
    ASSERT_EQ(client.WaitResponse(id, DispatcherClient::Clock::now() + kBound, &response),
              WaitOutcome::kReceived);
    EXPECT_EQ(response.body, "ok");
  };
  constexpr uint32_t kForged = 100;
  {
    DispatcherClient client(context, "drop-client");
    std::vector<zmq::message_t> frames;
    for (uint32_t id = 1000; id < 1000 + kForged; ++id) {
      frames.push_back(Cmf::MakeHttpResponse("drop/cap", "drop-client", id, 200, "", "forged"));
    }
    // Addressed well, cut short inside its payload.
    const zmq::message_t whole = Cmf::MakeHttpResponse("drop/cap", "drop-client", 7, 200, "", "");
    frames.emplace_back(whole.data(), whole.size() - 3);
    // WAMP frames past what the client holds for ReceiveFrame.
    const size_t wamp = DispatcherClient::kMaxHeldFrames + 5;
    for (size_t i = 0; i < wamp; ++i) {
      frames.push_back(Cmf::MakeWampMessage("drop/cap", "drop-client", 9, std::to_string(i)));
    }
    ASSERT_NO_FATAL_FAILURE(deliver(client, 1, std::move(frames)));
    for (size_t i = 0; i < DispatcherClient::kMaxHeldFrames; ++i) {
      zmq::message_t frame;
      ASSERT_EQ(client.ReceiveFrame(DispatcherClient::Clock::now() + kBound, &frame),
                WaitOutcome::kReceived);
      EXPECT_EQ(Cmf::ReadWampData(frame), std::to_string(i));
    }
    zmq::message_t more;
    EXPECT_EQ(client.ReceiveFrame(DispatcherClient::Clock::now(), &more), WaitOutcome::kTimedOut);
  }
  // The first drop is written at once; every drop is in some line, the
  // last of which the client wrote when it went.
  const auto lines = log.Texts(kSource, google::GLOG_WARNING);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(),
            "Requester drop-client dropped a frame (1 since the last line): an answer to request "
            "1000, which is not outstanding");
  EXPECT_EQ(lines.back().substr(lines.back().find("): ")),
            "): a frame past the 1024 held for ReceiveFrame");
  uint64_t dropped = 0;
  const std::string prefix = "Requester drop-client dropped a frame (";
  for (const std::string& line : lines) {
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    dropped += std::stoull(line.substr(prefix.size()));
  }
  EXPECT_EQ(dropped, kForged + 1 + 5);
}

TEST_F(DispatcherTest, DirectSendsTakeTheRoutingStepOnlyWhenTheSocketIsFree) {
  ReferenceDispatcher dispatcher(context);
  ASSERT_EQ(Register("direct/cap", "{DIRECT}"), 3u);
  auto request = [](const std::string& destination, uint32_t id, const std::string& uri) {
    return Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, "direct-client", destination, id, 1,
                                "", uri, "");
  };

  // An unregistered name, and a registered one that nobody listens to yet:
  // refused, the frame left as it was.
  zmq::message_t unknown = request("no/such", 9, "/x");
  zmq::message_t early = request("direct/cap", 9, "/early");
  const size_t size = early.size();
  EXPECT_FALSE(dispatcher.TrySendDirect("no/such", unknown));
  EXPECT_FALSE(dispatcher.TrySendDirect("direct/cap", early));
  EXPECT_EQ(early.size(), size);

  // The client's request falls back to the dispatcher, which holds it; a
  // later request answered 404 shows it is being held. While it is, direct
  // sends back off, so nothing overtakes it.
  DispatcherClient client(context, "direct-client", &dispatcher);
  client.SendRequest(1, "direct/cap", 1, "/held", "", "");
  ClientResponse response;
  ASSERT_EQ(client.Request(2, "no/such", 1, "/x", "", "", kBound, &response),
            WaitOutcome::kReceived);
  ASSERT_EQ(response.status, 404);
  EXPECT_FALSE(dispatcher.TrySendDirect("direct/cap", early));

  zmq::socket_t listener = Listener("{DIRECT}");
  zmq::message_t received;
  ASSERT_TRUE(listener.recv(received));
  EXPECT_EQ(Cmf::ReadRequestUri(received), "/held");

  // Nothing held any more: the client's request goes straight to the
  // listener, and the answer comes back through the dispatcher.
  client.SendRequest(3, "direct/cap", 1, "/direct", "", "");
  ASSERT_TRUE(listener.recv(received));
  EXPECT_EQ(Cmf::ReadRequestUri(received), "/direct");
  zmq::socket_t front = Front();
  zmq::message_t answer = Cmf::MakeHttpResponse("direct/cap", "direct-client", 3, 200, "", "ok");
  (void)front.send(answer, zmq::send_flags::none);
  ASSERT_EQ(client.WaitResponse(3, DispatcherClient::Clock::now() + kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.body, "ok");

  // A stopped dispatcher has closed the socket: refused, not touched.
  dispatcher.Stop();
  EXPECT_FALSE(dispatcher.TrySendDirect("direct/cap", early));
  EXPECT_EQ(early.size(), size);
}

TEST_F(DispatcherTest, RevokeRatReachesTheRatManager) {
  ostrel_test::TempDir dir;
  Corvane::Ostrel::Common::DevKeyReader::SetDatabasePath(dir.File("registry.db"));
  ReferenceDispatcher dispatcher(context);
  zmq::socket_t front = Front();
  const std::string token = "rat-to-revoke-0123456789";
  auto manager = Corvane::Ostrel::Common::RatManager::GetInstance();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->IsRatRevoked(token));

  const uint64_t seen = dispatcher.StateVersion();
  zmq::message_t revoke = Cmf::MakeRevokeRat(token, "{SENDER}");
  (void)front.send(revoke, zmq::send_flags::none);
  ASSERT_TRUE(dispatcher.WaitForStateChange(seen, kBound));
  EXPECT_TRUE(manager->IsRatRevoked(token));
  EXPECT_FALSE(manager->IsRatRevoked("another-token"));
  EXPECT_FALSE(log.AnyTextContains(token));
  Corvane::Ostrel::Common::DevKeyReader::SetDatabasePath("");
}

TEST_F(DispatcherTest, EndsOnStopOrOnContextTermination) {
  {
    ReferenceDispatcher dispatcher(context);
    EXPECT_TRUE(dispatcher.Running());
    dispatcher.Stop();
    EXPECT_FALSE(dispatcher.Running());
  }
  auto other = std::make_shared<zmq::context_t>();
  ReferenceDispatcher dispatcher(other);
  auto terminated = std::async(std::launch::async, [&] { other->close(); });
  ASSERT_EQ(terminated.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(dispatcher.Running());
  dispatcher.Stop();  // nothing left to stop
}

}  // namespace
}  // namespace endpoint_test
