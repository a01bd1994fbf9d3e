// The codec's side of activity notes: the wire values of the activity kinds
// (the monitor, the agents and the host's notes agree on them, and the
// stored figures depend on them) and the reader of the optional capability
// flag that decides how a relayed registration is noted.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include <ostrel/CmfFrame.h>
#include <ostrel/CmfMessages.h>

namespace Cmf = Corvane::Ostrel::Cmf;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes ToBytes(const zmq::message_t& message) {
  const auto* data = static_cast<const uint8_t*>(message.data());
  return Bytes(data, data + message.size());
}

TEST(ActivityCodecTest, KindsKeepTheirWireValues) {
  struct Case {
    Cmf::ActivityKind kind;
    uint8_t low;  // the u16 is little-endian; its high byte is 0 for every kind
  };
  const Case cases[] = {{Cmf::kActivityPlain, 0},
                        {Cmf::kActivityRegistrationChange, 1},
                        {Cmf::kActivityRequestRelayed, 2},
                        {Cmf::kActivityWampSessionOpened, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.low));
    const Bytes note = ToBytes(Cmf::MakeActivity("src", "dst", c.kind, true));
    const size_t p = Cmf::PayloadOffset(note.data(), note.size());
    ASSERT_EQ(note.size(), p + 3);
    EXPECT_EQ(note[p], c.low);
    EXPECT_EQ(note[p + 1], 0);
    EXPECT_EQ(Cmf::ReadActivityKind(note.data(), note.size()), c.kind);
  }
}

TEST(ActivityCodecTest, RegistrationCapabilityFlagIfSent) {
  const std::string address = "{SERVICER-OWN}";
  const Bytes withFlag =
      ToBytes(Cmf::MakeEndpointRegistration("svc/cap", "dispatcher", true, address, 1));
  const size_t p = Cmf::PayloadOffset(withFlag.data(), withFlag.size());
  const size_t flagAt = p + 2 + address.size();
  ASSERT_EQ(flagAt + 1, withFlag.size());
  auto withByte = [&](uint8_t value) {
    Bytes bytes = withFlag;
    bytes[flagAt] = value;
    return bytes;
  };
  auto cut = [&](size_t size) { return Bytes(withFlag.begin(), withFlag.begin() + size); };

  struct Case {
    const char* name;
    Bytes message;
    std::optional<bool> flag;
    const char* error;  // nullptr: read without an error
  };
  const Case cases[] = {
      {"flag 1", withFlag, true, nullptr},
      {"flag 0", withByte(0), false, nullptr},
      {"flag 2", withByte(2), std::nullopt, Cmf::kInvalidState},
      {"flag 255", withByte(255), std::nullopt, Cmf::kInvalidState},
      {"ends before the flag", cut(flagAt), std::nullopt, nullptr},
      // The address is not this reader's to check: no flag byte is held.
      {"ends inside the address", cut(p + 2 + 3), std::nullopt, nullptr},
      {"ends after the address length", cut(p + 2), std::nullopt, nullptr},
      {"ends before the address length", cut(p + 1), std::nullopt, Cmf::kBufferTooSmall},
      {"header lengths cut", cut(4), std::nullopt, Cmf::kBufferTooSmall},
      {"empty", Bytes(), std::nullopt, Cmf::kBufferTooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<bool> read;
    const char* error = nullptr;
    try {
      read = Cmf::ReadRegistrationCapabilityFlagIfSent(c.message.data(), c.message.size());
    } catch (const char* text) {
      error = text;
    }
    if (c.error != nullptr) {
      ASSERT_NE(error, nullptr);
      EXPECT_STREQ(error, c.error);
      continue;
    }
    ASSERT_EQ(error, nullptr) << error;
    EXPECT_EQ(read, c.flag);
  }
  // The received-message form reads the same bytes.
  const Bytes zeroFlag = withByte(0);
  zmq::message_t received(zeroFlag.data(), zeroFlag.size());
  EXPECT_EQ(Cmf::ReadRegistrationCapabilityFlagIfSent(received), std::optional<bool>(false));
}

}  // namespace
