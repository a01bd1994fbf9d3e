#include "pluginmanager/posix/TrustAnchorCache.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <ostrel/ThreadAnnotations.h>
#include "pluginmanager/posix/Certificates.h"

namespace Corvane::Ostrel::PGM::trust {
namespace {

using OpenSsl::StorePtr;

// What stat(2) tells of one file; a change of its content shows in one of
// these fields.
struct FileStamp {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  mode_t mode = 0;

  bool operator==(const FileStamp& other) const {
    return path == other.path && device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && mode == other.mode;
  }
};

// A stamp younger than this may hide a later change of the same second.
constexpr time_t kSettledSeconds = 2;

bool Stamp(const std::string& path, FileStamp* stamp) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  *stamp = FileStamp{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_mode};
  return true;
}

// The files that make up the anchors at `location` as they are now: the
// location itself, then for a directory each regular file in it (names
// starting with '.' left out) in name order. Empty when the location
// cannot be examined.
std::vector<FileStamp> AnchorFiles(const std::string& location) {
  std::vector<FileStamp> files(1);
  if (!Stamp(location, &files[0])) return {};
  if (!S_ISDIR(files[0].mode)) return files;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(location.c_str()), &closedir);
  if (!dir) return {};
  std::vector<FileStamp> entries;
  while (dirent* entry = readdir(dir.get())) {
    FileStamp stamp;
    if (entry->d_name[0] == '.' || !Stamp(location + "/" + entry->d_name, &stamp) ||
        !S_ISREG(stamp.mode)) {
      continue;
    }
    entries.push_back(std::move(stamp));
  }
  std::sort(entries.begin(), entries.end(),
            [](const FileStamp& a, const FileStamp& b) { return a.path < b.path; });
  files.insert(files.end(), entries.begin(), entries.end());
  return files;
}

// Adds every certificate of one PEM file; returns how many were added.
std::size_t AddPemFile(const std::string& path, X509_STORE* store) {
  std::size_t count = 0;
  ForEachPemCertificate(path, [&](X509* cert) {
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
  });
  return count;
}

struct AnchorSet {
  std::vector<FileStamp> files;  // as AnchorFiles found them before parsing
  StorePtr store;
  std::size_t count = 0;         // certificates added to the store
  bool settled = false;          // every file older than kSettledSeconds when parsed
  std::uint64_t generation = 0;  // tells this parse apart from every other
};

StorePtr ShareStore(X509_STORE* store) {
  if (store == nullptr || X509_STORE_up_ref(store) != 1) return StorePtr();
  return StorePtr(store);
}

// Parses the anchors `files` name (as AnchorFiles found them); its
// generation is left for the caller to give.
AnchorSet Parse(std::vector<FileStamp> files) {
  AnchorSet fresh;
  fresh.store.reset(X509_STORE_new());
  if (!fresh.store) return fresh;
  const time_t now = time(nullptr);
  fresh.settled = !files.empty();
  for (std::size_t i = files.empty() ? 0 : (S_ISDIR(files[0].mode) ? 1 : 0); i < files.size();
       ++i) {
    fresh.count += AddPemFile(files[i].path, fresh.store.get());
  }
  for (const FileStamp& file : files) {
    if (file.modified.tv_sec + kSettledSeconds > now) fresh.settled = false;
  }
  fresh.files = std::move(files);
  return fresh;
}

class AnchorCache {
 public:
  StorePtr Get(const std::string& location, std::size_t* count, std::uint64_t* generation)
      OSTREL_EXCLUDES(mutex_) {
    std::vector<FileStamp> files = AnchorFiles(location);
    {
      ::Ostrel::MutexLock lock(mutex_);
      if (kept_.store && kept_.settled && kept_.files == files) {
        *count = kept_.count;
        *generation = kept_.generation;
        return ShareStore(kept_.store.get());
      }
    }
    AnchorSet fresh = Parse(std::move(files));
    if (!fresh.store) return StorePtr();
    *count = fresh.count;
    StorePtr result = ShareStore(fresh.store.get());
    ::Ostrel::MutexLock lock(mutex_);
    fresh.generation = ++generations_;
    *generation = fresh.generation;
    kept_ = std::move(fresh);
    return result;
  }

 private:
  ::Ostrel::Mutex mutex_;
  AnchorSet kept_ OSTREL_GUARDED_BY(mutex_);
  std::uint64_t generations_ OSTREL_GUARDED_BY(mutex_) = 0;
};

}  // namespace

StorePtr AnchorStore(const std::string& location, std::size_t* count, std::uint64_t* generation) {
  // Never destroyed: OpenSSL may have cleaned up by the time static
  // destructors run, and a store must not be freed after that.
  static auto* cache = new AnchorCache;
  return cache->Get(location, count, generation);
}

}  // namespace Corvane::Ostrel::PGM::trust
