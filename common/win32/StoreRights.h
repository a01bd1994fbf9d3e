// Who besides the store's own accounts may change a file or folder of the
// settings store, judged from its security descriptor (internal to the
// common library's Windows backend; used by win32/StoreFiles.cpp).
//
// The store's own accounts are SYSTEM, the administrators and the account
// of this process. Anyone else who owns the object (an owner may always
// rewrite its rights), or whom an allowing entry grants a right to write,
// add, delete, take ownership or change the rights, could change the store
// under the host. For a folder, entries that its files inherit count as
// well: they are the rights of every -wal and -shm SQLite makes in it.
// CREATOR OWNER in an inherited entry stands for whoever creates the file,
// the host itself. Denying entries are not weighed.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <windows.h>

#include <string>

namespace Corvane::Ostrel::Common::win32 {

// The first such account in `descriptor`, as "<account> (<why>)"; empty
// when there is none. `folder`: the descriptor is a folder's.
std::string ForeignWriter(PSECURITY_DESCRIPTOR descriptor, PSID self, bool folder);

// DOMAIN\name of `sid`, or its S-1-... text when it has no name.
std::string AccountName(PSID sid);

// The S-1-... text of `sid`.
std::string SidText(PSID sid);

}  // namespace Corvane::Ostrel::Common::win32
