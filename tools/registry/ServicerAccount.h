// How ostrel-registry checks a servicer account an operator names before it
// is stored, with the listener's own account rule: what this platform
// calls an account (a name or uid on Linux, a SID or an account name on
// Windows), what it refuses outright and what it stores with a warning
// because the listener will skip it.
#pragma once

#include <string>

namespace Corvane::Ostrel::Tools {

// For `account` about to be registered: kExitDone with *entry set to the
// text the store keeps for it (warnings on stderr), or the tool's exit code
// with its message on stderr.
int CheckServicerToAdd(const std::string& account, std::string* entry);
// For `account` about to be granted names: the same, but any account that
// exists will do.
int CheckServicerToGrant(const std::string& account, std::string* entry);

}  // namespace Corvane::Ostrel::Tools
