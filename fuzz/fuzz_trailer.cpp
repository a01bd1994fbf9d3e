// The signature trailer parser and the whole trust provider over arbitrary
// files. The first byte picks the shape: odd = the rest is the appended CMS
// blob behind a short content with a well-formed trailer (so the CMS and
// signer code is reached at once), even = the rest is the whole file.
#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <ostrel/CommonPlatform.h>
#include "pluginmanager/CodeSignature.h"
#include "pluginmanager/SignatureTrailer.h"

using namespace Corvane::Ostrel::PGM;

namespace {
// One file of this process, rewritten for each input.
std::string g_path;

void RemoveFile() {
  std::error_code ignored;
  std::filesystem::remove(g_path, ignored);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;  // the missing-anchor warning would flood the output
  g_path = (std::filesystem::temp_directory_path() /
            ("ostrel-fuzz-trailer-" +
             std::to_string(Corvane::Ostrel::Common::Platform::CurrentProcessId())))
               .string();
  std::atexit(&RemoveFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string file;
  if (data[0] & 1) {
    file = "content";
    file.append(reinterpret_cast<const char*>(data + 1), size - 1);
    file += MakeSignatureTrailer(static_cast<std::uint32_t>(size - 1));
  } else {
    file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
  std::size_t tail = file.size() < kSignatureTrailerSize ? file.size() : kSignatureTrailerSize;
  SignatureLayout layout;
  if (ParseSignatureTrailer(bytes + file.size() - tail, tail, file.size(), &layout) ==
      TrailerStatus::kSigned) {
    if (layout.contentSize + layout.signatureSize + kSignatureTrailerSize != file.size() ||
        layout.signatureOffset != layout.contentSize || layout.signatureSize == 0) {
      std::abort();
    }
  }

  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    if (!out.write(file.data(), static_cast<std::streamsize>(file.size())).flush()) std::abort();
  }
  SignatureReport report = VerifyFileSignature(g_path);
  // Nothing made up here can carry a signer that chains to an anchor.
  if (report.result == TrustResult::kSuccess) std::abort();
  return 0;
}
