/*
 * Finds the running executable through Linux's /proc/self/exe link.
 */
#include <filesystem>

#include "tests/support/TempDir.h"

namespace ostrel_test {

std::string SelfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace ostrel_test
