#include <ostrel/FileText.h>

#include <filesystem>
#include <fstream>

namespace Corvane::Ostrel::Common {

bool ReadWholeFile(const std::string& path, std::string* text, std::size_t maxBytes) {
  // The path is UTF-8; on Windows a plain narrow path would be read in the
  // system's code page.
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) return false;
  std::string content;
  char chunk[64 * 1024];
  for (;;) {
    in.read(chunk, sizeof chunk);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > maxBytes - content.size()) return false;
    content.append(chunk, got);
    if (in.bad()) return false;
    if (in.eof()) break;  // the short read at the end sets failbit as well
    if (in.fail()) return false;
  }
  *text = std::move(content);
  return true;
}

}  // namespace Corvane::Ostrel::Common
