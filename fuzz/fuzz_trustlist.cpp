// The trusted-list parser over arbitrary text: it must fail closed or give a
// list that writes back and parses to the same collections.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <ostrel/TrustedCertificates.h>

using Corvane::Ostrel::Common::TrustedCertificateRecords;
using Corvane::Ostrel::Common::TrustedCertificates;
using Corvane::Ostrel::Common::TrustedRootRecords;

// Takes the input through parse, write, parse and write again, aborting wherever the two
// generations differ.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TrustedCertificateRecords records;
  TrustedRootRecords roots;
  std::string error;
  if (!TrustedCertificates::Parse(text, &records, &roots, &error)) {
    // A refusal must leave both collections empty and give a reason, so a caller cannot pick up a
    // half-read list.
    if (!records.empty() || !roots.empty() || error.empty()) std::abort();
    return 0;
  }
  TrustedCertificateRecords again;
  TrustedRootRecords againRoots;
  const std::string written = TrustedCertificates::ToJson(records, roots);
  if (!TrustedCertificates::Parse(written, &again, &againRoots, &error)) std::abort();
  // Equal sizes come first because the loop below indexes `again` by positions in `records`.
  if (again.size() != records.size() || againRoots.size() != roots.size()) std::abort();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (again[i].rootIndex != records[i].rootIndex || again[i].publicKey != records[i].publicKey ||
        again[i].subject != records[i].subject) {
      std::abort();
    }
  }
  for (const auto& [index, root] : roots) {
    // A root missing under its index makes at() throw, which nothing here catches, so that also
    // ends the run.
    const auto& other = againRoots.at(index);
    if (other.issuer != root.issuer || other.thumbprint != root.thumbprint) std::abort();
  }
  // Comparing the written text also covers whatever ToJson writes beyond the members compared
  // above.
  if (TrustedCertificates::ToJson(again, againRoots) != written) std::abort();
  return 0;
}
