// Shared pieces of the trust tests: the build's test PKI, signing through
// the real ostrel-codesign process, and small file helpers.
#pragma once

#include <string>
#include <vector>

#include <ostrel/TrustedCertificates.h>
#include "tests/support/TempDir.h"

namespace trust_test {

// Where the build put the PKI, the tool and the fixtures. The tests expect
// OSTREL_TRUST_ANCHORS to name the PKI's anchors (ctest sets it).
std::string PkiDir();
std::string Pki(const std::string& name);  // PkiDir() + "/" + name
std::string Codesign();
std::string FixtureModule();
std::string FixtureDir();

struct ProcessResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error, interleaved
};
// Runs `args` (args[0] is the program) and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& args);

// One signer of the PKI: its key, certificate and the chain it embeds.
struct Signer {
  std::string name;
  std::string chain;  // "" = the signer's own <name>-chain.pem
};

// Signs `input` into `output` with the given signers (the first is --key/
// --cert, the others --signer) and an optional extra --chain file.
void SignWith(const std::string& input, const std::string& output,
              const std::vector<std::string>& signers, const std::string& chain = "");

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// Flips the low bit of one byte of a file in place.
void FlipByte(const std::string& path, long offset);
// Bytes of pseudo-random content.
std::string Content(std::size_t size, unsigned seed = 1);

// Number of open descriptors of this process.
std::size_t OpenDescriptors();

// A trusted-list record for a PKI certificate, and the root record of a
// PKI root certificate.
Corvane::Ostrel::Common::TrustedCertificateRecord RecordOf(const std::string& pem,
                                                           std::uint64_t rootIndex);
Corvane::Ostrel::Common::TrustedRootRecord RootOf(const std::string& pem);

}  // namespace trust_test
