// ostrel-codesign: signs plugin libraries and servicer executables, verifies
// them with the plugin manager's own checks, and writes and edits trusted
// lists.
//
//   ostrel-codesign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem]
//                        [--signer KEY2.pem:CERT2.pem ...] [--resign] FILE [-o OUT]
//   ostrel-codesign unsign FILE [-o OUT]
//   ostrel-codesign verify [--anchors PEM_OR_DIR] [--trusted-list JSON] FILE
//   ostrel-codesign trustlist --root ROOT.pem ... --cert CERT.pem=ROOTINDEX ...
//                             [-o OUT.json]
//   ostrel-codesign trustlist add LIST.json --root ROOT.pem --cert CERT.pem
//   ostrel-codesign trustlist remove LIST.json (--cert CERT.pem | --entry N)
//   ostrel-codesign trustlist show LIST.json [--certs PEM ...] [--anchors PEM_OR_DIR]
//
// Exit status (ToolConventions.h): 0 success (for verify: trusted, and
// pinned when a list is given), 1 refused or failed, 2 bad usage.
#include <glog/logging.h>
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <ostrel/CommonPlatform.h>
#include <ostrel/FileText.h>
#include <ostrel/FileVerification.h>
#include <ostrel/TrustedCertificates.h>
#include "pluginmanager/CodeSignature.h"
#include "tools/ToolConventions.h"
#include "tools/codesign/Signer.h"

namespace {

namespace PGM = Corvane::Ostrel::PGM;
namespace Common = Corvane::Ostrel::Common;
using Corvane::Ostrel::Tools::kExitDone;
using Corvane::Ostrel::Tools::kExitFailed;
using Corvane::Ostrel::Tools::kExitUsage;

constexpr char kTool[] = "ostrel-codesign";
constexpr char kCodeSigningRule[] =
    "a signer's certificate needs extendedKeyUsage=codeSigning and, when it has keyUsage, "
    "digitalSignature (docs/code-signing.md shows how to issue one)";

// Pads to eight digits, so 5 becomes "0x00000005"; those ten characters and the terminator fit the
// buffer.
std::string Hex32(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", value);
  return buffer;
}

// Gathers the --key/--cert pair and the --signer pairs into one request, checks each signer's
// certificate unless `anyUsage` is set, and only then calls SignFile. A refusal on the way
// therefore leaves the files as they were. `out` may be empty, which signs in place.
int Sign(const std::string& key, const std::string& cert, const std::vector<std::string>& extra,
         const std::string& chain, bool resign, bool anyUsage, const std::string& file,
         const std::string& out) {
  std::string error;
  if (!ostrel_codesign::CanSign(&error)) {
    std::cerr << kTool << ": " << error << "\n";
    return kExitFailed;
  }
  ostrel_codesign::SignRequest request;
  request.input = file;
  request.output = out;
  request.chain = chain;
  request.resign = resign;
  request.signers.push_back({key, cert});
  for (const std::string& pair : extra) {
    // Splits at the first colon, so the key's path cannot contain one while the certificate's may.
    // "k.pem:c.pem" has its colon at 5 and gives "k.pem" and "c.pem"; ":c.pem" and "k.pem:" are
    // refused because one half would be empty.
    auto colon = pair.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == pair.size()) {
      std::cerr << "--signer expects KEY.pem:CERT.pem, got " << pair << "\n";
      return 2;
    }
    request.signers.push_back({pair.substr(0, colon), pair.substr(colon + 1)});
  }
  // The plugin manager refuses what such a certificate signs.
  for (const ostrel_codesign::SignerFiles& signer :
       anyUsage ? decltype(request.signers){} : request.signers) {
    std::vector<PGM::CertificateSummary> summaries;
    if (!PGM::ReadCertificateSummaries(signer.cert, &summaries, &error)) {
      std::cerr << kTool << ": " << error << "\n";
      return kExitFailed;
    }
    // Looks at the first certificate of the PEM file, the same one AddSigner reads when it signs,
    // so the check and the signature concern the same certificate.
    if (!summaries.front().codeSigningLeaf) {
      std::cerr << kTool << ": " << signer.cert << " (" << summaries.front().subjectText
                << ") does not allow code signing; nothing was signed: " << kCodeSigningRule
                << "\n";
      return kExitFailed;
    }
  }
  if (!ostrel_codesign::SignFile(request, &error)) {
    std::cerr << "ostrel-codesign: " << error << "\n";
    return 1;
  }
  return 0;
}

