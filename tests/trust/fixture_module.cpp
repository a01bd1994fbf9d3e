// A loadable module for the trust tests: it is signed by the build and
// carries its own embedded trusted list.
extern "C" __attribute__((visibility("default"))) int ostrel_fixture_answer() { return 42; }
