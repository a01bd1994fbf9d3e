#include "common/StoreFiles.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <ostrel/CommonPlatform.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/GenericScopedHandle.h>
#include <ostrel/OstrelLog.h>
#include "common/SettingsStore.h"

namespace Corvane::Ostrel::Common::store {
namespace {

constexpr char kLogSource[] = "common\\SettingsStore";
// The empty suffix is the database itself; SQLite keeps the other two beside it in write-ahead
// logging mode.
constexpr const char* kCompanions[] = {"", "-wal", "-shm"};

// "a.db" gives ".", "/a.db" gives "/" and "/x/a.db" gives "/x".
std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Falls back to the number when the account has no entry or the lookup fails.
std::string UserName(uid_t uid) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return entry.pw_name;
  }
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return entry.gr_name;
  }
  return std::to_string(gid);
}

// Reads errno, so call it before another call can overwrite it.
std::string Reason(const std::string& file, const char* step) {
  return "cannot " + std::string(step) + " " + file + ": " + std::strerror(errno);
}

// Gives `file` to uid:gid when root owns it. `create`: make it when missing.
void HandOver(const std::string& file, bool create, uid_t uid, gid_t gid) {
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // The same permission bits SQLite gives the files it creates.
  if (create) flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  ScopedDescriptor fd(::open(file.c_str(), flags, 0644));
  if (!fd && create && errno == EEXIST) {
    fd = ScopedDescriptor(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    create = false;
  }
  if (!fd) {
    if (errno == ENOENT) return;
    if (errno == ELOOP)
      throw Error(file + " is a symbolic link; root does not open the store through it");
    throw Error(Reason(file, "open"));
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) throw Error(Reason(file, "examine"));
  // Root writes what SQLite opens under these names: in a folder another
  // account controls, only a plain file with this one name is used.
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
    throw Error(file + " is " +
                (S_ISREG(info.st_mode) ? "a file with more than one name" : "no regular file") +
                "; root does not open the store through it");
  }
  if (info.st_uid != 0) return;  // the folder owner's or another account's own file
  if (::fchown(fd.Get(), uid, gid) != 0) throw Error(Reason(file, "hand over"));
  if (create) {
    OSTREL_LOG(INFO) << "Settings store " << file << " created for " << UserName(uid) << ":"
                     << GroupName(gid) << ", the owner of its folder";
  } else {
    OSTREL_LOG(WARNING) << "Settings store " << file << " belonged to root; given to "
                        << UserName(uid) << ":" << GroupName(gid) << ", the owner of its folder";
  }
}

}  // namespace

std::string DefaultPath() { return "/var/lib/ostrel/registry.db"; }

void EnsureFolder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return;
  std::string reason;
  if (!Platform::EnsureDirectory(path.substr(0, slash), &reason)) {
    throw Error("cannot create the directory " + reason);
  }
}

void CheckStoreFiles(const std::string& path, bool create) {
  if (::geteuid() != 0) return;
  struct stat folder {};
  if (::stat(FolderOf(path).c_str(), &folder) != 0 || folder.st_uid == 0) return;
  for (const char* suffix : kCompanions) {
    HandOver(path + suffix, create && *suffix == '\0', folder.st_uid, folder.st_gid);
  }
}

std::string WriteObstacle(const std::string& path) {
  const std::string folder = FolderOf(path);
  std::vector<std::string> files = {folder};
  for (const char* suffix : kCompanions) files.push_back(path + suffix);
  for (const std::string& file : files) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) continue;
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0) continue;
    const uid_t self = ::geteuid();
    const std::string account = UserName(self);
    std::string text = file + " belongs to " + UserName(info.st_uid) + ":" +
                       GroupName(info.st_gid) + " and is not writable by " + account + " (uid " +
                       std::to_string(self) + "); fix: ";
    if (file == folder) return text + "chown " + account + " " + folder;
    return text + "chown " + account + ":" + GroupName(::getegid()) + " " + path + " " + path +
           "-wal " + path + "-shm (those that exist)";
  }
  return "";
}

}  // namespace Corvane::Ostrel::Common::store