// Prints the overall result first, then a block per signer. It only explains: the exit status of
// `verify` is decided in Verify from separate calls.
void PrintReport(const PGM::SignatureReport& report) {
  std::cout << "result: " << Hex32(report.result) << " " << PGM::TrustResultMeaning(report.result)
            << "\n";
  // The line the plugin manager logs for this result, to find it in a log.
  const std::string logged = PGM::TrustResultText(report.result, report.lastError);
  if (!logged.empty()) std::cout << "logged as: " << logged << "\n";
  if (!report.detail.empty()) std::cout << "detail: " << report.detail << "\n";
  for (std::size_t i = 0; i < report.signers.size(); ++i) {
    const PGM::SignerReport& signer = report.signers[i];
    std::cout << "signer " << i << ": " << Hex32(signer.result) << " "
              << PGM::TrustResultMeaning(signer.result)
              << (signer.chain.empty() ? " (certificate not embedded)" : "") << "\n";
    // Depth 0 is the signer's own certificate and the deeper ones are its issuers in turn. An
    // empty chain prints no names here, which the line above explains as a certificate that is not
    // embedded.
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

// Prints the full report, then takes the verdict from FileVerification. Without a list the exit
// status depends on trust alone; with one, the signer must also be pinned in it. An unreadable or
// unusable list counts as a failure, not as "no list".
int Verify(const std::string& anchors, const std::string& listPath, const std::string& file) {
  // The library's checks read the anchors from the environment.
  if (!anchors.empty() &&
      !Common::Platform::SetEnvironmentVariable(PGM::kTrustAnchorsVariable, anchors)) {
    std::cerr << "ostrel-codesign: cannot use the anchors " << anchors << "\n";
    return 1;
  }
  // Has to come after the variable is set above, so that the location printed is the one the
  // checks below use.
  std::cout << "anchors: " << PGM::TrustAnchorsLocation() << "\n";
  PrintReport(PGM::VerifyFileSignature(file));

  std::wstring wide(file.begin(), file.end());
  // Asked even when a list is given: being pinned does not stand in for being trusted, and the
  // last line reports the two separately.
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
  // A root index in the list without a root behind it surfaces as std::out_of_range. Caught here,
  // it becomes a message that points at the list and not at the signed file.
  try {
    pinned = PGM::FileVerification::IsCertificateTrusted(file, &list);
  } catch (const std::out_of_range& e) {
    std::cerr << "ostrel-codesign: the trusted list names a root index it does not hold ("
              << e.what() << ")\n";
    return 1;
  }
  std::cout << (trusted ? "trusted" : "NOT trusted") << ", " << (pinned ? "pinned" : "NOT pinned")
            << "\n";
  // Groups as (trusted && pinned) ? 0 : 1, so a trusted file that is not pinned still gives 1.
  return trusted && pinned ? 0 : 1;
}

// Builds a whole list from the command line, without reading an existing one. The roots are loaded
// first because each --cert refers to one of them by number. Malformed or out-of-range specs
// return 2, files that cannot be read or written return 1, and the list is written only after all
// of the input has been accepted.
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
    // The position on the command line is the root's index: with --root A.pem --root B.pem, A is 0
    // and B is 1. Only the first certificate of each file is used.
    roots[i] = Common::TrustedRootRecord{summaries.front().issuer, summaries.front().thumbprint};
  }
  for (const std::string& spec : certSpecs) {
    // Searches from the right because the path may itself contain '=': "a=b.pem=1" splits into
    // "a=b.pem" and "1".
    auto equals = spec.rfind('=');
    std::uint64_t index = 0;
    try {
      if (equals == std::string::npos) throw std::invalid_argument(spec);
      std::size_t used = 0;
      index = std::stoull(spec.substr(equals + 1), &used);
      // stoull stops at the first character that is no digit, so the length it used must match all
      // that follows the '='. For "c.pem=1x", `used` is 1 but two characters follow, and the spec
      // is refused. An empty number makes stoull itself throw; both cases end in the handler
      // below.
      if (used != spec.size() - equals - 1) throw std::invalid_argument(spec);
    } catch (const std::exception&) {
      std::cerr << "--cert expects CERT.pem=ROOTINDEX, got " << spec << "\n";
      return 2;
    }
    // Keeps a record from pointing at a root the list does not hold. With two roots the valid
    // indices are 0 and 1, so "c.pem=2" stops here.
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
  // Closed before the test so that an error in writing out the buffered text also shows in the
  // stream state. A failed open is caught by the same test.
  file.close();
  if (!file) {
    std::cerr << "ostrel-codesign: cannot write " << out << "\n";
    return 1;
  }
  return 0;
}

// A trusted list read from a file, and written back whole.
struct ListFile {
  // A record's rootIndex is a key of `roots`, so removing or renumbering a root must take the
  // records that name it into account.
  Common::TrustedCertificateRecords records;
  Common::TrustedRootRecords roots;
};

// `mayBeMissing`: a missing file is an empty list (add creates the list).
int ReadList(const std::string& path, bool mayBeMissing, ListFile* list) {
  std::string json, error;
  std::error_code missing;
  // Only a file that is known to be absent counts as an empty list. If the lookup itself fails,
  // `missing` holds the error and the read below reports the problem, so that an existing list is
  // not taken for an empty one and overwritten.
  if (mayBeMissing && !std::filesystem::exists(path, missing) && !missing) return kExitDone;
  if (!Common::ReadWholeFile(path, &json)) {
    std::cerr << kTool << ": cannot read the trusted list " << path << "\n";
    return kExitFailed;
  }
  if (!Common::TrustedCertificates::Parse(json, &list->records, &list->roots, &error)) {
    std::cerr << kTool << ": " << path << " is not a usable trusted list: " << error << "\n";
    return kExitFailed;
  }
  return kExitDone;
}

// Writes beside the file and renames into place: a reader (the host at
// start or reload) sees the old list or the new one, never a part.
int WriteList(const std::string& path, const ListFile& list) {
  // Stays in the folder of the list, so that the rename does not have to cross file systems. The
  // process id keeps two runs at the same time from writing to one temporary file.
  const std::string temp = path + ".new." + std::to_string(::getpid());
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << Common::TrustedCertificates::ToJson(list.records, list.roots);
    // Closing first brings write errors into the stream state, so an incomplete file is removed
    // here and never reaches the rename.
    file.close();
    if (!file) {
      std::remove(temp.c_str());
      std::cerr << kTool << ": cannot write " << temp << "\n";
      return kExitFailed;
    }
  }
  // std::filesystem's rename replaces an existing file on Windows too,
  // where the C library's refuses to.
  std::error_code renamed;
  std::filesystem::rename(temp, path, renamed);
  if (renamed) {
    std::cerr << kTool << ": cannot replace " << path << ": " << renamed.message() << "\n";
    std::remove(temp.c_str());
    return kExitFailed;
  }
  return kExitDone;
}

