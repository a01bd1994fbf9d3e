// The communicator over a connected named pipe in byte mode, either end
// (the server's instance or a client's handle): one frame per message, each
// preceded by its 4-byte little-endian length (CmfStream.h), exactly as the
// stream-socket communicator frames them on Linux.
//
// Ownership: the communicator takes the handle out of the holder it is given
// and closes it in its destructor (or as soon as the connection has ended).
// It runs one reader thread of its own, which delivers every frame read as
// one onMessageReceived and the end of the connection once as
// onPipeDisconnected (IOutOfProcCommunicator.h).
//
// The handle must have been opened for overlapped I/O (FILE_FLAG_OVERLAPPED
// on CreateNamedPipeW or CreateFileW): every read and write is overlapped,
// so the reader can be woken and a send can be bounded in time.
//
// Refusals, as on Linux: a length of 0 or above the cap, or a peer that
// closes in the middle of a frame or leaves a started frame unfinished for
// longer than the frame time limit, ends the connection with an ERROR line
// and one onPipeDisconnected. A send that cannot complete within the send
// time limit (a peer that stopped reading) is cancelled, fails with an ERROR
// line and ends the connection. The end of the connection disconnects a
// server instance (DisconnectNamedPipe) and closes the handle, so the peer
// sees it at once.
//
// Logs under "common\SocketCommunicator" (the rules shared with the socket
// communicator); never logs message contents, only lengths.
#pragma once

#include <memory>

#include <ostrel/CommunicatorSettings.h>
#include <ostrel/GenericScopedHandle.h>
#include <ostrel/IOutOfProcCommunicator.h>
#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::Common {

// Makes the communicator for the connected pipe in `pipe`, which it takes
// out of the holder (left empty). The reader thread starts here but reads
// only once a message callback is attached. Throws std::invalid_argument for
// an empty holder and std::system_error when the thread or its events cannot
// be created (the handle is closed then). Any thread may call.
OSTREL_COMMON_EXPORT std::unique_ptr<IOutOfProcCommunicator> MakeNamedPipeCommunicator(
    ScopedHandle& pipe, const SocketCommunicatorSettings& settings = {});

}  // namespace Corvane::Ostrel::Common
