/*
 * Turns the registered servicer accounts into a list of uids and a POSIX ACL, and puts that ACL on
 * a socket file. The constructor settles the host uid, loads the system uid range and the shells
 * list, then builds both results from the registered entries. An entry has to pass a syntax check,
 * a passwd lookup and the service-account test; one that fails is logged and skipped. Reload
 * repeats the build, sets the new ACL on the socket and then swaps both results in under mutex_,
 * the lock that the peer check and ApplyTo also take.
 */
#include "pluginmanager/OutOfProc/posix/SuitableDacl.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <ostrel/DevKeyReader.h>
#include <ostrel/FileText.h>
#include <ostrel/GenericScopedHandle.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/StoreText.h>

namespace {
constexpr char kLogSource[] = "OutOfProc\\SuitableDacl";
// login.defs and the shells list are a few KiB; anything far larger is not
// one of them.
constexpr size_t kMaxConfigFileSize = 1 << 20;
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
}  // namespace

namespace Corvane::Ostrel::PGM {

namespace {

// "1234" -> uid; false for anything but decimal digits, for values beyond
// uid_t and for (uid_t)-1, which means "no uid" to the kernel.
bool ParseNumericUid(const std::string& text, uid_t* uid) {
  // Ten digits are enough for a 32-bit uid and keep strtoull far from overflow, so errno needs no
  // check here.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  // 4294967294 still passes; 4294967295 is refused.
  if (value >= static_cast<unsigned long long>(kNoUid)) return false;
  *uid = static_cast<uid_t>(value);
  return true;
}

// The account-name syntax the shadow tools accept (portable characters, a
// trailing '$' for machine accounts, no leading '-'), bounded in length.
bool IsAccountNameSyntax(const std::string& text) {
  if (text.empty() || text.size() > 256 || text.front() == '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool portable = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    // "host$" passes, "ho$t" does not.
    if (!portable && !(c == '$' && i + 1 == text.size())) return false;
  }
  return true;
}

// Narrow form of a registered entry; false when a unit is no ASCII
// character (no account name or uid has one).
bool NarrowAscii(const std::wstring& wide, std::string* narrow) {
  narrow->clear();
  for (wchar_t unit : wide) {
    // Zero is refused as well: the text later reaches getpwnam_r through c_str(), which would end
    // at an embedded NUL and look up a shorter name.
    if (unit <= 0 || unit > 0x7F) return false;
    narrow->push_back(static_cast<char>(unit));
  }
  return true;
}

// A passwd entry by name or uid. Returns 0 with *found telling whether the
// account exists, or the lookup's error number.
int LookupAccount(bool byName, const std::string& name, uid_t uid, passwd* entry,
                  std::vector<char>* buffer, bool* found) {
  // The strings in `entry` point into `buffer`, so a caller must keep the buffer alive and
  // unchanged while it reads the name or the shell. sysconf may give -1 for no fixed limit; the
  // size is just a first guess, as the loop below grows it.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer->assign(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  for (;;) {
    passwd* result = nullptr;
    const int rc = byName
                       ? ::getpwnam_r(name.c_str(), entry, buffer->data(), buffer->size(), &result)
                       : ::getpwuid_r(uid, entry, buffer->data(), buffer->size(), &result);
    // From 16384, six doublings reach 1 MiB; an ERANGE at that size is returned as the lookup's
    // error.
    if (rc == ERANGE && buffer->size() < (1u << 20)) {
      buffer->assign(buffer->size() * 2, '\0');
      continue;
    }
    *found = rc == 0 && result != nullptr;
    // glibc reports "no such entry" as 0 with a null result; some NSS
    // modules say ENOENT or ESRCH instead.
    if (rc == ENOENT || rc == ESRCH) return 0;
    return rc;
  }
}

std::string ReadConfigFile(const std::string& path) {
  std::string text;
  (void)Common::ReadWholeFile(path, &text, kMaxConfigFileSize);
  return text;  // a missing or unreadable file leaves the defaults
}

// Why the account `entry` is no service account; empty when it is one.
std::string ServiceAccountRefusal(const passwd& entry, const SystemUidRange& range,
                                  const std::string& shells) {
  const std::string shell = entry.pw_shell != nullptr ? entry.pw_shell : "";
  // Both ends belong to the range: with 100-999, uid 999 goes on to the shell test and uid 1000 is
  // refused.
  if (entry.pw_uid < range.first || entry.pw_uid > range.last) {
    return "uid " + std::to_string(entry.pw_uid) + " outside the system range " +
           std::to_string(range.first) + "-" + std::to_string(range.last);
  }
  if (IsLoginShell(shell, shells)) {
    return "login shell " + (shell.empty() ? std::string("/bin/sh") : shell);
  }
  return "";
}

}  // namespace

