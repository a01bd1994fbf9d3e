// Accounts for tests that run the host and its peers as they are deployed:
// each under a system account of its own (non-root, non-login shell), with
// exactly the capabilities the shipped units grant.
//
// EnsureSystemAccount creates a missing account with useradd (root only),
// serialised across test processes by a lock file, and keeps it for later
// runs. RunAsArgv gives the setpriv(1) prefix that starts a program under
// such an account: the host's unit keeps CAP_SYS_PTRACE as its only
// (ambient) capability, a servicer's unit keeps none; both set no_new_privs.
//
// Tests that need these call EnsureSystemAccount and GTEST_SKIP with the
// reason it gives when it returns nothing (a run without root).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel_test {

struct DeployedAccount {
  std::string name;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);  // the account's own primary group
};

enum class UnitPrivileges {
  kHost,      // CAP_SYS_PTRACE, inheritable and ambient, and nothing else
  kServicer,  // no capabilities
};

// The system account `name` (at most 32 characters, [a-z0-9-]), created when
// missing with its own group, no home folder and /usr/sbin/nologin as its
// shell. Returns nothing, with *why, when it neither exists nor can be made.
std::optional<DeployedAccount> EnsureSystemAccount(const std::string& name, std::string* why);

// Adds `account` to the supplementary group `group` (created as a system
// group when missing). False, with *why, on failure.
bool EnsureGroupMember(const DeployedAccount& account, const std::string& group, std::string* why);

// The argument vector prefix that runs a program as `account` (its groups
// from the group database) with the unit's privileges: append the program
// and its arguments.
std::vector<std::string> RunAsArgv(const DeployedAccount& account, UnitPrivileges privileges);

// Gives `account` ownership of `path` (not following a link), so a process
// under that account may write there.
bool GiveTo(const std::string& path, const DeployedAccount& account, std::string* why);

// Makes `path` and every folder above it traversable by everyone (adds
// o+x, never removes a bit), so processes under other accounts reach the
// files a test prepared below it. Stops at "/".
bool OpenPathForOthers(const std::string& path, std::string* why);

}  // namespace ostrel_test
