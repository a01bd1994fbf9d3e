// Small helpers shared by the suites: temporary directories, the path of the
// running test executable, and child modes for tests that need a second
// process.
#pragma once

#include <functional>
#include <string>

namespace ostrel_test {

// A fresh directory under $TMPDIR (or the system's temporary folder), for
// its owner only, removed with its contents when the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Absolute path of the running executable (support/posix/, support/win32/).
std::string SelfExecutable();

// Child modes: a test registers a named function at static-initialisation
// time with OSTREL_TEST_CHILD(name) { ... return exit_code; } and starts
// SelfExecutable() with the arguments {"--ostrel-child=name", args...}.
// The child's argv (after the mode argument) is passed to the function.
using ChildFunction = std::function<int(int argc, char** argv)>;
bool RegisterChild(const std::string& name, ChildFunction fn);
bool RunChildIfRequested(int argc, char** argv, int* exit_code);

}  // namespace ostrel_test

#define OSTREL_TEST_CHILD_CONCAT2(a, b) a##b
#define OSTREL_TEST_CHILD_CONCAT(a, b) OSTREL_TEST_CHILD_CONCAT2(a, b)
#define OSTREL_TEST_CHILD(name)                                                            \
  static int OSTREL_TEST_CHILD_CONCAT(ostrel_child_, name)(int argc, char** argv);         \
  static const bool OSTREL_TEST_CHILD_CONCAT(ostrel_child_registered_, name) =             \
      ::ostrel_test::RegisterChild(#name, &OSTREL_TEST_CHILD_CONCAT(ostrel_child_, name)); \
  static int OSTREL_TEST_CHILD_CONCAT(ostrel_child_, name)(int argc, char** argv)
