/*
 * These tests follow registered account entries into the list of uids a SuitableDacl admits, and
 * from there onto the servicer socket as owner, mode and ACL. Entries go into the fixture's store
 * before the SuitableDacl is constructed, because its results and log lines are checked straight
 * afterwards. ApplyTo then takes an open directory and a name within it, and returns 0 or an errno
 * value. The two ServiceAccountRule tests at the end hand text straight to the login.defs and
 * shells rules and need no store.
 */
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <ostrel/GenericScopedHandle.h>
#include "pluginmanager/OutOfProc/posix/SuitableDacl.h"
#include "tests/listener/ListenerTestSupport.h"
#include "tests/support/FramedSocket.h"

namespace listener_test {
namespace {

using Corvane::Ostrel::Common::DevKeyReader;
using Corvane::Ostrel::Common::ScopedDescriptor;
using Corvane::Ostrel::PGM::IsLoginShell;
using Corvane::Ostrel::PGM::SuitableDacl;
using Corvane::Ostrel::PGM::SystemUidRange;

constexpr char kSource[] = "OutOfProc\\SuitableDacl";

class SuitableDaclTest : public StoreFixture {
 protected:
  // An empty host stands for the process's own effective uid. Both rule paths point into the
  // test's temporary directory, so the machine's own files don't affect the outcome.
  SuitableDacl::Settings Settings(const std::string& host = "") const {
    return {host, loginDefs(), shells()};
  }
  std::vector<std::string> Errors() const { return log_.Texts(kSource, google::GLOG_ERROR); }
};

TEST_F(SuitableDaclTest, AcceptsServiceAccountsAndSkipsEveryOtherEntryWithItsReason) {
  // Both names and decimal uids are accepted: daemon is uid 1 and "2" is bin. 4294967295 is
  // uid_t's -1, which system calls reserve for "no change", so it is refused as malformed, not
  // looked up.
  for (const wchar_t* entry : {L"daemon", L"2", L"root", L"sync", L"no-such-account-x", L"99998",
                               L"bad name!", L"4294967295", L"-1", L"daemon"})
    ASSERT_EQ(DevKeyReader::AddPluginSid(entry), DevKeyReader::kStatusDone);

  SuitableDacl dacl(Settings());

  ASSERT_TRUE(dacl.IsValid());
  EXPECT_EQ(dacl.HostUid(), ::geteuid());
  EXPECT_EQ(dacl.ServicerUids(), (std::vector<uid_t>{1, 2, 1}));  // duplicates kept, in order
  // An entry that parses but is rejected logs two lines, the reason and then the skip; a malformed
  // one logs a single line with 22 (EINVAL). Four rejected and three malformed entries make eleven
  // lines, in registration order.
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "Encountered registered plugin SID associated with invalid domain! "
                          "Domain = uid 0 outside the system range 1-999",
                          "Skipping invalid plugin SID that was registered as: root",
                          "Encountered registered plugin SID associated with invalid domain! "
                          "Domain = login shell /bin/sync",
                          "Skipping invalid plugin SID that was registered as: sync",
                          "No account mapped to specified plugin SID.",
                          "Skipping invalid plugin SID that was registered as: no-such-account-x",
                          "No account mapped to specified plugin SID.",
                          "Skipping invalid plugin SID that was registered as: 99998",
                          "Error getting SID structure from sid string: bad name! got error: 22",
                          "Error getting SID structure from sid string: 4294967295 got error: 22",
                          "Error getting SID structure from sid string: -1 got error: 22",
                      }));
  EXPECT_EQ(log_.Count(google::GLOG_INFO, kSource,
                       "Valid service associated with registered plugin SID = daemon"),
            2u);
  // The entry was registered as "2", so the line shows the name found for the uid.
  EXPECT_TRUE(log_.Contains(google::GLOG_INFO, kSource,
                            "Valid service associated with registered plugin SID = bin"));
  EXPECT_TRUE(dacl.IsPermittedPeer(1));
  EXPECT_TRUE(dacl.IsPermittedPeer(::geteuid()));
  // Uid 3 (sys) is a system account too, but was never registered.
  EXPECT_FALSE(dacl.IsPermittedPeer(3));
}

TEST_F(SuitableDaclTest, ExaminesOnlyTheFirstHundredAccounts) {
  // The limit counts entries, not distinct accounts: daemon fills all 100 places, and bin as the
  // 101st shows that the tail is what gets cut.
  for (int i = 0; i < 101; ++i)
    ASSERT_EQ(DevKeyReader::AddPluginSid(i < 100 ? L"daemon" : L"bin"), 1);

  SuitableDacl dacl(Settings());

  ASSERT_TRUE(dacl.IsValid());
  EXPECT_EQ(log_.Count(google::GLOG_ERROR, kSource,
                       "Number of registered plugins exceeds limit! CS list truncated."),
            1u);
  EXPECT_EQ(log_.Count(google::GLOG_INFO, kSource, "Setting ACE for plugin sid: daemon"), 100u);
  EXPECT_FALSE(log_.Contains(google::GLOG_INFO, kSource, "Setting ACE for plugin sid: bin"));
  EXPECT_EQ(dacl.ServicerUids().size(), 100u);
}

TEST_F(SuitableDaclTest, AnUnknownHostAccountFailsTheSetupBeforeAnythingElse) {
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"daemon"), 1);

  SuitableDacl dacl(Settings("no-such-account-x"));

  EXPECT_FALSE(dacl.IsValid());
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Unable to convert service SID string: "
                                                "no-such-account-x to actual SID. Failure: 2"}));
  // Daemon is registered, yet no line mentions it, so the host is resolved before the entries are
  // examined.
  EXPECT_TRUE(log_.LinesFrom(kSource).size() == 2u) << "only the setup line and the error";
}

