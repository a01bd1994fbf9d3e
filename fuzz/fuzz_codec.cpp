// Every frame and message reader over arbitrary bytes: each must return or
// throw one of the codec texts; any other outcome (another exception, a read
// outside the input, a returned field that does not fit the input) aborts.
// The input also drives a build-then-read round trip of the text-bearing
// messages.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <ostrel/CmfMessages.h>

namespace Cmf = Corvane::Ostrel::Cmf;

namespace {

// Compares addresses, not characters, so a reader must throw one of these constants itself; equal
// wording alone does not count.
bool IsCodecText(const char* text) {
  const char* const kTexts[] = {
      Cmf::kBufferTooSmall,         Cmf::kDestLenTooBig,    Cmf::kSrcLenTooBig,
      Cmf::kSocketAddressLenTooBig, Cmf::kRatLengthTooBig,  Cmf::kRatValueTooBig,
      Cmf::kInvalidState,           Cmf::kHeadersLenTooBig, Cmf::kUriLenTooBig,
      Cmf::kBodyLenTooBig,          Cmf::kDataLenTooBig,    Cmf::kCapabilityPathLenTooBig,
      Cmf::kAuthAddressLenTooBig};
  for (const char* known : kTexts) {
    if (text == known) return true;
  }
  return false;
}

// Turns an allowed refusal into a normal return and any other exception into an abort. A failed
// Require inside the action aborts directly, so it cannot pass for a refusal.
template <typename Action>
void Guarded(Action&& action) {
  try {
    action();
  } catch (const char* text) {
    if (!IsCodecText(text)) std::abort();
  } catch (...) {
    std::abort();
  }
}

void Require(bool condition) {
  if (!condition) std::abort();
}

// Each reader gets its own Guarded call, so a refusal by one does not stop those after it. The
// parameter type also selects the pointer-and-size overload where a reader accepts a message_t
// too. Results are dropped, since only the way a call ends matters here.
template <typename... R>
void ReadEach(const uint8_t* data, size_t size, R (*... readers)(const uint8_t*, size_t)) {
  (Guarded([&] { readers(data, size); }), ...);
}

// Readers whose result must fit inside the input.
void ReadBounded(const uint8_t* data, size_t size) {
  // Adding the header size to the field's size keeps the check free of an unsigned subtraction
  // that could wrap on short input.
  Guarded([&] { Require(Cmf::kHeaderSize + Cmf::ReadDestination(data, size).size() <= size); });
  Guarded([&] { Require(Cmf::kHeaderSize + Cmf::ReadSource(data, size).size() <= size); });
  Guarded([&] {
    const size_t at = Cmf::RequestBodyOffset(data, size);
    // The offset is tested first, because size - at would wrap to a huge number if the offset lay
    // past the end.
    Require(at <= size && Cmf::ReadRequestBodyLength(data, size) <= size - at);
  });
  Guarded([&] {
    const size_t p = Cmf::PayloadOffset(data, size);
    Require(p + 13 + Cmf::ReadRequestHeaders(data, size).size() <= size);
  });
}

// Splits the input into texts and rebuilds messages from them; every field
// read back must equal what went in.
void RoundTrip(const uint8_t* data, size_t size) {
  // At least 4 bytes are needed so that size - 3 is never zero as a divisor and `rest` is never
  // empty.
  if (size < 4 || size > 30000) return;  // keeps every text within its length field
  const size_t cut1 = data[0] % (size - 3), cut2 = data[1] % (size - 3),
               cut3 = data[2] % (size - 3);
  const std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
  // Cuts are at most size - 4, so each start lies inside `rest`, and substr clips lengths that run
  // past its end. With 10 bytes starting 3, 5, 8, the cuts are 3, 5 and 1: source takes 3 bytes,
  // headers the remaining 4 of its 5, body the last 2 and destination the last 6. The texts may
  // overlap, be empty or hold zero bytes.
  const std::string source = rest.substr(0, cut1);
  const std::string headers = rest.substr(cut1, cut2);
  const std::string body = rest.substr(cut2 % rest.size());
  const std::string destination = rest.substr(cut3 % rest.size(), 40);

  // The source text serves as the URI as well, so two fields carry the same bytes in different
  // places.
  const zmq::message_t request = Cmf::MakeHttpRequest(
      Cmf::MessageType::HttpRequest, source, destination, 77, data[0], headers, source, body);
  // These reads run outside Guarded: a message just built from fitting texts has to be readable,
  // so even a codec text thrown here ends the run.
  Require(Cmf::ReadSource(request) == source && Cmf::ReadDestination(request) == destination);
  Require(Cmf::ReadRequestHeaders(request) == headers && Cmf::ReadRequestUri(request) == source);
  Require(Cmf::ReadRequestBody(request) == body && Cmf::ReadRequestMethod(request) == data[0]);

  // The addresses change places, as in an answer to the request.
  const zmq::message_t response =
      Cmf::MakeHttpResponse(destination, source, 78, data[1], headers, body);
  Require(Cmf::ReadResponseHeaders(response) == headers && Cmf::ReadResponseBody(response) == body);
  Require(Cmf::ReadResponseStatus(response) == data[1]);

  const zmq::message_t revoke = Cmf::MakeRevokeRat(body, destination);
  Require(Cmf::ReadRevokeRatToken(revoke) == body &&
          Cmf::ReadRevokeRatAddress(revoke) == destination);
  const zmq::message_t path = Cmf::MakeAuthPath(source, "resourceaccesstoken", headers, body, true);
  Require(Cmf::ReadAuthPathCapability(path) == headers && Cmf::ReadAuthPathAddress(path) == body);
}

}  // namespace

