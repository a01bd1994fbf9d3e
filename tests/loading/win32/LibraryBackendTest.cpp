// The Windows loader backend over real files and real DLLs: the file held
// from the checks to the load, what is never read, loading and the module's
// reference count, own and forwarded exports, the embedded trusted list.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "pluginmanager/LibraryBackend.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/win32/Wine.h"

namespace {

namespace Backend = Corvane::Ostrel::PGM::LibraryBackend;
using Backend::OpenResult;
namespace fs = std::filesystem;

constexpr char kSource[] = "pluginmanager\\SharedLibraryHelper";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The built test modules (this folder's CMakeLists).
std::string Built(const char* file) { return std::string(TEST_MODULE_DIR) + "/" + file; }

// The full path as the loader records it (backslashes, no "." or "..").
std::wstring FullPath(const std::string& path) {
  wchar_t full[MAX_PATH] = {};
  const DWORD length = ::GetFullPathNameW(Wide(path).c_str(), MAX_PATH, full, nullptr);
  if (length == 0 || length >= MAX_PATH) throw std::runtime_error("no full path for " + path);
  return full;
}

bool IsLoadedAt(const std::string& path) {
  HMODULE module = nullptr;
  return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, FullPath(path).c_str(),
                              &module) != 0;
}

class LibraryBackendTest : public testing::Test {
 protected:
  // Copies the test module and its dependency into `folder` (created when
  // missing); returns the module's path.
  std::string InstallModule(const std::string& folder, bool withDecoy = true) {
    fs::create_directories(folder);
    const std::string target = folder + "/backend_module.dll";
    fs::copy_file(Built("backend_module.dll"), target, fs::copy_options::overwrite_existing);
    if (withDecoy) {
      fs::copy_file(Built("backend_decoy.dll"), folder + "/backend_decoy.dll",
                    fs::copy_options::overwrite_existing);
    }
    return target;
  }

  ostrel_test::LogCapture log;
  ostrel_test::TempDir dir;
};

TEST_F(LibraryBackendTest, HeldFileRefusesWritersAndDeletionUntilTheSnapshotEnds) {
  const std::string path = InstallModule(dir.File("held"));
  const std::wstring wide = Wide(path);
  {
    Backend::Snapshot snapshot;
    ASSERT_EQ(Backend::Open(path, &snapshot), OpenResult::kSnapshot);
    EXPECT_FALSE(snapshot.CheckPath().empty());

    // Readers are welcome (the checks open the file by its path too).
    HANDLE reader = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);

    HANDLE writer = ::CreateFileW(wide.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);

    EXPECT_FALSE(::DeleteFileW(wide.c_str()));
    EXPECT_FALSE(::MoveFileExW(wide.c_str(), Wide(dir.File("held/moved.dll")).c_str(), 0));
    EXPECT_TRUE(fs::exists(path));
  }
  // Released with the snapshot.
  EXPECT_TRUE(::DeleteFileW(wide.c_str()));
}

