// The store's judgement of a security descriptor: who besides SYSTEM, the
// administrators and this process's account may change a folder or a file.
// Real descriptors made from SDDL by the system; the decision does not
// depend on the file system keeping them (Wine's does not).
#include "common/win32/StoreRights.h"

#include <windows.h>
// Must follow <windows.h>.
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "tests/common/win32/SelfSid.h"

namespace {

using Corvane::Ostrel::Common::win32::ForeignWriter;
using Corvane::Ostrel::Common::win32::SidText;

// A SID that is neither well known nor this process's account.
constexpr wchar_t kOtherUser[] = L"S-1-5-21-1111111111-2222222222-3333333333-1234";
constexpr char kOtherUserText[] = "S-1-5-21-1111111111-2222222222-3333333333-1234";

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

TEST(StoreRightsTest, OnlyTheStoresOwnAccountsMayChangeIt) {
  std::vector<unsigned char> self = ostrel_test::SelfSid();
  const std::wstring me = Wide(SidText(self.data()));
  const std::wstring other = kOtherUser;
  struct Case {
    const char* label;
    std::wstring sddl;
    bool folder;
    std::string writer;  // empty: accepted; else the start of the account named
  };
  const std::vector<Case> cases = {
      {"the store's own folder",
       L"O:" + me + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me +
           L")(A;OICI;FRFX;;;BU)",
       true, ""},
      {"owned by the administrators", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", true, ""},
      {"readers only besides", L"O:SYD:(A;;FA;;;SY)(A;;FR;;;WD)(A;;0x1200a9;;;BU)", false, ""},
      {"creator owner for what it holds", L"O:SYD:(A;;FA;;;SY)(A;OICIIO;FA;;;CO)", true, ""},
      {"a user's subfolders only", L"O:SYD:(A;;FA;;;SY)(A;CIIO;FA;;;" + other + L")", true, ""},
      {"another owner", L"O:" + other + L"D:P(A;;FA;;;SY)", true, kOtherUserText},
      {"everyone may write", L"O:SYD:(A;;FA;;;SY)(A;;FW;;;WD)", false, "Everyone"},
      {"users may add files (as ProgramData lets them)", L"O:SYD:(A;;FA;;;SY)(A;CI;0x116;;;BU)",
       true, "BUILTIN\\Users"},
      {"another user may change the rights", L"O:SYD:(A;;WD;;;" + other + L")", false,
       kOtherUserText},
      {"files the folder holds inherit a writer", L"O:SYD:(A;;FA;;;SY)(A;OIIO;FW;;;WD)", true,
       "Everyone"},
      {"a file's inherit-only entry is nothing", L"O:SYD:(A;;FA;;;SY)(A;OIIO;FW;;;WD)", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        c.sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        << ::GetLastError();
    const std::string writer = ForeignWriter(descriptor, self.data(), c.folder);
    ::LocalFree(descriptor);
    if (c.writer.empty()) {
      EXPECT_EQ(writer, "");
    } else {
      EXPECT_EQ(writer.rfind(c.writer, 0), 0u) << writer;
    }
  }

  // No access control list at all lets everyone do anything (made by hand:
  // SDDL's NO_ACCESS_CONTROL is not read alike everywhere).
  SECURITY_DESCRIPTOR open{};
  ASSERT_TRUE(::InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
  EXPECT_EQ(ForeignWriter(&open, self.data(), true).rfind("Everyone", 0), 0u);
}

}  // namespace