// The verdict fills in stages: a nonzero lookupError or a false `found` ends it early, and uid,
// name and refusal are set just for an existing account. An empty refusal then means the account
// is accepted. The two rule files are read on each call, so the answer follows their present
// content, not the copies a SuitableDacl object holds.
ServicerAccountVerdict JudgeServicerAccount(const std::string& registered,
                                            const SuitableDacl::Settings& settings) {
  ServicerAccountVerdict verdict;
  uid_t uid = 0;
  // Digits alone are a uid, never a name.
  const bool digits =
      !registered.empty() && registered.find_first_not_of("0123456789") == std::string::npos;
  const bool numeric = digits && ParseNumericUid(registered, &uid);
  // "4294967295" is all digits yet no valid uid, so it ends in EINVAL instead of being tried as a
  // name.
  if (digits ? !numeric : !IsAccountNameSyntax(registered)) {
    verdict.lookupError = EINVAL;
    return verdict;
  }
  passwd entry{};
  std::vector<char> buffer;
  verdict.lookupError = LookupAccount(!numeric, registered, uid, &entry, &buffer, &verdict.found);
  if (verdict.lookupError != 0 || !verdict.found) return verdict;
  verdict.uid = entry.pw_uid;
  verdict.name = entry.pw_name;
  verdict.refusal = ServiceAccountRefusal(
      entry, SystemUidRange::FromLoginDefs(ReadConfigFile(settings.loginDefsPath)),
      ReadConfigFile(settings.shellsPath));
  return verdict;
}

// A failed lookup and an unknown uid both give an empty string; the caller cannot tell them apart.
std::string AccountNameOf(uid_t uid) {
  passwd entry{};
  std::vector<char> buffer;
  bool found = false;
  if (LookupAccount(false, std::string(), uid, &entry, &buffer, &found) != 0 || !found) return {};
  return entry.pw_name != nullptr ? entry.pw_name : "";
}

SystemUidRange SystemUidRange::FromLoginDefs(const std::string& loginDefs) {
  unsigned long long sysMin = 100, sysMax = 0, uidMin = 1000;
  bool haveSysMax = false;
  std::istringstream lines(loginDefs);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Takes the first two words of a line; lines with fewer words and comment lines are skipped.
    if (!(words >> key >> value) || key.front() == '#') continue;
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts hexadecimal and octal too, so "0144" is 100. errno is cleared first because
    // strtoull sets it on overflow but does not reset it on success.
    const unsigned long long number = std::strtoull(value.c_str(), &end, 0);
    // The minus sign needs its own test, since strtoull accepts it and wraps the value around. The
    // upper bound makes the casts to uid_t below lossless.
    if (errno != 0 || end == value.c_str() || *end != '\0' || value.front() == '-' ||
        number >= static_cast<unsigned long long>(kNoUid))
      continue;  // the shadow tools also ignore a value they cannot read
    // A key that appears twice keeps its last readable value.
    if (key == "SYS_UID_MIN") sysMin = number;
    if (key == "SYS_UID_MAX") sysMax = number, haveSysMax = true;
    if (key == "UID_MIN") uidMin = number;
  }
  // Without SYS_UID_MAX the range ends just below UID_MIN: empty text gives 100-999, and UID_MIN
  // 500 alone gives 100-499.
  if (!haveSysMax) sysMax = uidMin > 0 ? uidMin - 1 : 0;
  SystemUidRange range;
  range.first = static_cast<uid_t>(sysMin);
  range.last = static_cast<uid_t>(sysMax);
  return range;
}

