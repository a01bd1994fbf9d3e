#include <ostrel/RatManager.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "tests/common/ChildProcess.h"
#include "tests/common/StoreTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace ostrel_test {
namespace {

using Corvane::Ostrel::Common::RatManager;

// Exit 0 when argv[0] is revoked and argv[1] is not, in a fresh process.
OSTREL_TEST_CHILD(check_revocation) {
  if (argc < 2) return 2;
  auto rats = RatManager::GetInstance();
  if (!rats) return 3;
  return rats->IsRatRevoked(argv[0]) && !rats->IsRatRevoked(argv[1]) ? 0 : 1;
}

// Revokes argv[0] in a process of its own, as another tool on the same
// store would.
OSTREL_TEST_CHILD(revoke_token) {
  if (argc < 1) return 2;
  auto rats = RatManager::GetInstance();
  return rats && rats->DeleteRat(argv[0]) ? 0 : 1;
}

// Calls `done` until it holds, for at most `timeout`; whether it did. Each
// call is a look at the in-memory set, which refreshes on its own schedule,
// so the calls are spaced a little apart rather than spun.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  for (const auto until = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Sha256(const std::string& data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

TEST_F(StoreTest, RevokedTokenIsFoundAfterARestartAndNeverStoredOrLoggedInClear) {
  const std::string token = "eyJhbGciOiJSUzI1NiJ9.secret-token-body.signature";
  LogCapture log;
  auto rats = RatManager::GetInstance();
  ASSERT_TRUE(rats);
  EXPECT_FALSE(rats->IsRatRevoked(token));
  ASSERT_TRUE(rats->DeleteRat(token));
  ASSERT_TRUE(rats->DeleteRat(token)) << "revoking twice is no failure";
  EXPECT_TRUE(rats->IsRatRevoked(token));
  EXPECT_FALSE(rats->IsRatRevoked(token + "x"));
  std::uint64_t count = 0;
  ASSERT_TRUE(rats->RevokedCount(&count));
  EXPECT_EQ(count, 1u);

  const ProcessResult restarted =
      RunProcess({SelfExecutable(), "--ostrel-child=check_revocation", token, "other-token"},
                 {"OSTREL_REGISTRY=" + db_path()});
  EXPECT_TRUE(restarted.exited && restarted.exit_code == 0) << restarted.err;

  // Only the digest is kept.
  RawDb raw(db_path());
  EXPECT_EQ(raw.Text("SELECT digest FROM revoked_tokens"), Sha256(token));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(FileBytes(db_path() + suffix).find("secret-token-body"), std::string::npos) << suffix;
  }
  EXPECT_FALSE(log.AnyTextContains("secret-token-body"));
  EXPECT_FALSE(restarted.err.find("secret-token-body") != std::string::npos);
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "common\\RatManager",
                           "Revoked a token of length " + std::to_string(token.size())));
}

TEST_F(StoreTest, CachedAnswerHasThisProcessRevocationsAtOnceAndAnotherProcessesSoon) {
  auto rats = RatManager::GetInstance();
  ASSERT_TRUE(rats);
  const std::string mine = "cached-own-token-7f3a";
  const std::string theirs = "cached-foreign-token-91c2";
  EXPECT_FALSE(rats->IsRatRevokedCached(mine));
  ASSERT_TRUE(rats->DeleteRat(mine));
  // No refresh is waited for: the set had it when DeleteRat returned.
  EXPECT_TRUE(rats->IsRatRevokedCached(mine));

  const ProcessResult other = RunProcess({SelfExecutable(), "--ostrel-child=revoke_token", theirs},
                                         {"OSTREL_REGISTRY=" + db_path()});
  ASSERT_TRUE(other.exited && other.exit_code == 0) << other.err;
  EXPECT_TRUE(Eventually([&] { return rats->IsRatRevokedCached(theirs); }));
  EXPECT_TRUE(rats->IsRatRevokedCached(mine));
  EXPECT_FALSE(rats->IsRatRevokedCached(theirs + "x"));
  EXPECT_FALSE(rats->IsRatRevokedCached("")) << "no token, nothing to refuse";

  // The set holds what the store holds: a revocation taken out of the store
  // (by hand: the system has no way to) leaves the set too.
  RawDb raw(db_path());
  raw.Exec("DELETE FROM revoked_tokens");
  EXPECT_TRUE(Eventually([&] { return !rats->IsRatRevokedCached(mine); }));
  EXPECT_FALSE(rats->IsRatRevokedCached(theirs));
}

TEST_F(StoreTest, CachedAnswerKeepsTheLastSetWhileTheStoreCannotBeReadAndSaysSoOnce) {
  auto rats = RatManager::GetInstance();
  ASSERT_TRUE(rats);
  const std::string token = "kept-while-broken-token-5d0e";
  ASSERT_TRUE(rats->DeleteRat(token));
  {
    // Everything in the main file, so that it can be moved aside whole.
    RawDb raw(db_path());
    raw.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  LogCapture log;
  const std::string saved = dir_.File("saved.db");
  std::error_code error;
  std::filesystem::rename(db_path(), saved, error);
  // Windows refuses to move a file that SQLite holds open (it opens without
  // FILE_SHARE_DELETE): there the store cannot be swapped for garbage so.
  if (error) GTEST_SKIP() << "the open database cannot be moved here: " << error.message();
  std::remove((db_path() + "-wal").c_str());
  std::remove((db_path() + "-shm").c_str());
  {
    std::ofstream garbage(db_path(), std::ios::binary);
    garbage << std::string(4096, 'g');
  }
  const std::string broken = "Settings store " + db_path() +
                             ": cannot read the token revocations: file is not a database; the "
                             "1 read before stay in force";
  EXPECT_TRUE(Eventually([&] {
    EXPECT_TRUE(rats->IsRatRevokedCached(token));
    return log.Count(google::GLOG_ERROR, "common\\RatManager", broken) > 0;
  })) << testing::PrintToString(log.Lines());
  // Refreshes go on failing for a while: still the one line, still revoked.
  for (const auto until = std::chrono::steady_clock::now() + 3 * RatManager::kRefreshInterval;
       std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(rats->IsRatRevokedCached(token));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "common\\RatManager", broken), 1u);

  ASSERT_EQ(std::rename(saved.c_str(), db_path().c_str()), 0);
  EXPECT_TRUE(Eventually([&] {
    EXPECT_TRUE(rats->IsRatRevokedCached(token));
    return log.Contains(google::GLOG_INFO, "common\\RatManager",
                        "Settings store " + db_path() + ": token revocations read again");
  })) << testing::PrintToString(log.Lines());
  EXPECT_FALSE(log.AnyTextContains(token));
}

TEST_F(StoreTest, EmptyTokenIsNeitherRevocableNorValid) {
  auto rats = RatManager::GetInstance();
  ASSERT_TRUE(rats);
  EXPECT_FALSE(rats->DeleteRat(""));
  EXPECT_TRUE(rats->IsRatRevoked(""));
  std::uint64_t count = 1;
  ASSERT_TRUE(rats->RevokedCount(&count));
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace ostrel_test
