// The bounded whole-file reader: sizes around the bound, an endless file,
// and files that cannot be read, none of which may change the output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <ostrel/FileText.h>
#include "tests/support/TempDir.h"

namespace {

using Corvane::Ostrel::Common::ReadWholeFile;

// `path` is UTF-8, as the library's paths are.
void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc) << bytes;
}

TEST(ReadWholeFile, ReadsUpToTheBoundAndRefusesOneByteMore) {
  ostrel_test::TempDir dir;
  // Sizes around the 64 KiB read chunk, and a binary byte.
  const std::string content = std::string(64 * 1024, 'a') + std::string(1, '\0') + "tail";
  const std::string path = dir.File("list.json");
  Write(path, content);
  struct Case {
    std::size_t bound;
    bool read;
  };
  for (const Case& c : {Case{content.size(), true}, Case{content.size() + 1, true},
                        Case{content.size() - 1, false}, Case{64 * 1024, false}}) {
    SCOPED_TRACE(c.bound);
    std::string text = "kept";
    EXPECT_EQ(ReadWholeFile(path, &text, c.bound), c.read);
    EXPECT_EQ(text, c.read ? content : "kept");
  }
  std::string empty = "kept";
  Write(dir.File("empty"), "");
  EXPECT_TRUE(ReadWholeFile(dir.File("empty"), &empty));
  EXPECT_EQ(empty, "");
}

// A name outside ASCII is read by its UTF-8 path (on Windows, not in the
// system's code page).
TEST(ReadWholeFile, PathIsUtf8) {
  ostrel_test::TempDir dir;
  const std::string path = dir.File("caf\xC3\xA9-\xE2\x82\xAC.json");
  Write(path, "{}");
  std::string text;
  EXPECT_TRUE(ReadWholeFile(path, &text));
  EXPECT_EQ(text, "{}");
}

TEST(ReadWholeFile, UnreadableOrEndlessFilesAreRefused) {
  ostrel_test::TempDir dir;
  for (const std::string& path : {dir.File("missing"), dir.path(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    std::string text = "kept";
    EXPECT_FALSE(ReadWholeFile(path, &text, 1 << 20));
    EXPECT_EQ(text, "kept");
  }
}

}  // namespace
