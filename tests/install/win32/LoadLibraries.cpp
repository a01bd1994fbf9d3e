// Loads each DLL named on the command line as a program in the DLL's own
// folder would: its imports are looked for beside it and in the system
// folder only (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | _SYSTEM32), never in this
// program's folder, the current folder or PATH. One line per DLL, "loaded
// PATH" or "not loaded PATH: error N"; exit 0 when every one loaded, 1
// otherwise, 2 without arguments.
//
// Linked statically, so that it needs no DLL of its own from anywhere.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string Narrow(const wchar_t* wide) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string text(static_cast<size_t>(size - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  return text;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) {
    std::fprintf(stderr, "usage: load_libraries DLL...\n");
    return 2;
  }
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    // The search flags want a full path, with backslashes.
    std::wstring path(32768, L'\0');
    const DWORD length =
        ::GetFullPathNameW(argv[i], static_cast<DWORD>(path.size()), path.data(), nullptr);
    path.resize(length < path.size() ? length : 0);
    const HMODULE module =
        path.empty()
            ? nullptr
            : ::LoadLibraryExW(path.c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
      std::printf("not loaded %s: error %lu\n", Narrow(argv[i]).c_str(), ::GetLastError());
      ++failed;
    } else {
      std::printf("loaded %s\n", Narrow(argv[i]).c_str());
    }
  }
  ::LocalFree(argv);
  return failed == 0 ? 0 : 1;
}
