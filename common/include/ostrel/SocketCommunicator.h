// The communicator over a connected local stream socket: one frame per
// message, each preceded by its 4-byte little-endian length (CmfStream.h).
//
// Ownership: the communicator owns the descriptor it is given and closes it
// in its destructor. It runs one reader thread of its own, which delivers
// every frame read as one onMessageReceived and the end of the connection
// once as onPipeDisconnected (IOutOfProcCommunicator.h).
//
// Refusals: a length of 0 or above the cap, or a peer that closes in the
// middle of a frame or leaves a started frame unfinished for longer than the
// frame time limit, ends the connection with an ERROR line and one
// onPipeDisconnected. A send that cannot complete within the send time limit
// (a peer that stopped reading) fails with an ERROR line and ends the
// connection, so a stuck servicer never blocks its sender for long. No send
// raises SIGPIPE.
//
// Logs under "common\SocketCommunicator"; never logs message contents, only
// lengths.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <ostrel/CmfStream.h>
#include <ostrel/CommunicatorSettings.h>
#include <ostrel/GenericScopedHandle.h>
#include <ostrel/IOutOfProcCommunicator.h>
#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::Common {

// Makes the communicator for `socket`, a connected stream socket (for
// instance one end of socketpair(AF_UNIX, SOCK_STREAM) or an accepted
// connection). The reader thread starts here but reads only once a message
// callback is attached. `socket` must be valid; the communicator puts it in
// non-blocking mode. Throws std::invalid_argument for an empty descriptor and
// std::system_error when the thread or its wake-up event cannot be created
// (the descriptor is closed then). Any thread may call.
OSTREL_COMMON_EXPORT std::unique_ptr<IOutOfProcCommunicator> MakeSocketCommunicator(
    ScopedDescriptor socket, const SocketCommunicatorSettings& settings = {});

}  // namespace Corvane::Ostrel::Common