bool IsLoginShell(const std::string& shell, const std::string& shells) {
  // An empty shell field in a passwd entry stands for /bin/sh, so it is judged as that.
  const std::string program = shell.empty() ? "/bin/sh" : shell;
  const size_t slash = program.rfind('/');
  const std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
  // Decided before the list is searched, so /usr/sbin/nologin is no login shell even when the
  // shells file names it.
  if (base == "nologin" || base == "false") return false;
  std::istringstream lines(shells);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() != '#' && line == program) return true;
  }
  return false;
}

SuitableDacl::SuitableDacl(const Settings& settings) : settings_(settings) {
  OSTREL_LOG(INFO) << "Setup DACL using SIDs listed in registry";
  // An empty hostAccount keeps the effective uid of this process. "990" is taken as a uid without
  // a passwd lookup, while a name has to exist there.
  uid_t host = ::geteuid();
  if (!settings.hostAccount.empty() && !ParseNumericUid(settings.hostAccount, &host)) {
    passwd entry{};
    std::vector<char> buffer;
    bool found = false;
    int error = IsAccountNameSyntax(settings.hostAccount)
                    ? LookupAccount(true, settings.hostAccount, 0, &entry, &buffer, &found)
                    : EINVAL;
    // LookupAccount returns 0 for an account that does not exist, so that case gets an error
    // number of its own for the log.
    if (error == 0 && !found) error = ENOENT;
    if (error != 0) {
      OSTREL_LOG(ERROR) << "Unable to convert service SID string: " << settings.hostAccount
                        << " to actual SID. Failure: " << error;
      return;
    }
    host = entry.pw_uid;
  }
  hostUid_ = host;
  // Must be loaded before BuildPluginAcl, whose account test reads range_ and shells_.
  range_ = SystemUidRange::FromLoginDefs(ReadConfigFile(settings_.loginDefsPath));
  shells_ = ReadConfigFile(settings_.shellsPath);
  if (!BuildPluginAcl(Common::DevKeyReader::GetPluginSids(), &servicerUids_, &acl_)) return;
  valid_ = true;
}

SuitableDacl::~SuitableDacl() {
  if (acl_ != nullptr) acl_free(acl_);
}

// Returns a copy made under the lock, so a later Reload does not change what the caller holds.
std::vector<uid_t> SuitableDacl::ServicerUids() const {
  Ostrel::MutexLock lock(mutex_);
  return servicerUids_;
}

bool SuitableDacl::IsPermittedPeer(uid_t uid) const {
  // hostUid_ is settled in the constructor and left alone by Reload, so it is read without the
  // lock.
  if (uid == hostUid_) return true;
  Ostrel::MutexLock lock(mutex_);
  return std::find(servicerUids_.begin(), servicerUids_.end(), uid) != servicerUids_.end();
}

