#include <ostrel/CommonPlatform.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Corvane::Ostrel::Common::Platform {

bool EnsureDirectory(const std::string& path, std::string* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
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

}  // namespace Corvane::Ostrel::Common::Platform
