// ostrel-codesign: signs plugin libraries and servicer executables, verifies
// them with the plugin manager's own checks, and writes trusted lists.
//
//   ostrel-codesign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem]
//                        [--signer KEY2.pem:CERT2.pem ...] [--resign] FILE [-o OUT]
//   ostrel-codesign unsign FILE [-o OUT]
//   ostrel-codesign verify [--anchors PEM_OR_DIR] [--trusted-list JSON] FILE
//   ostrel-codesign trustlist --root ROOT.pem ... --cert CERT.pem=ROOTINDEX ...
//                             [-o OUT.json]
//
// Exit status: 0 success (for verify: trusted, and pinned when a list is
// given), 1 refused or failed, 2 bad usage.
#include <glog/logging.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "CodeSignature.h"
#include "CommonPlatform.h"
#include "FileText.h"
#include "FileVerification.h"
#include "Signer.h"
#include "TrustedCertificates.h"

namespace {

namespace PGM = Corvane::Ostrel::PGM;
namespace Common = Corvane::Ostrel::Common;

std::string Hex32(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", value);
  return buffer;
}

int Sign(const std::string& key, const std::string& cert, const std::vector<std::string>& extra,
         const std::string& chain, bool resign, const std::string& file, const std::string& out) {
  ostrel_codesign::SignRequest request;
  request.input = file;
  request.output = out;
  request.chain = chain;
  request.resign = resign;
  request.signers.push_back({key, cert});
  for (const std::string& pair : extra) {
    auto colon = pair.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == pair.size()) {
      std::cerr << "--signer expects KEY.pem:CERT.pem, got " << pair << "\n";
      return 2;
    }
    request.signers.push_back({pair.substr(0, colon), pair.substr(colon + 1)});
  }
  std::string error;
  if (!ostrel_codesign::SignFile(request, &error)) {
    std::cerr << "ostrel-codesign: " << error << "\n";
    return 1;
  }
  return 0;
}

void PrintReport(const PGM::SignatureReport& report) {
  std::string text = PGM::TrustResultText(report.result, report.lastError);
  std::cout << "result: " << Hex32(report.result) << " "
            << (text.empty() ? "The signature is valid." : text) << "\n";
  if (!report.detail.empty()) std::cout << "detail: " << report.detail << "\n";
  for (std::size_t i = 0; i < report.signers.size(); ++i) {
    const PGM::SignerReport& signer = report.signers[i];
    std::cout << "signer " << i << ": " << Hex32(signer.result)
              << (signer.chain.empty() ? " (certificate not embedded)" : "") << "\n";
    for (std::size_t depth = 0; depth < signer.chain.size(); ++depth) {
      std::cout << "  " << (depth == 0 ? "subject: " : "issued by: ")
                << signer.chain[depth].subjectText << "\n";
    }
    std::cout << "  signature " << (signer.signatureVerified ? "verifies" : "does NOT verify")
              << ", chain "
              << (signer.chainBuilt ? "reaches an anchor" : "does NOT reach an anchor")
              << ", code signing " << (signer.codeSigningUsage ? "allowed" : "NOT allowed")
              << (signer.expired ? ", expired" : "") << "\n";
    if (!signer.rootThumbprint.empty()) {
      std::cout << "  root thumbprint: " << Common::HexEncode(signer.rootThumbprint) << "\n";
    }
  }
}

int Verify(const std::string& anchors, const std::string& listPath, const std::string& file) {
  // The library's checks read the anchors from the environment.
  if (!anchors.empty() &&
      !Common::Platform::SetEnvironmentVariable(PGM::kTrustAnchorsVariable, anchors)) {
    std::cerr << "ostrel-codesign: cannot use the anchors " << anchors << "\n";
    return 1;
  }
  std::cout << "anchors: " << PGM::TrustAnchorsLocation() << "\n";
  PrintReport(PGM::VerifyFileSignature(file));

  std::wstring wide(file.begin(), file.end());
  bool trusted = PGM::FileVerification::IsLibraryTrusted(wide, nullptr);
  if (listPath.empty()) {
    std::cout << (trusted ? "trusted" : "NOT trusted") << "\n";
    return trusted ? 0 : 1;
  }
  std::string json;
  if (!Common::ReadWholeFile(listPath, &json)) {
    std::cerr << "ostrel-codesign: cannot read " << listPath << "\n";
    return 1;
  }
  Common::TrustedCertificates list(nullptr, json);
  if (!list.LoadTrustedCertificates()) {
    std::cerr << "ostrel-codesign: " << listPath << " is not a usable trusted list\n";
    return 1;
  }
  bool pinned = false;
  try {
    pinned = PGM::FileVerification::IsCertificateTrusted(file, &list);
  } catch (const std::out_of_range& e) {
    std::cerr << "ostrel-codesign: the trusted list names a root index it does not hold ("
              << e.what() << ")\n";
    return 1;
  }
  std::cout << (trusted ? "trusted" : "NOT trusted") << ", " << (pinned ? "pinned" : "NOT pinned")
            << "\n";
  return trusted && pinned ? 0 : 1;
}

