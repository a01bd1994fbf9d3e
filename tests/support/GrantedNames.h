// The names the suites' test servicers register, granted to the accounts
// they run under (the host admits a servicer's names only as its account's
// grants allow), in the settings store at `registry`.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <ostrel/DevKeyReader.h>

namespace ostrel_test {

inline void GrantTestServicerNames(const std::string& registry) {
  using Corvane::Ostrel::Common::DevKeyReader;
  const std::string before = DevKeyReader::DatabasePath();
  DevKeyReader::SetDatabasePath(registry);
  // The test process's own account (root in CI) and the system accounts the
  // listener suites run servicers as.
  for (const wchar_t* account : {L"root", L"daemon", L"bin", L"sys", L"sync", L"0"}) {
    EXPECT_EQ(DevKeyReader::GrantServicerNames(account, {"oop/*", "t/*", "loopback/*", "sample/*"}),
              DevKeyReader::kStatusDone);
  }
  DevKeyReader::SetDatabasePath(before);
}

}  // namespace ostrel_test