// Uses the first certificate of the file and ignores further ones, so a PEM file with a chain must
// start with the certificate that is meant. On failure the message is already printed and *summary
// is left alone.
int ReadFirstCertificate(const std::string& pem, PGM::CertificateSummary* summary) {
  std::vector<PGM::CertificateSummary> summaries;
  std::string error;
  if (!PGM::ReadCertificateSummaries(pem, &summaries, &error)) {
    std::cerr << kTool << ": " << error << "\n";
    return kExitFailed;
  }
  *summary = summaries.front();
  return kExitDone;
}

// Compares subject and key but not the root, because a certificate summary knows nothing of the
// list's indices. A renewed certificate with the same name and key therefore matches the old
// entry, while one with a new key does not.
bool SameEntry(const Common::TrustedCertificateRecord& record,
               const PGM::CertificateSummary& cert) {
  return record.subject == cert.subject && record.publicKey == cert.publicKey;
}

// Reads the list and both certificates before it changes anything, then finds or assigns the
// root's index, adds the record and writes the whole list back. Adding a certificate that is
// already there under the same root succeeds without touching the file.
int TrustListAdd(const std::string& path, const std::string& rootPem, const std::string& certPem) {
  ListFile list;
  PGM::CertificateSummary root, cert;
  if (int rc = ReadList(path, /*mayBeMissing=*/true, &list); rc != kExitDone) return rc;
  if (int rc = ReadFirstCertificate(rootPem, &root); rc != kExitDone) return rc;
  if (int rc = ReadFirstCertificate(certPem, &cert); rc != kExitDone) return rc;
  // Only a warning, unlike in Sign: the entry is added all the same.
  if (!cert.codeSigningLeaf) {
    std::cerr << kTool << ": warning: " << certPem << " (" << cert.subjectText
              << ") does not allow code signing, so nothing it signs is loaded: "
              << kCodeSigningRule << "\n";
  }
  // The root's index: the one it has in the list already, else the next.
  std::uint64_t index = 0;
  bool known = false;
  // Roots are matched by thumbprint. While none matches, `index` is kept one above the highest
  // index seen, so roots 0 and 3 give 4 to a new one; the gap is not filled. On a match the index
  // found replaces that value.
  for (const auto& [assigned, record] : list.roots) {
    if (record.thumbprint == root.thumbprint) {
      index = assigned;
      known = true;
      break;
    }
    index = std::max(index, assigned + 1);
  }
  for (const auto& record : list.records) {
    // The same certificate under a different root is not a duplicate and gets a record of its own.
    // When the root is new there is nothing to compare with, hence the test of `known`.
    if (known && record.rootIndex == index && SameEntry(record, cert)) {
      std::cout << cert.subjectText << " is already trusted under " << root.subjectText << "\n";
      return kExitDone;
    }
  }
  if (!known) list.roots[index] = Common::TrustedRootRecord{root.issuer, root.thumbprint};
  list.records.push_back({index, cert.publicKey, cert.subject});
  if (int rc = WriteList(path, list); rc != kExitDone) return rc;
  std::cout << "added " << cert.subjectText << " under root " << index << " (" << root.subjectText
            << ")\n";
  return kExitDone;
}