int TrustList(const std::vector<std::string>& rootFiles, const std::vector<std::string>& certSpecs,
              const std::string& out) {
  Common::TrustedCertificateRecords records;
  Common::TrustedRootRecords roots;
  std::string error;
  for (std::size_t i = 0; i < rootFiles.size(); ++i) {
    std::vector<PGM::CertificateSummary> summaries;
    if (!PGM::ReadCertificateSummaries(rootFiles[i], &summaries, &error)) {
      std::cerr << "ostrel-codesign: " << error << "\n";
      return 1;
    }
    roots[i] = Common::TrustedRootRecord{summaries.front().issuer, summaries.front().thumbprint};
  }
  for (const std::string& spec : certSpecs) {
    auto equals = spec.rfind('=');
    std::uint64_t index = 0;
    try {
      if (equals == std::string::npos) throw std::invalid_argument(spec);
      std::size_t used = 0;
      index = std::stoull(spec.substr(equals + 1), &used);
      if (used != spec.size() - equals - 1) throw std::invalid_argument(spec);
    } catch (const std::exception&) {
      std::cerr << "--cert expects CERT.pem=ROOTINDEX, got " << spec << "\n";
      return 2;
    }
    if (roots.count(index) == 0) {
      std::cerr << "ostrel-codesign: " << spec << " names root index " << index << ", but only "
                << roots.size() << " --root files were given\n";
      return 2;
    }
    std::vector<PGM::CertificateSummary> summaries;
    if (!PGM::ReadCertificateSummaries(spec.substr(0, equals), &summaries, &error)) {
      std::cerr << "ostrel-codesign: " << error << "\n";
      return 1;
    }
    records.push_back({index, summaries.front().publicKey, summaries.front().subject});
  }
  std::string json = Common::TrustedCertificates::ToJson(records, roots);
  if (out.empty()) {
    std::cout << json;
    return 0;
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << json;
  file.close();
  if (!file) {
    std::cerr << "ostrel-codesign: cannot write " << out << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;

  CLI::App app{"Signs files for the Ostrel plugin manager, verifies them, writes trusted lists"};
  app.require_subcommand(1);

  std::string key, cert, chain, file, out;
  std::vector<std::string> signers;
  bool resign = false;
  CLI::App* sign = app.add_subcommand("sign", "Append a CMS signature to FILE");
  sign->add_option("--key", key, "PEM private key of the signer")->required();
  sign->add_option("--cert", cert, "PEM certificate of the signer")->required();
  sign->add_option("--chain", chain, "PEM file of further certificates to embed");
  sign->add_option("--signer", signers, "further signer as KEY.pem:CERT.pem");
  sign->add_flag("--resign", resign, "replace an existing signature");
  sign->add_option("FILE", file, "file to sign")->required();
  sign->add_option("-o,--output", out, "write the signed file here instead of in place");

  std::string unsignFile, unsignOut;
  CLI::App* unsign = app.add_subcommand("unsign", "Remove the appended signature of FILE");
  unsign->add_option("FILE", unsignFile, "file to strip")->required();
  unsign->add_option("-o,--output", unsignOut, "write the result here instead of in place");

  std::string anchors, list, verifyFile;
  CLI::App* verify = app.add_subcommand("verify", "Check FILE as the plugin manager does");
  verify->add_option("--anchors", anchors, "PEM file or directory of trust anchors");
  verify->add_option("--trusted-list", list, "trusted-list JSON the signer must be pinned in");
  verify->add_option("FILE", verifyFile, "file to verify")->required();

  std::vector<std::string> roots, certs;
  std::string listOut;
  CLI::App* trustlist = app.add_subcommand("trustlist", "Write a trusted-list JSON");
  trustlist->add_option("--root", roots, "root certificate (PEM); indices follow the order")
      ->required();
  trustlist->add_option("--cert", certs, "pinned certificate as CERT.pem=ROOTINDEX")->required();
  trustlist->add_option("-o,--output", listOut, "output file (default: standard output)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (*sign) return Sign(key, cert, signers, chain, resign, file, out);
  if (*unsign) {
    std::string error;
    if (ostrel_codesign::UnsignFile(unsignFile, unsignOut, &error)) return 0;
    std::cerr << "ostrel-codesign: " << error << "\n";
    return 1;
  }
  if (*verify) return Verify(anchors, list, verifyFile);
  return TrustList(roots, certs, listOut);
}
