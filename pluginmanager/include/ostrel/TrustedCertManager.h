// TrustedCertManager: brings the process-wide trusted list into being, hands
// out its TrustedCertificates*, and releases it on destruction.
//
// The default text is the list embedded into the plugin manager library by
// the build (CMake option OSTREL_TRUSTED_LIST); a library built without one
// carries no list, so nothing is trusted. No locks: use one manager from one
// thread at a time.
#pragma once

#include <string>

#include <ostrel/OstrelExport.h>
#include <ostrel/SecureStorageRepository.h>
#include <ostrel/TrustedCertificates.h>

namespace Corvane::Ostrel::PGM {

class OSTREL_EXPORT TrustedCertManager {
 public:
  // Creates (or adds a reference to) the list from `trustedCertificatesJson`,
  // or from the built-in text when it is empty. `repository` (not owned, may
  // be null: the manager's own repository is used) receives the text.
  explicit TrustedCertManager(Corvane::Ostrel::IRepository* repository = nullptr,
                              const std::string& trustedCertificatesJson = "");
  // The same with the manager's own repository.
  explicit TrustedCertManager(const std::string& trustedCertificatesJson);
  ~TrustedCertManager();
  TrustedCertManager(const TrustedCertManager&) = delete;
  TrustedCertManager& operator=(const TrustedCertManager&) = delete;

  // Reloads the list and returns it; not owned, valid until this manager and
  // every other holder of the list are destroyed.
  Corvane::Ostrel::Common::TrustedCertificates* GetTrustedCerts();

  // The text embedded into the plugin manager library, byte for byte, or ""
  // when the library was built without one. Never logs, never throws.
  static std::string ReadBuiltInTrustedList();
  // The same for the module (shared object or executable) that contains
  // `addressInModule`: only that module's own embedded text counts.
  static std::string ReadTrustedListOfModule(const void* addressInModule);

 private:
  // Declared first so it is constructed first and destroyed last.
  Corvane::Ostrel::SecureStorageRepository repository_;
  Corvane::Ostrel::Common::TrustedCertificates* trustedCertificates_ = nullptr;
};

}  // namespace Corvane::Ostrel::PGM
