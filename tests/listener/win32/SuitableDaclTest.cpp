// The pipe's security descriptor built from the settings store's servicer
// SIDs: its entries read back with GetAce, the refusal lines for entries
// that are no service accounts, and the descriptor judged by AccessCheck.
#include "pluginmanager/OutOfProc/win32/SuitableDacl.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ostrel/DevKeyReader.h>
#include <ostrel/ServicerListener.h>
#include <ostrel/StoreText.h>
#include "tests/listener/win32/PipePair.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using Corvane::Ostrel::Common::DevKeyReader;
using Corvane::Ostrel::PGM::CurrentUserSid;
using Corvane::Ostrel::PGM::JudgeServicerAccount;
using Corvane::Ostrel::PGM::SuitableDacl;
using ostrel_test::ScopedHandle;

// The log source the tests filter on, so lines from other sources do not disturb the exact
// comparisons.
constexpr char kSource[] = "OutOfProc\\SuitableDacl";
// The LocalService account, used as the host SID wherever a test needs a valid host that is not
// the current user.
constexpr char kLocalService[] = "S-1-5-19";

// One access entry copied out of the ACL as plain values, with the SID as text. Whole lists can
// then be compared with EXPECT_EQ, and the stream operator makes a mismatch readable.
struct AceView {
  BYTE type;
  DWORD mask;
  std::string sid;
  bool operator==(const AceView& other) const {
    return type == other.type && mask == other.mask && sid == other.sid;
  }
};

std::ostream& operator<<(std::ostream& os, const AceView& ace) {
  return os << "{type " << static_cast<int>(ace.type) << ", mask 0x" << std::hex << ace.mask
            << std::dec << ", " << ace.sid << "}";
}

// The text is allocated by the system and must go back through LocalFree. A SID that cannot be
// converted becomes "?", which shows up as a mismatch in the comparison instead of stopping the
// test.
std::string SidString(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = Corvane::Ostrel::Common::NarrowBytes(text);
  ::LocalFree(text);
  return out;
}

// Returns the entries in the order the ACL stores them, which the tests rely on. An absent or null
// DACL gives an empty list, so it fails a comparison with the expected entries.
std::vector<AceView> Entries(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  std::vector<AceView> out;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) || !present || !acl) {
    return out;
  }
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(acl, i, &raw)) break;
    auto* header = static_cast<ACE_HEADER*>(raw);
    // Allowed and denied entries share their layout.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    // The SID is stored inline at the end of the entry: SidStart is its first DWORD, so its
    // address serves as the PSID.
    out.push_back({header->AceType, ace->Mask, SidString(&ace->SidStart)});
  }
  return out;
}

std::string Owner(PSECURITY_DESCRIPTOR descriptor) {
  // Points into the descriptor itself, so it is not freed.
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || owner == nullptr) return "";
  return SidString(owner);
}

// What AccessCheck grants this process's own token for `desired` on the
// descriptor; 0 when it denies.
DWORD Granted(PSECURITY_DESCRIPTOR descriptor, DWORD desired) {
  HANDLE process = nullptr;
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process));
  // AccessCheck accepts an impersonation token, not the process's primary one, hence the
  // duplicate; TOKEN_DUPLICATE above is the right this call needs.
  EXPECT_TRUE(::DuplicateToken(process, SecurityImpersonation, &token));
  ::CloseHandle(process);
  // AccessCheck refuses generic bits in the desired mask, so they are first mapped to file rights:
  // GENERIC_READ | GENERIC_WRITE becomes 0x120089 | 0x120116 = 0x12019F.
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  ::MapGenericMask(&desired, &mapping);
  // AccessCheck wants an owner and a group; the pipe's descriptor has no
  // group (nothing uses one), so the check runs on a copy that names the
  // owner as group, with the very same DACL.
  SECURITY_DESCRIPTOR copy;
  // Owner and ACL are borrowed from the original descriptor. The copy keeps these pointers, so the
  // original must stay alive until the check is done.
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  PACL acl = nullptr;
  EXPECT_TRUE(::InitializeSecurityDescriptor(&copy, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
  EXPECT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted));
  EXPECT_TRUE(::SetSecurityDescriptorOwner(&copy, owner, FALSE));
  EXPECT_TRUE(::SetSecurityDescriptorGroup(&copy, owner, FALSE));
  EXPECT_TRUE(::SetSecurityDescriptorDacl(&copy, present, acl, FALSE));
  PRIVILEGE_SET privileges{};
  DWORD privilegesSize = sizeof privileges;
  DWORD granted = 0;
  BOOL status = FALSE;
  // Two results come back: the return value says whether the check could run, and status says
  // whether access is granted. A denial is therefore a successful call with status FALSE, and
  // yields 0.
  const BOOL checked = ::AccessCheck(&copy, token, desired, &mapping, &privileges, &privilegesSize,
                                     &granted, &status);
  ::CloseHandle(token);
  EXPECT_TRUE(checked) << ::GetLastError();
  return status ? granted : 0;
}

