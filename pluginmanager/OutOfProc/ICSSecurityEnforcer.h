// ICSSecurityEnforcer: the decision whether the process at the other end of
// a freshly accepted servicer connection may have an agent.
//
// One object per connection, built, used and discarded by the listener's
// connection thread; it neither owns nor closes the connection. The slot
// order (destructor, ValidateCS) is fixed.
#pragma once

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::PGM {

class OSTREL_EXPORT ICSSecurityEnforcer {
 public:
  virtual ~ICSSecurityEnforcer() = default;
  // true when the peer may be served; a refusal logs its reasons.
  virtual bool ValidateCS() = 0;
};

}  // namespace Corvane::Ostrel::PGM
