// The few operating-system services the common library and the tools built
// on it need beyond standard C++: one small function each, implemented once
// per platform in the backend folder (posix/CommonPlatform.cpp,
// win32/CommonPlatform.cpp).
//
// Free functions without state; any thread.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::Common::Platform {

// Creates the directory `path` (one level; its parent must exist) with
// rights for its owner to change it and for everyone to read and enter it
// (on Windows: the rights it inherits from its parent), unless it exists
// already. False with *error set ("<path>: <reason>") when
// it neither exists nor can be made.
OSTREL_COMMON_EXPORT bool EnsureDirectory(const std::string& path, std::string* error);

// The calling process's id: tells a process apart from its forked children.
using ProcessId = long long;
OSTREL_COMMON_EXPORT ProcessId CurrentProcessId();

// The program's command line, `argc` and `argv` as main() received them, in
// UTF-8. On Linux they are the bytes given. On Windows main()'s argv holds
// the ANSI code page's rendering, which loses every character outside it;
// there the process's UTF-16 command line is split instead and converted,
// falling back to argv should it split into another count.
OSTREL_COMMON_EXPORT std::vector<std::string> CommandLineArguments(int argc, char** argv);

// The UTC calendar time of `seconds` since the epoch, in *calendar. False
// when the time cannot be represented.
OSTREL_COMMON_EXPORT bool UtcCalendarTime(std::time_t seconds, std::tm* calendar);

// Sets the environment variable `name` of this process to `value`,
// replacing an earlier value. Not safe while another thread reads the
// environment. False when it cannot be set; on Windows, whose C runtime
// cannot hold a variable set to nothing, also when `value` is empty.
OSTREL_COMMON_EXPORT bool SetEnvironmentVariable(const std::string& name, const std::string& value);

// Removes the environment variable `name` of this process; true also when
// it was not set. Not safe while another thread reads the environment.
OSTREL_COMMON_EXPORT bool UnsetEnvironmentVariable(const std::string& name);

// Names the calling thread for debuggers and tools (ps, top). `name` is read
// during the call only; nullptr is ignored. Linux keeps 15 bytes of a thread
// name, so a long "Namespace::Class::Function" name keeps its last two
// components and is cut to 15 bytes; Windows keeps the whole name as the
// thread's description (from Windows 10 1607 on; before, nothing happens).
// A name is cosmetic: never fails visibly.
OSTREL_COMMON_EXPORT void SetThreadName(const char* name);

}  // namespace Corvane::Ostrel::Common::Platform
