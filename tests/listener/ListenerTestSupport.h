// Shared pieces of the listener suites: a fresh settings store per test,
// the service-account rule files written so that long-standing system
// accounts of every Debian machine (daemon, bin, sys, sync) count as
// service accounts, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <ostrel/DevKeyReader.h>
#include "tests/support/GrantedNames.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace listener_test {

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
// The access ACL of `path` in short text with numeric ids
// ("user::rw-,user:1:rw-,..."), or "acl_get_file failed".
std::string AclText(const std::string& path);

class StoreFixture : public testing::Test {
 protected:
  void SetUp() override {
    Corvane::Ostrel::Common::DevKeyReader::SetDatabasePath(dir_.File("registry.db"));
    ostrel_test::GrantTestServicerNames(dir_.File("registry.db"));
    // uids 1..999 are system uids; /bin/sync (the sync account's shell)
    // counts as a login shell, so that account shows the shell rule.
    WriteFile(loginDefs(), "# test\nUID_MIN 1000\nSYS_UID_MIN\t1\nSYS_UID_MAX 999\n");
    WriteFile(shells(), "/bin/sh\n/bin/bash\n/bin/sync\n");
  }
  void TearDown() override { Corvane::Ostrel::Common::DevKeyReader::SetDatabasePath(""); }

  std::string loginDefs() const { return dir_.File("login.defs"); }
  std::string shells() const { return dir_.File("shells"); }

  ostrel_test::TempDir dir_;
  ostrel_test::LogCapture log_;
};

}  // namespace listener_test
