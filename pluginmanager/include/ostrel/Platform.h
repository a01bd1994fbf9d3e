// Platform utilities: unique identifiers and thread names.
//
// Free functions of Corvane::Ostrel::PLATFORM, exported by the plugin
// manager. Neither takes a lock or keeps state; both may be called from any
// thread.
#pragma once

#include <string>

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::PLATFORM {

// A newly generated random GUID in registry form: 38 characters, braces,
// upper-case hexadecimal in 8-4-4-4-12 groups, e.g.
// "{0F8FAD5B-D9CB-469F-A165-70867728950E}". It names endpoints, agents and
// the servicer socket.
OSTREL_EXPORT std::string MakeGuid();

// Names the calling thread for debuggers and tools (ps, top). `name`
// is read during the call only; nullptr is ignored. Linux keeps 15 bytes of
// a thread name, so a long "Namespace::Class::Function" name keeps its last
// two components and is cut to 15 bytes; Windows keeps the whole name as
// the thread's description (from Windows 10 1607 on; before, nothing
// happens). Never fails visibly.
OSTREL_EXPORT void SetThreadName(const char* name);

}  // namespace Corvane::Ostrel::PLATFORM
