// Small helpers shared by the codec tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <zmq.hpp>

#include <ostrel/CmfFrame.h>

namespace codec_test {

using Bytes = std::vector<uint8_t>;

// Runs `action` and returns the codec text it threw, or nullptr when it
// returned normally. Any other exception escapes and fails the test.
template <typename Action>
const char* Thrown(Action&& action) {
  try {
    action();
  } catch (const char* text) {
    return text;
  }
  return nullptr;
}

inline Bytes ToBytes(const zmq::message_t& message) {
  const auto* data = static_cast<const uint8_t*>(message.data());
  return Bytes(data, data + message.size());
}

// A reader's result as text, so one table can hold readers of every type.
inline std::string Show(const std::string& value) { return value; }
inline std::string Show(std::string_view value) { return std::string(value); }
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
std::string Show(T value) {
  return std::to_string(value);
}
inline std::string Show(Corvane::Ostrel::Cmf::MessageType type) {
  return std::to_string(Corvane::Ostrel::Cmf::TypeByte(type));
}

}  // namespace codec_test
