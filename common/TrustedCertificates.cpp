#include <ostrel/TrustedCertificates.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include <ostrel/IRepository.h>
#include <ostrel/OstrelLog.h>

namespace Corvane::Ostrel::Common {
namespace {

constexpr char kLogSource[] = "common\\TrustedCertificates";
constexpr std::size_t kThumbprintSize = 20;

using nlohmann::json;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Turns each pair of digits into one byte, so "aF" gives 10 << 4 | 15 = 175. An odd length returns
// before *out is touched, but a bad digit leaves the bytes decoded so far in it, so callers must
// not use *out after false. Empty text succeeds with no bytes.
bool HexDecode(const std::string& text, Bytes* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  out->reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = HexDigit(text[i]);
    int low = HexDigit(text[i + 1]);
    // The -1 of HexDigit has to be caught before the two values are combined into a byte.
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return true;
}

std::string HexEncode(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

namespace {

// Reads the member `key` of `object` into *out; `where` names the object in
// the error text.
bool HexMember(const json& object, const char* key, const std::string& where, Bytes* out,
               std::string* error) {
  auto it = object.find(key);
  if (it == object.end()) {
    *error = where + ": missing \"" + key + "\"";
    return false;
  }
  // The type test must come first: get_ref throws on a value that is not a string, and parse
  // errors are reported here through *error, not by exceptions.
  if (!it->is_string() || !HexDecode(it->get_ref<const std::string&>(), out)) {
    *error = where + ": \"" + key + "\" is not a hexadecimal string";
    return false;
  }
  return true;
}

bool IndexMember(const json& object, const char* key, const std::string& where, std::uint64_t* out,
                 std::string* error) {
  auto it = object.find(key);
  if (it == object.end()) {
    *error = where + ": missing \"" + key + "\"";
    return false;
  }
  // The JSON library marks only integers written without a sign or fraction as unsigned, so -1 and
  // 1.0 are both refused.
  if (!it->is_number_unsigned()) {
    *error = where + ": \"" + key + "\" is not a non-negative integer";
    return false;
  }
  *out = it->get<std::uint64_t>();
  return true;
}

// The returned pointer refers into `document` and is valid only while that object lives unchanged.
// Null means *error has been set.
const json* ArrayMember(const json& document, const char* key, std::string* error) {
  auto it = document.find(key);
  if (it == document.end() || !it->is_array()) {
    *error = std::string("missing array \"") + key + "\"";
    return nullptr;
  }
  return &*it;
}

// Stops at the first problem and names the entry in *error. Records appended before that point
// stay in the out-parameters; Parse, its caller, clears them before and after a failure.
bool ParseInto(const std::string& text, TrustedCertificateRecords* certificates,
               TrustedRootRecords* roots, std::string* error) {
  // With exceptions off, malformed text yields a discarded value instead of a throw, and the next
  // test turns that into an error.
  json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    *error = "the text is not valid JSON";
    return false;
  }
  if (!document.is_object()) {
    *error = "the text is not a JSON object";
    return false;
  }
  const json* certs = ArrayMember(document, "trustedCerts", error);
  if (certs == nullptr) return false;
  const json* rootArray = ArrayMember(document, "trustedRoot", error);
  if (rootArray == nullptr) return false;

  for (std::size_t i = 0; i < certs->size(); ++i) {
    const json& entry = (*certs)[i];
    std::string where = "trustedCerts[" + std::to_string(i) + "]";
    if (!entry.is_object()) {
      *error = where + ": not an object";
      return false;
    }
    TrustedCertificateRecord record;
    if (!HexMember(entry, "TRUSTED_CERT_PK", where, &record.publicKey, error) ||
        !HexMember(entry, "TRUSTED_CERT_SUBJECT", where, &record.subject, error) ||
        !IndexMember(entry, "trustedRootRecordIndex", where, &record.rootIndex, error)) {
      return false;
    }
    certificates->push_back(std::move(record));
  }

  for (std::size_t i = 0; i < rootArray->size(); ++i) {
    const json& entry = (*rootArray)[i];
    std::string where = "trustedRoot[" + std::to_string(i) + "]";
    if (!entry.is_object()) {
      *error = where + ": not an object";
      return false;
    }
    std::uint64_t index = 0;
    TrustedRootRecord root;
    if (!IndexMember(entry, "assignedIndex", where, &index, error) ||
        !HexMember(entry, "issuer", where, &root.issuer, error) ||
        !HexMember(entry, "thumbPrint", where, &root.thumbprint, error)) {
      return false;
    }
    // 40 hexadecimal digits decode to 20 bytes, so the length is checked on the decoded form.
    if (root.thumbprint.size() != kThumbprintSize) {
      *error = where + ": \"thumbPrint\" is not 40 hexadecimal digits";
      return false;
    }
    // Roots are keyed by their assignedIndex, not their array position, so gaps and any order are
    // accepted. emplace does not overwrite an existing key, and its false result reveals a
    // duplicate.
    if (!roots->emplace(index, std::move(root)).second) {
      *error = where + ": \"assignedIndex\" " + std::to_string(index) + " is used twice";
      return false;
    }
  }
  return true;
}

// The process-wide list and its holders.
Ostrel::Mutex g_singletonMutex;
std::unique_ptr<TrustedCertificates> g_singleton OSTREL_GUARDED_BY(g_singletonMutex);
std::size_t g_holders OSTREL_GUARDED_BY(g_singletonMutex) = 0;

}  // namespace

TrustedCertificates::TrustedCertificates(IRepository* repository, std::string json)
    : json_(std::move(json)) {
  // Stores the member because the parameter has already been moved from.
  if (repository != nullptr) repository->Store(kTrustedCertificatesKey, json_);
}

bool TrustedCertificates::Parse(const std::string& json, TrustedCertificateRecords* certificates,
                                TrustedRootRecords* roots, std::string* error) {
  certificates->clear();
  roots->clear();
  // A local string gives ParseInto somewhere to write even when the caller passed a null `error`;
  // *error is left alone on success.
  std::string reason;
  if (ParseInto(json, certificates, roots, &reason)) return true;
  certificates->clear();
  roots->clear();
  if (error != nullptr) *error = std::move(reason);
  return false;
}

std::string TrustedCertificates::ToJson(const TrustedCertificateRecords& certificates,
                                        const TrustedRootRecords& roots) {
  // nlohmann's object type sorts keys; ordered_json keeps insertion order,
  // which is the documented order.
  nlohmann::ordered_json document;
  document["trustedCerts"] = nlohmann::ordered_json::array();
  for (const auto& record : certificates) {
    nlohmann::ordered_json entry;
    entry["TRUSTED_CERT_PK"] = HexEncode(record.publicKey);
    entry["TRUSTED_CERT_SUBJECT"] = HexEncode(record.subject);
    entry["trustedRootRecordIndex"] = record.rootIndex;
    document["trustedCerts"].push_back(std::move(entry));
  }
  document["trustedRoot"] = nlohmann::ordered_json::array();
  // The map iterates by ascending index, so roots read as 7, 3 are written as 3, 7, whereas
  // certificates keep their list order.
  for (const auto& [index, root] : roots) {
    nlohmann::ordered_json entry;
    entry["assignedIndex"] = index;
    entry["issuer"] = HexEncode(root.issuer);
    entry["thumbPrint"] = HexEncode(root.thumbprint);
    document["trustedRoot"].push_back(std::move(entry));
  }
  return document.dump();
}

std::string TrustedCertificates::GetJson() const {
  Ostrel::MutexLock lock(jsonMutex_);
  return json_;
}

void TrustedCertificates::ReplaceJson(std::string json) {
  Ostrel::MutexLock lock(jsonMutex_);
  json_ = std::move(json);
}

bool TrustedCertificates::LoadTrustedCertificates() {
  // Clearing first means an empty text also drops what an earlier load had filled in.
  certificates_.clear();
  roots_.clear();
  // Works on a copy, so jsonMutex_ is not held while parsing and a concurrent ReplaceJson affects
  // only a later load.
  const std::string json = GetJson();
  if (json.empty()) return false;
  std::string error;
  if (Parse(json, &certificates_, &roots_, &error)) return true;
  OSTREL_LOG(ERROR) << "The trusted certificate list is not valid, nothing is trusted: " << error;
  return false;
}

void MakeTrustedCertificatesSingleton(IRepository* repository, const std::string& json) {
  Ostrel::MutexLock lock(g_singletonMutex);
  if (!g_singleton) {
    g_singleton = std::make_unique<TrustedCertificates>(repository, json);
    g_holders = 1;
    return;
  }
  // Counted only once nothing can throw any more: a caller whose creation
  // failed never releases.
  if (repository != nullptr) {
    repository->Store(TrustedCertificates::kTrustedCertificatesKey, g_singleton->GetJson());
  }
  ++g_holders;
  if (json != g_singleton->GetJson()) {
    OSTREL_LOG(WARNING) << "The trusted certificate list exists already; the list given by this "
                           "holder is not used.";
  }
}

TrustedCertificates* GetTrustedCertificatesSingleton() {
  Ostrel::MutexLock lock(g_singletonMutex);
  return g_singleton.get();
}

std::string CurrentTrustedCertificatesJson() {
  Ostrel::MutexLock lock(g_singletonMutex);
  return g_singleton ? g_singleton->GetJson() : std::string();
}

bool ReplaceTrustedCertificatesJson(const std::string& json) {
  Ostrel::MutexLock lock(g_singletonMutex);
  if (!g_singleton) return false;
  g_singleton->ReplaceJson(json);
  return true;
}

void ReleaseCertificatesSingleton() {
  std::unique_ptr<TrustedCertificates> last;
  {
    Ostrel::MutexLock lock(g_singletonMutex);
    if (g_holders == 0) return;
    if (--g_holders == 0) last = std::move(g_singleton);
  }
}

}  // namespace Corvane::Ostrel::Common
