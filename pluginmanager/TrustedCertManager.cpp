#include <ostrel/TrustedCertManager.h>

#include "pluginmanager/LibraryBackend.h"

namespace Corvane::Ostrel::PGM {

std::string TrustedCertManager::ReadTrustedListOfModule(const void* addressInModule) {
  return LibraryBackend::ReadEmbeddedTrustedList(addressInModule);
}

std::string TrustedCertManager::ReadBuiltInTrustedList() {
  // Passes its own address as the marker of the module to search.
  return ReadTrustedListOfModule(reinterpret_cast<const void*>(&ReadBuiltInTrustedList));
}

TrustedCertManager::TrustedCertManager(Corvane::Ostrel::IRepository* repository,
                                       const std::string& trustedCertificatesJson) {
  const std::string text =
      trustedCertificatesJson.empty() ? ReadBuiltInTrustedList() : trustedCertificatesJson;
  // The member repository_ is already constructed when this body runs, so its address can be
  // handed on.
  Common::MakeTrustedCertificatesSingleton(repository != nullptr ? repository : &repository_, text);
  trustedCertificates_ = Common::GetTrustedCertificatesSingleton();
}

TrustedCertManager::TrustedCertManager(const std::string& trustedCertificatesJson)
    : TrustedCertManager(nullptr, trustedCertificatesJson) {}

TrustedCertManager::~TrustedCertManager() { Common::ReleaseCertificatesSingleton(); }

Common::TrustedCertificates* TrustedCertManager::GetTrustedCerts() {
  trustedCertificates_->LoadTrustedCertificates();
  return trustedCertificates_;
}

}  // namespace Corvane::Ostrel::PGM
