// What the listener learnt about a servicer process it admitted, handed to
// the agent that serves its connection. The agent uses it to confine the
// servicer: the account decides which names it may register, and the
// re-check ends the connection once the process runs other code than the
// code that was admitted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Corvane::Ostrel {

struct AdmittedPeer {
  std::int64_t pid = -1;
  std::int64_t uid = -1;
  std::string account;     // the account name of `uid`; empty when unknown
  std::string executable;  // the path the peer's /proc entry named when it was checked
  // True while the peer still runs the executable it was admitted with
  // (same file, through its pidfd). Empty: nothing to re-check (a peer the
  // listener could not tie to a process, or a test). Any thread; bounded
  // in time; never throws.
  std::function<bool()> stillAdmitted;
};

}  // namespace Corvane::Ostrel
