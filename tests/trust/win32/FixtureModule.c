/* A loadable DLL for the trust tests; the build signs copies of it. */
__declspec(dllexport) int ostrel_fixture_answer(void) { return 42; }
