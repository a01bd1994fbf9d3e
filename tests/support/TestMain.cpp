// main() of every test executable: glog to stderr only (no log files), then
// GoogleTest. A test that needs a child process re-runs its own executable;
// ChildMain() hooks (see TempDir.h) get the first look at argv for that.
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 0;
  google::InitGoogleLogging(argv[0]);
  if (int code = 0; ostrel_test::RunChildIfRequested(argc, argv, &code)) return code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
