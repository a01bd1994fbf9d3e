#include "tools/codesign/SignerFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <ostrel/GenericScopedHandle.h>

namespace ostrel_codesign {

using Corvane::Ostrel::Common::ScopedDescriptor;

namespace {
// Reads errno, so call it straight after the failed call, before anything else can change it.
bool Fail(std::string* reason) {
  *reason = std::strerror(errno);
  return false;
}
}  // namespace

struct SourceFile::State {
  ScopedDescriptor fd;
};

struct ReplacementFile::State {
  ScopedDescriptor fd;
};

SourceFile::SourceFile() : state_(std::make_unique<State>()) {}
SourceFile::~SourceFile() = default;

bool SourceFile::Open(const std::string& path, std::string* reason) {
  state_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return state_->fd ? true : Fail(reason);
}

bool SourceFile::Examine(bool* regular, std::uint64_t* size, std::string* reason) const {
  struct stat st {};
  if (::fstat(state_->fd.Get(), &st) != 0) return Fail(reason);
  *regular = S_ISREG(st.st_mode);
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// Succeeds only once all `size` bytes are read. pread leaves the descriptor's own position alone,
// so calls may come in any order of offsets.
bool SourceFile::ReadAt(void* buffer, std::size_t size, std::uint64_t offset,
                        std::string* reason) const {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(state_->fd.Get(), out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file sets no errno, so without this Fail would report a stale error.
      if (n == 0) errno = EIO;  // the file ended early
      return Fail(reason);
    }
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

ReplacementFile::ReplacementFile() : state_(std::make_unique<State>()) {}

// An uncommitted replacement is deleted here, which covers failures and early returns after
// Create.
ReplacementFile::~ReplacementFile() {
  if (state_->fd && !committed_) ::unlink(path_.c_str());
}

bool ReplacementFile::Create(const std::string& target, const SourceFile& rightsOf,
                             std::string* reason) {
  // mkstemp needs the six trailing X's and overwrites them in place, hence the local copy.
  // Extending `target` keeps both names in one directory, as rename cannot cross file systems.
  std::string name = target + ".signing.XXXXXX";
  ScopedDescriptor fd(::mkstemp(name.data()));
  if (!fd) return Fail(reason);
  path_ = std::move(name);
  state_->fd = std::move(fd);
  // The rights are copied where they can be; a file system that refuses
  // them still gets the signed file.
  struct stat st {};
  if (::fstat(rightsOf.state_->fd.Get(), &st) == 0) {
    (void)::fchmod(state_->fd.Get(), st.st_mode & 07777);
  }
  return true;
}

bool ReplacementFile::Write(const void* data, std::size_t size, std::string* reason) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // write may take less than asked: if 4096 of 10000 bytes go out, the next pass sends the
    // remaining 5904.
    const ssize_t n = ::write(state_->fd.Get(), p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(reason);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReplacementFile::Flush(std::string* reason) {
  return ::fsync(state_->fd.Get()) == 0 ? true : Fail(reason);
}

bool ReplacementFile::Rename(const std::string& target, std::string* reason) {
  if (std::rename(path_.c_str(), target.c_str()) != 0) return Fail(reason);
  // The temporary name is gone now, so the destructor must not unlink it.
  committed_ = true;
  return true;
}

}  // namespace ostrel_codesign
