// The trusted load's policy: which checks run on a plugin file, in which
// order, and what the caller is told. The platform's part (capturing the
// file so its bytes cannot change, loading, finding exports) is
// LibraryBackend's; nothing here calls the loader or the file API.
#include <ostrel/SharedLibraryHelper.h>

#include <stdexcept>
#include <string>
#include <utility>

#include <ostrel/FileVerification.h>
#include <ostrel/OstrelLog.h>
#include "pluginmanager/LibraryBackend.h"

namespace {
constexpr char kLogSource[] = "pluginmanager\\SharedLibraryHelper";

Corvane::Ostrel::PGM::SharedLibraryHelper::VerifiedHook gVerifiedHook;

std::wstring Widen(const std::string& narrow) { return std::wstring(narrow.begin(), narrow.end()); }

}  // namespace

namespace Corvane::Ostrel::PGM {

std::string SharedLibraryHelper::NarrowPath(const std::wstring& path) {
  std::string narrow;
  narrow.reserve(path.size());
  for (wchar_t unit : path) narrow.push_back(static_cast<char>(unit & 0xFF));
  return narrow;
}

HMODULE SharedLibraryHelper::LoadSharedLibrary(const std::wstring& path,
                                               Common::TrustedCertificates* trustedCertificates) {
  // The narrow form keeps each unit's low byte only, so a unit above 0x7F or
  // a NUL could make it name another file than the one meant.
  for (wchar_t unit : path) {
    if (unit == L'\0' || static_cast<unsigned long>(unit) > 0x7F) {
      throw std::runtime_error("The path contains a null or non-ASCII character");
    }
  }

  LibraryBackend::Snapshot snapshot;
  switch (LibraryBackend::Open(NarrowPath(path), &snapshot)) {
    case LibraryBackend::OpenResult::kSnapshot:
      break;
    case LibraryBackend::OpenResult::kNotRegularFile:
      // The signature check refuses such a file with its own reason,
      // without reading it.
      FileVerification::IsLibraryTrusted(Widen(snapshot.CheckPath()), trustedCertificates);
      throw std::runtime_error("The DLL is not trusted");
    case LibraryBackend::OpenResult::kUnreadable:
      throw std::runtime_error("Unable to open dll file");
    case LibraryBackend::OpenResult::kNoSnapshot:
      throw std::runtime_error("Could not load DLL");
  }

  // Every step from here works on the snapshot, never on the path. Its bytes
  // cannot change, so one reading of the signature serves both checks.
  switch (FileVerification::CheckLibraryAndCertificate(snapshot.CheckPath(), trustedCertificates)) {
    case FileVerification::Verdict::kTrusted:
      break;
    case FileVerification::Verdict::kLibraryNotTrusted:
      throw std::runtime_error("The DLL is not trusted");
    case FileVerification::Verdict::kCertificateNotTrusted:
      throw std::runtime_error("The certificate is not trusted");
  }

  if (gVerifiedHook) gVerifiedHook(path);

  HMODULE module = LibraryBackend::Load(snapshot);
  if (module == nullptr) throw std::runtime_error("Could not load DLL");
  return module;
}

void SharedLibraryHelper::UnloadSharedLibrary(HMODULE module) {
  if (!LibraryBackend::Unload(module)) {
    OSTREL_LOG(INFO) << "FreeLibrary returned null when trying to unload DLL";
  }
}

void* SharedLibraryHelper::GetExportedSymbol(HMODULE module, const char* name) {
  return LibraryBackend::FindOwnExport(module, name);
}

void SharedLibraryHelper::SetVerifiedHookForTesting(VerifiedHook hook) {
  gVerifiedHook = std::move(hook);
}

}  // namespace Corvane::Ostrel::PGM
