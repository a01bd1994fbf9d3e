// A module that carries a trusted list of its own (the build embeds it, as
// it does into the plugin manager).
extern "C" __declspec(dllexport) int ListModuleExport() { return 1; }
