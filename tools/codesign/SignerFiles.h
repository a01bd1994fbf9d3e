// The signing tool's file operations: reading the file to sign and writing
// its signed form beside the target, put in place only once complete. One
// implementation per platform in the backend folder (posix/SignerFiles.cpp).
//
// Failures give false and set *reason to the system's text for the failure
// (the caller says what it was doing). One thread per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel_codesign {

// A file opened for reading.
class SourceFile {
 public:
  SourceFile();
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  bool Open(const std::string& path, std::string* reason);
  // Whether it is a regular file, and its size.
  bool Examine(bool* regular, std::uint64_t* size, std::string* reason) const;
  // Reads exactly `size` bytes at `offset` (a file that ends before is a
  // failure).
  bool ReadAt(void* buffer, std::size_t size, std::uint64_t offset, std::string* reason) const;

  struct State;  // the platform's; defined by the backend

 private:
  friend class ReplacementFile;
  std::unique_ptr<State> state_;
};

// A new file beside a target: created empty with the access rights of a
// source file, written, then flushed to stable storage and renamed over the
// target by Commit. Destroying an uncommitted one removes it.
class ReplacementFile {
 public:
  ReplacementFile();
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates a file of a new, unused name "<target>.signing.<suffix>".
  bool Create(const std::string& target, const SourceFile& rightsOf, std::string* reason);
  // The created file's name.
  const std::string& Path() const { return path_; }
  bool Write(const void* data, std::size_t size, std::string* reason);
  // Flushes what was written to stable storage; then Rename puts the file
  // in place of `target`.
  bool Flush(std::string* reason);
  bool Rename(const std::string& target, std::string* reason);

  struct State;  // the platform's; defined by the backend

 private:
  std::unique_ptr<State> state_;
  std::string path_;
  bool committed_ = false;
};

}  // namespace ostrel_codesign
