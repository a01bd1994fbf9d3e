/*
 * Makes scratch directories and lets a test executable act as its own child process. Registrations
 * fill one map during static initialisation. RunChildIfRequested later looks up the name that
 * follows the flag in argv[1] and runs that function.
 */
#include "TempDir.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

namespace ostrel_test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ostrel-test-XXXXXX";
  // mkdtemp replaces the X's inside `pattern` itself, which then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

std::string SelfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

namespace {
std::map<std::string, ChildFunction>& Children() {
  // Built on first use, so registrations from other source files' static initialisers find it
  // ready whatever their order.
  static std::map<std::string, ChildFunction> children;
  return children;
}
constexpr char kChildFlag[] = "--ostrel-child=";
}  // namespace

bool RegisterChild(const std::string& name, ChildFunction fn) {
  return Children().emplace(name, std::move(fn)).second;
}

bool RunChildIfRequested(int argc, char** argv, int* exit_code) {
  // sizeof counts the terminating zero, hence the - 1.
  if (argc < 2 || std::strncmp(argv[1], kChildFlag, sizeof(kChildFlag) - 1) != 0) return false;
  auto it = Children().find(argv[1] + sizeof(kChildFlag) - 1);
  if (it == Children().end()) {
    *exit_code = 127;
    // An unknown name still counts as handled; otherwise the child would go on to run the whole
    // suite.
    return true;
  }
  *exit_code = it->second(argc - 2, argv + 2);
  return true;
}

}  // namespace ostrel_test
