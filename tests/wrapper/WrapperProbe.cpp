#include "tests/wrapper/WrapperProbe.h"

namespace wrapper_probe {

State& Probe() {
  // Never deleted, so it outlives static destructors.
  static State* state = new State;
  return *state;
}

void ResetRequests() {
  State& state = Probe();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.initializeCalls = 0;
  state.finalizeCalls = 0;
  state.processRequestCalls = 0;
  state.authenticateTokenCalls = 0;
  state.methods.clear();
  state.freed.clear();
  state.waiting = 0;
  state.wamp.clear();
}

}  // namespace wrapper_probe
