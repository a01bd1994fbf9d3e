// The settings store's files on Windows: where the store lives, the rights
// of the folder it makes, the folders it refuses, and the names in the
// folder it refuses to open through.
#include <windows.h>
// Must follow <windows.h>.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <ostrel/DevKeyReader.h>
#include "tests/common/StoreTestSupport.h"
#include "tests/common/win32/SelfSid.h"
#include "tests/support/LogCapture.h"
#include "tests/support/win32/Wine.h"

namespace ostrel_test {
namespace {

using Corvane::Ostrel::Common::DevKeyReader;

constexpr char kSource[] = "common\\DevKeyReader";

// Wine keeps a folder's security descriptor but does not check it when a
// file is opened; it also may hand back rights made from the Unix mode
// instead of those that were set. Tests of what the descriptor does need
// Windows.
std::wstring Wide(const std::string& text) { return std::filesystem::u8path(text).wstring(); }

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string narrow = std::filesystem::path(text).u8string();
  ::LocalFree(text);
  return narrow;
}

// Makes `folder` with the rights of `sddl`.
void MakeFolder(const std::string& folder, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const BOOL made = ::CreateDirectoryW(Wide(folder).c_str(), &attributes);
  ::LocalFree(descriptor);
  ASSERT_TRUE(made) << folder << ": " << ::GetLastError();
}

// Whether `folder` keeps the protected rights it was made with: Wine may
// give back rights made from the folder's Unix mode instead.
bool KeepsRightsAsSet(const std::string& folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (::GetNamedSecurityInfoW(Wide(folder).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const bool kept = ::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                    (control & SE_DACL_PROTECTED) != 0;
  ::LocalFree(descriptor);
  return kept;
}

constexpr char kWineRights[] =
    "Windows-only: Wine gave back rights made from the folder's Unix mode, not the access "
    "control list it was made with";

// The rights of a folder the store may use: this account only.
std::wstring OwnOnlySddl() {
  std::vector<unsigned char> self = ostrel_test::SelfSid();
  return L"D:P(A;OICI;FA;;;" + Wide(SidText(self.data())) + L")";
}

TEST(StoreLocationTest, DefaultIsTheOstrelFolderOfProgramData) {
  // The folder the system reports, as its environment names it too.
  const char* programData = std::getenv("ProgramData");
  ASSERT_NE(programData, nullptr);
  EXPECT_EQ(DevKeyReader::DefaultDatabasePath(),
            std::string(programData) + "\\Ostrel\\registry.db");
}

class StoreFilesTest : public StoreTest {};

TEST_F(StoreFilesTest, NewFolderGrantsWritingToSystemAdministratorsAndThisAccountOnly) {
  const std::string folder = dir_.File("state");
  DevKeyReader::SetDatabasePath(folder + "/registry.db");
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"svc"), DevKeyReader::kStatusDone);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(Wide(folder).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  std::vector<std::string> writers;
  std::vector<std::string> readers;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &entry));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const std::string sid = SidText(&allowed->SidStart);
    constexpr ACCESS_MASK kWrites = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    ((allowed->Mask & kWrites) != 0 ? writers : readers).push_back(sid);
  }
  ::LocalFree(descriptor);
  if (ostrel_test::RunningUnderWine() && (control & SE_DACL_PROTECTED) == 0)
    GTEST_SKIP() << kWineRights;
  std::vector<unsigned char> self = ostrel_test::SelfSid();
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the folder inherits ProgramData's rights";
  EXPECT_EQ(writers, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544", SidText(self.data())}));
  EXPECT_EQ(readers, std::vector<std::string>{"S-1-5-32-545"});
}

TEST_F(StoreFilesTest, FolderOthersMayWriteIsRefused) {
  // Everyone may add files, and so plant a database for the host.
  const std::string folder = dir_.File("open");
  MakeFolder(folder, OwnOnlySddl() + L"(A;OICI;FA;;;WD)");
  if (::testing::Test::HasFatalFailure()) return;
  if (ostrel_test::RunningUnderWine() && !KeepsRightsAsSet(folder)) GTEST_SKIP() << kWineRights;
  DevKeyReader::SetDatabasePath(folder + "/registry.db");
  LogCapture log;
  EXPECT_EQ(DevKeyReader::AddPluginSid(L"svc"), DevKeyReader::kStatusFailed);
  const std::vector<std::string> errors = log.Texts(kSource, google::GLOG_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(folder + " can be changed by Everyone"), std::string::npos) << errors[0];
  EXPECT_FALSE(std::filesystem::exists(folder + "/registry.db"));
}

