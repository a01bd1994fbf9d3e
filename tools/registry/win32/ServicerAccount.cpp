// Servicer accounts on Windows: a SID string or an account name
// ("NT SERVICE\Name"), stored as the SID string the listener reads.
#include "tools/registry/ServicerAccount.h"

#include <iostream>

#include "pluginmanager/OutOfProc/win32/SuitableDacl.h"
#include "tools/ToolConventions.h"

namespace Corvane::Ostrel::Tools {
namespace {
constexpr char kTool[] = "ostrel-registry";
constexpr char kLocalSystem[] = "S-1-5-18";

// The verdict, or an exit code with its message when no account is named.
bool Judge(const std::string& account, Corvane::Ostrel::PGM::ServicerAccountVerdict* verdict,
           int* rc) {
  *verdict = Corvane::Ostrel::PGM::JudgeServicerAccount(account);
  if (verdict->found) return true;
  if (verdict->sid.empty()) {
    std::cerr << kTool << ": \"" << account << "\" is neither a SID nor an account name (error "
              << verdict->lookupError << ")\n";
    *rc = kExitUsage;
  } else {
    std::cerr << kTool << ": no account " << account << " exists\n";
    *rc = kExitFailed;
  }
  return false;
}
}  // namespace

// A SID that maps to no account and LocalSystem are refused; an account
// outside "NT SERVICE" is registered with a warning that says why the
// listener will skip it.
int CheckServicerToAdd(const std::string& account, std::string* entry) {
  Corvane::Ostrel::PGM::ServicerAccountVerdict verdict;
  int rc = kExitFailed;
  if (!Judge(account, &verdict, &rc)) return rc;
  if (verdict.sid == kLocalSystem) {
    std::cerr << kTool << ": " << account
              << " is LocalSystem (S-1-5-18); servicers never run as LocalSystem\n";
    return kExitFailed;
  }
  if (!verdict.refusal.empty()) {
    std::cerr << kTool << ": warning: " << account << " (" << verdict.sid
              << ") is registered, but the listener will skip it: " << verdict.refusal
              << "; servicers run as services under their own service SID\n";
  }
  *entry = verdict.sid;
  return kExitDone;
}

int CheckServicerToGrant(const std::string& account, std::string* entry) {
  Corvane::Ostrel::PGM::ServicerAccountVerdict verdict;
  int rc = kExitFailed;
  if (!Judge(account, &verdict, &rc)) return rc;
  *entry = verdict.sid;
  return kExitDone;
}

}  // namespace Corvane::Ostrel::Tools
