// The digest BIO chains the signed content is hashed through: the one
// CMS_dataInit sets up for a signature, or one rebuilt for the algorithms a
// kept report names. Any thread; a chain belongs to one caller.
#pragma once

#include <openssl/bio.h>

#include <cstdint>
#include <vector>

namespace Corvane::Ostrel::PGM::trust {

using Digest = std::vector<std::uint8_t>;

// The digest BIO chain in front of a caller's BIO (the sink); freeing it
// leaves the sink alone.
class DigestChain {
 public:
  DigestChain(BIO* chain, BIO* sink) : chain_(chain), sink_(sink) {}
  ~DigestChain();
  DigestChain(const DigestChain&) = delete;
  DigestChain& operator=(const DigestChain&) = delete;
  BIO* get() const { return chain_; }
  BIO* sink() const { return sink_; }

 private:
  BIO* chain_;
  BIO* sink_;
};

// A chain of digest BIOs for the digest NIDs `types`, in that order, in
// front of `sink`; null on failure.
BIO* MakeDigestChain(const std::vector<int>& types, BIO* sink);

// How many digest BIOs `chain` holds.
std::size_t DigestCount(const DigestChain& chain);

// The digests held by the BIOs of `chain`, without finishing them: their
// NIDs and values, in chain order. False when one cannot be read.
bool ReadDigests(const DigestChain& chain, std::vector<int>* types, std::vector<Digest>* values);

}  // namespace Corvane::Ostrel::PGM::trust