// A non-negative `entry` selects by position and `certPem` is then ignored; a negative one selects
// by certificate. Positions are those `show` prints and they shift after a removal: once entry 1
// of 0, 1, 2 is gone, the former 2 is 1.
int TrustListRemove(const std::string& path, const std::string& certPem, int entry) {
  ListFile list;
  if (int rc = ReadList(path, /*mayBeMissing=*/false, &list); rc != kExitDone) return rc;
  // Kept to tell afterwards whether anything matched and how many entries went.
  std::size_t before = list.records.size();
  std::string what;
  if (entry >= 0) {
    what = "entry " + std::to_string(entry);
    if (static_cast<std::size_t>(entry) < list.records.size()) {
      list.records.erase(list.records.begin() + entry);
    }
  } else {
    PGM::CertificateSummary cert;
    if (int rc = ReadFirstCertificate(certPem, &cert); rc != kExitDone) return rc;
    what = cert.subjectText;
    // Removes the certificate under whatever root it is listed, so more than one entry can go at
    // once.
    list.records.erase(std::remove_if(list.records.begin(), list.records.end(),
                                      [&](const auto& record) { return SameEntry(record, cert); }),
                       list.records.end());
  }
  // An unchanged size covers both an entry number past the end and a certificate that matched
  // nothing. Returning here leaves the file unwritten.
  if (list.records.size() == before) {
    std::cerr << kTool << ": " << what << " is not in the trusted list " << path << "\n";
    return kExitFailed;
  }
  // A root no entry refers to any more goes with its last entry.
  for (auto it = list.roots.begin(); it != list.roots.end();) {
    const std::uint64_t index = it->first;
    // The remaining roots keep their indices, so the remaining records stay valid. With records
    // under roots 0, 0 and 1, removing the last one drops root 1, while removing the first keeps
    // root 0 for the second.
    const bool used = std::any_of(list.records.begin(), list.records.end(),
                                  [&](const auto& record) { return record.rootIndex == index; });
    it = used ? std::next(it) : list.roots.erase(it);
  }
  if (int rc = WriteList(path, list); rc != kExitDone) return rc;
  std::cout << "removed " << (before - list.records.size()) << " entr"
            << (before - list.records.size() == 1 ? "y" : "ies") << " (" << what << ")\n";
  return kExitDone;
}

