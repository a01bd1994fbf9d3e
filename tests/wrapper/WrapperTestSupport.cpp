#include "WrapperTestSupport.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "TrustedCertManager.h"

namespace wrapper_test {

const std::string kNoFreeMemLibrary = WRAPPER_TEST_LIBRARY_DIR "/nofreemem.trusted.so";
const std::string kLevel0Library = WRAPPER_TEST_LIBRARY_DIR "/level0.trusted.so";
const std::string kLevel1Library = WRAPPER_TEST_LIBRARY_DIR "/level1.trusted.so";
const std::string kLevel2Library = WRAPPER_TEST_LIBRARY_DIR "/level2.trusted.so";
const std::string kLoopbackLibrary = WRAPPER_TEST_LOOPBACK_LIBRARY;

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

Corvane::Ostrel::Common::TrustedCertificates* TrustedList() {
  static auto* manager = [] {
    std::ifstream in(WRAPPER_TEST_TRUSTED_LIST, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the test trusted list");
    return new Corvane::Ostrel::PGM::TrustedCertManager(
        std::string(std::istreambuf_iterator<char>(in), {}));
  }();
  return manager->GetTrustedCerts();
}

HMODULE LoadTrusted(const std::string& path) {
  return Corvane::Ostrel::PGM::SharedLibraryHelper::LoadSharedLibrary(Wide(path), TrustedList());
}

}  // namespace wrapper_test
