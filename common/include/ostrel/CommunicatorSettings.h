// The bounds of a stream communicator, whatever carries its bytes (a Unix
// stream socket, a byte-mode named pipe): the frame cap, the send time limit
// and the slow-frame limit.
#pragma once

#include <chrono>
#include <cstddef>

#include <ostrel/CmfStream.h>

namespace Corvane::Ostrel::Common {

struct SocketCommunicatorSettings {
  // Largest frame accepted or sent, in bytes (the length prefix not counted).
  size_t maxFrameSize = Cmf::kDefaultMaxStreamFrameSize;
  // How long one SendData may wait for the peer to take the bytes.
  std::chrono::milliseconds sendTimeout{5000};
  // How long a frame may stay incomplete once its first byte has arrived.
  std::chrono::milliseconds frameTimeout{30000};
};

}  // namespace Corvane::Ostrel::Common
