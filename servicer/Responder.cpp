/*
 * Turns a handler's response into a frame and sends it on the connection the request came on, at
 * most one response per request. Responder::Send goes through State::Answer, which claims the
 * request, measures the frame and builds it in a per-thread buffer; a response that does not fit
 * or cannot be built becomes a 500. If the state is destroyed unclaimed, its destructor sends a
 * 500 the same way. WampSession sends over the same kind of weak link but has no such claim, so it
 * may send repeatedly.
 */
#include "servicer/Responder.h"

#include <ostrel/CmfMessages.h>
#include <ostrel/ErrorResponse.h>
#include <ostrel/OstrelLog.h>
#include "servicer/Connection.h"

#include <cstdint>
#include <vector>

namespace Corvane::Ostrel::Servicer {

namespace {

constexpr char kLogSource[] = "servicer\\Servicer";
// Bytes of answer buffer a handler thread keeps between answers.
constexpr size_t kKeptAnswerCapacity = size_t{1} << 20;

Response InternalError(uint32_t requestId) {
  return Detail::ErrorAnswer(500, ErrorResponse::kInternalError, requestId);
}

}  // namespace

Response Detail::ErrorAnswer(uint16_t status, int reason, uint32_t requestId) {
  return {status, "Content-Type: application/json\r\n",
          ErrorResponse(reason, requestId).GetJsonBody()};
}

bool Responder::State::Answer(const Response& response) {
  // The exchange claims the request before any work, so when two threads answer at once one goes
  // on and the other gets false. The claim is not given back if sending fails later: a second
  // attempt is refused too.
  if (answered.exchange(true)) return false;
  const std::shared_ptr<Detail::Connection> link = connection.lock();
  if (!link || link->Ended()) {
    // The host has answered the requester itself by now; a newer connection
    // knows nothing of this request.
    OSTREL_LOG(INFO) << "The answer to request " << requestId << " of " << capability
                     << " came after its connection ended; discarded";
    return false;
  }
  const auto build = [&](const Response& answer) {
    return answerType == Cmf::MessageType::TokenAuthResponse
               ? Cmf::MakeTokenAuthResponse(capability, requester, requestId, answer.status,
                                            answer.headers, answer.body)
               : Cmf::MakeHttpResponse(capability, requester, requestId, answer.status,
                                       answer.headers, answer.body);
  };
  try {
    // Built into this thread's buffer, kept from answer to answer (up to a
    // bound), and sent from there: the send copies it to the connection
    // before it returns.
    thread_local std::vector<uint8_t> buffer;
    // Measured before building, so an answer over the frame cap is never written to the buffer.
    // The one length serves both message types.
    const size_t length =
        Cmf::HttpResponseLength(capability, requester, response.headers, response.body);
    if (length <= link->MaxFrameSize()) {
      buffer.resize(length);
      if (answerType == Cmf::MessageType::TokenAuthResponse) {
        Cmf::BuildTokenAuthResponse(buffer.data(), length, capability, requester, requestId,
                                    response.status, response.headers, response.body);
      } else {
        Cmf::BuildHttpResponse(buffer.data(), length, capability, requester, requestId,
                               response.status, response.headers, response.body);
      }
      const bool sent = link->Send(buffer.data(), length);
      // Swapping with an empty vector gives the memory back, which clear() would not. After a 3
      // MiB answer the buffer is freed; a capacity of exactly 1 MiB is kept.
      if (buffer.capacity() > kKeptAnswerCapacity) std::vector<uint8_t>().swap(buffer);
      return sent;
    }
    OSTREL_LOG(ERROR) << "The answer to request " << requestId << " of " << capability << " has "
                      << length << " bytes, more than the frame cap of " << link->MaxFrameSize()
                      << "; answering 500";
  } catch (const char* text) {
    OSTREL_LOG(ERROR) << "Cannot answer request " << requestId << " of " << capability << ": "
                      << text << "; answering 500";
  }
  // Reached when the answer was too large or building it threw. This sends directly because
  // answered is already true and another Answer call would return at once. The result is false
  // even if the 500 goes out, since the caller's own response did not.
  link->Send(build(InternalError(requestId)));
  return false;
}

// Only memory exhaustion can throw here, and that ends the process.
// NOLINTNEXTLINE(bugprone-exception-escape)
Responder::State::~State() {
  if (answered.load()) return;
  const std::shared_ptr<Detail::Connection> link = connection.lock();
  if (!link || link->Ended()) return;  // no one left to answer
  OSTREL_LOG(WARNING) << "Request " << requestId << " of " << capability
                      << " was dropped without an answer; answering 500";
  Answer(InternalError(requestId));
}

bool Responder::Send(const Response& response) const { return state_ && state_->Answer(response); }

bool Responder::Answered() const { return state_ && state_->answered.load(); }

bool WampSession::Send(const std::string& data) const {
  if (!link_) return false;
  const std::shared_ptr<Detail::Connection> connection = link_->connection.lock();
  if (!connection) return false;
  try {
    return connection->Send(Cmf::MakeWampMessage(link_->capability, link_->peer, sessionId_, data));
  } catch (const char* text) {
    OSTREL_LOG(ERROR) << "Cannot send a WAMP message on " << link_->capability << ": " << text;
    return false;
  }
}

bool WampSession::Close() const {
  if (!link_) return false;
  const std::shared_ptr<Detail::Connection> connection = link_->connection.lock();
  if (!connection) return false;
  // The session is ended on this side first, whether or not the close message can then be sent.
  connection->EndSession(sessionId_);
  return connection->Send(Cmf::MakeWampSessionClose(link_->capability, link_->peer, sessionId_));
}

}  // namespace Corvane::Ostrel::Servicer
