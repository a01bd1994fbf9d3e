#include <ostrel/Platform.h>

#include <pthread.h>
#include <uuid/uuid.h>

#include <string_view>

namespace Corvane::Ostrel::PLATFORM {

std::string MakeGuid() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];  // 36 characters and the terminator
  uuid_unparse_upper(uuid, text);
  std::string guid;
  guid.reserve(38);
  guid += '{';
  guid += text;
  guid += '}';
  return guid;
}

namespace {

// Linux thread names hold 15 bytes plus the terminator.
constexpr size_t kMaxThreadName = 15;

// "A::B::C::Run" -> "C::Run": the class and function say more than the
// namespaces, which every thread of the system shares.
std::string_view LastTwoComponents(std::string_view name) {
  size_t last = name.rfind("::");
  if (last == std::string_view::npos || last == 0) return name;
  size_t before = name.rfind("::", last - 1);
  return before == std::string_view::npos ? name : name.substr(before + 2);
}

}  // namespace

void SetThreadName(const char* name) {
  if (name == nullptr) return;
  std::string shortName(LastTwoComponents(name).substr(0, kMaxThreadName));
  // The only failure is a name over the limit, which was cut above; a thread
  // name is cosmetic, so any other error is ignored.
  (void)pthread_setname_np(pthread_self(), shortName.c_str());
}

}  // namespace Corvane::Ostrel::PLATFORM
