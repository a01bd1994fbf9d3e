/*
 * Makes a directory of its own for a test under $TMPDIR and keeps the registry of child modes. The
 * TempDir constructor makes and restricts the directory, and the destructor deletes it with its
 * contents. RegisterChild fills a map that RunChildIfRequested searches when the first argument
 * carries the child flag, so registration must come before that call.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <system_error>

namespace ostrel_test {

// What mkdtemp does, with the standard library alone: a new directory with a
// random name that no other test can have made, for its owner only.
TempDir::TempDir() {
  namespace fs = std::filesystem;
  const char* base = std::getenv("TMPDIR");
  const fs::path parent = base && *base ? fs::path(base) : fs::temp_directory_path();
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937_64 random(seed());
  // The bounds are inclusive: 62 letters and the final NUL make sizeof 63, so the highest index is
  // 61 and the NUL is not drawn.
  std::uniform_int_distribution<std::size_t> letter(0, sizeof(kLetters) - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "ostrel-test-";
    for (int i = 0; i < 6; ++i) name += kLetters[letter(random)];
    const fs::path candidate = parent / name;
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
      if (error) {
        fs::remove(candidate, error);
        throw std::runtime_error("cannot restrict " + candidate.string() + ": " + error.message());
      }
      path_ = candidate.generic_string();
      return;
    }
    // false without an error: the name is taken, draw another.
    if (error)
      throw std::runtime_error("cannot create " + candidate.string() + ": " + error.message());
  }
  throw std::runtime_error("no free temporary directory name under " + parent.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

namespace {
// A function-local static is built on first use, so registrations made during static
// initialisation find a ready map whatever the order of the source files.
std::map<std::string, ChildFunction>& Children() {
  static std::map<std::string, ChildFunction> children;
  return children;
}
constexpr char kChildFlag[] = "--ostrel-child=";
}  // namespace

bool RegisterChild(const std::string& name, ChildFunction fn) {
  return Children().emplace(name, std::move(fn)).second;
}

bool RunChildIfRequested(int argc, char** argv, int* exit_code) {
  if (argc < 2 || std::strncmp(argv[1], kChildFlag, sizeof(kChildFlag) - 1) != 0) return false;
  // The flag is 15 characters long without its NUL, so for "--ostrel-child=echo" the lookup key is
  // "echo".
  auto it = Children().find(argv[1] + sizeof(kChildFlag) - 1);
  if (it == Children().end()) {
    *exit_code = 127;
    return true;
  }
  *exit_code = it->second(argc - 2, argv + 2);
  return true;
}

}  // namespace ostrel_test
