// What a Responder and a WampSession made by the library hold: the request
// or session they answer and, weakly, the connection it came on, so an
// answer given after that connection ended is discarded (a newer connection
// never carries it).
//
// Internal to the library; any thread. Logs under "servicer\Servicer".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <ostrel/CmfFrame.h>
#include <ostrel/Servicer.h>

namespace Corvane::Ostrel::Servicer {

namespace Detail {
class Connection;

// An answer with the JSON error body of `reason` (an ErrorResponse code).
Response ErrorAnswer(uint16_t status, int reason, uint32_t requestId);
}  // namespace Detail

struct Responder::State {
  std::weak_ptr<Detail::Connection> connection;
  Cmf::MessageType answerType = Cmf::MessageType::HttpResponse;
  std::string capability;
  std::string requester;
  uint32_t requestId = 0;
  std::atomic<bool> answered{false};

  // Sends the answer once; an answer that cannot be built or is larger than
  // the frame cap is replaced by a 500.
  bool Answer(const Response& response);
  // Answers an unanswered request 500 while its connection lasts.
  // Only memory exhaustion can throw here, and that ends the process.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~State();
};

struct WampSession::Link {
  std::weak_ptr<Detail::Connection> connection;
  std::string capability;
  std::string peer;
};

}  // namespace Corvane::Ostrel::Servicer
