#include "TrustedCertManager.h"

#include <dlfcn.h>

#include <cstdint>

namespace Corvane::Ostrel::PGM {
namespace {

// The names under which the build embeds the list (see TrustedList.cmake).
constexpr char kListDataSymbol[] = "ostrel_trusted_list_data";
constexpr char kListSizeSymbol[] = "ostrel_trusted_list_size";

// dlsym on a handle also searches the module's dependencies; a symbol only
// counts when it lies in the module itself.
const void* OwnSymbol(void* handle, const char* name, const void* moduleBase) {
  void* symbol = dlsym(handle, name);
  Dl_info info{};
  if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fbase != moduleBase) {
    return nullptr;
  }
  return symbol;
}

}  // namespace

std::string TrustedCertManager::ReadTrustedListOfModule(const void* addressInModule) {
  Dl_info module{};
  if (addressInModule == nullptr || dladdr(addressInModule, &module) == 0 ||
      module.dli_fname == nullptr) {
    return {};
  }
  // Takes a reference to the module (already loaded: RTLD_NOLOAD), dropped
  // below. The main program's dli_fname may not open by that name; the null
  // name stands for it.
  void* handle = dlopen(module.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    void* self = dlopen(nullptr, RTLD_NOW);
    handle = self;
  }
  if (handle == nullptr) return {};
  std::string text;
  const auto* data = static_cast<const char*>(OwnSymbol(handle, kListDataSymbol, module.dli_fbase));
  const auto* size =
      static_cast<const std::uint64_t*>(OwnSymbol(handle, kListSizeSymbol, module.dli_fbase));
  if (data != nullptr && size != nullptr) text.assign(data, static_cast<std::size_t>(*size));
  dlclose(handle);
  return text;
}

std::string TrustedCertManager::ReadBuiltInTrustedList() {
  return ReadTrustedListOfModule(reinterpret_cast<const void*>(&ReadBuiltInTrustedList));
}

TrustedCertManager::TrustedCertManager(Corvane::Ostrel::IRepository* repository,
                                       const std::string& trustedCertificatesJson) {
  const std::string text =
      trustedCertificatesJson.empty() ? ReadBuiltInTrustedList() : trustedCertificatesJson;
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
