// The host side of the servicer socket, played by a test: a listening Unix
// socket, and on each accepted connection framed reads and writes with
// deadlines (FramedSocket). Frames are parsed and built with the project's
// codec and stream framing.
//
// One thread at a time per object; every wait is bounded.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <ostrel/GenericScopedHandle.h>
#include "tests/support/FramedSocket.h"

namespace ostrel_test {

// One accepted connection: framed reads and writes with deadlines, raw
// writes for frames no real host would send.
using ScriptedConnection = FramedSocket;

class ScriptedHost {
 public:
  // Listens at `path` (which must not exist).
  explicit ScriptedHost(const std::string& path);
  ~ScriptedHost();
  const std::string& Path() const { return path_; }
  // The next connection, or nothing after `timeout`.
  std::optional<ScriptedConnection> Accept(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::string path_;
  Corvane::Ostrel::Common::ScopedDescriptor listener_;
};

}  // namespace ostrel_test
