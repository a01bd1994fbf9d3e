// Reports kept for signatures verified before.
//
// A report depends on the signature's bytes; on the content only through its
// digests under the algorithms the signature names; on the anchors; and on
// the time only through the validity periods of the certificates involved.
// So a report is reused for the same signature bytes over content with the
// same digests, under the same parse of the anchors, while the time stays
// between the same two validity boundaries. Parsing a signature (decoding
// the keys of its certificates above all) costs many times the hashing of a
// small file, and the same files are verified again and again: a plugin
// probed and then loaded, a servicer's executable on every connection.
//
// A few reports are kept for the process, most recent first, one per
// signature. Any thread; the lock is held only to look up and to keep.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "pluginmanager/CodeSignature.h"
#include "pluginmanager/posix/ContentDigests.h"

namespace Corvane::Ostrel::PGM::trust {

struct KeptReport {
  std::vector<std::uint8_t> signature;  // the DER CMS, byte for byte
  std::vector<int> digestTypes;         // NIDs, in the order of the digest chain
  std::vector<Digest> digests;          // of the content, one per type
  std::uint64_t anchorGeneration = 0;
  time_t validAfter = 0;  // the report holds while validAfter < now < validBefore
  time_t validBefore = 0;
  SignatureReport report;
};

// Larger signatures are verified every time rather than kept.
constexpr std::size_t kMaxKeptSignature = 64 << 10;

// Narrows (*after, *before) around `now` to the nearest validity boundaries
// of the certificates in `certs`. False when a validity time is unreadable.
bool NarrowWindow(STACK_OF(X509) * certs, time_t now, time_t* after, time_t* before);

// The kept report for `signature` under `generation` at `now`, with the
// digests it was made for; false when there is none.
bool FindKept(const std::vector<std::uint8_t>& signature, std::uint64_t generation, time_t now,
              KeptReport* found);

// Keeps `entry` in place of any report kept for the same signature.
void Keep(KeptReport entry);

}  // namespace Corvane::Ostrel::PGM::trust
