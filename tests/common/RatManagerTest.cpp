#include "RatManager.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ChildProcess.h"
#include "LogCapture.h"
#include "StoreTestSupport.h"
#include "TempDir.h"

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
