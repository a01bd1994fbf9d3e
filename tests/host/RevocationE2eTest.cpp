// Revoked tokens and WAMP frames of sessions that never opened, against the
// real ostrel-host process with the loopback sample in process and, where a
// servicer is needed, the sample servicer or this test program itself (the
// build signs it with the pinned test signer, so the host admits it as a
// servicer of the same account).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/CmfFrame.h>
#include <ostrel/CmfMessages.h>
#include <ostrel/RatManager.h>
#include "host/service/CapabilityRoutes.h"
#include "tests/common/ChildProcess.h"
#include "tests/host/HostFixture.h"
#include "tests/host/RawHttp.h"
#include "tests/support/DeployedAccounts.h"

namespace ostrel_test {
namespace {

using Corvane::Ostrel::Host::BearerToken;

// Revokes each argument in a process of its own, as a tool on the host's
// store would.
OSTREL_TEST_CHILD(revoke_tokens) {
  auto rats = Corvane::Ostrel::Common::RatManager::GetInstance();
  for (int i = 0; i < argc; ++i) {
    if (!rats || !rats->DeleteRat(argv[i])) return 1;
  }
  return 0;
}

TEST(BearerTokenTest, ReadsTheTokenOfTheBearerSchemeOnly) {
  struct Case {
    const char* value;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},       {"bearer abc", "abc"},       {"BEARER   abc  ", "abc"},
      {" \tBearer abc\t", "abc"},  {"Bearer a b", "a b"},       {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},   {"Bearerabc", std::nullopt}, {"Bearer\tabc", std::nullopt},
      {"Basic abc", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto token = BearerToken(c.value);
    ASSERT_EQ(token.has_value(), c.token.has_value());
    if (token) {
      EXPECT_EQ(std::string(*token), *c.token);
    }
  }
}

// What the gateway itself answers for a revoked token (the capabilities'
// own refusals have bodies of their own).
bool IsGatewayRefusal(const RawResponse& response) {
  if (response.status != 403) return false;
  const auto body = nlohmann::json::parse(response.body, nullptr, false);
  return body.is_object() && body.contains("error") && body["error"].value("reasonCode", 0) == 3 &&
         body["error"].value("reason", "") == "forbidden" &&
         body["error"].value("requestId", 0u) != 0;
}

class RevocationTest : public HostTest {
 protected:
  void TearDown() override {
    if (servicer_) {
      servicer_->Kill(SIGTERM);
      servicer_->Wait(std::chrono::seconds(20));
    }
  }

  // The host with the loopback sample, and the sample servicer accepting
  // `servicerToken` on sample/secure; returns once its three capabilities
  // are registered.
  void StartHostAndServicer(const std::string& servicerToken) {
    StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN});
    servicer_.emplace(std::vector<std::string>{OSTREL_SAMPLE_SERVICER, "--registry", Registry()},
                      std::vector<std::string>{"SAMPLE_SERVICER_TOKEN=" + servicerToken});
    int registered = 0;
    std::string line;
    while (registered < 3 && servicer_->ReadLine(&line, std::chrono::seconds(20))) {
      if (line.rfind("registered ", 0) == 0) ++registered;
    }
    ASSERT_EQ(registered, 3) << Output();
  }

  // One request over a connection of its own; `fields` are whole header
  // lines without their line ends.
  RawResponse Get(const std::string& target, const std::vector<std::string>& fields) {
    RawHttp http;
    if (!http.Connect(host_.port())) return {};
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& field : fields) request += field + "\r\n";
    request += "\r\n";
    const auto deadline = RawHttp::Clock::now() + std::chrono::seconds(20);
    if (http.Send(request, deadline) != request.size()) return {};
    return http.Read(deadline);
  }
  RawResponse GetWithToken(const std::string& target, const std::string& token) {
    return Get(target, {"Authorization: Bearer " + token});
  }

  std::string HostLog() const {
    std::ifstream log(dir_.File("host.log"));
    return std::string(std::istreambuf_iterator<char>(log), {});
  }

  std::optional<ChildProcess> servicer_;
};