// "ab:cd:..." in upper case, as openssl prints fingerprints.
std::string Fingerprint(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  // Room for a colon, two digits and the terminator. The bytes 0x0A 0xFF come out as "0A:FF", with
  // no colon before the first.
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : ":%02X", bytes[i]);
    text += digits;
  }
  return text;
}

std::string Validity(const PGM::CertificateSummary& cert) {
  return cert.notBefore + " to " + cert.notAfter;
}

// The certificates of the PEM files given, and of the anchors (a PEM file or
// a folder of them), to find each entry's and root's own certificate.
std::vector<PGM::CertificateSummary> KnownCertificates(const std::vector<std::string>& pems,
                                                       const std::string& anchors) {
  std::vector<std::string> files = pems;
  std::error_code error;
  // A folder is searched one level deep, for regular files only. An anchors path that is no folder
  // is added as a file, even if it does not exist; the read below then fails quietly.
  if (std::filesystem::is_directory(anchors, error)) {
    for (const auto& item : std::filesystem::directory_iterator(anchors, error)) {
      if (item.is_regular_file(error)) files.push_back(item.path().string());
    }
  } else if (!anchors.empty()) {
    files.push_back(anchors);
  }
  std::vector<PGM::CertificateSummary> known;
  std::string ignored;
  for (const std::string& file : files) {
    // Warns only about files the user named with --certs. An anchors folder may well hold other
    // files, and failing to read those only means fewer dates to show.
    if (!PGM::ReadCertificateSummaries(file, &known, &ignored) &&
        std::find(pems.begin(), pems.end(), file) != pems.end()) {
      std::cerr << kTool << ": warning: " << ignored << "\n";
    }
  }
  return known;
}

