/* A library that does nothing, preloaded into peers by the deployed
   admission tests: what matters is who owns the file it is mapped from.
   The peer looks its one symbol up to see that it was loaded. */
__attribute__((visibility("default"))) int ostrel_test_preloaded_library(void) { return 1; }
