// A dependency of a test library that exports a simple library's entry
// point name: the wrapper must not take it for the library's own export.
#include <ostrel/CapabilityLibrary.h>

extern "C" OSTREL_CAPABILITY_EXPORT void FreeMem(void* /*block*/) {}
