// A dependency of the backend's test module. It defines the name that the
// module forwards to, so a forwarded export is shown not to count as the
// module's own.
extern "C" __declspec(dllexport) int DecoyExport() { return 7; }

// The name a test plugin forwards "UnregisterPlugin" to.
extern "C" __declspec(dllexport) void UnregisterPlugin(void* /*manager*/) {}
