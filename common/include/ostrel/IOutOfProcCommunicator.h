// The connection to one out-of-process capability servicer, as the servicer
// agent sees it: a message channel that carries whole frames both ways, and
// the callback through which received frames and the end of the connection
// are delivered.
//
// The virtual slot order of both interfaces is part of the contract between
// the plugin manager and the common library; do not reorder.
#pragma once

#include <cstddef>

namespace Corvane::Ostrel::Common {

class IOutOfProcCommunicator;

// Receives what a communicator reads. Both operations run on the
// communicator's own reader thread, one call at a time, never concurrently
// with each other for the same communicator.
class IOutOfProcCommCallback {
 public:
  // Slot 0.
  virtual ~IOutOfProcCommCallback() = default;

  // Slot 1. One whole message as the peer sent it. `data` is valid for the
  // duration of the call only and is never null; `size` is at least 1.
  // `communicator` is the one delivering it. An exception thrown out of
  // this call (a codec text as `const char*`, a std::exception, a
  // zmq::error_t) is logged by the communicator and ends the handling of
  // this message only; the connection goes on.
  virtual void onMessageReceived(IOutOfProcCommunicator* communicator, const void* data,
                                 size_t size) = 0;

  // Slot 2. The connection has ended (peer closed, refused frame, read or
  // send failure). Delivered at most once per communicator; no
  // onMessageReceived follows it. Exceptions are logged and dropped.
  virtual void onPipeDisconnected(IOutOfProcCommunicator* communicator) = 0;
};

// Owns one connection. The destructor closes it and ends the reader thread;
// once it has returned no callback runs. It may be called on any thread,
// including the reader thread itself from inside a callback (the thread then
// ends on its own as soon as that callback returns, without touching the
// destroyed object).
class IOutOfProcCommunicator {
 public:
  // Slot 0.
  virtual ~IOutOfProcCommunicator() = default;

  // Slot 1. Sends `size` bytes at `data` as one message; any thread may
  // call, concurrent senders are serialised and their messages never
  // interleave. true once the whole message has been handed to the
  // connection; false when it was not (empty or oversized message, the
  // connection already ended, a send failure or a send that could not
  // complete in time; the last two end the connection).
  virtual bool SendData(const void* data, size_t size) = 0;

  // Slot 2. Attaches `callback` (not owned; it must outlive its attachment)
  // for received messages, or detaches with nullptr.
  // Slot 3 `SetDisconnectCallback` does the same for the end of the
  // connection. Received messages are delivered while a message callback is
  // attached; before the first attach the communicator reads nothing, so
  // messages that arrive early wait in the connection.
  //
  // Detaching guarantee: when a detach returns on any thread other than the
  // reader thread, the callback it removed is not running and will not be
  // called again. After both detaches no callback is running or starts.
  // A detach from inside a callback (on the reader thread) takes effect for
  // every later delivery.
  virtual void SetMessageCallback(IOutOfProcCommCallback* callback) = 0;

  // Slot 3. See SetMessageCallback.
  virtual void SetDisconnectCallback(IOutOfProcCommCallback* callback) = 0;

  // Slot 4. Sends `size` bytes at `data` as one message only if that can be
  // done now without waiting: the whole message or nothing of it. true once
  // the whole message has been handed to the connection, with the same
  // guarantees as SendData (serialised with every other send, never
  // interleaved). false when nothing of it was sent: the connection cannot
  // take it at once (not enough room, another send in progress), the
  // message is empty or oversized, or the connection has ended; the caller
  // may then send it with SendData. The default sends nothing.
  virtual bool TrySendData(const void* data, size_t size) {
    (void)data;
    (void)size;
    return false;
  }

  // One message of a batch: `size` bytes at `data`.
  struct Message {
    const void* data;
    size_t size;
  };

  // Slot 5. TrySendData for `count` messages at once, in order: true once
  // all of them have been handed to the connection, false when none was
  // (the same reasons as TrySendData, for any of them). A communicator
  // writes them in as few system calls as it can. The default sends
  // nothing.
  virtual bool TrySendBatch(const Message* messages, size_t count) {
    (void)messages;
    (void)count;
    return false;
  }

  // Slot 6. SendData for `count` messages, in order, with no other sender's
  // message between them; true when every one was handed to the connection.
  // After a failed one the rest are not sent. The default sends them one by
  // one (another sender's message may then come between them).
  virtual bool SendBatch(const Message* messages, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (!SendData(messages[i].data, messages[i].size)) return false;
    }
    return true;
  }
};

}  // namespace Corvane::Ostrel::Common