bool SuitableDacl::Reload(int dirFd, const std::string& name, dev_t device, ino_t inode,
                          std::string* error) {
  std::vector<std::wstring> registered;
  if (!Common::DevKeyReader::ReadPluginSids(&registered)) {
    *error = "the servicer accounts could not be read from the settings store";
    return false;
  }
  // The service-account rule files are read again too: a reload is the
  // operator's way to make every change take effect.
  range_ = SystemUidRange::FromLoginDefs(ReadConfigFile(settings_.loginDefsPath));
  shells_ = ReadConfigFile(settings_.shellsPath);
  std::vector<uid_t> uids;
  void* acl = nullptr;
  // On failure `acl` is still null, so there is nothing to free.
  if (!BuildPluginAcl(registered, &uids, &acl)) {
    *error = "the access list of the servicer accounts could not be built";
    return false;
  }
  // The socket is changed before the members: if this fails, the new ACL is freed and
  // servicerUids_ and acl_ stay as they were.
  const int applied = ApplyAcl(dirFd, name, acl, device, inode);
  if (applied != 0) {
    acl_free(acl);
    *error =
        "the access list could not be set on the socket: " + std::string(std::strerror(applied));
    return false;
  }
  // Uids and ACL change under one lock, so they stay a matching pair. After the swap `acl` holds
  // the previous list, which ApplyTo cannot be using, as it keeps the mutex while it applies acl_.
  Ostrel::MutexLock lock(mutex_);
  servicerUids_.swap(uids);
  std::swap(acl_, acl);
  if (acl != nullptr) acl_free(acl);
  return true;
}

// Looks up by name or by uid as `byName` says; *resolved is written just on success, from the
// passwd entry.
bool SuitableDacl::IsServiceAccountSid(uid_t uid, bool byName, const std::string& registered,
                                       uid_t* resolved) const {
  passwd entry{};
  std::vector<char> buffer;
  bool found = false;
  const int error = LookupAccount(byName, registered, uid, &entry, &buffer, &found);
  if (error != 0) {
    OSTREL_LOG(ERROR) << "Error in LookupAccountSid = " << error;
    return false;
  }
  if (!found) {
    OSTREL_LOG(ERROR) << "No account mapped to specified plugin SID.";
    return false;
  }
  const std::string reason = ServiceAccountRefusal(entry, range_, shells_);
  if (!reason.empty()) {
    OSTREL_LOG(ERROR)
        << "Encountered registered plugin SID associated with invalid domain! Domain = " << reason;
    return false;
  }
  OSTREL_LOG(INFO) << "Valid service associated with registered plugin SID = " << entry.pw_name;
  *resolved = entry.pw_uid;
  return true;
}