// Whether this process's token holds the group `sid`.
bool TokenHolds(WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  BOOL member = FALSE;
  // The null token makes CheckTokenMembership look at the caller's own token. If either call
  // fails, the answer is false, the same as for a group that is not held.
  return ::CreateWellKnownSid(type, nullptr, buffer, &size) &&
         ::CheckTokenMembership(nullptr, buffer, &member) && member;
}

// Gives each test its own settings store in a temporary directory and captures the log from before
// the first SuitableDacl is built. The store path is set through a static call and so outlives the
// fixture object; TearDown changes it while the directory still exists, because members are
// destroyed after it.
class SuitableDaclTest : public testing::Test {
 protected:
  void SetUp() override { DevKeyReader::SetDatabasePath(dir_.File("registry.db")); }
  void TearDown() override { DevKeyReader::SetDatabasePath(""); }
  // Must run before the SuitableDacl is constructed, since the tests expect its entries and log
  // lines to be there right after construction. The same SID may be registered repeatedly, and
  // each call has to report kStatusDone. A failed ASSERT here leaves this helper, not the calling
  // test.
  void Register(const std::string& sid) {
    ASSERT_EQ(DevKeyReader::AddPluginSid(Corvane::Ostrel::Common::WidenBytes(sid)),
              DevKeyReader::kStatusDone);
  }

  ostrel_test::TempDir dir_;
  ostrel_test::LogCapture log_;
};

// An empty store still yields three entries: denials for interactive (S-1-5-4) and network
// (S-1-5-2) logons, then the host's allowance. Its mask 0x12019F is file read and write combined.
TEST_F(SuitableDaclTest, WithoutServicersTheHostAloneMayOpenAndLogonsAreDenied) {
  SuitableDacl dacl({kLocalService});
  ASSERT_TRUE(dacl.IsValid());
  EXPECT_EQ(Owner(dacl.Descriptor()), kLocalService);
  EXPECT_EQ(dacl.Attributes()->nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_EQ(dacl.Attributes()->lpSecurityDescriptor, dacl.Descriptor());
  EXPECT_FALSE(dacl.Attributes()->bInheritHandle);
  // SetEntriesInAclW puts the denied entries first (canonical order).
  EXPECT_EQ(Entries(dacl.Descriptor()),
            (std::vector<AceView>{{ACCESS_DENIED_ACE_TYPE, GENERIC_ALL, "S-1-5-4"},
                                  {ACCESS_DENIED_ACE_TYPE, GENERIC_ALL, "S-1-5-2"},
                                  {ACCESS_ALLOWED_ACE_TYPE, 0x12019F, kLocalService}}));
  EXPECT_EQ(log_.Texts(kSource, google::GLOG_INFO),
            (std::vector<std::string>{"Setup DACL using SIDs listed in registry",
                                      "Add Deny ACE for Interactive Logins",
                                      "Add Deny ACE for NETWORK"}));
  EXPECT_TRUE(log_.Texts(kSource, google::GLOG_ERROR).empty());
  // The host itself counts as a permitted peer; another system account, here LocalSystem, does
  // not.
  EXPECT_TRUE(dacl.IsPermittedPeer(kLocalService));
  EXPECT_FALSE(dacl.IsPermittedPeer("S-1-5-18"));
}

// Covers two kinds of refusal: text that does not parse as a SID (1337 is the Win32 code for an
// invalid SID), and a real SID whose account lies in a refused domain.
TEST_F(SuitableDaclTest, EntriesThatAreNoServiceAccountsAreSkippedWithTheirLines) {
  struct Case {
    std::string registered;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"not-a-sid", "Error getting SID structure from sid string: not-a-sid got error: 1337"},
      {"S-1-5-18",
       "Encountered registered plugin SID associated with invalid domain! Domain = "
       "NT AUTHORITY"},
  };
  for (const Case& item : cases) Register(item.registered);
  SuitableDacl dacl({kLocalService});
  ASSERT_TRUE(dacl.IsValid()) << "skipped entries do not fail the setup";
  EXPECT_TRUE(dacl.ServicerSids().empty());
  // The same count as with an empty store: two denials and the host.
  EXPECT_EQ(Entries(dacl.Descriptor()).size(), 3u);
  std::vector<std::string> expected;
  for (const Case& item : cases) {
    expected.push_back(item.line);
    // A SID that does not parse leaves one error line, while a refused domain leaves two. The full
    // list is therefore three lines, in order of registration.
    if (item.registered != "not-a-sid") {
      expected.push_back("Skipping invalid plugin SID that was registered as: " + item.registered);
    }
  }
  EXPECT_EQ(log_.Texts(kSource, google::GLOG_ERROR), expected);
  // This line is logged for refused entries too, so its presence does not mean that an entry was
  // added.
  for (const Case& item : cases) {
    EXPECT_TRUE(log_.Contains(google::GLOG_INFO, kSource,
                              "Setting ACE for plugin sid: " + item.registered));
  }
}

