// The constant data members of the library's exported classes.
//
// They are inline variables, defined in the headers. A caller that only
// reads a value gets it folded in; one that binds it to a reference (a test
// assertion, a std::max) refers to the variable itself, and a class marked
// dllimport makes that a reference into this DLL. The DLL exports such a
// member only when it emits it, which it does only where it uses the
// member's address itself; these addresses make it emit every one.
#include <ostrel/DevKeyReader.h>
#include <ostrel/ErrorResponse.h>
#include <ostrel/RatManager.h>
#include <ostrel/TrustedCertificates.h>

namespace Corvane::Ostrel::Common {
namespace {

[[gnu::used]] const void* const kExportedConstants[] = {
    &DevKeyReader::kStatusFailed,
    &DevKeyReader::kStatusDone,
    &DevKeyReader::kStatusNotTracked,
    &DevKeyReader::kStatusNotFound,
    &DevKeyReader::kPathEnvironmentVariable,
    &Ostrel::ErrorResponse::kBadRequest,
    &Ostrel::ErrorResponse::kNotFound,
    &Ostrel::ErrorResponse::kForbidden,
    &Ostrel::ErrorResponse::kInternalError,
    &Ostrel::ErrorResponse::kUnavailable,
    &RatManager::kRefreshInterval,
    &RatManager::kRefreshBusyTimeout,
    &TrustedCertificates::kTrustedCertificatesKey,
};

}  // namespace
}  // namespace Corvane::Ostrel::Common
