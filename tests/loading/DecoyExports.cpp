// A dependency of the test plugin that lacks "UnregisterPlugin": it exports
// that name itself, and the binding must not take it for the plugin's own.
extern "C" __attribute__((visibility("default"))) void UnregisterPlugin(void* /*manager*/) {}
