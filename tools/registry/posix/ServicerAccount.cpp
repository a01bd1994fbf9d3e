// Servicer accounts on Linux: an account name or a numeric uid, stored as
// given.
#include "tools/registry/ServicerAccount.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include "pluginmanager/OutOfProc/posix/SuitableDacl.h"
#include "tools/ToolConventions.h"

namespace Corvane::Ostrel::Tools {
namespace {
constexpr char kTool[] = "ostrel-registry";
}  // namespace

// A missing account or root is refused; an account the listener would skip
// (a login account, a uid outside the system range) is registered with a
// warning that says why it will be skipped.
int CheckServicerToAdd(const std::string& account, std::string* entry) {
  const Corvane::Ostrel::PGM::ServicerAccountVerdict verdict =
      Corvane::Ostrel::PGM::JudgeServicerAccount(account);
  if (verdict.lookupError == EINVAL) {
    std::cerr << kTool << ": \"" << account << "\" is neither an account name nor a uid\n";
    return kExitUsage;
  }
  if (verdict.lookupError != 0) {
    std::cerr << kTool << ": cannot look up the account " << account << ": "
              << std::strerror(verdict.lookupError) << "\n";
    return kExitFailed;
  }
  if (!verdict.found) {
    std::cerr << kTool << ": no account " << account << " exists; create it first (a system "
              << "account with a non-login shell, e.g. useradd --system --shell /usr/sbin/nologin "
              << account << ")\n";
    return kExitFailed;
  }
  if (verdict.uid == 0) {
    std::cerr << kTool << ": " << account
              << " is the superuser (uid 0); servicers never run as root\n";
    return kExitFailed;
  }
  if (!verdict.refusal.empty()) {
    std::cerr << kTool << ": warning: " << account << " (uid " << verdict.uid
              << ") is registered, but the listener will skip it: " << verdict.refusal
              << "; servicers run under system accounts with a non-login shell\n";
  }
  *entry = account;
  return kExitDone;
}

// Root included: the host's own account may be root on a development
// machine.
int CheckServicerToGrant(const std::string& account, std::string* entry) {
  const Corvane::Ostrel::PGM::ServicerAccountVerdict verdict =
      Corvane::Ostrel::PGM::JudgeServicerAccount(account);
  if (verdict.lookupError == EINVAL) {
    std::cerr << kTool << ": \"" << account << "\" is neither an account name nor a uid\n";
    return kExitUsage;
  }
  if (verdict.lookupError != 0 || !verdict.found) {
    std::cerr << kTool << ": no account " << account << " exists\n";
    return kExitFailed;
  }
  *entry = account;
  return kExitDone;
}

}  // namespace Corvane::Ostrel::Tools
