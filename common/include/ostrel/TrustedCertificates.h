// TrustedCertificates: the process-wide list of certificates that may sign
// plugins and servicers, and of the roots they must chain to.
//
// The list is built from compact JSON:
//   {"trustedCerts":[{"TRUSTED_CERT_PK":"<hex>","TRUSTED_CERT_SUBJECT":"<hex>",
//                     "trustedRootRecordIndex":<n>},...],
//    "trustedRoot":[{"assignedIndex":<n>,"issuer":"<hex>","thumbPrint":"<40 hex>"},...]}
// TRUSTED_CERT_PK is the certificate's subject public key bits (for RSA the
// DER RSAPublicKey), TRUSTED_CERT_SUBJECT its DER subject name, issuer the
// root's DER issuer name, thumbPrint the SHA-1 of the root certificate's DER.
// Malformed or incomplete text fails closed: both collections stay empty and
// one ERROR line (source "common\\TrustedCertificates") says what was wrong.
//
// Lifetime: MakeTrustedCertificatesSingleton / ReleaseCertificatesSingleton
// are reference-counted; the object lives while at least one holder has not
// released it, so releasing one holder never invalidates another's pointer.
// The first creation's text wins (see MakeTrustedCertificatesSingleton).
//
// Threads: the singleton functions may be called from any thread. The list
// itself has no lock: LoadTrustedCertificates must not run while another
// thread reads the collections.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <ostrel/OstrelExport.h>
#include <ostrel/ThreadAnnotations.h>

namespace Corvane::Ostrel {
class IRepository;
}

namespace Corvane::Ostrel::Common {

using Bytes = std::vector<std::uint8_t>;

struct TrustedCertificateRecord {
  std::uint64_t rootIndex = 0;  // assignedIndex of the root it must chain to
  Bytes publicKey;              // subject public key bits
  Bytes subject;                // DER subject name
};

struct TrustedRootRecord {
  Bytes issuer;      // DER issuer name of the root certificate
  Bytes thumbprint;  // SHA-1 of the root certificate (20 bytes)
};

using TrustedCertificateRecords = std::vector<TrustedCertificateRecord>;
using TrustedRootRecords = std::map<std::uint64_t, TrustedRootRecord>;

class OSTREL_COMMON_EXPORT TrustedCertificates {
 public:
  // The key under which the JSON text is kept in the repository.
  static constexpr const char kTrustedCertificatesKey[] = "TrustedCertificates";

  // Keeps `json` for LoadTrustedCertificates and stores it in `repository`
  // (may be null: then nothing is stored). The repository is used during
  // construction only and may be destroyed afterwards. Nothing is parsed
  // until LoadTrustedCertificates.
  TrustedCertificates(IRepository* repository, std::string json);
  TrustedCertificates(const TrustedCertificates&) = delete;
  TrustedCertificates& operator=(const TrustedCertificates&) = delete;

  // Parses the text into the two collections, replacing their contents.
  // Returns false (collections empty, one ERROR line) when the text is
  // malformed or incomplete; an empty text gives empty collections, no log
  // line and false.
  bool LoadTrustedCertificates();

  // In list order, as compared by the signer check.
  const TrustedCertificateRecords& GetTrustedCertificates() const { return certificates_; }
  // Keyed by assignedIndex.
  const TrustedRootRecords& GetTrustedRoots() const { return roots_; }
  // The text the list is built from (a copy: the text may be replaced).
  std::string GetJson() const;
  // Replaces the text; the collections follow at the next
  // LoadTrustedCertificates. Safe against a LoadTrustedCertificates on
  // another thread; the collections are not.
  void ReplaceJson(std::string json);

  // Parses `json` into the two out-parameters (not null). On failure returns
  // false, leaves both empty and puts the reason into *error (may be null).
  // Does not log.
  static bool Parse(const std::string& json, TrustedCertificateRecords* certificates,
                    TrustedRootRecords* roots, std::string* error);
  // The compact JSON of a list: keys in the documented order, lower-case hex.
  static std::string ToJson(const TrustedCertificateRecords& certificates,
                            const TrustedRootRecords& roots);

 private:
  mutable Ostrel::Mutex jsonMutex_;
  std::string json_ OSTREL_GUARDED_BY(jsonMutex_);
  TrustedCertificateRecords certificates_;
  TrustedRootRecords roots_;
};

// Lower-case hexadecimal, two digits per byte.
OSTREL_COMMON_EXPORT std::string HexEncode(const Bytes& bytes);
// Decodes hexadecimal (either case); false for an odd length or a non-digit.
OSTREL_COMMON_EXPORT bool HexDecode(const std::string& text, Bytes* bytes);

// Creates the process-wide list from `json`, or, when it already exists,
// adds a reference to it. The first creation's text wins: a later call with
// a different text still gets the existing list (a WARNING says so), so
// every holder sees the same list for the object's whole life.
OSTREL_COMMON_EXPORT void MakeTrustedCertificatesSingleton(IRepository* repository,
                                                           const std::string& json);
// The current list, or null when none has been made (or all were released).
OSTREL_COMMON_EXPORT TrustedCertificates* GetTrustedCertificatesSingleton();
// A copy of the current list's text, or "" when there is none. A holder that
// means to join whatever list the process uses passes this to the creation,
// which then adds its reference without the WARNING of a differing text.
OSTREL_COMMON_EXPORT std::string CurrentTrustedCertificatesJson();
// Replaces the text of the current list, for every holder's next
// LoadTrustedCertificates (a host re-reading its list on reload). False when
// there is no list.
OSTREL_COMMON_EXPORT bool ReplaceTrustedCertificatesJson(const std::string& json);
// Drops one reference; the list is destroyed with the last one. A release
// without a matching creation does nothing.
OSTREL_COMMON_EXPORT void ReleaseCertificatesSingleton();

}  // namespace Corvane::Ostrel::Common