TEST_F(RevocationTest, ATokenTheHostRevokedIsRefusedAtOnceForEveryCapabilityBeforeItsCheck) {
  // One token for both guarded capabilities, so that revoking it through
  // the servicer shows on the in-process one, whose own check still takes it.
  StartHostAndServicer(kToken);
  ASSERT_EQ(GetWithToken("/loopback/secure", kToken).status, 200) << Output();
  ASSERT_EQ(GetWithToken("/sample/secure", kToken).status, 200) << Output();

  // The servicer answers only after its RevokeRat, on the same connection.
  RawHttp revoke;
  ASSERT_TRUE(revoke.Connect(host_.port()));
  const std::string post =
      "POST /sample/secure/revoke HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer " +
      std::string(kToken) + "\r\nContent-Length: 0\r\n\r\n";
  const auto deadline = RawHttp::Clock::now() + std::chrono::seconds(20);
  ASSERT_EQ(revoke.Send(post, deadline), post.size());
  const RawResponse revoked = revoke.Read(deadline);
  ASSERT_EQ(revoked.status, 200) << Output();
  ASSERT_EQ(revoked.body, "token revoked\n");

  // No wait: the next requests are refused, whatever capability they ask
  // for and however the field is written.
  const std::string token = kToken;
  struct Case {
    const char* target;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"/loopback/secure", {"Authorization: Bearer " + token}},
      {"/sample/secure", {"Authorization: Bearer " + token}},
      {"/loopback/echo", {"Authorization: bearer   " + token + " "}},
      {"/sample/time", {"Authorization: Basic eA==", "Authorization: Bearer " + token}},
      {"/loopback/wamp",
       {"Authorization: Bearer " + token, "Connection: Upgrade", "Upgrade: websocket",
        "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Protocol: wamp.2.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const RawResponse response = Get(c.target, c.fields);
    EXPECT_TRUE(IsGatewayRefusal(response)) << response.status << " " << response.body;
  }
  // Requests without it, and with another token, are served as before.
  EXPECT_EQ(Get("/loopback/echo", {}).status, 200);
  const RawResponse other = GetWithToken("/loopback/secure", token + "-other");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "missing or wrong token\n") << "the capability's own check";

  const std::string log = HostLog();
  EXPECT_NE(log.find("] Refused a revoked token of length " + std::to_string(token.size()) +
                     " for loopback/secure (1 refused in all)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(token), std::string::npos) << "the token reached the log";
}

TEST_F(RevocationTest, ATokenRevokedByAnotherProcessIsRefusedWithinTheBound) {
  const std::string servicerToken = "servicer-only-token-4411";
  StartHostAndServicer(servicerToken);
  ASSERT_EQ(GetWithToken("/loopback/secure", kToken).status, 200) << Output();
  ASSERT_EQ(GetWithToken("/sample/secure", servicerToken).status, 200) << Output();

  const ProcessResult other =
      RunProcess({SelfExecutable(), "--ostrel-child=revoke_tokens", kToken, servicerToken},
                 {"OSTREL_REGISTRY=" + Registry()});
  ASSERT_TRUE(other.exited && other.exit_code == 0) << other.err;

  // Neither capability's own check knows of it: each refusal is the gateway's.
  for (const auto& [target, token] :
       {std::pair<std::string, std::string>{"/sample/secure", servicerToken},
        {"/loopback/secure", kToken}}) {
    SCOPED_TRACE(target);
    RawResponse response;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
      response = GetWithToken(target, token);
      if (response.status != 200) break;
    }
    EXPECT_TRUE(IsGatewayRefusal(response)) << response.status << " " << response.body;
  }
}

TEST_F(RevocationTest, AsDeployedARevocationByTheOperatorReachesAHostUnderItsOwnAccount) {
  // The host under an account of its own with the unit's privileges, the
  // revocation made by a process of the operator (this one's account) on
  // the host's store. (Only the in-process capability here: a servicer
  // under a third account is refused by the peer check as it stands, whose
  // liveness probe needs a right the host's unit does not have.)
  std::string why;
  const auto hostAccount = EnsureSystemAccount("ostrel-test-host", &why);
  if (!hostAccount) GTEST_SKIP() << why;
  for (const std::string& path :
       {std::string(OSTREL_HOST_EXECUTABLE), std::string(OSTREL_LOOPBACK_PLUGIN),
        std::string(OSTREL_TEST_TRUSTED_LIST), std::string(OSTREL_TEST_ANCHORS), dir_.path()}) {
    ASSERT_TRUE(OpenPathForOthers(path, &why)) << why;
  }
  ASSERT_TRUE(GiveTo(dir_.path(), *hostAccount, &why)) << why;

  std::vector<std::string> argv = RunAsArgv(*hostAccount, UnitPrivileges::kHost);
  argv.insert(argv.end(), {OSTREL_HOST_EXECUTABLE, "--plugin", OSTREL_LOOPBACK_PLUGIN,
                           "--trusted-list", OSTREL_TEST_TRUSTED_LIST, "--http", "127.0.0.1:0",
                           "--registry", Registry(), "--servicer-socket-dir", SocketDir()});
  ASSERT_TRUE(host_.Start("/usr/bin/" + argv.front(),
                          std::vector<std::string>(argv.begin() + 1, argv.end()),
                          {std::string("OSTREL_TRUST_ANCHORS=") + OSTREL_TEST_ANCHORS,
                           std::string("LOOPBACK_TOKEN=") + kToken},
                          dir_.File("host.log")))
      << Output();
  ASSERT_EQ(GetWithToken("/loopback/secure", kToken).status, 200) << Output();

  const ProcessResult other = RunProcess({SelfExecutable(), "--ostrel-child=revoke_tokens", kToken},
                                         {"OSTREL_REGISTRY=" + Registry()});
  ASSERT_TRUE(other.exited && other.exit_code == 0) << other.err;
  RawResponse response;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;) {
    response = GetWithToken("/loopback/secure", kToken);
    if (response.status != 200) break;
  }
  EXPECT_TRUE(IsGatewayRefusal(response)) << response.status << " " << response.body << Output();
  // The host could read its store all along, also after the operator wrote.
  EXPECT_EQ(HostLog().find("cannot read the token revocations"), std::string::npos) << HostLog();
}

}  // namespace
}  // namespace ostrel_test