// The per-service SID of a service account: its name is in "NT SERVICE".
TEST_F(SuitableDaclTest, ServiceAccountsGetReadAndWriteWithoutInstanceCreationTwiceWhenTwice) {
  // Looking the account up by name supplies its SID. A failed lookup skips the test under Wine but
  // fails it on Windows.
  const auto verdict = JudgeServicerAccount("NT SERVICE\\TrustedInstaller");
  if (!verdict.found && ostrel_test::RunningUnderWine()) {
    GTEST_SKIP() << "Wine maps no account of the NT SERVICE domain (LookupAccountNameW failed with "
                 << verdict.lookupError << "): the accepted servicer entry needs Windows";
  }
  ASSERT_TRUE(verdict.found) << verdict.lookupError;
  ASSERT_EQ(verdict.refusal, "");
  Register(verdict.sid);
  Register(verdict.sid);
  SuitableDacl dacl({kLocalService});
  ASSERT_TRUE(dacl.IsValid());
  EXPECT_EQ(dacl.ServicerSids(), (std::vector<std::string>{verdict.sid, verdict.sid}));
  const auto entries = Entries(dacl.Descriptor());
  // Two denials, two servicer entries and the host: registering a SID twice gives two entries,
  // which are not merged. The denials take indexes 0 and 1, so the servicer's start at 2.
  ASSERT_EQ(entries.size(), 5u);
  // 0x12019B is the host's 0x12019F without bit 0x4, which on a pipe is the right to create
  // further instances.
  EXPECT_EQ(entries[2], (AceView{ACCESS_ALLOWED_ACE_TYPE, 0x12019B, verdict.sid}));
  EXPECT_EQ(entries[3], (AceView{ACCESS_ALLOWED_ACE_TYPE, 0x12019B, verdict.sid}));
  EXPECT_TRUE(dacl.IsPermittedPeer(verdict.sid));
}

TEST_F(SuitableDaclTest, MoreThanAHundredEntriesAreCutToTheFirstHundred) {
  // All 101 entries are the same SID, and one that gets refused, so the limit counts
  // registrations, neither distinct SIDs nor accepted ones.
  for (int i = 0; i < 101; ++i) Register("S-1-5-18");
  SuitableDacl dacl({kLocalService});
  ASSERT_TRUE(dacl.IsValid());
  EXPECT_EQ(log_.Count(google::GLOG_ERROR, kSource,
                       "Number of registered plugins exceeds limit! CS list truncated."),
            1u);
  // The 101st entry is dropped before it is looked at: 100 of these lines, and a single line about
  // the cut.
  EXPECT_EQ(log_.Count(google::GLOG_INFO, kSource, "Setting ACE for plugin sid: S-1-5-18"), 100u);
}

