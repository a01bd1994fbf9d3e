// Owning holders for the CryptoAPI objects the trust provider uses: each
// frees its object when it goes out of scope. Any thread; one owner each.
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include <memory>

#include <ostrel/GenericScopedHandle.h>

namespace Corvane::Ostrel::PGM::trust {

struct StoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
struct MessageCloser {
  void operator()(HCRYPTMSG message) const { CryptMsgClose(message); }
};
struct CertificateFreer {
  void operator()(PCCERT_CONTEXT cert) const { CertFreeCertificateContext(cert); }
};
struct ChainFreer {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};

using StorePtr = std::unique_ptr<void, StoreCloser>;
using MessagePtr = std::unique_ptr<void, MessageCloser>;
using CertificatePtr = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// A chain engine of our own (never one of the predefined HCCE_ values,
// which must not be freed).
struct ChainEngineTraits {
  using Handle = HCERTCHAINENGINE;
  static Handle Empty() noexcept { return nullptr; }
  static bool IsEmpty(Handle engine) noexcept { return engine == nullptr; }
  static void Close(Handle engine) noexcept { CertFreeCertificateChainEngine(engine); }
};
using ScopedChainEngine = Common::GenericScopedHandle<ChainEngineTraits>;

// A file handle (the common library closes it).
using ScopedFile = Common::ScopedHandle;

}  // namespace Corvane::Ostrel::PGM::trust
