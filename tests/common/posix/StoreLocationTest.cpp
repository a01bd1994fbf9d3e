// Where the settings store lives on Linux unless told otherwise.
#include <gtest/gtest.h>

#include <ostrel/DevKeyReader.h>

namespace {

TEST(StoreLocationTest, DefaultIsTheServiceStateFolder) {
  EXPECT_EQ(Corvane::Ostrel::Common::DevKeyReader::DefaultDatabasePath(),
            "/var/lib/ostrel/registry.db");
}

}  // namespace
