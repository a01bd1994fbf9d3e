// Appending a CMS signature to a file (see SignatureTrailer.h for the
// layout). Used by ostrel-codesign.
#pragma once

#include <string>
#include <vector>

namespace ostrel_codesign {

struct SignerFiles {
  std::string key;   // PEM private key
  std::string cert;  // PEM certificate of that key
};

struct SignRequest {
  std::string input;
  std::string output;                // "" signs in place
  std::vector<SignerFiles> signers;  // at least one
  std::string chain;                 // PEM file of further certificates to embed, may be ""
  bool resign = false;               // replace an existing signature
};

// Whether this platform's files are signed by this tool; false with
// *reason set where they carry another kind of signature (Windows: see
// win32/Signer.cpp).
bool CanSign(std::string* reason);

// Signs; on failure returns false with *error set and leaves the output
// untouched (the signed file is written beside it and renamed into place).
bool SignFile(const SignRequest& request, std::string* error);

// Writes `input` without its appended signature to `output` ("" = in
// place); a file without one is copied unchanged. Same failure rules.
bool UnsignFile(const std::string& input, const std::string& output, std::string* error);

}  // namespace ostrel_codesign