TEST_F(LibraryBackendTest, WhatIsNoRegularFileIsNeverRead) {
  // A pipe with nobody writing to it: reading it would wait for ever.
  const std::wstring pipeName =
      L"\\\\.\\pipe\\ostrel-backend-test-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE pipe = ::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096,
                                   4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  fs::create_directories(dir.File("folder.dll"));

  struct Case {
    std::string path;
    OpenResult expected;
  };
  const std::string pipePath(pipeName.begin(), pipeName.end());
  // Names of the device namespace are not even opened: opening the pipe
  // would connect to its server.
  const Case cases[] = {
      {dir.File("folder.dll"), OpenResult::kNotRegularFile},
      {pipePath, OpenResult::kUnreadable},
      {"//./pipe/ostrel-backend-test-" + std::to_string(::GetCurrentProcessId()),
       OpenResult::kUnreadable},
      {"NUL", OpenResult::kUnreadable},
      {"\\\\?\\GLOBALROOT\\Device\\Null", OpenResult::kUnreadable},
      {dir.File("absent.dll"), OpenResult::kUnreadable},
      {"", OpenResult::kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Backend::Snapshot snapshot;
    EXPECT_EQ(Backend::Open(c.path, &snapshot), c.expected);
    // Never loaded, whatever it is.
    EXPECT_EQ(Backend::Load(snapshot), nullptr);
  }
  // The pipe's one instance is still free: nobody connected to it.
  HANDLE client =
      ::CreateFileW(pipeName.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
  if (client != INVALID_HANDLE_VALUE) ::CloseHandle(client);
  ::CloseHandle(pipe);
}

TEST_F(LibraryBackendTest, FilesAreNamedThroughTheDeviceNamespaceToo) {
  // A drive after the device prefix names a file like any other path.
  const std::string path = fs::path(dir.File("backend_module.dll")).make_preferred().string();
  fs::copy_file(Built("backend_module.dll"), path);
  for (const std::string& spelling : {"\\\\.\\" + path, "\\\\?\\" + path}) {
    SCOPED_TRACE(spelling);
    Backend::Snapshot snapshot;
    EXPECT_EQ(Backend::Open(spelling, &snapshot), OpenResult::kSnapshot);
  }
}

TEST_F(LibraryBackendTest, AReparsePointIsNeverFollowed) {
  const std::string target = InstallModule(dir.File("real"));
  const std::string link = dir.File("link.dll");
  const bool made = ::CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(),
                                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
                    ::GetFileAttributesW(Wide(link).c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!made && ostrel_test::RunningUnderWine()) {
    GTEST_SKIP() << "Windows only: Wine's CreateSymbolicLinkW reports success but makes no link";
  }
  ASSERT_TRUE(made) << "creating a symbolic link needs developer mode or the privilege (error "
                    << ::GetLastError() << ")";
  Backend::Snapshot snapshot;
  EXPECT_EQ(Backend::Open(link, &snapshot), OpenResult::kNotRegularFile);
  EXPECT_EQ(Backend::Load(snapshot), nullptr);
}

TEST_F(LibraryBackendTest, LoadsFindsItsOwnExportsOnlyAndUnloads) {
  const std::string path = InstallModule(dir.File("plain"));
  Backend::Snapshot snapshot;
  ASSERT_EQ(Backend::Open(path, &snapshot), OpenResult::kSnapshot);
  HMODULE module = Backend::Load(snapshot);
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(log.LinesFrom(kSource).empty());

  void* own = Backend::FindOwnExport(module, "OwnExport");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own, reinterpret_cast<void*>(::GetProcAddress(module, "OwnExport")));
  EXPECT_EQ(reinterpret_cast<int (*)()>(own)(), 8);  // it runs, with its import bound

  // The loader resolves the forwarder into the decoy; it is not the
  // module's own.
  EXPECT_NE(::GetProcAddress(module, "ForwardedExport"), nullptr);
  EXPECT_EQ(Backend::FindOwnExport(module, "ForwardedExport"), nullptr);
  for (const char* name : {"DecoyExport", "Missing", "OwnExpor", "OwnExportX", ""}) {
    EXPECT_EQ(Backend::FindOwnExport(module, name), nullptr) << name;
  }
  EXPECT_EQ(Backend::FindOwnExport(module, nullptr), nullptr);
  EXPECT_EQ(Backend::FindOwnExport(nullptr, "OwnExport"), nullptr);

  EXPECT_TRUE(Backend::Unload(module));
  EXPECT_FALSE(IsLoadedAt(path));
  EXPECT_FALSE(Backend::Unload(nullptr));
}

TEST_F(LibraryBackendTest, TheLoadedImageCannotBeWrittenOrDeleted) {
  // Once the snapshot is gone the loader's image mapping protects the file:
  // what was verified keeps running.
  const std::string path = InstallModule(dir.File("mapped"));
  HMODULE module = nullptr;
  {
    Backend::Snapshot snapshot;
    ASSERT_EQ(Backend::Open(path, &snapshot), OpenResult::kSnapshot);
    module = Backend::Load(snapshot);
    ASSERT_NE(module, nullptr);
  }
  const std::wstring wide = Wide(path);
  HANDLE writer = ::CreateFileW(wide.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  DWORD written = 0;
  const bool wrote = writer != INVALID_HANDLE_VALUE &&
                     ::WriteFile(writer, "MZ!!", 4, &written, nullptr) && written == 4;
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  EXPECT_FALSE(wrote);
  EXPECT_FALSE(::DeleteFileW(wide.c_str()));
  void* own = Backend::FindOwnExport(module, "OwnExport");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(reinterpret_cast<int (*)()>(own)(), 8);

  EXPECT_TRUE(Backend::Unload(module));
  EXPECT_TRUE(::DeleteFileW(wide.c_str()));  // free again with the module gone
}

TEST_F(LibraryBackendTest, DependenciesAreFoundBesideTheLibraryOnly) {
  // The decoy sits in the test modules' build folder, not beside this copy.
  const std::string path = InstallModule(dir.File("alone"), false);
  Backend::Snapshot snapshot;
  ASSERT_EQ(Backend::Open(path, &snapshot), OpenResult::kSnapshot);
  EXPECT_EQ(Backend::Load(snapshot), nullptr);
  const std::vector<std::string> lines = log.Texts(kSource, google::GLOG_INFO);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "LoadLibraryExW failed: error " + std::to_string(ERROR_MOD_NOT_FOUND));
}

TEST_F(LibraryBackendTest, RefusesWhatTheLoaderRefuses) {
  const std::string path = dir.File("text.dll");
  WriteFile(path, "not a library");
  Backend::Snapshot snapshot;
  ASSERT_EQ(Backend::Open(path, &snapshot), OpenResult::kSnapshot);
  EXPECT_EQ(Backend::Load(snapshot), nullptr);
  const std::vector<std::string> lines = log.Texts(kSource, google::GLOG_INFO);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("LoadLibraryExW failed: error ", 0), 0u) << lines[0];
}