// Binds a socket at `path` and returns it.
ScopedDescriptor BindSocket(const std::string& path) {
  ScopedDescriptor fd = ostrel_test::ListenUnix(path, 0);
  EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
  return fd;
}

TEST_F(SuitableDaclTest, TheSocketGetsTheHostAsOwnerAndOneEntryPerAccount) {
  for (const wchar_t* entry : {L"daemon", L"sys", L"daemon"})
    ASSERT_EQ(DevKeyReader::AddPluginSid(entry), 1);
  // A host other than the running account makes ApplyTo change the socket's owner, which needs the
  // privilege to do so.
  SuitableDacl dacl(Settings("bin"));
  ASSERT_TRUE(dacl.IsValid());
  ScopedDescriptor dir(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ScopedDescriptor socket = BindSocket(dir_.File("servicer.sock"));

  ASSERT_EQ(dacl.ApplyTo(dir.Get(), "servicer.sock"), 0);

  struct stat info {};
  ASSERT_EQ(::lstat(dir_.File("servicer.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 2u);  // bin
  // The group bits show the mask of the named entries.
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  // Daemon was registered twice but appears once: ServicerUids keeps duplicates, while a valid ACL
  // can't name the same uid twice.
  EXPECT_EQ(AclText(dir_.File("servicer.sock")),
            "user::rw-,user:1:rw-,user:3:rw-,group::---,mask::rw-,other::---");
}

TEST_F(SuitableDaclTest, WithoutServicersTheSocketIsTheOwnersAlone) {
  SuitableDacl dacl(Settings());
  ASSERT_TRUE(dacl.IsValid());
  ScopedDescriptor dir(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ScopedDescriptor socket = BindSocket(dir_.File("s"));
  ASSERT_EQ(dacl.ApplyTo(dir.Get(), "s"), 0);
  struct stat info {};
  ASSERT_EQ(::lstat(dir_.File("s").c_str(), &info), 0);
  // With no named entries there is no mask, so the group bits are the owning group's own, which
  // are empty.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(AclText(dir_.File("s")), "user::rw-,group::---,other::---");
}

TEST_F(SuitableDaclTest, ApplyToTouchesNothingButASocketAndNeverFollowsALink) {
  SuitableDacl dacl(Settings());
  ASSERT_TRUE(dacl.IsValid());
  ScopedDescriptor dir(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  WriteFile(dir_.File("plain"), "x");
  ::chmod(dir_.File("plain").c_str(), 0644);
  // The link has to lead to a real socket; otherwise ENOTSOCK for "link" would not prove that the
  // link itself was examined.
  ScopedDescriptor socket = BindSocket(dir_.File("target"));
  ASSERT_EQ(::symlink(dir_.File("target").c_str(), dir_.File("link").c_str()), 0);

  EXPECT_EQ(dacl.ApplyTo(dir.Get(), "plain"), ENOTSOCK);
  EXPECT_EQ(dacl.ApplyTo(dir.Get(), "link"), ENOTSOCK);
  EXPECT_EQ(dacl.ApplyTo(dir.Get(), "missing"), ENOENT);
  struct stat info {};
  ASSERT_EQ(::stat(dir_.File("plain").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(dir_.File("target").c_str(), &info), 0);
  // 0600 is what ApplyTo sets when no servicers are registered, so finding it here would mean the
  // link was followed.
  EXPECT_NE(info.st_mode & 07777, 0600u) << "the link's target must stay as it was";
}

TEST(ServiceAccountRule, SystemRangeFromLoginDefs) {
  // Without SYS_UID_MAX the range ends just below UID_MIN, so 2000 gives 1999. Numbers follow C
  // prefixes: 0x1F4 is 500 and 010 is 8. Negative, non-numeric and 4294967295 values are ignored,
  // leaving the defaults 100 and 999.
  struct Case {
    const char* text;
    uid_t first, last;
  } cases[] = {
      {"", 100, 999},
      {"UID_MIN 2000\n", 100, 1999},
      {"SYS_UID_MIN 200\nSYS_UID_MAX 0x1F4\n", 200, 500},
      {"#SYS_UID_MIN 5\n  SYS_UID_MIN   010  \n", 8, 999},
      {"SYS_UID_MIN -4\nSYS_UID_MAX nine\nSYS_UID_MAX 4294967295\n", 100, 999},
  };
  for (const Case& c : cases) {
    const SystemUidRange range = SystemUidRange::FromLoginDefs(c.text);
    EXPECT_EQ(range.first, c.first) << c.text;
    EXPECT_EQ(range.last, c.last) << c.text;
  }
}

TEST(ServiceAccountRule, LoginShells) {
  // Nologin is listed here and still must not count as a login shell. The \r after /bin/bash must
  // be dropped for it to match, /bin/ba checks that whole lines are compared, and /bin/sync is
  // false only because this list, unlike the fixture's, omits it.
  const std::string shells = "# comment\n/bin/sh\n/bin/bash\r\n/usr/sbin/nologin\n";
  struct Case {
    const char* shell;
    bool login;
  } cases[] = {{"/bin/bash", true},          {"", true},  // empty means /bin/sh
               {"/usr/sbin/nologin", false}, {"/bin/false", false},
               {"/bin/sync", false},         {"/bin/ba", false},
               {"# comment", false}};
  for (const Case& c : cases) EXPECT_EQ(IsLoginShell(c.shell, shells), c.login) << c.shell;
}

}  // namespace
}  // namespace listener_test