// Runs the single readers first, then the checks on sizes and offsets, then the round trip, which
// copies what it needs and leaves the input unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadEach(data, size, Cmf::ReadType, Cmf::ReadDestination, Cmf::ReadSource, Cmf::PayloadOffset,
           Cmf::ReadRegistrationRegister, Cmf::ReadRegistrationSocketAddressLength,
           Cmf::ReadRegistrationSocketAddress, Cmf::ReadRegistrationCapabilityFlag,
           Cmf::ReadRegistrationStatus, Cmf::ReadRequestId, Cmf::ReadRequestMethod,
           Cmf::ReadRequestHeadersLength, Cmf::ReadRequestUriLength, Cmf::ReadRequestBodyLength,
           Cmf::ReadRequestHeaders, Cmf::ReadRequestUri, Cmf::RequestBodyOffset,
           Cmf::ReadRequestBody, Cmf::ReadResponseRequestId, Cmf::ReadResponseStatus,
           Cmf::ReadResponseHeadersLength, Cmf::ReadResponseBodyLength, Cmf::ReadResponseHeaders,
           Cmf::ReadResponseBody, Cmf::ReadWampSessionId, Cmf::ReadWampDataLength,
           Cmf::ReadWampData, Cmf::ReadWampOpenSessionId, Cmf::ReadWampOpenMode,
           Cmf::ReadWampOpenValue, Cmf::ReadWampCloseSessionId, Cmf::ReadWampCloseReason,
           Cmf::ReadAuthPathCapabilityLength, Cmf::ReadAuthPathAddressLength,
           Cmf::ReadAuthPathCapability, Cmf::ReadAuthPathAddress, Cmf::ReadRevokeRatTokenLength,
           Cmf::ReadRevokeRatToken, Cmf::ReadRevokeRatAddress, Cmf::ReadCmfPrimeVersion,
           Cmf::ReadCmfSecondaryVersion, Cmf::ReadActivityKind, Cmf::ReadActivityFlag,
           Cmf::ReadRegistrationCapabilityFlagIfSent);
  ReadBounded(data, size);
  RoundTrip(data, size);
  return 0;
}
