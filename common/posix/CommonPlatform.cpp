#include <ostrel/CommonPlatform.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace Corvane::Ostrel::Common::Platform {

bool EnsureDirectory(const std::string& path, std::string* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  // Only the last folder level is made, so a missing parent fails. EEXIST covers another process
  // creating it after the stat.
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  *error = path + ": " + std::strerror(errno);
  return false;
}

ProcessId CurrentProcessId() { return static_cast<ProcessId>(::getpid()); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool UtcCalendarTime(std::time_t seconds, std::tm* calendar) {
  return ::gmtime_r(&seconds, calendar) != nullptr;
}

bool SetEnvironmentVariable(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool UnsetEnvironmentVariable(const std::string& name) { return ::unsetenv(name.c_str()) == 0; }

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

}  // namespace Corvane::Ostrel::Common::Platform
