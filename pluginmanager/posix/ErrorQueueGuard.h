#pragma once

#include <openssl/err.h>

namespace Corvane::Ostrel::PGM::trust {

// Leaves the thread's OpenSSL error queue empty on every way out, so no
// state of one call is seen by the next caller on the thread.
struct ErrorQueueGuard {
  ErrorQueueGuard() = default;
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

}  // namespace Corvane::Ostrel::PGM::trust
