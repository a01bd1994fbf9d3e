#include <ostrel/Platform.h>

#include <uuid/uuid.h>

#include <ostrel/CommonPlatform.h>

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

// The common library names threads for every layer that reaches it.
void SetThreadName(const char* name) { Common::Platform::SetThreadName(name); }

}  // namespace Corvane::Ostrel::PLATFORM
