#include "tests/support/DeployedAccounts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel_test {
namespace {

constexpr char kLockPath[] = "/run/lock/ostrel-test-accounts.lock";

// Runs argv and returns its exit status (-1 when it could not run).
int Run(const std::vector<std::string>& argv) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::vector<char*> args;
    args.reserve(argv.size());
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Holds the lock file while the account database changes: useradd refuses
// to run while another useradd holds /etc/passwd, and suites run in
// parallel.
class AccountsLock {
 public:
  AccountsLock() {
    // Close-on-exec keeps the tools started by Run from inheriting the descriptor and with it the
    // lock.
    fd_ = ::open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) < 0 && errno == EINTR) {
      }
    }
  }
  ~AccountsLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  AccountsLock(const AccountsLock&) = delete;
  AccountsLock& operator=(const AccountsLock&) = delete;

 private:
  int fd_ = -1;
};

std::optional<DeployedAccount> Lookup(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr) {
    return std::nullopt;
  }
  return DeployedAccount{name, entry.pw_uid, entry.pw_gid};
}

// Accepts 1 to 32 characters from a-z, 0-9 and '-'. A leading '-' is refused because useradd would
// read the name as an option.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Looks only at the group's member list, so an account that has the group merely as its primary
// group yields false. A failed lookup also yields false.
bool InGroup(const std::string& account, const std::string& group) {
  std::vector<char> buffer(65536);
  struct group entry {};
  struct group* result = nullptr;
  if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr) {
    return false;
  }
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (account == *member) return true;
  }
  return false;
}

}  // namespace

std::optional<DeployedAccount> EnsureSystemAccount(const std::string& name, std::string* why) {
  if (!ValidName(name)) {
    *why = "not a valid account name: " + name;
    return std::nullopt;
  }
  if (auto existing = Lookup(name)) return existing;
  if (::geteuid() != 0) {
    *why = "creating the system account " + name + " needs root";
    return std::nullopt;
  }
  AccountsLock lock;
  // The first lookup ran without the lock, so the answer may have changed while waiting for it.
  if (auto existing = Lookup(name)) return existing;  // made meanwhile by another suite
  const int status = Run({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                          "/nonexistent", "--shell", "/usr/sbin/nologin", name});
  if (auto made = Lookup(name)) return made;
  *why = "useradd " + name + " failed with status " + std::to_string(status);
  return std::nullopt;
}

bool EnsureGroupMember(const DeployedAccount& account, const std::string& group, std::string* why) {
  if (InGroup(account.name, group)) return true;
  if (::geteuid() != 0) {
    *why = "changing group " + group + " needs root";
    return false;
  }
  AccountsLock lock;
  if (::getgrnam(group.c_str()) == nullptr) (void)Run({"groupadd", "--system", group});
  const int status = Run({"usermod", "--append", "--groups", group, account.name});
  if (InGroup(account.name, group)) return true;
  *why = "usermod --append --groups " + group + " " + account.name + " failed with status " +
         std::to_string(status);
  return false;
}

// Builds a command prefix: the caller appends the program and its arguments after the closing
// "--". --init-groups loads the supplementary groups from the database, including those added by
// EnsureGroupMember. For kHost, "-all,+sys_ptrace" clears each set and then adds one capability
// back; it goes into the inheritable set too, since the kernel allows an ambient capability only
// if it is also inheritable.
std::vector<std::string> RunAsArgv(const DeployedAccount& account, UnitPrivileges privileges) {
  const std::string caps = privileges == UnitPrivileges::kHost ? "-all,+sys_ptrace" : "-all";
  return {"setpriv",
          "--reuid=" + std::to_string(account.uid),
          "--regid=" + std::to_string(account.gid),
          "--init-groups",
          "--no-new-privs",
          "--inh-caps=" + caps,
          "--ambient-caps=" + caps,
          "--bounding-set=" + caps,
          "--"};
}

bool GiveTo(const std::string& path, const DeployedAccount& account, std::string* why) {
  // lchown changes a symbolic link itself, not its target.
  if (::lchown(path.c_str(), account.uid, account.gid) == 0) return true;
  *why = "chown " + path + ": " + std::strerror(errno);
  return false;
}

// Walks from path up to the top, giving others search permission on each directory: "/tmp/a/b"
// visits "/tmp/a/b", "/tmp/a" and "/tmp", and leaves "/" alone. Mode 0700 becomes 0701, so others
// can pass through but not list. Files and symbolic links keep their mode. A failure midway leaves
// the directories already changed as they are.
bool OpenPathForOthers(const std::string& path, std::string* why) {
  std::string current = path;
  while (!current.empty() && current != "/") {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      *why = "stat " + current + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISDIR(info.st_mode) && (info.st_mode & S_IXOTH) == 0 &&
        ::chmod(current.c_str(), (info.st_mode & 07777) | S_IXOTH) != 0) {
      *why = "chmod " + current + ": " + std::strerror(errno);
      return false;
    }
    const size_t slash = current.find_last_of('/');
    // No slash means the first part of a relative path was just handled; a slash at index 0 means
    // only the root remains.
    if (slash == std::string::npos || slash == 0) break;
    current.resize(slash);
  }
  return true;
}

}  // namespace ostrel_test
