// Shared pieces of the wrapper tests: the signed test libraries, the trusted
// list they are checked against, and a served plugin (shared context,
// reference dispatcher, plugin manager) with a requester.
#pragma once

#include <zmq.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "SharedLibraryHelper.h"

namespace Corvane::Ostrel::Common {
class TrustedCertificates;
}

namespace wrapper_test {

// Signed test libraries (TestCapability.cpp variants) and the loopback
// sample; each test variant registers the capability of its name.
extern const std::string kNoFreeMemLibrary;  // no FreeMem
extern const std::string kLevel0Library;     // "level0": no AuthenticateToken, all WAMP exports
extern const std::string kLevel1Library;     // "level1": no WampConnectionInitialize
extern const std::string kLevel2Library;     // "level2": all eight exports
extern const std::string kLoopbackLibrary;   // the sample

std::wstring Wide(const std::string& text);

// The test PKI's trusted list; lives for the whole test process.
Corvane::Ostrel::Common::TrustedCertificates* TrustedList();

// A trusted load of `path`; the caller releases the handle.
HMODULE LoadTrusted(const std::string& path);

}  // namespace wrapper_test
