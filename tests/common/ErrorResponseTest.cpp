#include <ostrel/ErrorResponse.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

using Corvane::Ostrel::ErrorResponse;

TEST(ErrorResponseTest, NotFoundBodyHasTheDocumentedForm) {
  EXPECT_EQ(ErrorResponse(2, 7).GetJsonBody(),
            R"({"error":{"reasonCode":2,"reason":"not found","requestId":7}})");
}

TEST(ErrorResponseTest, EveryReasonCodeGivesItsTextAndKeepsCodeAndRequestId) {
  struct Case {
    int code;
    const char* reason;
  };
  // Codes 1 to 5 have their own text; 0, -3 and 999 fall outside and share one, yet the body keeps
  // the code as given.
  const Case cases[] = {{1, "bad request"},    {2, "not found"},      {3, "forbidden"},
                        {4, "internal error"}, {5, "unavailable"},    {0, "unknown error"},
                        {-3, "unknown error"}, {999, "unknown error"}};
  // Kept in a signed 32-bit integer, this id would come out as -1.
  const std::uint32_t max_id = std::numeric_limits<std::uint32_t>::max();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto body = nlohmann::json::parse(ErrorResponse(c.code, max_id).GetJsonBody());
    EXPECT_EQ(body.at("error").at("reasonCode").get<int>(), c.code);
    EXPECT_EQ(body.at("error").at("reason").get<std::string>(), c.reason);
    EXPECT_EQ(body.at("error").at("requestId").get<std::uint32_t>(), max_id);
  }
}

}  // namespace
