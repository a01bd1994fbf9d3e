// The backend's test module: one export of its own, one that its .def file
// forwards to the decoy module, and an import from the decoy, which the
// loader finds beside the module or not at all.
extern "C" __declspec(dllimport) int DecoyExport();

extern "C" __declspec(dllexport) int OwnExport() { return DecoyExport() + 1; }