// Prints the entries and then the roots. The list stores neither dates nor a signer's fingerprint,
// so these come from matching certificates among the --certs files and the anchors. A missing
// match is printed as not known and does not make the command fail.
int TrustListShow(const std::string& path, const std::vector<std::string>& pems,
                  const std::string& anchors) {
  ListFile list;
  if (int rc = ReadList(path, /*mayBeMissing=*/false, &list); rc != kExitDone) return rc;
  const std::string anchorPath = anchors.empty() ? PGM::TrustAnchorsLocation() : anchors;
  const auto known = KnownCertificates(pems, anchorPath);
  const std::string unknown =
      "not known (the list keeps no dates; pass the certificate "
      "with --certs)";
  std::cout << list.records.size() << " trusted signer" << (list.records.size() == 1 ? "" : "s")
            << ", " << list.roots.size() << " root" << (list.roots.size() == 1 ? "" : "s") << "\n";
  for (std::size_t i = 0; i < list.records.size(); ++i) {
    const auto& record = list.records[i];
    // May find nothing if the list names a root it does not hold; the line for the root then says
    // so, and the listing goes on.
    const auto root = list.roots.find(record.rootIndex);
    std::cout << "entry " << i << ":\n  subject: " << PGM::NameText(record.subject) << "\n";
    const PGM::CertificateSummary* cert = nullptr;
    for (const auto& candidate : known) {
      // No break, so the last match wins when several certificates share the subject and key. The
      // pointer refers into `known`, which must stay unchanged while it is in use.
      if (SameEntry(record, candidate)) cert = &candidate;
    }
    if (cert != nullptr) {
      std::cout << "  issuer: " << cert->issuerText
                << "\n  fingerprint (SHA-1): " << Fingerprint(cert->thumbprint)
                << "\n  validity: " << Validity(*cert) << "\n";
    } else {
      std::cout << "  validity: " << unknown << "\n";
    }
    std::cout << "  root " << record.rootIndex << ": "
              << (root == list.roots.end() ? std::string("MISSING from the list")
                                           : PGM::NameText(root->second.issuer))
              << "\n";
  }
  for (const auto& [index, root] : list.roots) {
    std::cout << "root " << index << ":\n  issuer: " << PGM::NameText(root.issuer)
              << "\n  fingerprint (SHA-1): " << Fingerprint(root.thumbprint) << "\n";
    const PGM::CertificateSummary* cert = nullptr;
    for (const auto& candidate : known) {
      // Roots are matched by thumbprint, since the list keeps one for them; for signers it holds
      // only the subject and key that SameEntry compares.
      if (candidate.thumbprint == root.thumbprint) cert = &candidate;
    }
    std::cout << "  validity: "
              << (cert != nullptr ? Validity(*cert)
                                  : "not known (not among the trust anchors " + anchorPath + ")")
              << "\n";
  }
  return kExitDone;
}

}  // namespace