TEST_F(SuitableDaclTest, AHostSidThatIsNoSidFailsTheSetupAndTheListener) {
  {
    SuitableDacl dacl({"bogus"});
    EXPECT_FALSE(dacl.IsValid());
    EXPECT_EQ(log_.Texts(kSource, google::GLOG_ERROR),
              std::vector<std::string>{
                  "Unable to convert service SID string: bogus to actual SID. Failure: 1337"});
    // The lines about the deny entries are missing, which shows that the setup stops at the host
    // SID.
    EXPECT_EQ(log_.Texts(kSource, google::GLOG_INFO),
              std::vector<std::string>{"Setup DACL using SIDs listed in registry"})
        << "nothing else is attempted";
  }
  // The same bad SID given through the listener's settings: there the failed setup surfaces as an
  // exception instead of an invalid object.
  Corvane::Ostrel::ServicerListenerSettings settings;
  settings.platform.hostServiceSid = "bogus";
  try {
    (void)Corvane::Ostrel::PLATFORM::MakeCapabilityServicerManager(settings);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Failed to setup the DACL");
  }
}

// AccessCheck on the descriptors: this process's token is the host's when
// the host SID is its user, and no one's when it is another account. A
// token of an interactive logon is denied whatever it is.
TEST_F(SuitableDaclTest, AccessCheckGrantsTheHostAndDeniesOthersAndInteractiveLogons) {
  SuitableDacl own({CurrentUserSid()});
  SuitableDacl other({kLocalService});
  ASSERT_TRUE(own.IsValid());
  ASSERT_TRUE(other.IsValid());
  // LocalService is the host here, so the current user matches no allowing entry and gets nothing.
  // This presumes that the tests do not run as LocalService.
  EXPECT_EQ(Granted(other.Descriptor(), GENERIC_READ | GENERIC_WRITE), 0u);
  // The expected result depends on how the tests were started. In an interactive session the deny
  // entry comes before the host's allowance and wins.
  if (TokenHolds(WinInteractiveSid)) {
    EXPECT_EQ(Granted(own.Descriptor(), GENERIC_READ | GENERIC_WRITE), 0u)
        << "an interactive logon is denied even as the host";
  } else {
    // Exact equality: the host gets all the rights it asked for, after mapping.
    EXPECT_EQ(Granted(own.Descriptor(), GENERIC_READ | GENERIC_WRITE),
              static_cast<DWORD>(FILE_GENERIC_READ | FILE_GENERIC_WRITE));
  }
}

// The descriptor on a real pipe: what Windows enforces at CreateFileW, and
// the first-instance flag. Wine stores both and enforces neither.
TEST_F(SuitableDaclTest, ThePipesDescriptorAndFirstInstanceAreEnforced) {
  if (ostrel_test::RunningUnderWine()) {
    GTEST_SKIP() << "Wine stores a pipe's DACL and FILE_FLAG_FIRST_PIPE_INSTANCE but enforces "
                    "neither: this needs Windows";
  }
  SuitableDacl other({kLocalService});
  ASSERT_TRUE(other.IsValid());
  const std::wstring name = ostrel_test::FreshPipeName();
  // Stays open to the end of the test, as the name has to exist for both attempts below. Up to 2
  // instances are allowed, so the instance count is not what refuses the second one.
  ScopedHandle first(::CreateNamedPipeW(name.c_str(), 0x40000003 | FILE_FLAG_FIRST_PIPE_INSTANCE, 8,
                                        2, 4096, 4096, 0, other.Attributes()));
  ASSERT_TRUE(first.IsValid()) << ::GetLastError();
  ScopedHandle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(client.IsValid());
  // Access denied, rather than a missing or busy pipe, shows that the descriptor turned the client
  // away.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ScopedHandle second(::CreateNamedPipeW(name.c_str(), 0x40000003 | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         8, 2, 4096, 4096, 0, nullptr));
  EXPECT_FALSE(second.IsValid());
}

}  // namespace