// Works on its own copy of `registered`, which it may shorten. Skipped entries do not fail the
// build: with none accepted, the ACL still grants the owner access. *built is written on success
// alone, and the caller then owns it.
bool SuitableDacl::BuildPluginAcl(std::vector<std::wstring> registered, std::vector<uid_t>* uids,
                                  void** built) const {
  std::vector<uid_t>& servicerUids = *uids;
  servicerUids.clear();
  // The cut comes before the entries are checked, so an invalid entry among the first
  // kMaxServicerAccounts still uses up a place.
  if (registered.size() > kMaxServicerAccounts) {
    OSTREL_LOG(ERROR) << "Number of registered plugins exceeds limit! CS list truncated.";
    registered.resize(kMaxServicerAccounts);
  }
  for (const std::wstring& wide : registered) {
    const std::string shown = Common::NarrowBytes(wide);
    OSTREL_LOG(INFO) << "Setting ACE for plugin sid: " << shown;
    std::string text;
    uid_t uid = 0;
    const bool narrow = NarrowAscii(wide, &text);
    // Digits alone are a uid, never a name.
    const bool digits =
        narrow && !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    const bool numeric = digits && ParseNumericUid(text, &uid);
    if (digits ? !numeric : !(narrow && IsAccountNameSyntax(text))) {
      OSTREL_LOG(ERROR) << "Error getting SID structure from sid string: " << shown
                        << " got error: " << EINVAL;
      continue;
    }
    uid_t accepted = kNoUid;
    if (!IsServiceAccountSid(uid, !numeric, text, &accepted)) {
      OSTREL_LOG(ERROR) << "Skipping invalid plugin SID that was registered as: " << shown;
      continue;
    }
    // May repeat a uid: an account registered once by name and once as "990" appears twice here
    // and once in `named`.
    servicerUids.push_back(accepted);
  }

  // Owner read and write, owning group and others nothing, one named-user
  // entry per distinct accepted account (a POSIX ACL holds each uid once, so
  // a twice-registered account gets one entry), the mask their union.
  std::vector<uid_t> named;
  for (uid_t uid : servicerUids) {
    if (std::find(named.begin(), named.end(), uid) == named.end()) named.push_back(uid);
  }
  // The four extra places are for owner, owning group, others and mask: three accounts ask for
  // seven.
  acl_t acl = acl_init(static_cast<int>(named.size() + 4));
  int returned = acl == nullptr ? -1 : 0;
  // After the first failure further calls do nothing, so `returned` keeps that result for the
  // check below. acl_create_entry may move the ACL in memory, hence the address of `acl`.
  auto add = [&](acl_tag_t tag, const uid_t* qualifier, bool readWrite) {
    if (returned != 0) return;
    acl_entry_t entry;
    acl_permset_t permissions;
    if ((returned = acl_create_entry(&acl, &entry)) != 0) return;
    if ((returned = acl_set_tag_type(entry, tag)) != 0) return;
    if (qualifier != nullptr && (returned = acl_set_qualifier(entry, qualifier)) != 0) return;
    if ((returned = acl_get_permset(entry, &permissions)) != 0) return;
    if ((returned = acl_clear_perms(permissions)) != 0) return;
    if (readWrite && ((returned = acl_add_perm(permissions, ACL_READ)) != 0 ||
                      (returned = acl_add_perm(permissions, ACL_WRITE)) != 0))
      return;
    returned = acl_set_permset(entry, permissions);
  };
  for (const uid_t& uid : named) add(ACL_USER, &uid, true);
  add(ACL_USER_OBJ, nullptr, true);
  add(ACL_GROUP_OBJ, nullptr, false);
  add(ACL_OTHER, nullptr, false);
  // Named-user entries require a mask for the ACL to be valid; without them the three base entries
  // suffice.
  if (!named.empty() && returned == 0) returned = acl_calc_mask(&acl);
  if (returned == 0) returned = acl_valid(acl);
  if (returned != 0) {
    // Saved first, as logging may overwrite errno.
    const int error = errno;
    OSTREL_LOG(ERROR)
        << "Failed to create a new ACL using the specified ACE's. Verify plugin SIDs. Returned: "
        << returned << " and LastErr: " << error;
    if (acl != nullptr) acl_free(acl);
    return false;
  }
  *built = acl;
  return true;
}

int SuitableDacl::ApplyTo(int dirFd, const std::string& name) const {
  Ostrel::MutexLock lock(mutex_);
  // Inode 0 turns off the identity check in ApplyAcl.
  return ApplyAcl(dirFd, name, acl_, 0, 0);
}

int SuitableDacl::ApplyAcl(int dirFd, const std::string& name, void* acl, dev_t device,
                           ino_t inode) const {
  // Hold the file itself, so owner and list land on the inode that was
  // checked, whatever happens to the name meanwhile.
  Common::ScopedDescriptor file(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return errno;
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) return errno;
  // O_PATH with O_NOFOLLOW opens a symbolic link itself, so a link in the socket's place ends here
  // too.
  if (!S_ISSOCK(info.st_mode)) return ENOTSOCK;
  // Both numbers must match, since an inode number is unique just within its device.
  if (inode != 0 && (info.st_dev != device || info.st_ino != inode)) return ESTALE;
  // The ACL's owner entry grants read and write to whoever owns the file, so that has to be the
  // host uid. The group stays as it is.
  if (info.st_uid != hostUid_ &&
      ::fchownat(file.Get(), "", hostUid_, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0)
    return errno;
  // An O_PATH descriptor takes no extended attributes; its /proc name
  // reaches the very inode it holds.
  const std::string held = "/proc/self/fd/" + std::to_string(file.Get());
  if (acl_set_file(held.c_str(), ACL_TYPE_ACCESS, static_cast<acl_t>(acl)) != 0) return errno;
  return 0;
}

}  // namespace Corvane::Ostrel::PGM