// Declares the whole command line first, with each option bound to a local variable, then parses
// it and hands over to the function of the chosen subcommand. The variables have to outlive the
// parse, which writes into them and runs the callback that captures them by reference.
static int ToolMain(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // Keeps log lines out of standard output, which carries the reports and, for `trustlist` without
  // -o, the JSON itself.
  FLAGS_logtostderr = true;

  CLI::App app{"Signs files for the Ostrel plugin manager, verifies them, writes trusted lists"};
  Corvane::Ostrel::Tools::AddVersionFlag(app, kTool);
  // Exactly one subcommand has to be given, so the code after the dispatch below can take it that
  // `trustlist` was chosen.
  app.require_subcommand(1);

  std::string key, cert, chain, file, out;
  std::vector<std::string> signers;
  bool resign = false;
  CLI::App* sign = app.add_subcommand("sign", "Append a CMS signature to FILE");
  sign->add_option("--key", key, "PEM private key of the signer")->required();
  sign->add_option("--cert", cert, "PEM certificate of the signer")->required();
  sign->add_option("--chain", chain, "PEM file of further certificates to embed");
  // One pair per --signer, so that FILE may follow it.
  sign->add_option("--signer", signers, "further signer as KEY.pem:CERT.pem")
      ->allow_extra_args(false);
  sign->add_flag("--resign", resign, "replace an existing signature");
  bool anyUsage = false;
  sign->add_flag("--allow-any-usage", anyUsage,
                 "sign even with a certificate without code-signing usage (a file the plugin "
                 "manager refuses; for tests of that refusal)");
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
  CLI::App* trustlist = app.add_subcommand(
      "trustlist", "Write a whole trusted-list JSON, or add, remove or show its entries");
  // None is allowed because plain `trustlist` writes a whole list. That is also why its --root and
  // --cert are not marked as required: `add`, `remove` and `show` run without them, and the check
  // near the end covers the plain form.
  trustlist->require_subcommand(0, 1);
  trustlist->add_option("--root", roots, "root certificate (PEM); indices follow the order");
  trustlist->add_option("--cert", certs, "pinned certificate as CERT.pem=ROOTINDEX");
  trustlist->add_option("-o,--output", listOut, "output file (default: standard output)");

  // `add`, `remove` and `show` share listPath, since at most one of them can be given in a run.
  // The --root and --cert of `add` have variables apart from those of `trustlist`, which collect
  // several values.
  std::string listPath, addRoot, addCert, removeCert;
  // -1 stands for "not given" and makes TrustListRemove select by certificate. The range check on
  // --entry keeps a user from passing it.
  int removeEntry = -1;
  CLI::App* add = trustlist->add_subcommand("add", "Trust a signer's certificate under a root");
  add->add_option("LIST", listPath, "trusted-list JSON (created when missing)")->required();
  add->add_option("--root", addRoot, "root certificate (PEM) the signer chains to")->required();
  add->add_option("--cert", addCert, "the signer's certificate (PEM)")->required();
  CLI::App* remove = trustlist->add_subcommand("remove", "Stop trusting a signer");
  remove->add_option("LIST", listPath, "trusted-list JSON")->required();
  auto* byCert = remove->add_option("--cert", removeCert, "the signer's certificate (PEM)");
  auto* byEntry = remove->add_option("--entry", removeEntry, "the entry's number in `show`")
                      ->check(CLI::NonNegativeNumber);
  remove->callback([&] {
    // True when both options or neither were given, so exactly one gets through. Thrown during the
    // parse, it is a usage error and comes before the list is read.
    if ((byCert->count() > 0) == (byEntry->count() > 0)) {
      throw CLI::ValidationError("trustlist remove", "give --cert or --entry, one of them");
    }
  });
  std::vector<std::string> showCerts;
  std::string showAnchors;
  CLI::App* show =
      trustlist->add_subcommand("show", "Print each entry: subject, issuer, fingerprint, validity");
  show->add_option("LIST", listPath, "trusted-list JSON")->required();
  show->add_option("--certs", showCerts, "PEM files holding the pinned certificates");
  show->add_option("--anchors", showAnchors,
                   "PEM file or directory of the roots (default: the trust anchors)");

  // A value means the run ends here with that status; otherwise the variables above are filled in.
  if (auto exit = Corvane::Ostrel::Tools::ParseCommandLine(app, argc, argv, kTool)) return *exit;
  if (*sign) return Sign(key, cert, signers, chain, resign, anyUsage, file, out);
  if (*unsign) {
    std::string error;
    if (ostrel_codesign::UnsignFile(unsignFile, unsignOut, &error)) return kExitDone;
    std::cerr << kTool << ": " << error << "\n";
    return kExitFailed;
  }
  if (*verify) return Verify(anchors, list, verifyFile);
  // `add`, `remove` and `show` are tested before the plain form of `trustlist`, which is what
  // remains when none of them was parsed.
  if (*add) return TrustListAdd(listPath, addRoot, addCert);
  if (*remove) return TrustListRemove(listPath, removeCert, removeEntry);
  if (*show) return TrustListShow(listPath, showCerts, showAnchors);
  // A list needs at least one root and one certificate, as each certificate names its root by
  // index.
  if (roots.empty() || certs.empty()) {
    std::cerr << kTool << ": trustlist needs --root and --cert (or one of add, remove, show)\n"
              << "Run with --help for more information.\n";
    return kExitUsage;
  }
  return TrustList(roots, certs, listOut);
}

// ToolMain's return value passes through RunGuarded, whose result becomes the exit status of the
// process.
int main(int argc, char** argv) {
  return Corvane::Ostrel::Tools::RunGuarded(kTool, [&] { return ToolMain(argc, argv); });
}