TEST_F(LibraryBackendTest, ASecondLoadOfOneFileSharesTheModuleUntilTheLastUnload) {
  const std::string path = InstallModule(dir.File("twice"));
  Backend::Snapshot first;
  Backend::Snapshot second;
  ASSERT_EQ(Backend::Open(path, &first), OpenResult::kSnapshot);
  HMODULE a = Backend::Load(first);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(Backend::Open(path, &second), OpenResult::kSnapshot);
  HMODULE b = Backend::Load(second);
  EXPECT_EQ(a, b);

  EXPECT_TRUE(Backend::Unload(a));
  EXPECT_TRUE(IsLoadedAt(path));  // the second load still holds it
  EXPECT_TRUE(Backend::Unload(b));
  EXPECT_FALSE(IsLoadedAt(path));
}

TEST_F(LibraryBackendTest, RefusesAPathThatNamesAnotherFileThanTheHeldOne) {
  // The held file cannot be renamed or replaced, but its folder can: the
  // loader must then not get the path.
  const std::string folder = dir.File("swapped");
  const std::string path = InstallModule(folder);
  Backend::Snapshot snapshot;
  ASSERT_EQ(Backend::Open(path, &snapshot), OpenResult::kSnapshot);
  if (!::MoveFileExW(Wide(folder).c_str(), Wide(dir.File("aside")).c_str(), 0)) {
    GTEST_SKIP() << "the folder of a held file cannot be renamed here (error " << ::GetLastError()
                 << "), so its path cannot come to name another file";
  }
  InstallModule(folder);  // the same bytes, another file
  EXPECT_EQ(Backend::Load(snapshot), nullptr);
  EXPECT_EQ(
      log.Texts(kSource, google::GLOG_INFO),
      std::vector<std::string>{"The library's path no longer names the file that was verified"});
  EXPECT_FALSE(IsLoadedAt(path));
}

TEST_F(LibraryBackendTest, NeverHandsBackAModuleLoadedFromAnotherFile) {
  // A module stays loaded under the path it was loaded from, also once the
  // file there has changed; the loader would hand it back for that path.
  const std::string folder = dir.File("reloaded");
  const std::string path = InstallModule(folder);
  Backend::Snapshot first;
  ASSERT_EQ(Backend::Open(path, &first), OpenResult::kSnapshot);
  HMODULE module = Backend::Load(first);
  ASSERT_NE(module, nullptr);
  first = Backend::Snapshot();
  if (!::MoveFileExW(Wide(folder).c_str(), Wide(dir.File("old")).c_str(), 0)) {
    EXPECT_TRUE(Backend::Unload(module));
    GTEST_SKIP() << "the folder of a loaded library cannot be renamed here (error "
                 << ::GetLastError() << "), so its path cannot come to name another file";
  }
  InstallModule(folder);
  Backend::Snapshot second;
  ASSERT_EQ(Backend::Open(path, &second), OpenResult::kSnapshot);
  EXPECT_EQ(Backend::Load(second), nullptr);
  EXPECT_EQ(log.Texts(kSource, google::GLOG_INFO),
            std::vector<std::string>{
                "A library loaded from another file is loaded under this path already"});
  EXPECT_TRUE(Backend::Unload(module));
}

TEST_F(LibraryBackendTest, ReadsTheEmbeddedTrustedListOfTheModuleOnly) {
  const std::string expected = ReadFile(TEST_EMBEDDED_LIST);
  ASSERT_FALSE(expected.empty());
  HMODULE withList = ::LoadLibraryW(Wide(Built("backend_list.dll")).c_str());
  HMODULE without = ::LoadLibraryW(Wide(Built("backend_decoy.dll")).c_str());
  ASSERT_NE(withList, nullptr);
  ASSERT_NE(without, nullptr);

  const void* inList =
      reinterpret_cast<const void*>(::GetProcAddress(withList, "ListModuleExport"));
  ASSERT_NE(inList, nullptr);
  EXPECT_EQ(Backend::ReadEmbeddedTrustedList(inList), expected);
  EXPECT_EQ(Backend::ReadEmbeddedTrustedList(withList), expected);
  // The module that holds the address decides, not the process.
  EXPECT_EQ(Backend::ReadEmbeddedTrustedList(without), "");
  EXPECT_EQ(Backend::ReadEmbeddedTrustedList(reinterpret_cast<const void*>(&ReadFile)), "");
  const int onTheStack = 0;
  EXPECT_EQ(Backend::ReadEmbeddedTrustedList(&onTheStack), "");
  EXPECT_EQ(Backend::ReadEmbeddedTrustedList(nullptr), "");

  // The reading took no reference of its own.
  ::FreeLibrary(withList);
  EXPECT_FALSE(IsLoadedAt(Built("backend_list.dll")));
  ::FreeLibrary(without);
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