TEST_F(StoreFilesTest, FolderOfThisAccountOnlyIsUsed) {
  const std::string folder = dir_.File("own");
  MakeFolder(folder, OwnOnlySddl());
  if (::testing::Test::HasFatalFailure()) return;
  DevKeyReader::SetDatabasePath(folder + "/registry.db");
  EXPECT_EQ(DevKeyReader::AddPluginSid(L"svc"), DevKeyReader::kStatusDone);
  EXPECT_EQ(DevKeyReader::GetPluginSids(), std::vector<std::wstring>{L"svc"});
}

// Names the store refuses to open through, each in place of one of its
// three files; what a link names is not written.
TEST_F(StoreFilesTest, LinksReparsePointsFoldersAndSecondNamesAreRefused) {
  // The file a link points to is a store of its own; each case then names
  // a store this process has never opened, so that no open connection
  // stands in for the opening checked here.
  const std::string target = dir_.File("elsewhere.db");
  DevKeyReader::SetDatabasePath(target);
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"svc"), DevKeyReader::kStatusDone);
  struct Case {
    const char* label;
    const char* suffix;
    const char* refusal;
  };
  const Case cases[] = {
      {"symbolic link", "", "is a link or another reparse point"},
      {"hard link", "", "is a file with more than one name"},
      {"folder as -wal", "-wal", "is no regular file"},
  };
  std::string unseen;  // cases this platform cannot show
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_.File("case" + std::to_string(round++) + ".db");
    const std::string name = path + c.suffix;
    const std::string label = c.label;
    if (label == "symbolic link") {
      if (!::CreateSymbolicLinkW(Wide(name).c_str(), Wide(target).c_str(),
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        // Windows lets only administrators and developer mode make them.
        unseen += "this account may not create symbolic links (error " +
                  std::to_string(::GetLastError()) + "); ";
        continue;
      }
      // Wine 8 answers success and makes no link.
      if (ostrel_test::RunningUnderWine() &&
          ::GetFileAttributesW(Wide(name).c_str()) == INVALID_FILE_ATTRIBUTES) {
        unseen += "Wine's CreateSymbolicLinkW makes no link (Windows-only); ";
        continue;
      }
    } else if (label == "hard link") {
      ASSERT_TRUE(::CreateHardLinkW(Wide(name).c_str(), Wide(target).c_str(), nullptr))
          << ::GetLastError();
    } else {
      ASSERT_TRUE(std::filesystem::create_directory(name));
    }
    DevKeyReader::SetDatabasePath(path);
    LogCapture log;
    EXPECT_EQ(DevKeyReader::AddPluginSid(L"other"), DevKeyReader::kStatusFailed);
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kSource,
                             "Settings store " + path + ": cannot add a servicer account: " + name +
                                 " " + c.refusal + "; the store is not opened through it"))
        << ::testing::PrintToString(log.Texts(kSource, google::GLOG_ERROR));
    // The name itself, never what a link points to.
    if (!::DeleteFileW(Wide(name).c_str())) ::RemoveDirectoryW(Wide(name).c_str());
  }
  EXPECT_EQ(RawDb(target).Integer("SELECT count(*) FROM servicer_accounts"), 1);
  if (!unseen.empty()) GTEST_SKIP() << "the other cases passed; " << unseen;
}

TEST_F(StoreFilesTest, ReadOnlyDatabaseIsReportedWithItsRemedy) {
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"svc"), DevKeyReader::kStatusDone);
  DevKeyReader::SetDatabasePath(dir_.File("unused.db"));
  ASSERT_TRUE(::SetFileAttributesW(Wide(db_path()).c_str(), FILE_ATTRIBUTE_READONLY));
  HANDLE probe =
      ::CreateFileW(Wide(db_path()).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(probe);
    ::SetFileAttributesW(Wide(db_path()).c_str(), FILE_ATTRIBUTE_NORMAL);
    if (ostrel_test::RunningUnderWine()) {
      GTEST_SKIP() << "Windows-only: Wine running as root opens a read-only file for writing";
    }
    FAIL() << "a read-only file was opened for writing";
  }
  DevKeyReader::SetDatabasePath(db_path());
  std::string problem;
  EXPECT_FALSE(DevKeyReader::CheckWritable(&problem));
  EXPECT_NE(problem.find(db_path() + " is not writable by "), std::string::npos) << problem;
  EXPECT_NE(problem.find("fix: icacls \"" + db_path() + "\" /grant "), std::string::npos)
      << problem;
  ::SetFileAttributesW(Wide(db_path()).c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace ostrel_test
